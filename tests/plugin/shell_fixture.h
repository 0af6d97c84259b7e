// The scripting object in a test program of its own: a page window that records its calls, a
// browser host around it, and a fixture with the state folders and the log of one test.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dovel_api.h"
#include "dovel_plugin.h"
#include "page_alert.h"
#include "test_env.h"
#include "test_files.h"

namespace shelltest {

// A page object that records the calls it receives.
class RecordingWindow : public FB::JSObject {
 public:
  bool HasMethod(const std::string& name) const override { return name == "alert"; }
  bool HasProperty(const std::string&) const override { return false; }
  bool HasProperty(int32_t) const override { return false; }
  FB::variant Invoke(const std::string& name, const FB::VariantList& args) override {
    const std::string first = args.empty() ? std::string() : args[0].convert_cast<std::string>();
    calls.push_back(name + ":" + first);
    return FB::variant();
  }
  FB::variant GetProperty(const std::string&) override { return FB::variant(); }
  FB::variant GetProperty(int32_t) override { return FB::variant(); }
  void SetProperty(const std::string&, const FB::variant&) override {}
  void SetProperty(int32_t, const FB::variant&) override {}
  std::vector<std::string> getMemberNames() const override { return {"alert"}; }

  std::vector<std::string> calls;
};

class FakeHost : public FB::BrowserHost {
 public:
  FakeHost() : window(std::make_shared<RecordingWindow>()) {}
  // The page's window, or a throw while `windowFails` is set: the last step of constructing a
  // scripting object that can fail.
  FB::DOMWindowPtr getDOMWindow() override {
    if (windowFails) throw std::runtime_error("no window");
    return std::make_shared<FB::DOMWindow>(window);
  }
  void freeRetainedObjects() override { ++freed; }
  void shutdown() override { down = true; }
  bool isShutDown() const override { return down; }

  std::shared_ptr<RecordingWindow> window;
  bool windowFails = false;
  int freed = 0;
  bool down = false;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir.set(dir.c_str());
    setenv("DOVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
    setenv("DOVEL_TOKEN_DIR", (dir + "/tokens").c_str(), 1);
  }
  void TearDown() override { setAlertWindow(nullptr); }

  std::string log() const { return dovel::testfiles::readFile(dir + "/Dovel.log"); }

  // A scripting object as the kit makes it: through a plug-in object with a host.
  std::shared_ptr<DovelAPI> makeApi(const std::shared_ptr<Dovel>& plugin,
                                    const std::shared_ptr<FakeHost>& host) {
    return std::make_shared<DovelAPI>(plugin, host);
  }

  dovel::testfiles::ScratchDir scratch{"dovel-shell"};
  const std::string dir = scratch.path();
  dovel::testenv::SavedEnv tmpdir{"TMPDIR"};
};

}  // namespace shelltest
