// Script values as the plug-in sees them: PageObject, an NPObject of dovel-page's own class whose
// callbacks run the script engine. Every engine call that may raise a script error runs
// protected (duk_safe_call, duk_pcall), so no error jumps over the plug-in's frames.
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "engine_internal.h"
#include "text.h"

namespace dovelpage {
namespace {

struct PageObject;
uint32_t g_nextReference = 0;
std::unordered_map<void*, PageObject*> g_pageObjects;  // script object -> its NPObject

struct PageObject : NPObject {
  uint32_t reference = 0;  // key of the value in the stash's "refs"
  void* heapPointer = nullptr;
};

void pushPageValue(duk_context* ctx, PageObject* object) {
  pushStashObject(ctx, "refs");
  duk_get_prop_index(ctx, -1, object->reference);
  duk_remove(ctx, -2);
}

NPObject* allocatePage(NPP, NPClass*) { return new PageObject(); }

void deallocatePage(NPObject* object) {
  auto* page = static_cast<PageObject*>(object);
  if (engineContext()) {
    g_pageObjects.erase(page->heapPointer);
    pushStashObject(engineContext(), "refs");
    duk_del_prop_index(engineContext(), -1, page->reference);
    duk_pop(engineContext());
  }
  delete page;
}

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
}  // namespace

duk_ret_t describeError(duk_context* ctx, void*) {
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

namespace {

// Runs a callback that the plug-in makes into the page. A C++ failure inside it (memory running
// out above all, or a value no plug-in can take) fails the call, as a browser's callback fails,
// and leaves the engine's stack as it was.
template <class Body>
bool fromPlugin(Body body) {
  duk_context* ctx = engineContext();
  if (!ctx) return false;
  const duk_idx_t top = duk_get_top(ctx);
  try {
    return body(ctx);
  } catch (const std::exception&) {
    duk_set_top(ctx, top);
    return false;
  }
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
  return fromPlugin([&](duk_context* ctx) {
    pushPageValue(ctx, static_cast<PageObject*>(object));
    pushKey(ctx, id);
    const bool found =
        duk_safe_call(ctx, rawGet, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_is_callable(ctx, -1);
    duk_pop(ctx);
    return found;
  });
}

bool callPageBody(duk_context* ctx, PageObject* object, NPIdentifier* id, const NPVariant* args,
                  uint32_t count, NPVariant* result) {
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
    if (duk_safe_call(ctx, describeError, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
      std::fprintf(stderr, "dovel-page: error in a script called by the plug-in: %s\n",
                   duk_get_string(ctx, -1));
    }
  }
  duk_set_top(ctx, base);
  return ok;
}

bool pageInvoke(NPObject* object, NPIdentifier id, const NPVariant* args, uint32_t count,
                NPVariant* result) {
  return fromPlugin([&](duk_context* ctx) {
    return callPageBody(ctx, static_cast<PageObject*>(object), &id, args, count, result);
  });
}

bool pageInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
  return fromPlugin([&](duk_context* ctx) {
    return callPageBody(ctx, static_cast<PageObject*>(object), nullptr, args, count, result);
  });
}

// Runs `op` on the property and answers its result, which is true or false.
bool propertyTest(NPObject* object, NPIdentifier id, duk_safe_call_function op) {
  NPVariant answer;
  VOID_TO_NPVARIANT(answer);
  return fromPlugin([&](duk_context* ctx) {
    return protectedOp(ctx, static_cast<PageObject*>(object), id, op, 0, &answer) &&
           NPVARIANT_IS_BOOLEAN(answer) && answer.value.boolValue;
  });
}

bool pageHasProperty(NPObject* object, NPIdentifier id) { return propertyTest(object, id, rawHas); }

bool pageGetProperty(NPObject* object, NPIdentifier id, NPVariant* result) {
  return fromPlugin([&](duk_context* ctx) {
    return protectedOp(ctx, static_cast<PageObject*>(object), id, rawGet, 0, result);
  });
}

bool pageSetProperty(NPObject* object, NPIdentifier id, const NPVariant* value) {
  return fromPlugin([&](duk_context* ctx) {
    pushValue(ctx, *value);
    return protectedOp(ctx, static_cast<PageObject*>(object), id, rawPut, 1, nullptr);
  });
}

bool pageRemoveProperty(NPObject* object, NPIdentifier id) {
  return propertyTest(object, id, rawDelete);
}

bool pageEnumerate(NPObject* object, NPIdentifier** ids, uint32_t* count) {
  return fromPlugin([&](duk_context* ctx) {
    pushPageValue(ctx, static_cast<PageObject*>(object));
    if (duk_safe_call(ctx, rawKeys, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
      duk_pop(ctx);
      return false;
    }
    const duk_size_t length = duk_get_length(ctx, -1);
    // NPAPI sizes are 32-bit: the whole list must fit in one.
    if (length > UINT32_MAX / sizeof(NPIdentifier)) throw std::bad_alloc();
    std::unique_ptr<NPIdentifier, void (*)(void*)> list(
        static_cast<NPIdentifier*>(memAlloc(static_cast<uint32_t>(length * sizeof(NPIdentifier)))),
        memFree);
    if (!list) throw std::bad_alloc();
    for (duk_size_t i = 0; i < length; ++i) {
      duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
      duk_size_t size = 0;
      const char* key = duk_get_lstring(ctx, -1, &size);
      list.get()[i] = stringIdentifier(key ? engineToUtf8(key, size) : std::string());
      duk_pop(ctx);
    }
    duk_pop(ctx);
    *ids = list.release();
    *count = static_cast<uint32_t>(length);
    return true;
  });
}

// clang-format off
NPClass g_pageClass = {NP_CLASS_STRUCT_VERSION, allocatePage, deallocatePage, nullptr,
                       pageHasMethod, pageInvoke, pageInvokeDefault, pageHasProperty,
                       pageGetProperty, pageSetProperty, pageRemoveProperty, pageEnumerate,
                       nullptr};
// clang-format on

}  // namespace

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

bool isPageObject(const NPObject* object) { return object && object->_class == &g_pageClass; }

void pushPageObjectValue(duk_context* ctx, NPObject* object) {
  pushPageValue(ctx, static_cast<PageObject*>(object));
}

void forgetPageObjects() { g_pageObjects.clear(); }

NPObject* windowObject() {
  duk_context* ctx = engineContext();
  if (!ctx) return nullptr;
  duk_push_global_object(ctx);
  NPObject* window = pageObjectFor(ctx, -1);
  duk_pop(ctx);
  return window;
}

}  // namespace dovelpage
