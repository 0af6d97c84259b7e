// The plug-in's shell in one process: identity settings and MIME table, factory and plug-in
// objects, window events, the COM exports, the page window kept for alerts, and the scripting
// object's construction lines. Its stub fallback is shell_stubs_test.cpp's; the page's view of
// the same object is page_test.cpp's.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api_guard.h"
#include "dovel_api.h"
#include "dovel_plugin.h"
#include "dovel_stubs.h"
#include "page_alert.h"
#include "registration.h"
#include "shell_fixture.h"

extern "C" HRESULT DllGetClassObject(const void*, const void*, void**);
extern "C" HRESULT DllCanUnloadNow();

namespace {

using shelltest::FakeHost;
using shelltest::RecordingWindow;
using shelltest::Shell;

TEST(Identity, NameDescriptionAndInterface) {
  EXPECT_EQ(pluginDisplayName("application/x-dovel"), "Dovel");
  EXPECT_EQ(pluginDisplayName(""), "Dovel");
  EXPECT_FALSE(isPluginGuiShown());
  EXPECT_STREQ(pluginMimeDescription(), "application/x-dovel::User version of plugin for Orvenna;");
  EXPECT_EQ(mimeTypeDescription("application/x-dovel"), "User version of plugin for Orvenna");
  EXPECT_EQ(mimeTypeDescription("application/x-other"), "");
  EXPECT_EQ(mimeTypeDescription(""), "");
  // The module-level description an NPAPI browser gets is that of the empty type.
  EXPECT_EQ(getFactoryInstance()->getPluginDescription(""), "");
  EXPECT_EQ(getFactoryInstance()->getPluginName(""), "Dovel");
  // Filled once, from the text: one entry, plus the types asked for since.
  EXPECT_TRUE(mimeDescriptionTable.filled);
  EXPECT_EQ(mimeDescriptionTable.descriptions.at("application/x-dovel"),
            "User version of plugin for Orvenna");
}

// The module's resources: the registry scripts, the type library data, the name, the manifest
// and the version block, all in language 1033.
TEST(Resources, VersionBlockNameAndManifest) {
  for (std::size_t i = 0; i < FB::moduleResourceCount; ++i) {
    EXPECT_EQ(FB::moduleResources[i].language, 1033) << FB::moduleResources[i].type;
  }
  std::string_view bytes;
  EXPECT_TRUE(FB::findResource("REGISTRY", 101, bytes));
  EXPECT_TRUE(FB::findResource("REGISTRY", 103, bytes));
  EXPECT_TRUE(FB::findResource("TYPELIB", 1, bytes));
  EXPECT_FALSE(FB::findResource("REGISTRY", 102, bytes));
  ASSERT_TRUE(FB::findResource("STRING", 100, bytes));
  EXPECT_EQ(bytes, "npDovel");
  ASSERT_TRUE(FB::findResource("MANIFEST", 2, bytes));
  EXPECT_NE(bytes.find("level=\"asInvoker\" uiAccess=\"false\""), std::string_view::npos);

  ASSERT_TRUE(FB::findResource("VERSION", 1, bytes));
  std::map<std::string, std::string> block;
  std::istringstream in{std::string(bytes)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    block[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // clang-format off
  const std::map<std::string, std::string> expected = {
      {"FILEVERSION", "1.0.12.11"}, {"PRODUCTVERSION", "1.0.12.11"}, {"FILEFLAGSMASK", "0x3F"},
      {"FILEFLAGS", "0x0"}, {"FILEOS", "VOS__WINDOWS32"}, {"FILETYPE", "VFT_DLL"},
      {"BLOCK", "040904E4"}, {"CompanyName", "Velmora"},
      {"FileDescription", "User version of plugin for Orvenna"}, {"FileVersion", "1.0.12.11"},
      {"InternalName", "npDovel.dll"}, {"OriginalFilename", "npDovel.dll"},
      {"ProductName", "Dovel"}, {"ProductVersion", "1.0.12.11"}, {"FileExtents", ""},
      {"FileOpenName", "Dovel"}, {"MIMEType", "application/x-dovel"},
      {"TRANSLATION", "0x0409\t0x04E4"}};
  // clang-format on
  for (const auto& [key, value] : expected) EXPECT_EQ(block[key], value) << key;
  EXPECT_FALSE(block["LegalCopyright"].empty());
  EXPECT_EQ(block.size(), expected.size() + 1);
}

TEST(Factory, OneFactoryManyPluginObjects) {
  FB::FactoryBasePtr first = getFactoryInstance();
  EXPECT_EQ(first.get(), getFactoryInstance().get());
  FB::PluginCorePtr a = first->createPlugin("application/x-dovel");
  FB::PluginCorePtr b = first->createPlugin("anything");
  ASSERT_TRUE(FB::ptr_cast<Dovel>(a));
  ASSERT_TRUE(FB::ptr_cast<Dovel>(b));
  EXPECT_NE(a.get(), b.get());
  EXPECT_FALSE(a->windowlessMode());
}

TEST(Factory, EveryWindowEventIsLeftToTheKit) {
  FB::PluginCorePtr plugin = getFactoryInstance()->createPlugin("application/x-dovel");
  FB::PluginWindow window(FB::WindowContext{}, true);
  FB::PluginEventSource other;
  FB::MouseDownEvent down(FB::MouseButtonEvent::MouseButton_Left, 1, 2);
  FB::MouseUpEvent up(FB::MouseButtonEvent::MouseButton_Left, 1, 2);
  FB::MouseMoveEvent move(3, 4);
  FB::AttachedEvent attached;
  FB::DetachedEvent detached;
  FB::PluginEvent plain;
  for (FB::PluginEvent* event :
       std::vector<FB::PluginEvent*>{&down, &up, &move, &attached, &detached, &plain}) {
    EXPECT_FALSE(plugin->dispatchWindowEvent(event, &window));
    EXPECT_FALSE(plugin->dispatchWindowEvent(event, &other));
  }
}

TEST(ComExports, NoClassServedAndUnloadOnlyWithoutInstances) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(nullptr, nullptr, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  {
    FB::PluginCorePtr plugin = getFactoryInstance()->createPlugin("application/x-dovel");
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(Shell, ShowAlertWithoutWindowDoesNothing) {
  setAlertWindow(nullptr);
  showAlert(u"nobody sees this");
  auto window = std::make_shared<RecordingWindow>();
  setAlertWindow(std::make_shared<FB::DOMWindow>(window));
  showAlert(u"Привет");
  EXPECT_EQ(window->calls, std::vector<std::string>{"alert:Привет"});
}

// The window kept is the last scripting object's, also after that object goes; it is let go
// with the last scripting object, and at module shutdown.
TEST_F(Shell, PageWindowOfTheLastScriptingObject) {
  auto plugin = std::make_shared<Dovel>();
  auto host1 = std::make_shared<FakeHost>();
  auto host2 = std::make_shared<FakeHost>();
  auto first = makeApi(plugin, host1);
  auto second = makeApi(plugin, host2);
  showAlert(u"one");
  second.reset();
  showAlert(u"two");
  EXPECT_TRUE(host1->window->calls.empty());
  EXPECT_EQ(host2->window->calls, (std::vector<std::string>{"alert:one", "alert:two"}));
  first.reset();
  EXPECT_FALSE(alertWindow);
  EXPECT_EQ(host2->window.use_count(), 1);

  auto third = makeApi(plugin, host1);
  EXPECT_TRUE(alertWindow);
  getFactoryInstance()->globalPluginDeinitialize();
  EXPECT_FALSE(alertWindow);
}

TEST_F(Shell, ConstructionLogLines) {
  auto plugin = std::make_shared<Dovel>();
  auto api = makeApi(plugin, std::make_shared<FakeHost>());
  EXPECT_EQ(api->getPlugin().get(), plugin.get());
  std::string text = log();
  size_t banner = text.find(
      "[INFO ] -------------------------------[Dovel]Plugin initialization "
      "v1.0.12.11--------------------------\n");
  size_t start = text.find("[INFO ] Start loading CspAPI.\n");
  size_t loaded = text.find("[INFO ] CspAPI was loaded.\n");
  size_t success = text.find("[INFO ] [Dovel]Plugin initialization - SUCCESS\n");
  ASSERT_NE(banner, std::string::npos) << text;
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(loaded, std::string::npos);
  ASSERT_NE(success, std::string::npos);
  EXPECT_LT(banner, start);
  EXPECT_LT(start, loaded);
  EXPECT_LT(loaded, success);
  EXPECT_EQ(text.find("Stub for"), std::string::npos);
  EXPECT_TRUE(api->HasMethod("cspSignData"));
  plugin.reset();
  EXPECT_THROW(api->getPlugin(), FB::script_error);
}

// A page function that runs `body` when the page calls it.
class PageFunction : public RecordingWindow {
 public:
  explicit PageFunction(std::function<void()> run) : body(std::move(run)) {}
  FB::variant InvokeAsFunction(const FB::VariantList&) override {
    body();
    return FB::variant();
  }
  std::function<void()> body;
};

// A construction that fails after it took its hold gives the hold back: alone, it destroys the
// general API object again (the libraries are finalised); beside a live object, the count is
// that object's alone.
TEST_F(Shell, ConstructionThatFailsGivesItsHoldBack) {
  auto plugin = std::make_shared<Dovel>();
  auto failing = std::make_shared<FakeHost>();
  failing->windowFails = true;
  EXPECT_THROW(makeApi(plugin, failing), std::runtime_error);
  EXPECT_EQ(sharedGeneralApi, nullptr);
  EXPECT_EQ(sharedGeneralApiUsers, 0);
  EXPECT_NE(log().find("total DovelPluginGeneralAPI destructor"), std::string::npos) << log();
  EXPECT_FALSE(alertWindow);

  auto host = std::make_shared<FakeHost>();
  auto api = makeApi(plugin, host);
  EXPECT_THROW(makeApi(plugin, failing), std::runtime_error);
  EXPECT_EQ(sharedGeneralApiUsers, 1);
  showAlert(u"still the first page's");
  EXPECT_EQ(host->window->calls, std::vector<std::string>{"alert:still the first page's"});
  api.reset();
  EXPECT_EQ(sharedGeneralApi, nullptr);
  EXPECT_EQ(sharedGeneralApiUsers, 0);
}

// A page's event handler removes its own object while a call runs on the same thread (a
// dialog's message loop delivers the event): the general API object is not destroyed under the
// running call, and the object's hold is given back when that call ends.
TEST_F(Shell, ObjectRemovedInsideARunningCallGivesItsHoldBackWhenTheCallEnds) {
  auto plugin = std::make_shared<Dovel>();
  std::shared_ptr<DovelAPI> page = makeApi(plugin, std::make_shared<FakeHost>());
  page->addEventListener("fired", std::make_shared<PageFunction>([&] { page.reset(); }));
  SessionContext running("Dovel");
  {
    ApiGuard call(running);
    {
      FB::JSAPIPtr heldWhileCalled = page;  // as the kit holds an object while calling it
      heldWhileCalled->Invoke("testEvent", {FB::variant("x")});
      EXPECT_FALSE(page);
    }
    EXPECT_NE(sharedGeneralApi, nullptr);
    EXPECT_EQ(sharedGeneralApiUsers, 1);
  }
  EXPECT_EQ(sharedGeneralApi, nullptr);
  EXPECT_EQ(sharedGeneralApiUsers, 0);
  EXPECT_NE(log().find("total DovelPluginGeneralAPI destructor"), std::string::npos);
}

// A call refused by the binding never reaches the member: no guard, no log line.
TEST_F(Shell, RefusedCallLeavesTheLogAlone) {
  auto api = makeApi(std::make_shared<Dovel>(), std::make_shared<FakeHost>());
  const std::string before = log();
  EXPECT_THROW(api->Invoke("zlgGetKeyCount", {}), FB::invalid_arguments);
  EXPECT_THROW(api->Invoke("zlgGetKeyCount", {FB::variant("letters")}), FB::invalid_arguments);
  EXPECT_THROW(api->Invoke("genUuidByFio", {FB::variant(FB::variant_detail::null())}),
               FB::invalid_arguments);
  EXPECT_EQ(log(), before);
}

TEST_F(Shell, EchoAndTestEvent) {
  auto api = makeApi(std::make_shared<Dovel>(), std::make_shared<FakeHost>());
  EXPECT_EQ(api->Invoke("echo", {FB::variant(int32_t{42})}), FB::variant(int32_t{42}));
  EXPECT_TRUE(api->Invoke("echo", {}).empty());
  const std::string before = log();
  api->testEvent(FB::variant("x"));  // no handler: nothing happens, nothing is logged
  EXPECT_EQ(log(), before);
}

}  // namespace
