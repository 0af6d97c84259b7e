// The NPAPI object of one plug-in instance: makes the plug-in object through the factory,
// declares the instance windowless, hands out the scripting object and ends the instance so
// that nothing of it reaches the page afterwards.
#include "npapi_plugin.h"

#include <dlfcn.h>

#include "factory_base.h"

namespace FB {
namespace Npapi {
namespace {

// The plug-in library's file, for the plug-in object's file-system path.
std::string libraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryPath), &info) && info.dli_fname) {
    return info.dli_fname;
  }
  return std::string();
}

WindowContext contextOf(const NPWindow& window) {
  WindowContext context;
  context.window = window.window;
  context.x = window.x;
  context.y = window.y;
  context.width = window.width;
  context.height = window.height;
  return context;
}

}  // namespace

NpapiPlugin::NpapiPlugin(const std::shared_ptr<NpapiBrowserHost>& host, const std::string& mimetype)
    : host_(host), mimetype_(mimetype) {}

NpapiPlugin::~NpapiPlugin() { shutdown(); }

NPError NpapiPlugin::init(int16_t argc, char* argn[], char* argv[]) {
  FactoryBasePtr factory = getFactoryInstance();
  if (!factory) return NPERR_GENERIC_ERROR;
  plugin_ = factory->createPlugin(mimetype_);
  if (!plugin_) return NPERR_GENERIC_ERROR;
  plugin_->setHost(host_);
  plugin_->setFSPath(libraryPath());
  VariantMap params;
  for (int16_t i = 0; i < argc; ++i) {
    if (argn && argv && argn[i] && argv[i]) params[argn[i]] = std::string(argv[i]);
  }
  plugin_->setParams(params);
  // Without a user interface every instance is windowless and transparent; the plug-in's own
  // windowless mode is asked only when it shows one.
  if (!isPluginGuiShown() || plugin_->windowlessMode()) {
    if (const NPNetscapeFuncs* browser = host_->funcs(); browser && browser->setvalue) {
      browser->setvalue(host_->npp(), NPPVpluginWindowBool, reinterpret_cast<void*>(false));
      browser->setvalue(host_->npp(), NPPVpluginTransparentBool, reinterpret_cast<void*>(true));
    }
  }
  plugin_->setReady();
  return NPERR_NO_ERROR;
}

NPError NpapiPlugin::setWindow(NPWindow* window) {
  if (!plugin_) return NPERR_INVALID_INSTANCE_ERROR;
  if (!window) {
    detachWindow();
    return NPERR_NO_ERROR;
  }
  if (window_) {
    window_->setContext(contextOf(*window));
    return NPERR_NO_ERROR;
  }
  FactoryBasePtr factory = getFactoryInstance();
  const bool windowless =
      window->type == NPWindowTypeDrawable || !isPluginGuiShown() || plugin_->windowlessMode();
  window_.reset(windowless ? factory->createPluginWindowless(contextOf(*window))
                           : factory->createPluginWindow(contextOf(*window)));
  if (!window_) return NPERR_GENERIC_ERROR;
  plugin_->SetWindow(window_.get());
  AttachedEvent attached;
  plugin_->dispatchWindowEvent(&attached, window_.get());
  return NPERR_NO_ERROR;
}

void NpapiPlugin::detachWindow() {
  if (!window_) return;
  DetachedEvent detached;
  plugin_->dispatchWindowEvent(&detached, window_.get());
  plugin_->ClearWindow();
  window_.reset();
}

NPError NpapiPlugin::getValue(NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPPVpluginNameString:
      name_ = getFactoryInstance()->getPluginName(mimetype_);
      *static_cast<const char**>(value) = name_.c_str();
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      description_ = getFactoryInstance()->getPluginDescription(mimetype_);
      *static_cast<const char**>(value) = description_.c_str();
      return NPERR_NO_ERROR;
    case NPPVpluginNeedsXEmbed:
      *static_cast<NPBool*>(value) = false;
      return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
      if (!plugin_ || shutDown_) return NPERR_INVALID_INSTANCE_ERROR;
      if (!scriptable_) {
        JSAPIPtr api = plugin_->getScriptingObject();
        if (!api) return NPERR_GENERIC_ERROR;
        scriptable_ = host_->wrapScriptObject(api);
      }
      // The browser receives a reference of its own.
      *static_cast<NPObject**>(value) = host_->funcs()->retainobject(scriptable_);
      return NPERR_NO_ERROR;
    }
    default:
      return NPERR_INVALID_PARAM;
  }
}

NPError NpapiPlugin::setValue(NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

int16_t NpapiPlugin::handleEvent(void*) {
  // Windowless instances receive the browser's X events; the plug-in handles none of them.
  return 0;
}

void NpapiPlugin::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (plugin_) {
    plugin_->notifyShutdown();
    detachWindow();
  }
  // The page may keep the NPObjects of this instance; from now on they reach nothing.
  invalidateScriptObjects(host_->npp());
  if (scriptable_) {
    if (const NPNetscapeFuncs* browser = host_->funcs()) browser->releaseobject(scriptable_);
    scriptable_ = nullptr;
  }
  plugin_.reset();
  host_->shutdown();
}

}  // namespace Npapi
}  // namespace FB
