// The scripting object's fallback when the CryptoAPI entry table is not loaded: this program is
// linked with a load of the table that binds nothing (cspapi_not_loaded.cpp), so every scripting
// object in it registers the provider stubs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cspapi.h"
#include "dovel_api.h"
#include "dovel_plugin.h"
#include "dovel_stubs.h"
#include "shell_fixture.h"

namespace {

using shelltest::FakeHost;
using shelltest::Shell;

// With the entry table not loaded, the 24 provider names are stubs: null for any arguments,
// one DEBUG line each; the other names are the members.
TEST_F(Shell, ProviderStubsWhenTheTableIsNotLoaded) {
  ASSERT_FALSE(CspApi::instance()->isLoaded());
  const size_t stubsBefore = stubFunctorRegistry.size();
  auto plugin = std::make_shared<Dovel>();
  auto api = makeApi(plugin, std::make_shared<FakeHost>());
  EXPECT_EQ(stubFunctorRegistry.size(), stubsBefore + 24);
  std::string text = log();
  EXPECT_NE(text.find("[INFO ] Stub for method \"cspClearStore\" was registered.\n"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO ] Stub for property \"cspErrorCode\" was registered.\n"),
            std::string::npos);
  EXPECT_LT(text.find("Stub for method \"cspGetCertificateById\""),
            text.find("[Dovel]Plugin initialization - SUCCESS"));

  for (const FB::VariantList& args :
       {FB::VariantList{}, FB::VariantList{FB::variant("a"), FB::variant(int32_t{0})},
        FB::VariantList(7, FB::variant(true))}) {
    EXPECT_TRUE(api->Invoke("cspSignData", args).is_null());
  }
  EXPECT_TRUE(api->GetProperty("cspErrorCode").is_null());
  api->SetProperty("cspErrorCode", FB::variant(int32_t{5}));
  EXPECT_TRUE(api->GetProperty("cspErrorCode").is_null());
  text = log();
  const std::string line =
      "[DEBUG] Method \"cspSignData\" is not supported without Halvark libraries.\n";
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(
      text.find("[DEBUG] Property \"cspErrorCode\" is not supported without Halvark libraries.\n"),
      std::string::npos);

  // General names are the members.
  EXPECT_EQ(api->GetProperty("fullVersion").convert_cast<std::string>(), "1.0.12.11");
  EXPECT_EQ(api->Invoke("genUuid", {}).convert_cast<std::string>().size(), 36u);

  // A stub outlives its scripting object in the registry; reached then, it writes nothing.
  std::shared_ptr<StubFunctor> stub = stubFunctorRegistry.back();
  api.reset();
  const std::string before = log();
  EXPECT_TRUE(stub->callMethod(FB::CatchAll{}).is_null());
  EXPECT_TRUE(stub->getProperty().is_null());
  EXPECT_EQ(log(), before);
}
// Stubs take no guard, so their lines are written while guarded calls of the same instance
// write theirs: the logger itself keeps every line whole, in the file and in the history.
TEST_F(Shell, StubLinesBesideGuardedCallsAreNeitherLostNorSpliced) {
  ASSERT_FALSE(CspApi::instance()->isLoaded());
  auto api = makeApi(std::make_shared<Dovel>(), std::make_shared<FakeHost>());
  api->Invoke("StartStoreLogInBuffer", {});
  constexpr int kStubThreads = 4, kStubCalls = 300, kGuardedCalls = 150;
  std::mutex startLock;
  std::condition_variable started;
  bool go = false;
  auto waitForStart = [&] {
    std::unique_lock<std::mutex> lock(startLock);
    started.wait(lock, [&] { return go; });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kStubThreads; ++t) {
    threads.emplace_back([&] {
      waitForStart();
      for (int i = 0; i < kStubCalls; ++i) api->Invoke("cspSignData", {});
    });
  }
  threads.emplace_back([&] {
    waitForStart();
    for (int i = 0; i < kGuardedCalls; ++i) api->Invoke("genUuid", {});
  });
  {
    std::lock_guard<std::mutex> lock(startLock);
    go = true;
  }
  started.notify_all();
  for (std::thread& thread : threads) thread.join();

  const std::string stubLine =
      "[DEBUG] Method \"cspSignData\" is not supported without Halvark libraries.";
  const std::string successLine = "[INFO ] [Dovel]genUuid v1.0.12.11 - SUCCESS";
  std::vector<std::string> fileLines;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) fileLines.push_back(line + "\n");
  std::vector<std::string> historyLines;
  const FB::JSObjectPtr history = api->Invoke("GetLogBuffer", {}).cast<FB::JSObjectPtr>();
  for (const FB::variant& line : history->toList()) {
    historyLines.push_back(line.convert_cast<std::string>());
  }
  for (const auto* lines : {&fileLines, &historyLines}) {
    SCOPED_TRACE(lines == &fileLines ? "file" : "history");
    size_t stubs = 0, successes = 0;
    for (const std::string& line : *lines) {
      // Every line is one whole line: a time stamp, a level and one text.
      const size_t stamp = line.find("   [");
      ASSERT_EQ(stamp, 24u) << line;
      ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
      EXPECT_EQ(line.find("   [", stamp + 1), std::string::npos) << line;
      if (line.compare(stamp + 3, std::string::npos, stubLine + "\n") == 0) ++stubs;
      if (line.compare(stamp + 3, std::string::npos, successLine + "\n") == 0) ++successes;
    }
    EXPECT_EQ(stubs, size_t{kStubThreads * kStubCalls});
    EXPECT_EQ(successes, size_t{kGuardedCalls});
  }
}

}  // namespace
