// The kit's NPAPI glue, inside the kit: the browser's function table, the browser host of one
// instance (page objects reached through it become FB::JSObjects), the NPClass around the
// kit's script objects, and the NPAPI object of one instance. Plug-ins never include this (the
// tests' plug-in does, to make a fault on purpose).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser_host.h"
#include "jsapi.h"
#include "npfunctions.h"
#include "plugin_core.h"

namespace FB {
namespace Npapi {

// The browser's table as NP_Initialize received it; null outside NP_Initialize..NP_Shutdown.
const NPNetscapeFuncs* browserFuncs();
void setBrowserFuncs(const NPNetscapeFuncs* funcs);

// A text for the browser in memory from its NPN_MemAlloc, which the browser then owns;
// script_error when the text and its terminator do not fit the browser's 32-bit sizes,
// std::bad_alloc when the browser has no memory for it.
void copyString(const NPNetscapeFuncs* funcs, std::string_view text, NPVariant& out);

class NPObjectAPI;

// The browser as one instance reaches it. Every call fails quietly (or refuses) once the
// instance has been shut down.
class NpapiBrowserHost : public BrowserHost {
 public:
  explicit NpapiBrowserHost(NPP npp);
  ~NpapiBrowserHost() override;

  DOMWindowPtr getDOMWindow() override;
  void freeRetainedObjects() override;
  void shutdown() override;
  bool isShutDown() const override;

  NPP npp() const { return npp_; }
  // The browser's table while the instance lives, else null.
  const NPNetscapeFuncs* funcs() const;

  // A browser value as a kit value; page objects become retained NPObjectAPIs.
  variant toVariant(const NPVariant& value);
  VariantList toVariantList(const NPVariant* values, uint32_t count);
  // A kit value for the browser; the browser owns the result (strings allocated with
  // NPN_MemAlloc, objects retained).
  void toNPVariant(const variant& value, NPVariant& out);
  // The NPObject that shows a kit script object to the page (one new reference).
  NPObject* wrapScriptObject(const JSAPIPtr& api);

  // Tells the browser that the current call fails with this message.
  void setException(NPObject* object, const std::string& message) const;

 private:
  JSObjectPtr wrapPageObject(NPObject* object);
  NPObject* makePageArray(const VariantList& values);

  NPP npp_;
  bool shutDown_ = false;
  mutable std::recursive_mutex mutex_;
  std::vector<std::weak_ptr<NPObjectAPI>> retained_;
};

// An object of the page (function, array, the window, any object), held with one reference
// until it is destroyed or its host releases it.
class NPObjectAPI : public JSObject {
 public:
  NPObjectAPI(NPObject* object, const std::shared_ptr<NpapiBrowserHost>& host);
  ~NPObjectAPI() override;

  // Gives the reference back now; later calls refuse.
  void releaseObject();
  NPObject* getNPObject() const { return object_; }
  bool isValid() const override;

  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  bool HasProperty(int32_t index) const override;
  variant Invoke(const std::string& name, const VariantList& args) override;
  variant InvokeAsFunction(const VariantList& args) override;
  variant GetProperty(const std::string& name) override;
  variant GetProperty(int32_t index) override;
  void SetProperty(const std::string& name, const variant& value) override;
  void SetProperty(int32_t index, const variant& value) override;
  void RemoveProperty(const std::string& name) override;
  std::vector<std::string> getMemberNames() const override;

 private:
  std::shared_ptr<NpapiBrowserHost> hostForCall() const;
  bool hasMember(NPIdentifier id, bool method) const;
  variant get(NPIdentifier id);
  void set(NPIdentifier id, const variant& value);

  NPObject* object_;
  std::weak_ptr<NpapiBrowserHost> host_;
};

// The NPClass around the kit's script objects (npapi_object.cpp).
NPClass* scriptObjectClass();
// Puts a kit script object behind an NPObject of scriptObjectClass.
void bindScriptObject(NPObject* object, const JSAPIPtr& api,
                      const std::shared_ptr<NpapiBrowserHost>& host);
// Drops the kit objects behind every NPObject of this instance: the page may keep such an
// NPObject, but it no longer reaches the plug-in.
void invalidateScriptObjects(NPP npp);

// The NPAPI object of one instance.
class NpapiPlugin {
 public:
  NpapiPlugin(const std::shared_ptr<NpapiBrowserHost>& host, const std::string& mimetype);
  ~NpapiPlugin();

  NPError init(int16_t argc, char* argn[], char* argv[]);
  NPError setWindow(NPWindow* window);
  NPError getValue(NPPVariable variable, void* value);
  NPError setValue(NPNVariable variable, void* value);
  int16_t handleEvent(void* event);
  void shutdown();

  const PluginCorePtr& plugin() const { return plugin_; }

 private:
  void detachWindow();

  std::shared_ptr<NpapiBrowserHost> host_;
  std::string mimetype_;
  PluginCorePtr plugin_;
  std::unique_ptr<PluginWindow> window_;
  NPObject* scriptable_ = nullptr;  // the scripting object's NPObject, one reference held
  std::string name_;
  std::string description_;
  bool shutDown_ = false;
};

}  // namespace Npapi
}  // namespace FB
