// The page's script engine (Duktape): the page's own functions, the running of scripts, values
// between the engine and NPAPI, and plug-in objects as scripts see them: a Proxy whose traps
// call the object's NPClass. Script values reach the plug-in as PageObjects (page_objects.cpp).
// Duktape reports script errors by a long jump: every function the engine calls does its work in
// a helper that keeps all C++ objects, and only throws (duk_throw) after the helper returned.
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <duktape.h>

#include "engine_internal.h"
#include "text.h"

namespace dovelpage {
namespace {

duk_context* g_ctx = nullptr;
std::unordered_map<void*, NPObject*> g_proxyObjects;  // proxy -> the plug-in object it shows
std::unordered_map<NPObject*, void*> g_objectProxies;
// A proxy's target -> the plug-in object, while the page holds it. Scripts can keep a proxy (or
// one of its methods) beyond that, into a finalizer run as the engine goes away: the object is
// then found gone here, never reached through a pointer to freed memory.
std::unordered_map<void*, NPObject*> g_targetObjects;

}  // namespace

duk_context* engineContext() { return g_ctx; }

void pushStashObject(duk_context* ctx, const char* key) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, key);
  duk_remove(ctx, -2);
}

// --- values between the engine and NPAPI -------------------------------------------------

namespace {
void pushProxy(duk_context* ctx, NPObject* object);
}  // namespace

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
      // The engine keeps a Symbol as a string of its own inner form.
      if (duk_is_symbol(ctx, index)) throw ValueNotForPlugin();
      duk_size_t size = 0;
      const char* text = duk_get_lstring(ctx, index, &size);
      const std::string utf8 = engineToUtf8(text, size);
      // NPAPI sizes are 32-bit: the text and its terminator must fit in one.
      if (utf8.size() >= UINT32_MAX) throw std::bad_alloc();
      auto* copy = static_cast<char*>(memAlloc(static_cast<uint32_t>(utf8.size() + 1)));
      if (!copy) throw std::bad_alloc();
      std::memcpy(copy, utf8.data(), utf8.size());
      copy[utf8.size()] = '\0';
      STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(utf8.size()), out);
      break;
    }
    case DUK_TYPE_OBJECT: {
      auto proxy = g_proxyObjects.find(duk_get_heapptr(ctx, index));
      NPObject* object =
          proxy != g_proxyObjects.end() ? retainObject(proxy->second) : pageObjectFor(ctx, index);
      OBJECT_TO_NPVARIANT(object, out);
      break;
    }
    default:
      break;  // undefined, and the engine's own kinds (buffers, pointers)
  }
}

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
      } else if (isPageObject(value.value.objectValue)) {
        pushPageObjectValue(ctx, value.value.objectValue);
      } else {
        pushProxy(ctx, value.value.objectValue);
      }
      break;
    default:
      duk_push_undefined(ctx);
  }
}

namespace {

// --- plug-in objects as scripts see them -------------------------------------------------

// Values made for the plug-in (or received from it), given back on every path.
class PluginValues {
 public:
  explicit PluginValues(std::size_t count) : values_(count) {
    for (NPVariant& value : values_) VOID_TO_NPVARIANT(value);
  }
  ~PluginValues() {
    for (NPVariant& value : values_) releaseVariant(&value);
  }
  PluginValues(const PluginValues&) = delete;
  PluginValues& operator=(const PluginValues&) = delete;
  NPVariant* data() { return values_.data(); }
  NPVariant& operator[](std::size_t i) { return values_[i]; }

 private:
  std::vector<NPVariant> values_;
};

// Runs the body of a function the engine calls. On failure the body leaves the script error on
// top; a C++ failure inside it (memory running out, a value no plug-in can take) becomes such an
// error too, and never an exception through the engine's frames.
bool runBody(duk_context* ctx, bool (*body)(duk_context*)) {
  duk_errcode_t kind = DUK_ERR_ERROR;
  const char* message = "The page host failed";
  try {
    return body(ctx);
  } catch (const std::bad_alloc&) {
    kind = DUK_ERR_RANGE_ERROR;
    message = "Out of memory";
  } catch (const ValueNotForPlugin& refused) {
    kind = DUK_ERR_TYPE_ERROR;
    message = refused.what();
  } catch (const std::exception&) {
  }
  duk_push_error_object(ctx, kind, "%s", message);
  return false;
}

// A function the engine calls, made of its body: the body's result, or its script error thrown.
template <bool (*body)(duk_context*)>
duk_ret_t engineFunction(duk_context* ctx) {
  if (runBody(ctx, body)) return 1;
  return duk_throw(ctx);
}

// The plug-in object that the proxy target at index shows; null, with the script error on top,
// when the page no longer holds it (as a browser answers a call on a plug-in object that is gone).
NPObject* targetObject(duk_context* ctx, duk_idx_t index) {
  auto held = g_targetObjects.find(duk_get_heapptr(ctx, index));
  if (held != g_targetObjects.end()) return held->second;
  duk_push_error_object(ctx, DUK_ERR_ERROR, "The plug-in object is gone");
  return nullptr;
}

// A property key as an identifier: array indices as integers, other names as strings. The
// engine hands a trap a numeric key as a number: it is the key its String() form names, as in a
// browser. Symbols name nothing of a plug-in's.
bool keyIdentifier(duk_context* ctx, duk_idx_t index, NPIdentifier& id) {
  if (duk_is_symbol(ctx, index) || !(duk_is_string(ctx, index) || duk_is_number(ctx, index))) {
    return false;
  }
  duk_dup(ctx, index);
  duk_size_t size = 0;
  const char* key = duk_to_lstring(ctx, -1, &size);
  bool isIndex = size > 0 && size <= 10 && (key[0] != '0' || size == 1);
  for (duk_size_t i = 0; isIndex && i < size; ++i) isIndex = key[i] >= '0' && key[i] <= '9';
  const long long number = isIndex ? std::atoll(std::string(key, size).c_str()) : 0;
  id = isIndex && number <= INT32_MAX ? intIdentifier(static_cast<int32_t>(number))
                                      : stringIdentifier(engineToUtf8(key, size));
  duk_pop(ctx);
  return true;
}

// Asks the plug-in through `call` (true: done) with no exception left over from before, and
// leaves none after a call that succeeded. When it fails, pushes the plug-in's exception text, or
// "<doing> <name> of the plug-in failed".
template <typename Call>
bool askPlugin(duk_context* ctx, const char* doing, NPIdentifier id, Call call) {
  clearException();
  if (call()) {
    clearException();
    return true;
  }
  std::string message;
  if (!takeException(message))
    message = std::string(doing) + " " + identifierName(id) + " of the plug-in failed";
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", message.c_str());
  return false;
}

bool callMethodBody(duk_context* ctx) {
  const duk_idx_t count = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, HIDDEN("target"));
  NPObject* object = targetObject(ctx, -1);
  if (!object) return false;
  duk_get_prop_string(ctx, -2, HIDDEN("name"));
  NPIdentifier id = nullptr;
  keyIdentifier(ctx, -1, id);
  duk_pop_3(ctx);
  PluginValues args(static_cast<std::size_t>(count));
  for (duk_idx_t i = 0; i < count; ++i) toNPVariant(ctx, i, args[static_cast<std::size_t>(i)]);
  PluginValues result(1);
  NPClass* cls = object->_class;
  if (!askPlugin(ctx, "Calling", id, [&] {
        return cls && cls->invoke &&
               cls->invoke(object, id, args.data(), static_cast<uint32_t>(count), &result[0]);
      }))
    return false;
  pushValue(ctx, result[0]);
  return true;
}

// get(target, key, receiver)
bool getTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  if (!object) return false;
  NPIdentifier id = nullptr;
  if (!keyIdentifier(ctx, 1, id)) {
    duk_push_undefined(ctx);
    return true;
  }
  NPClass* cls = object->_class;
  if (identifierIsString(id) && cls->hasMethod && cls->hasMethod(object, id)) {
    duk_push_c_function(ctx, engineFunction<callMethodBody>, DUK_VARARGS);
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, HIDDEN("target"));
    duk_dup(ctx, 1);
    duk_put_prop_string(ctx, -2, HIDDEN("name"));
    return true;
  }
  if (!cls->hasProperty || !cls->hasProperty(object, id) || !cls->getProperty) {
    duk_push_undefined(ctx);
    return true;
  }
  PluginValues result(1);
  if (!askPlugin(ctx, "Reading", id, [&] { return cls->getProperty(object, id, &result[0]); }))
    return false;
  pushValue(ctx, result[0]);
  return true;
}

// set(target, key, value, receiver)
bool setTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  if (!object) return false;
  NPIdentifier id = nullptr;
  if (!keyIdentifier(ctx, 1, id) || !object->_class->setProperty) {
    duk_push_false(ctx);
    return true;
  }
  PluginValues value(1);
  toNPVariant(ctx, 2, value[0]);
  if (!askPlugin(ctx, "Setting", id,
                 [&] { return object->_class->setProperty(object, id, &value[0]); }))
    return false;
  duk_push_true(ctx);
  return true;
}

bool hasTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  if (!object) return false;
  NPIdentifier id = nullptr;
  bool found = false;
  if (keyIdentifier(ctx, 1, id)) {
    NPClass* cls = object->_class;
    found = (cls->hasMethod && identifierIsString(id) && cls->hasMethod(object, id)) ||
            (cls->hasProperty && cls->hasProperty(object, id));
  }
  duk_push_boolean(ctx, found);
  return true;
}

bool deleteTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  if (!object) return false;
  NPIdentifier id = nullptr;
  if (!keyIdentifier(ctx, 1, id) || !object->_class->removeProperty) {
    duk_push_false(ctx);
    return true;
  }
  if (!askPlugin(ctx, "Removing", id, [&] { return object->_class->removeProperty(object, id); }))
    return false;
  duk_push_true(ctx);
  return true;
}

// ownKeys(target): the names the object's NPClass enumerates. The engine's for...in and
// Object.keys keep only those of them that the target holds as enumerable properties of its own,
// so the target mirrors exactly these names (as undefined: every read goes through the get trap).
bool ownKeysTrapBody(duk_context* ctx) {
  NPObject* object = targetObject(ctx, 0);
  if (!object) return false;
  std::vector<std::string> names;
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  if (object->_class->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM && object->_class->enumerate &&
      object->_class->enumerate(object, &ids, &count)) {
    std::unique_ptr<NPIdentifier, void (*)(void*)> held(ids, memFree);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = identifierName(ids[i]);
      names.push_back(utf8ToEngine(name.data(), name.size()));
    }
  }
  clearException();
  std::vector<std::string> mirrored;
  duk_enum(ctx, 0, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(ctx, -1, 0)) {
    duk_size_t size = 0;
    const char* key = duk_get_lstring(ctx, -1, &size);
    if (key) mirrored.emplace_back(key, size);
    duk_pop(ctx);
  }
  duk_pop(ctx);
  for (const std::string& old : mirrored) {
    duk_push_lstring(ctx, old.data(), old.size());
    duk_del_prop(ctx, 0);
  }
  duk_idx_t keys = duk_push_array(ctx);
  for (uint32_t i = 0; i < names.size(); ++i) {
    duk_push_lstring(ctx, names[i].data(), names[i].size());
    duk_push_undefined(ctx);
    duk_put_prop(ctx, 0);
    duk_push_lstring(ctx, names[i].data(), names[i].size());
    duk_put_prop_index(ctx, keys, i);
  }
  return true;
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
  g_targetObjects[duk_get_heapptr(ctx, -1)] = object;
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
    "  g.alert = function (message) { printError(message === undefined ? '' : String(message)); "
    "};\n"
    "  g.console = { log: function () {\n"
    "    print(Array.prototype.map.call(arguments, function (a) { return String(a); }).join(' "
    "'));\n"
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
  const duk_function_list_entry traps[] = {{"get", engineFunction<getTrapBody>, 3},
                                           {"set", engineFunction<setTrapBody>, 4},
                                           {"has", engineFunction<hasTrapBody>, 2},
                                           {"deleteProperty", engineFunction<deleteTrapBody>, 2},
                                           {"ownKeys", engineFunction<ownKeysTrapBody>, 1},
                                           {nullptr, nullptr, 0}};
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
  g_targetObjects.clear();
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
  forgetPageObjects();
  duk_destroy_heap(ctx);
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
  bool ok =
      duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) == DUK_EXEC_SUCCESS &&
      duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
  if (!ok) {
    if (duk_safe_call(ctx, describeError, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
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
