// The NPClass through which the page reaches the kit's script objects (a plug-in's scripting
// object, lists): every callback catches what the kit throws and hands its text to the browser
// as a script exception.
#include <cstring>
#include <set>

#include "npapi_plugin.h"

namespace FB {
namespace Npapi {
namespace {

// The NPObject the page holds for a kit script object; the browser allocates it through allocate,
// and because it derives from NPObject, self can cast the browser's pointer back.
struct ScriptObject : NPObject {
  JSAPIPtr api;
  // Held weakly, so an NPObject the page keeps does not keep the instance's host alive; guarded
  // refuses every call once the lock fails.
  std::weak_ptr<NpapiBrowserHost> host;
  // Set by allocate and again by bindScriptObject; invalidateScriptObjects picks objects by it and
  // then sets it to null.
  NPP npp = nullptr;
};

// Every ScriptObject between allocate and deallocate, read and changed only under g_liveMutex, so
// invalidateScriptObjects can find those of one instance.
std::mutex g_liveMutex;
std::set<ScriptObject*> g_live;

ScriptObject* self(NPObject* object) { return static_cast<ScriptObject*>(object); }

// Without a browser table or its setexception the message is dropped; the callback still returns
// false.
void raise(NPObject* object, const std::string& message) {
  const NPNetscapeFuncs* browser = browserFuncs();
  if (browser && browser->setexception) browser->setexception(object, message.c_str());
}

// The identifier as a name; false for an integer identifier.
bool nameOf(NPIdentifier id, std::string& name) {
  const NPNetscapeFuncs* browser = browserFuncs();
  if (!browser || !browser->identifierisstring(id)) return false;
  NPUTF8* text = browser->utf8fromidentifier(id);
  if (!text) return false;
  name = text;
  // The text from utf8fromidentifier belongs to the caller, so it is copied into name before
  // memfree.
  browser->memfree(text);
  return true;
}

// Runs a callback's body: the object's kit object and host must still be there; whatever the
// body throws becomes the browser's script exception and the callback's failure.
template <class Body>
bool guarded(NPObject* object, Body body) {
  try {
    ScriptObject* script = self(object);
    // The host and api are copied before the check, so both stay alive for the whole body even if
    // invalidate or invalidateScriptObjects resets the field meanwhile.
    std::shared_ptr<NpapiBrowserHost> host = script->host.lock();
    JSAPIPtr api = script->api;
    // funcs() is null once the instance has ended, so calls after shutdown fail here.
    if (!api || !host || !host->funcs()) {
      raise(object, "The plug-in object is no longer valid");
      return false;
    }
    return body(*api, *host);
  } catch (const std::exception& failure) {
    raise(object, failure.what());
  } catch (...) {
    raise(object, "Unknown error in the plug-in");
  }
  return false;
}

// The api and host stay empty until bindScriptObject, so guarded refuses calls made before
// binding.
NPObject* allocate(NPP npp, NPClass*) {
  auto* object = new ScriptObject();
  object->npp = npp;
  std::lock_guard<std::mutex> lock(g_liveMutex);
  g_live.insert(object);
  return object;
}

// Leaves g_live under the lock before the delete, so invalidateScriptObjects never walks a freed
// object.
void deallocate(NPObject* object) {
  {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    g_live.erase(self(object));
  }
  delete self(object);
}

void invalidate(NPObject* object) { self(object)->api.reset(); }

// Integer identifiers are never methods, and anything HasMethod throws counts as no such method.
bool hasMethod(NPObject* object, NPIdentifier id) {
  std::string name;
  if (!nameOf(id, name)) return false;
  JSAPIPtr api = self(object)->api;
  try {
    return api && api->HasMethod(name);
  } catch (...) {
    return false;
  }
}

// String identifiers are looked up by name, others by index, as in obj.x against obj[0]; a throw
// means absent.
bool hasProperty(NPObject* object, NPIdentifier id) {
  const NPNetscapeFuncs* browser = browserFuncs();
  JSAPIPtr api = self(object)->api;
  if (!api || !browser) return false;
  try {
    std::string name;
    if (nameOf(id, name)) return api->HasProperty(name);
    return api->HasProperty(browser->intfromidentifier(id));
  } catch (...) {
    return false;
  }
}

bool invoke(NPObject* object, NPIdentifier id, const NPVariant* args, uint32_t count,
            NPVariant* result) {
  return guarded(object, [&](JSAPI& api, NpapiBrowserHost& host) {
    std::string name;
    // Only named methods can be called; obj[0]() fails with this message through guarded.
    if (!nameOf(id, name)) throw script_error("No such method");
    variant value = api.Invoke(name, host.toVariantList(args, count));
    host.toNPVariant(value, *result);
    return true;
  });
}

// Script calling the object itself, as in obj(1, 2), arrives here.
bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
  return guarded(object, [&](JSAPI& api, NpapiBrowserHost& host) {
    variant value = api.InvokeAsFunction(host.toVariantList(args, count));
    host.toNPVariant(value, *result);
    return true;
  });
}

bool getProperty(NPObject* object, NPIdentifier id, NPVariant* result) {
  return guarded(object, [&](JSAPI& api, NpapiBrowserHost& host) {
    std::string name;
    variant value = nameOf(id, name) ? api.GetProperty(name)
                                     : api.GetProperty(browserFuncs()->intfromidentifier(id));
    host.toNPVariant(value, *result);
    return true;
  });
}

bool setProperty(NPObject* object, NPIdentifier id, const NPVariant* value) {
  return guarded(object, [&](JSAPI& api, NpapiBrowserHost& host) {
    std::string name;
    variant converted = host.toVariant(*value);
    if (nameOf(id, name)) api.SetProperty(name, converted);
    else api.SetProperty(browserFuncs()->intfromidentifier(id), converted);
    return true;
  });
}

bool removeProperty(NPObject* object, NPIdentifier id) {
  return guarded(object, [&](JSAPI& api, NpapiBrowserHost&) {
    std::string name;
    // Integer identifiers, that is elements, cannot be removed.
    if (!nameOf(id, name)) throw script_error("Elements cannot be removed");
    api.RemoveProperty(name);
    return true;
  });
}

// The list is in browser memory, which the browser then owns; for three names memalloc gets 3 *
// sizeof(NPIdentifier) bytes, and no names leaves ids null and count 0.
bool enumerate(NPObject* object, NPIdentifier** ids, uint32_t* count) {
  return guarded(object, [&](JSAPI& api, NpapiBrowserHost&) {
    const NPNetscapeFuncs* browser = browserFuncs();
    std::vector<std::string> names = api.getMemberNames();
    *ids = nullptr;
    *count = 0;
    if (names.empty()) return true;
    auto* list = static_cast<NPIdentifier*>(
        browser->memalloc(static_cast<uint32_t>(names.size() * sizeof(NPIdentifier))));
    if (!list) throw std::bad_alloc();
    for (std::size_t i = 0; i < names.size(); ++i) {
      list[i] = browser->getstringidentifier(names[i].c_str());
    }
    *ids = list;
    *count = static_cast<uint32_t>(names.size());
    return true;
  });
}

// Script cannot use new on the object; the call always fails.
bool construct(NPObject* object, const NPVariant*, uint32_t, NPVariant*) {
  raise(object, "The plug-in object is not a constructor");
  return false;
}

NPClass g_class = {NP_CLASS_STRUCT_VERSION,
                   allocate,
                   deallocate,
                   invalidate,
                   hasMethod,
                   invoke,
                   invokeDefault,
                   hasProperty,
                   getProperty,
                   setProperty,
                   removeProperty,
                   enumerate,
                   construct};

}  // namespace

NPClass* scriptObjectClass() { return &g_class; }

// The host must be non-null, since its npp replaces the one allocate stored.
void bindScriptObject(NPObject* object, const JSAPIPtr& api,
                      const std::shared_ptr<NpapiBrowserHost>& host) {
  ScriptObject* script = self(object);
  script->api = api;
  script->host = host;
  script->npp = host->npp();
}

// Objects of this instance lose their kit object and their npp, so a later call with the same npp
// skips them.
void invalidateScriptObjects(NPP npp) {
  std::vector<JSAPIPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    for (ScriptObject* object : g_live) {
      if (object->npp != npp) continue;
      // Moved out under the lock; their invalidate runs only after the lock is released.
      if (object->api) dropped.push_back(std::move(object->api));
      object->api.reset();
      object->npp = nullptr;
    }
  }
  // Outside the lock: dropping a kit object may release other NPObjects.
  for (JSAPIPtr& api : dropped) api->invalidate();
  // The last references held here go while still outside the lock.
  dropped.clear();
}

}  // namespace Npapi
}  // namespace FB
