// The NPN_* functions dovel-page offers a plug-in: memory, interned identifiers, reference
// counted objects dispatched through their NPClass, exceptions and the window.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "host.h"

namespace dovelpage {
namespace {

// Each NPIdentifier is a pointer to one of these. isString says whether name or number is
// meaningful.
struct Identifier {
  bool isString;
  std::string name;
  int32_t number;
};

// The interning tables: one Identifier per name or number for the life of the process, so equal
// names always give the same pointer and identifiers can be compared as pointers.
std::map<std::string, std::unique_ptr<Identifier>> g_strings;
std::map<int32_t, std::unique_ptr<Identifier>> g_numbers;
// Every object made by createObject, until its count reaches zero or reclaimLiveObjects runs;
// liveObjectCount reports leaks from this set.
std::set<NPObject*> g_live;
// Only the latest NPN_SetException message is kept until takeException reads it.
bool g_hasException = false;
std::string g_exception;

Identifier* identifier(NPIdentifier id) { return static_cast<Identifier*>(id); }

// An object without a class is treated like null: each dispatcher below then fails without calling
// anything.
bool callable(NPObject* object) { return object && object->_class; }

// Loading and streaming URLs are not offered; each of these calls fails.
NPError getURL(NPP, const char*, const char*) { return NPERR_GENERIC_ERROR; }
NPError postURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
  return NPERR_GENERIC_ERROR;
}
NPError requestRead(NPStream*, NPByteRange*) { return NPERR_GENERIC_ERROR; }
NPError newStream(NPP, NPMIMEType, const char*, NPStream**) { return NPERR_GENERIC_ERROR; }
int32_t write(NPP, NPStream*, int32_t, void*) { return -1; }
NPError destroyStream(NPP, NPStream*, NPReason) { return NPERR_GENERIC_ERROR; }
void status(NPP, const char*) {}
const char* userAgent(NPP) { return "dovel-page/1.0"; }
uint32_t memFlush(uint32_t) { return 0; }
void reloadPlugins(NPBool) {}
void* javaEnv() { return nullptr; }
void* javaPeer(NPP) { return nullptr; }
NPError getURLNotify(NPP, const char*, const char*, void*) { return NPERR_GENERIC_ERROR; }
NPError postURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
  return NPERR_GENERIC_ERROR;
}

// The window is a new reference from windowObject, which the caller must release. The boolean
// answers describe a windowless host with scripting on. Any other variable fails with a generic
// error.
NPError getValue(NPP, NPNVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPNVWindowNPObject: {
      NPObject* window = windowObject();
      if (!window) return NPERR_GENERIC_ERROR;
      *static_cast<NPObject**>(value) = window;
      return NPERR_NO_ERROR;
    }
    case NPNVSupportsWindowless:
    case NPNVjavascriptEnabledBool:
      *static_cast<NPBool*>(value) = true;
      return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool:
    case NPNVprivateModeBool:
    case NPNVisOfflineBool:
      *static_cast<NPBool*>(value) = false;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

// The windowless and transparent declarations are accepted; this host draws nothing.
NPError setValue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }
void invalidateRect(NPP, NPRect*) {}
void invalidateRegion(NPP, void*) {}
void forceRedraw(NPP) {}

// Identifiers are made on demand; with no memory left for one the plug-in gets none.
NPIdentifier getStringIdentifier(const NPUTF8* name) {
  try {
    return name ? stringIdentifier(name) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
NPIdentifier getIntIdentifier(int32_t number) {
  try {
    return intIdentifier(number);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// A null name leaves a null identifier in its slot, as does running out of memory.
void getStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  for (int32_t i = 0; i < count; ++i) ids[i] = getStringIdentifier(names[i]);
}
bool isStringIdentifier(NPIdentifier id) { return id && identifier(id)->isString; }
// The copy includes the NUL and comes from memAlloc, so the plug-in frees it with NPN_MemFree. The
// size check keeps size + 1 from overflowing uint32_t. The result is null when the id is numeric
// or memAlloc refuses the block.
NPUTF8* utf8FromIdentifier(NPIdentifier id) {
  if (!id || !identifier(id)->isString) return nullptr;
  const std::string& name = identifier(id)->name;
  if (name.size() >= UINT32_MAX) return nullptr;
  auto* copy = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(name.size() + 1)));
  if (copy) std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}
// INT32_MIN marks a null or string identifier.
int32_t intFromIdentifier(NPIdentifier id) {
  return id && !identifier(id)->isString ? identifier(id)->number : INT32_MIN;
}

// The result is made void before the class is called, so releasing it afterwards is harmless even
// when the class fails without writing to it. A refused call leaves result untouched.
bool invoke(NPP, NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t count,
            NPVariant* result) {
  if (!callable(o) || !o->_class->invoke || !result) return false;
  VOID_TO_NPVARIANT(*result);
  return o->_class->invoke(o, id, args, count, result);
}
bool invokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  if (!callable(o) || !o->_class->invokeDefault || !result) return false;
  VOID_TO_NPVARIANT(*result);
  return o->_class->invokeDefault(o, args, count, result);
}
// Evaluating script text is not offered.
bool evaluate(NPP, NPObject*, NPString*, NPVariant*) { return false; }
bool getProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* result) {
  if (!callable(o) || !o->_class->getProperty || !result) return false;
  VOID_TO_NPVARIANT(*result);
  return o->_class->getProperty(o, id, result);
}
bool setProperty(NPP, NPObject* o, NPIdentifier id, const NPVariant* value) {
  return callable(o) && o->_class->setProperty && value && o->_class->setProperty(o, id, value);
}
bool removeProperty(NPP, NPObject* o, NPIdentifier id) {
  return callable(o) && o->_class->removeProperty && o->_class->removeProperty(o, id);
}
bool hasProperty(NPP, NPObject* o, NPIdentifier id) {
  return callable(o) && o->_class->hasProperty && o->_class->hasProperty(o, id);
}
bool hasMethod(NPP, NPObject* o, NPIdentifier id) {
  return callable(o) && o->_class->hasMethod && o->_class->hasMethod(o, id);
}
// A null message still flags an exception, with empty text.
void setException(NPObject*, const NPUTF8* message) {
  g_hasException = true;
  g_exception = message ? message : "";
}
void pushPopups(NPP, NPBool) {}
void popPopups(NPP) {}
// A class older than the enumerate version has no enumerate slot; such a class, or one with a null
// slot, counts as success with no names.
bool enumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
  if (!callable(o) || !ids || !count) return false;
  if (o->_class->structVersion < NP_CLASS_STRUCT_VERSION_ENUM || !o->_class->enumerate) {
    *ids = nullptr;
    *count = 0;
    return true;
  }
  return o->_class->enumerate(o, ids, count);
}
// Refused for classes older than the constructor version, whose struct does not have this slot.
bool construct(NPP, NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  if (!callable(o) || o->_class->structVersion < NP_CLASS_STRUCT_VERSION_CTOR ||
      !o->_class->construct || !result) {
    return false;
  }
  VOID_TO_NPVARIANT(*result);
  return o->_class->construct(o, args, count, result);
}

}  // namespace

// The largest block NPN_MemAlloc grants. A browser's allocator fails when memory runs out;
// DOVEL_PAGE_MEMALLOC_LIMIT (bytes) makes this one fail for larger blocks, so that the plug-in and
// the page host can be seen to meet such a failure.
uint32_t memAllocLimit() {
  // Read once per process. "1024" gives 1024. "10k" stops strtoull at 'k', so the limit stays
  // UINT32_MAX. An unset or empty variable, or a value of UINT32_MAX or more, also leaves no
  // limit.
  static const uint32_t limit = [] {
    const char* text = std::getenv("DOVEL_PAGE_MEMALLOC_LIMIT");
    char* end = nullptr;
    const unsigned long long value = text && *text ? std::strtoull(text, &end, 10) : UINT32_MAX;
    return end && *end == '\0' && value < UINT32_MAX ? static_cast<uint32_t>(value) : UINT32_MAX;
  }();
  return limit;
}

// A zero-byte request gets one byte, so that a success is never null.
void* memAlloc(uint32_t size) {
  if (size > memAllocLimit()) return nullptr;
  return std::malloc(size ? size : 1);
}
void memFree(void* memory) { std::free(memory); }

// operator[] inserts an empty slot first. If new throws bad_alloc, the empty slot stays in the map
// and is filled on the next request for that name.
NPIdentifier stringIdentifier(const std::string& name) {
  auto& slot = g_strings[name];
  if (!slot) slot.reset(new Identifier{true, name, 0});
  return slot.get();
}

NPIdentifier intIdentifier(int32_t number) {
  auto& slot = g_numbers[number];
  if (!slot) slot.reset(new Identifier{false, std::string(), number});
  return slot.get();
}

bool identifierIsString(NPIdentifier id) { return isStringIdentifier(id); }
std::string identifierName(NPIdentifier id) {
  if (!id) return std::string();
  return identifier(id)->isString ? identifier(id)->name : std::to_string(identifier(id)->number);
}
int32_t identifierNumber(NPIdentifier id) { return intFromIdentifier(id); }

// Without an allocate function, the object is a bare malloc'd NPObject. Either way it starts with
// one reference, which belongs to the caller, and is tracked as live.
NPObject* createObject(NPP npp, NPClass* objectClass) {
  if (!objectClass) return nullptr;
  NPObject* object = objectClass->allocate ? objectClass->allocate(npp, objectClass)
                                           : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!object) return nullptr;
  object->_class = objectClass;
  object->referenceCount = 1;
  g_live.insert(object);
  return object;
}

NPObject* retainObject(NPObject* object) {
  if (object) ++object->referenceCount;
  return object;
}

// A count already at zero is left alone. At zero, the object leaves g_live before its class
// deallocates it; objects without deallocate are freed as they were allocated in createObject.
void releaseObject(NPObject* object) {
  if (!object || object->referenceCount == 0) return;
  if (--object->referenceCount != 0) return;
  g_live.erase(object);
  if (object->_class && object->_class->deallocate) object->_class->deallocate(object);
  else std::free(object);
}

// Strings are freed with memFree to match memAlloc. The variant is then made void, so releasing it
// again does nothing.
void releaseVariant(NPVariant* value) {
  if (!value) return;
  if (value->type == NPVariantType_String) {
    memFree(const_cast<NPUTF8*>(value->value.stringValue.UTF8Characters));
  } else if (value->type == NPVariantType_Object) {
    releaseObject(value->value.objectValue);
  }
  VOID_TO_NPVARIANT(*value);
}

void clearException() {
  g_hasException = false;
  g_exception.clear();
}

// Reading the message also clears it, so each exception is reported once.
bool takeException(std::string& message) {
  if (!g_hasException) return false;
  message = g_exception;
  clearException();
  return true;
}

std::size_t liveObjectCount() { return g_live.size(); }

// Reference counts are ignored. Each object leaves the set before its class is called, and the
// loop always restarts from begin(), so objects the class releases meanwhile are not visited
// through a stale iterator.
void reclaimLiveObjects() {
  while (!g_live.empty()) {
    NPObject* object = *g_live.begin();
    g_live.erase(g_live.begin());
    if (object->_class && object->_class->invalidate) object->_class->invalidate(object);
    if (object->_class && object->_class->deallocate) object->_class->deallocate(object);
    else std::free(object);
  }
}

NPNetscapeFuncs browserTable() {
  NPNetscapeFuncs f;
  // Zeroed first, so that any slot not assigned below is null. The version packs the major number
  // above the minor: major << 8 | minor.
  std::memset(&f, 0, sizeof f);
  f.size = sizeof f;
  f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  f.geturl = getURL;
  f.posturl = postURL;
  f.requestread = requestRead;
  f.newstream = newStream;
  f.write = write;
  f.destroystream = destroyStream;
  f.status = status;
  f.uagent = userAgent;
  f.memalloc = memAlloc;
  f.memfree = memFree;
  f.memflush = memFlush;
  f.reloadplugins = reloadPlugins;
  f.getJavaEnv = javaEnv;
  f.getJavaPeer = javaPeer;
  f.geturlnotify = getURLNotify;
  f.posturlnotify = postURLNotify;
  f.getvalue = getValue;
  f.setvalue = setValue;
  f.invalidaterect = invalidateRect;
  f.invalidateregion = invalidateRegion;
  f.forceredraw = forceRedraw;
  f.getstringidentifier = getStringIdentifier;
  f.getstringidentifiers = getStringIdentifiers;
  f.getintidentifier = getIntIdentifier;
  f.identifierisstring = isStringIdentifier;
  f.utf8fromidentifier = utf8FromIdentifier;
  f.intfromidentifier = intFromIdentifier;
  f.createobject = createObject;
  f.retainobject = retainObject;
  f.releaseobject = releaseObject;
  f.invoke = invoke;
  f.invokeDefault = invokeDefault;
  f.evaluate = evaluate;
  f.getproperty = getProperty;
  f.setproperty = setProperty;
  f.removeproperty = removeProperty;
  f.hasproperty = hasProperty;
  f.hasmethod = hasMethod;
  f.releasevariantvalue = releaseVariant;
  f.setexception = setException;
  f.pushpopupsenabledstate = pushPopups;
  f.poppopupsenabledstate = popPopups;
  f.enumerate = enumerate;
  f.construct = construct;
  return f;
}

}  // namespace dovelpage
