// The plug-in side hooks the kit asks for, implemented by a test plug-in.
#include "test_plugin_hooks.h"

std::vector<std::string> KitProbe::events;
FB::VariantMap KitProbe::params;
std::shared_ptr<FB::DOMWindow> KitProbe::window;
bool KitProbe::windowlessAsked = false;

ProbeAPI::ProbeAPI(const FB::BrowserHostPtr& host) {
  registerMethod("twice", FB::make_method(this, &ProbeAPI::twice));
  registerMethod("letters", FB::make_method(this, &ProbeAPI::letters));
  registerMethod("alert", FB::make_method(this, &ProbeAPI::alert));
  KitProbe::window = host->getDOMWindow();
}

ProbeAPI::~ProbeAPI() { KitProbe::events.push_back("api gone"); }

void ProbeAPI::alert(const std::u16string& text) {
  if (KitProbe::window) KitProbe::window->alert(text);
}

namespace {

class ProbePlugin : public FB::PluginCore {
 public:
  ~ProbePlugin() override {
    m_scriptingObject.reset();
    if (m_host) m_host->freeRetainedObjects();
  }
  FB::JSAPIPtr createScriptingObject() override { return std::make_shared<ProbeAPI>(m_host); }
  bool dispatchWindowEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override {
    if (!source->get<FB::PluginWindow>()) return false;
    if (event->validType<FB::AttachedEvent>()) KitProbe::events.push_back("attached");
    if (event->validType<FB::DetachedEvent>()) KitProbe::events.push_back("detached");
    return false;
  }
  bool windowlessMode() override {
    KitProbe::windowlessAsked = true;
    return false;
  }
  void setParams(const FB::VariantMap& params) override {
    FB::PluginCore::setParams(params);
    KitProbe::params = params;
  }
  void notifyReady() override { KitProbe::events.push_back("ready"); }
  void notifyShutdown() override { KitProbe::events.push_back("shutdown"); }
};

class ProbeFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override {
    return std::make_shared<ProbePlugin>();
  }
};

}  // namespace

FB::FactoryBasePtr getFactoryInstance() {
  static FB::FactoryBasePtr factory = std::make_shared<ProbeFactory>();
  return factory;
}

std::string pluginDisplayName(const std::string&) { return "Probe"; }

std::string mimeTypeDescription(const std::string& mimetype) {
  return mimetype == "application/x-probe" ? "Probe plug-in" : "";
}

bool isPluginGuiShown() { return false; }

const char* pluginMimeDescription() { return "application/x-probe::Probe plug-in;"; }
