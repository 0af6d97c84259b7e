// The page's script engine (Duktape) and the two directions of object passing:
// - a plug-in object reaches scripts as a Proxy whose traps call the object's NPClass;
// - a script value reaches the plug-in as a PageObject, an NPObject of this host's class whose
//   callbacks run the engine.
// Duktape reports script errors by a long jump: every function the engine calls does its work in
// a helper that keeps all C++ objects, and only throws (duk_throw) after the helper returned.
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <duktape.h>

#include "host.h"
#include "text.h"

namespace dovelpage {
namespace {

duk_context* g_ctx = nullptr;
uint32_t g_nextReference = 0;
std::unordered_map<void*, NPObject*> g_proxyObjects;  // proxy -> the plug-in object it shows
std::unordered_map<NPObject*, void*> g_objectProxies;
struct PageObject;
std::unordered_map<void*, PageObject*> g_pageObjects;  // script object -> its NPObject

#define HIDDEN(name) "\xFF" name

// --- the host's NPClass around script values --------------------------------------------

struct PageObject : NPObject {
  uint32_t reference = 0;  // key of the value in the stash's "refs"
  void* heapPointer = nullptr;
};

// Pushes the stash object named key.
void pushStashObject(duk_context* ctx, const char* key) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, key);
  duk_remove(ctx, -2);
}

void pushPageValue(duk_context* ctx, PageObject* object) {
  pushStashObject(ctx, "refs");
  duk_get_prop_index(ctx, -1, object->reference);
  duk_remove(ctx, -2);
}

NPObject* allocatePage(NPP, NPClass*) { return new PageObject(); }

void deallocatePage(NPObject* object) {
  auto* page = static_cast<PageObject*>(object);
  if (g_ctx) {
    g_pageObjects.erase(page->heapPointer);
    pushStashObject(g_ctx, "refs");
    duk_del_prop_index(g_ctx, -1, page->reference);
    duk_pop(g_ctx);
  }
  delete page;
}

NPObject* pageObjectFor(duk_context* ctx, duk_idx_t index);
void toNPVariant(duk_context* ctx, duk_idx_t index, NPVariant& out);
void pushValue(duk_context* ctx, const NPVariant& value);

// Engine calls that may raise a script error, run protected: [object key] -> [result].
duk_ret_t rawGet(duk_context* ctx, void*) {
  duk_get_prop(ctx, -2);
  return 1;
}
duk_ret_t rawHas(duk_context* ctx, void*) {
  duk_push_boolean(ctx, duk_has_prop(ctx, -2));
  return 1;
}
duk_ret_t rawDelete(duk_context* ctx, void*) {
  duk_push_boolean(ctx, duk_del_prop(ctx, -2));
  return 1;
}
// [object key value] -> [true]
duk_ret_t rawPut(duk_context* ctx, void*) {
  duk_put_prop(ctx, -3);
  duk_push_true(ctx);
  return 1;
}
// [object] -> [array of own enumerable keys]
duk_ret_t rawKeys(duk_context* ctx, void*) {
  duk_idx_t keys = duk_push_array(ctx);
  duk_enum(ctx, -2, DUK_ENUM_OWN_PROPERTIES_ONLY);
  duk_uarridx_t i = 0;
  while (duk_next(ctx, -1, 0)) duk_put_prop_index(ctx, keys, i++);
  duk_pop(ctx);
  return 1;
}
// [value] -> [message]: the error's line and text, as a script error is reported.
duk_ret_t rawDescribe(duk_context* ctx, void*) {
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    const duk_int_t line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    duk_dup(ctx, -1);
    const char* text = duk_to_string(ctx, -1);
    if (line > 0) duk_push_sprintf(ctx, "line %ld: %s", static_cast<long>(line), text);
    else duk_push_string(ctx, text);
  } else {
    duk_dup(ctx, -1);
    duk_to_string(ctx, -1);
  }
  return 1;
}

void pushKey(duk_context* ctx, NPIdentifier id) {
  if (identifierIsString(id)) {
    const std::string name = utf8ToEngine(identifierName(id).data(), identifierName(id).size());
    duk_push_lstring(ctx, name.data(), name.size());
  } else {
    duk_push_int(ctx, identifierNumber(id));
  }
}

// Runs op on [value key ...]; true with the result on top (popped into out when given).
bool protectedOp(duk_context* ctx, PageObject* object, NPIdentifier id, duk_safe_call_function op,
                 duk_idx_t extra, NPVariant* out) {
  // The extra values (already pushed) move behind the object and key.
  pushPageValue(ctx, object);
  pushKey(ctx, id);
  for (duk_idx_t i = 0; i < extra; ++i) {
    duk_dup(ctx, -2 - extra);
    duk_remove(ctx, -3 - extra);
  }
  const bool ok = duk_safe_call(ctx, op, nullptr, 2 + extra, 1) == DUK_EXEC_SUCCESS;
  if (ok && out) toNPVariant(ctx, -1, *out);
  duk_pop(ctx);
  return ok;
}

bool pageHasMethod(NPObject* object, NPIdentifier id) {
  if (!g_ctx) return false;
  pushPageValue(g_ctx, static_cast<PageObject*>(object));
  pushKey(g_ctx, id);
  const bool found = duk_safe_call(g_ctx, rawGet, nullptr, 2, 1) == DUK_EXEC_SUCCESS &&
                     duk_is_callable(g_ctx, -1);
  duk_pop(g_ctx);
  return found;
}

bool callPage(PageObject* object, NPIdentifier* id, const NPVariant* args, uint32_t count,
              NPVariant* result) {
  if (!g_ctx) return false;
  duk_context* ctx = g_ctx;
  const duk_idx_t base = duk_get_top(ctx);
  pushPageValue(ctx, object);
  if (id) pushKey(ctx, *id);
  for (uint32_t i = 0; i < count; ++i) pushValue(ctx, args[i]);
  const duk_int_t rc = id ? duk_pcall_prop(ctx, base, static_cast<duk_idx_t>(count))
                          : duk_pcall(ctx, static_cast<duk_idx_t>(count));
  const bool ok = rc == DUK_EXEC_SUCCESS;
  if (ok) {
    toNPVariant(ctx, -1, *result);
  } else {
    // The script's error stays with the page: report it as a script error would be.
    if (duk_safe_call(ctx, rawDescribe, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
      std::fprintf(stderr, "dovel-page: error in a script called by the plug-in: %s\n",
                   duk_get_string(ctx, -1));
    }
  }
  duk_set_top(ctx, base);
  return ok;
}

bool pageInvoke(NPObject* object, NPIdentifier id, const NPVariant* args, uint32_t count,
                NPVariant* result) {
  return callPage(static_cast<PageObject*>(object), &id, args, count, result);
}

bool pageInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
  return callPage(static_cast<PageObject*>(object), nullptr, args, count, result);
}

bool pageHasProperty(NPObject* object, NPIdentifier id) {
  NPVariant found;
  VOID_TO_NPVARIANT(found);
  if (!g_ctx || !protectedOp(g_ctx, static_cast<PageObject*>(object), id, rawHas, 0, &found)) {
    return false;
  }
  return NPVARIANT_IS_BOOLEAN(found) && found.value.boolValue;
}

bool pageGetProperty(NPObject* object, NPIdentifier id, NPVariant* result) {
  return g_ctx && protectedOp(g_ctx, static_cast<PageObject*>(object), id, rawGet, 0, result);
}

bool pageSetProperty(NPObject* object, NPIdentifier id, const NPVariant* value) {
  if (!g_ctx) return false;
  pushValue(g_ctx, *value);
  return protectedOp(g_ctx, static_cast<PageObject*>(object), id, rawPut, 1, nullptr);
}

bool pageRemoveProperty(NPObject* object, NPIdentifier id) {
  NPVariant removed;
  VOID_TO_NPVARIANT(removed);
  return g_ctx && protectedOp(g_ctx, static_cast<PageObject*>(object), id, rawDelete, 0, &removed) &&
         NPVARIANT_IS_BOOLEAN(removed) && removed.value.boolValue;
}

bool pageEnumerate(NPObject* object, NPIdentifier** ids, uint32_t* count) {
  if (!g_ctx) return false;
  duk_context* ctx = g_ctx;
  pushPageValue(ctx, static_cast<PageObject*>(object));
  if (duk_safe_call(ctx, rawKeys, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    return false;
  }
  const auto length = static_cast<uint32_t>(duk_get_length(ctx, -1));
  auto* list = static_cast<NPIdentifier*>(memAlloc(length * sizeof(NPIdentifier)));
  for (uint32_t i = 0; i < length; ++i) {
    duk_get_prop_index(ctx, -1, i);
    duk_size_t size = 0;
    const char* key = duk_get_lstring(ctx, -1, &size);
    list[i] = stringIdentifier(key ? engineToUtf8(key, size) : std::string());
    duk_pop(ctx);
  }
  duk_pop(ctx);
  *ids = list;
  *count = length;
  return true;
}

NPClass g_pageClass = {NP_CLASS_STRUCT_VERSION, allocatePage, deallocatePage, nullptr,
                       pageHasMethod, pageInvoke, pageInvokeDefault, pageHasProperty,
                       pageGetProperty, pageSetProperty, pageRemoveProperty, pageEnumerate,
                       nullptr};

NPObject* pageObjectFor(duk_context* ctx, duk_idx_t index) {
  index = duk_normalize_index(ctx, index);
  void* pointer = duk_get_heapptr(ctx, index);
  auto found = g_pageObjects.find(pointer);
  if (found != g_pageObjects.end()) return retainObject(found->second);
  auto* object = static_cast<PageObject*>(createObject(nullptr, &g_pageClass));
  object->reference = ++g_nextReference;
  object->heapPointer = pointer;
  pushStashObject(ctx, "refs");
  duk_dup(ctx, index);
  duk_put_prop_index(ctx, -2, object->reference);
  duk_pop(ctx);
  g_pageObjects[pointer] = object;
  return object;
}

// --- values between the engine and NPAPI -------------------------------------------------

void toNPVariant(duk_context* ctx, duk_idx_t index, NPVariant& out) {
  VOID_TO_NPVARIANT(out);
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL:
      NULL_TO_NPVARIANT(out);
      break;
    case DUK_TYPE_BOOLEAN:
      BOOLEAN_TO_NPVARIANT(duk_get_boolean(ctx, index), out);
      break;
    case DUK_TYPE_NUMBER: {
      // Whole numbers in the 32-bit range travel as integers, as browsers send them.
      const double number = duk_get_number(ctx, index);
      if (std::trunc(number) == number && number >= INT32_MIN && number <= INT32_MAX &&
          !(number == 0 && std::signbit(number))) {
        INT32_TO_NPVARIANT(static_cast<int32_t>(number), out);
      } else {
        DOUBLE_TO_NPVARIANT(number, out);
      }
      break;
    }
    case DUK_TYPE_STRING: {
      duk_size_t size = 0;
      const char* text = duk_get_lstring(ctx, index, &size);
      const std::string utf8 = engineToUtf8(text, size);
      auto* copy = static_cast<char*>(memAlloc(static_cast<uint32_t>(utf8.size() + 1)));
      std::memcpy(copy, utf8.data(), utf8.size());
      copy[utf8.size()] = '\0';
      STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(utf8.size()), out);
      break;
    }
    case DUK_TYPE_OBJECT: {
      auto proxy = g_proxyObjects.find(duk_get_heapptr(ctx, index));
      NPObject* object = proxy != g_proxyObjects.end() ? retainObject(proxy->second)
                                                       : pageObjectFor(ctx, index);
      OBJECT_TO_NPVARIANT(object, out);
      break;
    }
    default:
      break;  // undefined, and the engine's own kinds (buffers, pointers)
  }
}

void pushProxy(duk_context* ctx, NPObject* object);

void pushValue(duk_context* ctx, const NPVariant& value) {
  switch (value.type) {
    case NPVariantType_Null:
      duk_push_null(ctx);
      break;
    case NPVariantType_Bool:
      duk_push_boolean(ctx, value.value.boolValue);
      break;
    case NPVariantType_Int32:
      duk_push_int(ctx, value.value.intValue);
      break;
    case NPVariantType_Double:
      duk_push_number(ctx, value.value.doubleValue);
      break;
    case NPVariantType_String: {
      const NPString& s = value.value.stringValue;
      const std::string text = utf8ToEngine(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Length);
      duk_push_lstring(ctx, text.data(), text.size());
      break;
    }
    case NPVariantType_Object:
      if (!value.value.objectValue) {
        duk_push_null(ctx);
      } else if (value.value.objectValue->_class == &g_pageClass) {
        pushPageValue(ctx, static_cast<PageObject*>(value.value.objectValue));
      } else {
        pushProxy(ctx, value.value.objectValue);
      }
      break;
    default:
      duk_push_undefined(ctx);
  }
}

// --- plug-in objects as scripts see them -------------------------------------------------

NPObject* targetObject(duk_context* ctx, duk_idx_t index) {
  duk_get_prop_string(ctx, index, HIDDEN("np"));
  auto* object = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return object;
}

// A property key as an identifier: array indices as integers, other names as strings.
bool keyIdentifier(duk_context* ctx, duk_idx_t index, NPIdentifier& id) {
  if (!duk_is_string(ctx, index) || duk_is_symbol(ctx, index)) return false;
  duk_size_t size = 0;
  const char* key = duk_get_lstring(ctx, index, &size);
  bool isIndex = size > 0 && size <= 10 && (key[0] != '0' || size == 1);
  for (duk_size_t i = 0; isIndex && i < size; ++i) isIndex = key[i] >= '0' && key[i] <= '9';
  if (isIndex) {
    const long long number = std::atoll(std::string(key, size).c_str());
    if (number <= INT32_MAX) {
      id = intIdentifier(static_cast<int32_t>(number));
      return true;
    }
  }
  id = stringIdentifier(engineToUtf8(key, size));
  return true;
}

// A failed plug-in call: the plug-in's exception text, or a general one.
void pushFailure(duk_context* ctx, const char* what) {
  std::string message;
  if (!takeException(message)) message = what;
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", message.c_str());
}

bool callMethodBody(duk_context* ctx) {
  const duk_idx_t count = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("np"));
  auto* object = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("name"));
  NPIdentifier id = nullptr;
  keyIdentifier(ctx, -1, id);
  duk_pop_2(ctx);
  std::vector<NPVariant> args(static_cast<std::size_t>(count));
  for (duk_idx_t i = 0; i < count; ++i) toNPVariant(ctx, i, args[static_cast<std::size_t>(i)]);
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  clearException();
  const bool ok = object && object->_class && object->_class->invoke &&
                  object->_class->invoke(object, id, args.data(), static_cast<uint32_t>(count), &result);
  for (NPVariant& arg : args) releaseVariant(&arg);
  if (!ok) {
    pushFailure(ctx, ("Calling " + identifierName(id) + " of the plug-in failed").c_str());
    return false;
  }
  clearException();
  pushValue(ctx, result);
  releaseVariant(&result);
  return true;
}

duk_ret_t callMethod(duk_context* ctx) {
  if (callMethodBody(ctx)) return 1;
  return duk_throw(ctx);
}

// get(target, key, receiver)
bool getTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  NPIdentifier id = nullptr;
  if (!object || !keyIdentifier(ctx, 1, id)) {
    duk_push_undefined(ctx);
    return true;
  }
  NPClass* cls = object->_class;
  if (identifierIsString(id) && cls->hasMethod && cls->hasMethod(object, id)) {
    duk_push_c_function(ctx, callMethod, DUK_VARARGS);
    duk_push_pointer(ctx, object);
    duk_put_prop_string(ctx, -2, HIDDEN("np"));
    duk_dup(ctx, 1);
    duk_put_prop_string(ctx, -2, HIDDEN("name"));
    return true;
  }
  if (!cls->hasProperty || !cls->hasProperty(object, id) || !cls->getProperty) {
    duk_push_undefined(ctx);
    return true;
  }
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  clearException();
  if (!cls->getProperty(object, id, &result)) {
    pushFailure(ctx, ("Reading " + identifierName(id) + " of the plug-in failed").c_str());
    return false;
  }
  clearException();
  pushValue(ctx, result);
  releaseVariant(&result);
  return true;
}

duk_ret_t getTrap(duk_context* ctx) {
  if (getTrapBody(ctx)) return 1;
  return duk_throw(ctx);
}

// set(target, key, value, receiver)
bool setTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  NPIdentifier id = nullptr;
  if (!object || !keyIdentifier(ctx, 1, id) || !object->_class->setProperty) {
    duk_push_false(ctx);
    return true;
  }
  NPVariant value;
  toNPVariant(ctx, 2, value);
  clearException();
  const bool ok = object->_class->setProperty(object, id, &value);
  releaseVariant(&value);
  if (!ok) {
    pushFailure(ctx, ("Setting " + identifierName(id) + " of the plug-in failed").c_str());
    return false;
  }
  duk_push_true(ctx);
  return true;
}

duk_ret_t setTrap(duk_context* ctx) {
  if (setTrapBody(ctx)) return 1;
  return duk_throw(ctx);
}

duk_ret_t hasTrap(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  NPIdentifier id = nullptr;
  bool found = false;
  if (object && keyIdentifier(ctx, 1, id)) {
    NPClass* cls = object->_class;
    found = (cls->hasMethod && identifierIsString(id) && cls->hasMethod(object, id)) ||
            (cls->hasProperty && cls->hasProperty(object, id));
  }
  duk_push_boolean(ctx, found);
  return 1;
}

bool deleteTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  NPIdentifier id = nullptr;
  if (!object || !keyIdentifier(ctx, 1, id) || !object->_class->removeProperty) {
    duk_push_false(ctx);
    return true;
  }
  clearException();
  if (!object->_class->removeProperty(object, id)) {
    pushFailure(ctx, ("Removing " + identifierName(id) + " of the plug-in failed").c_str());
    return false;
  }
  duk_push_true(ctx);
  return true;
}

duk_ret_t deleteTrap(duk_context* ctx) {
  if (deleteTrapBody(ctx)) return 1;
  return duk_throw(ctx);
}

duk_ret_t ownKeysTrap(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  duk_idx_t keys = duk_push_array(ctx);
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  if (object && object->_class->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM &&
      object->_class->enumerate && object->_class->enumerate(object, &ids, &count)) {
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = utf8ToEngine(identifierName(ids[i]).data(), identifierName(ids[i]).size());
      duk_push_lstring(ctx, name.data(), name.size());
      duk_put_prop_index(ctx, keys, i);
    }
    memFree(ids);
  }
  clearException();
  return 1;
}

void pushProxy(duk_context* ctx, NPObject* object) {
  auto known = g_objectProxies.find(object);
  if (known != g_objectProxies.end()) {
    duk_push_heapptr(ctx, known->second);
    return;
  }
  // The proxy holds one reference until the page ends, and stays reachable from the stash, so
  // that the same plug-in object is always the same script object.
  retainObject(object);
  duk_push_object(ctx);
  duk_push_pointer(ctx, object);
  duk_put_prop_string(ctx, -2, HIDDEN("np"));
  pushStashObject(ctx, "handler");
  duk_push_proxy(ctx, 0);
  void* pointer = duk_get_heapptr(ctx, -1);
  pushStashObject(ctx, "proxies");
  duk_dup(ctx, -2);
  duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(duk_get_length(ctx, -2)));
  duk_pop(ctx);
  g_proxyObjects[pointer] = object;
  g_objectProxies[object] = pointer;
}

// --- the page's own functions ------------------------------------------------------------

// print(text): console.log's output line.
duk_ret_t printOut(duk_context* ctx) {
  duk_size_t size = 0;
  const char* text = duk_get_lstring(ctx, 0, &size);
  const std::string utf8 = engineToUtf8(text ? text : "", size);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

// printError(text): alert's output line.
duk_ret_t printError(duk_context* ctx) {
  duk_size_t size = 0;
  const char* text = duk_get_lstring(ctx, 0, &size);
  const std::string utf8 = engineToUtf8(text ? text : "", size);
  std::fprintf(stderr, "alert: %s\n", utf8.c_str());
  return 0;
}

const char kPrelude[] =
    "(function (print, printError, elements) {\n"
    "  var g = new Function('return this')();\n"
    "  g.window = g;\n"
    "  g.alert = function (message) { printError(message === undefined ? '' : String(message)); };\n"
    "  g.console = { log: function () {\n"
    "    print(Array.prototype.map.call(arguments, function (a) { return String(a); }).join(' '));\n"
    "  } };\n"
    "  g.document = { getElementById: function (id) {\n"
    "    id = String(id);\n"
    "    return Object.prototype.hasOwnProperty.call(elements, id) ? elements[id] : null;\n"
    "  } };\n"
    "  return function (name, value, global) {\n"
    "    if (!Object.prototype.hasOwnProperty.call(elements, name)) elements[name] = value;\n"
    "    if (global && !(name in g)) { try { g[name] = value; } catch (e) {} }\n"
    "  };\n"
    "})";

void fatal(void*, const char* message) {
  std::fprintf(stderr, "dovel-page: the script engine failed: %s\n", message ? message : "");
  std::fflush(stderr);
  std::_Exit(1);
}

// The value on top becomes the element of that id (and, for plug-ins, the global of that name
// as browsers make one for every id); the value stays on the stack.
void defineElement(duk_context* ctx, const std::string& id, bool global) {
  pushStashObject(ctx, "define");
  const std::string name = utf8ToEngine(id.data(), id.size());
  duk_push_lstring(ctx, name.data(), name.size());
  duk_dup(ctx, -3);
  duk_push_boolean(ctx, global);
  duk_pcall(ctx, 3);
  duk_pop(ctx);
}

}  // namespace

bool startEngine(std::string& error) {
  g_ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatal);
  if (!g_ctx) {
    error = "cannot start the script engine";
    return false;
  }
  duk_context* ctx = g_ctx;
  duk_push_global_stash(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "refs");
  duk_push_array(ctx);
  duk_put_prop_string(ctx, -2, "proxies");
  duk_push_object(ctx);
  const duk_function_list_entry traps[] = {{"get", getTrap, 3},       {"set", setTrap, 4},
                                           {"has", hasTrap, 2},       {"deleteProperty", deleteTrap, 2},
                                           {"ownKeys", ownKeysTrap, 1}, {nullptr, nullptr, 0}};
  duk_put_function_list(ctx, -1, traps);
  duk_put_prop_string(ctx, -2, "handler");
  duk_pop(ctx);

  duk_push_string(ctx, "(dovel-page)");
  if (duk_pcompile_string_filename(ctx, DUK_COMPILE_EVAL, kPrelude) != DUK_EXEC_SUCCESS ||
      duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
    error = std::string("cannot set up the page: ") + duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return false;
  }
  duk_push_c_function(ctx, printOut, 1);
  duk_push_c_function(ctx, printError, 1);
  duk_push_object(ctx);
  if (duk_pcall(ctx, 3) != DUK_EXEC_SUCCESS) {
    error = std::string("cannot set up the page: ") + duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return false;
  }
  duk_push_global_stash(ctx);
  duk_swap_top(ctx, -2);
  duk_put_prop_string(ctx, -2, "define");
  duk_pop(ctx);
  return true;
}

void releasePluginObjects() {
  std::vector<NPObject*> held;
  for (const auto& entry : g_objectProxies) held.push_back(entry.first);
  g_objectProxies.clear();
  g_proxyObjects.clear();
  if (g_ctx) {
    duk_push_global_stash(g_ctx);
    duk_push_array(g_ctx);
    duk_put_prop_string(g_ctx, -2, "proxies");
    duk_pop(g_ctx);
  }
  for (NPObject* object : held) releaseObject(object);
}

void stopEngine() {
  releasePluginObjects();
  if (!g_ctx) return;
  duk_context* ctx = g_ctx;
  g_ctx = nullptr;
  g_pageObjects.clear();
  duk_destroy_heap(ctx);
}

NPObject* windowObject() {
  if (!g_ctx) return nullptr;
  duk_push_global_object(g_ctx);
  NPObject* window = pageObjectFor(g_ctx, -1);
  duk_pop(g_ctx);
  return window;
}

void addPluginElement(const std::string& id, NPObject* scriptable) {
  pushProxy(g_ctx, scriptable);
  releaseObject(scriptable);  // the proxy keeps its own reference
  if (!id.empty()) defineElement(g_ctx, id, true);
  duk_pop(g_ctx);
}

void addPlainElement(const Element& element) {
  duk_context* ctx = g_ctx;
  duk_push_object(ctx);
  const std::string id = utf8ToEngine(element.id.data(), element.id.size());
  duk_push_lstring(ctx, id.data(), id.size());
  duk_put_prop_string(ctx, -2, "id");
  std::string tag = element.tag;
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  duk_push_lstring(ctx, tag.data(), tag.size());
  duk_put_prop_string(ctx, -2, "tagName");
  defineElement(ctx, element.id, false);
  duk_pop(ctx);
}

bool runScript(const Script& script, std::string& error) {
  duk_context* ctx = g_ctx;
  const std::string source = utf8ToEngine(script.source.data(), script.source.size());
  duk_push_lstring(ctx, script.name.data(), script.name.size());
  bool ok = duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) == DUK_EXEC_SUCCESS &&
            duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
  if (!ok) {
    if (duk_safe_call(ctx, rawDescribe, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
      duk_size_t size = 0;
      const char* text = duk_get_lstring(ctx, -1, &size);
      error = engineToUtf8(text ? text : "", size);
    } else {
      error = "uncaught error";
    }
  }
  duk_pop(ctx);
  clearException();
  return ok;
}

}  // namespace dovelpage
