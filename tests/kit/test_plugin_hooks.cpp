// The plug-in side hooks the kit asks for, implemented by a test plug-in.
#include "test_plugin_hooks.h"

#include "test_plugin_entry.h"

// Shared by every instance and every test. The glue fixture clears events, params and
// windowlessAsked in SetUp.
std::vector<std::string> KitProbe::events;
FB::VariantMap KitProbe::params;
// Keeps the window after its instance ends, so a test can call it late; the glue fixture resets it
// in TearDown.
std::shared_ptr<FB::DOMWindow> KitProbe::window;
bool KitProbe::windowlessAsked = false;

// Registers the three methods under their script names. It also takes the host's window at
// construction, before any script call.
ProbeAPI::ProbeAPI(const FB::BrowserHostPtr& host) {
  registerMethod("twice", FB::make_method(this, &ProbeAPI::twice));
  registerMethod("letters", FB::make_method(this, &ProbeAPI::letters));
  registerMethod("alert", FB::make_method(this, &ProbeAPI::alert));
  KitProbe::window = host->getDOMWindow();
}

// Runs when the last reference to the scripting object goes, which puts "api gone" last in the
// recorded order.
ProbeAPI::~ProbeAPI() { KitProbe::events.push_back("api gone"); }

// Forwards only while a window was kept; otherwise the alert is dropped.
void ProbeAPI::alert(const std::u16string& text) {
  if (KitProbe::window) KitProbe::window->alert(text);
}

namespace {

class ProbePlugin : public dovel::testplugin::ScriptedPlugin<ProbeAPI> {
 public:
  // Only events from a PluginWindow source are recorded. It always answers false, meaning not
  // handled.
  bool dispatchWindowEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override {
    if (!source->get<FB::PluginWindow>()) return false;
    if (event->validType<FB::AttachedEvent>()) KitProbe::events.push_back("attached");
    if (event->validType<FB::DetachedEvent>()) KitProbe::events.push_back("detached");
    return false;
  }
  // Records that it was asked and answers false.
  bool windowlessMode() override {
    KitProbe::windowlessAsked = true;
    return false;
  }
  // The base class gets the parameters first, then the copy is kept for the test.
  void setParams(const FB::VariantMap& params) override {
    FB::PluginCore::setParams(params);
    KitProbe::params = params;
  }
  void notifyReady() override { KitProbe::events.push_back("ready"); }
  void notifyShutdown() override { KitProbe::events.push_back("shutdown"); }
};

}  // namespace

// Name, MIME type and instance description; the glue tests compare these texts.
const dovel::testplugin::Identity dovel::testplugin::kIdentity = {"Probe", "application/x-probe",
                                                                  "Probe plug-in"};
// Each call makes a new plug-in, so each instance has its own.
FB::PluginCorePtr dovel::testplugin::makePlugin() { return std::make_shared<ProbePlugin>(); }
