// Sessions and the guard: the shared object's life, binding to the calling instance, the one
// lock across threads, and the refusal of a call nested in a running one.
#include <atomic>
#include <memory>
#include <thread>

#include "answers.h"
#include "fixture.h"

namespace generaltest {
namespace {

using API = DovelPluginGeneralAPI;

std::string lastText(const std::string& log) {
  std::vector<LogLine> lines = logLines(log);
  return lines.empty() ? std::string() : lines.back().text;
}

// The first instance creates the object and initialises the libraries, later ones share it; the
// last release destroys it and finalises them; a release at 0 never goes below 0.
TEST_F(GeneralTest, SharedObjectLivesFromFirstInstanceToLastRelease) {
  EXPECT_EQ(sharedGeneralApi, nullptr);
  auto first = std::make_unique<Instance>("A");
  DovelPluginGeneralAPI* shared = sharedGeneralApi;
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(sharedGeneralApiUsers, 1);
  EXPECT_EQ(calls("C_Initialize"), 1u);
  EXPECT_EQ(
      lastText(logOf("A")).rfind("Call total DovelPluginGeneralAPI constructor duration: ", 0), 0u);
  EXPECT_NE(logOf("A").find("Call C_Initialize"), std::string::npos);
  EXPECT_EQ(first->tokenCode(), 0);
  EXPECT_EQ(first->cspCode(), 0);

  auto second = std::make_unique<Instance>("B");
  EXPECT_EQ(sharedGeneralApi, shared);
  EXPECT_EQ(sharedGeneralApiUsers, 2);
  EXPECT_EQ(calls("C_Initialize"), 1u);
  EXPECT_EQ(logOf("B"), "");  // no loading, no lines
  EXPECT_EQ(second->tokenCode(), 0);

  first.reset();
  EXPECT_EQ(sharedGeneralApi, shared);
  EXPECT_EQ(sharedGeneralApiUsers, 1);
  EXPECT_EQ(calls("C_Finalize"), 0u);
  EXPECT_EQ(second->call(&API::get_zlgSlotCount), 1);

  second.reset();
  EXPECT_EQ(sharedGeneralApi, nullptr);
  EXPECT_EQ(sharedGeneralApiUsers, 0);
  EXPECT_EQ(calls("C_Finalize"), 1u);
  EXPECT_EQ(lastText(logOf("B")).rfind("Call total DovelPluginGeneralAPI destructor duration: ", 0),
            0u);

  {
    SessionContext stray("C");
    ApiGuard guard(stray);
    EXPECT_EQ(guard.api, nullptr);
    ApiGuard::releaseGeneralApi();
  }
  EXPECT_EQ(sharedGeneralApiUsers, 0);

  // A release that finds the count at 0 destroys the object all the same; the holder's own
  // release later leaves 0.
  auto third = std::make_unique<Instance>("C");
  EXPECT_EQ(calls("C_Initialize"), 2u);  // loaded again
  {
    ApiGuard guard(third->context);
    sharedGeneralApiUsers = 0;
    ApiGuard::releaseGeneralApi();
  }
  EXPECT_EQ(sharedGeneralApi, nullptr);
  EXPECT_EQ(sharedGeneralApiUsers, 0);
  third.reset();
  EXPECT_EQ(sharedGeneralApiUsers, 0);
  EXPECT_EQ(calls("C_Finalize"), 2u);
}

// With no library initialised the slot count is still a success, timed; only the code tells.
TEST_F(GeneralTest, SlotCountWithoutLibrariesIsASuccessWithCodeOne) {
  // Refused when the object is made and again when the count tries them.
  for (DovelTokenControl* library : {rutoken_, zeltak_}) {
    ASSERT_EQ(library->failCall("C_Initialize", 1, CKR_DEVICE_ERROR), CKR_OK);
    ASSERT_EQ(library->failCall("C_Initialize", 2, CKR_DEVICE_ERROR), CKR_OK);
  }
  Instance dovel;
  newLines();
  EXPECT_EQ(dovel.call(&API::get_zlgSlotCount), 0);
  EXPECT_EQ(dovel.tokenCode(), 1);
  std::vector<LogLine> lines = newLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().text,
            "-------------------------------[Dovel]get_zlgSlotCount "
            "v1.0.12.11--------------------------");
  bool succeeded = false;
  for (const LogLine& line : lines)
    succeeded |= line.text == "[Dovel]get_zlgSlotCount v1.0.12.11 - SUCCESS";
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(lines.back().text.rfind("Call total get_zlgSlotCount duration: ", 0), 0u);
}

// Two instances calling in turn: each call's lines and codes go to the caller only.
TEST_F(GeneralTest, TwoInstancesEachSeeTheirOwnLinesAndCodes) {
  Instance a("A"), b("B");
  newLines("A");
  newLines("B");
  EXPECT_EQ(a.call(&API::zlgGetCertificate, 1, u"9"), u"");
  EXPECT_EQ(a.tokenCode(), 28);
  std::vector<LogLine> aLines = newLines("A");
  ASSERT_FALSE(aLines.empty());
  EXPECT_EQ(aLines.front().text.find("[A]zlgGetCertificate v1.0.12.11"), 31u);
  EXPECT_TRUE(newLines("B").empty());

  EXPECT_EQ(b.call(&API::get_zlgErrorCode), 0);
  EXPECT_EQ(b.call(&API::get_zlgSlotCount), 1);
  EXPECT_EQ(b.tokenCode(), 0);
  EXPECT_EQ(a.tokenCode(), 28);
  std::vector<LogLine> bLines = newLines("B");
  ASSERT_FALSE(bLines.empty());
  EXPECT_EQ(bLines.front().text.find("[B]get_zlgErrorCode"), 31u);
  bool bWroteBackEndLines = false;
  for (const LogLine& line : bLines) bWroteBackEndLines |= line.text.find("Call C_") == 0;
  EXPECT_TRUE(bWroteBackEndLines);
  EXPECT_TRUE(newLines("A").empty());

  EXPECT_EQ(b.call(&API::cspSignDataById, 0, u"x", u"", u"data", 0), u"");
  EXPECT_EQ(b.cspCode(), 33);
  EXPECT_EQ(a.call(&API::get_cspErrorCode), 0);
  EXPECT_EQ(a.call(&API::get_zlgErrorCode), 28);

  // The log history of one instance never holds the other's lines.
  a.call(&API::StartStoreLogInBuffer);
  b.call(&API::StartStoreLogInBuffer);
  a.call(&API::genUuid);
  std::vector<std::u16string> bHistory = texts(b.call(&API::GetLogBuffer));
  ASSERT_EQ(bHistory.size(), 2u);
  for (const std::u16string& line : bHistory) EXPECT_EQ(line.find(u"[A]"), std::u16string::npos);
  std::vector<std::u16string> aHistory = texts(a.call(&API::GetLogBuffer));
  ASSERT_GE(aHistory.size(), 4u);
  EXPECT_NE(aHistory.front().find(u"[A]StartStoreLogInBuffer v1.0.12.11 - SUCCESS"),
            std::u16string::npos);
  EXPECT_NE(aHistory.back().find(u"[A]GetLogBuffer v1.0.12.11-"), std::u16string::npos);
  bool uuidStored = false;
  for (const std::u16string& line : aHistory)
    uuidStored |= line.find(u"[A]genUuid v1.0.12.11 - SUCCESS") != std::u16string::npos;
  EXPECT_TRUE(uuidStored);
}

// A call that arrives on the thread that holds the guard (from a dialog's message loop) is
// refused at once; the outer call goes on and completes, and the lock is free afterwards.
TEST_F(GeneralTest, NestedCallOnTheSameThreadIsRefused) {
  cspContainer(kRutokenCsp, "chosen");
  Instance outer("A"), other("B");
  std::vector<std::string> refusals;
  dovel::win::setAnswerObserver([&](const std::string& kind) {
    for (Instance* caller : {&other, &outer}) {
      try {
        caller->call(&API::get_zlgErrorCode);
        refusals.push_back(kind + ": ran");
      } catch (const FB::script_error& error) {
        refusals.push_back(kind + ": " + error.what());
      }
    }
  });
  newLines("A");
  newLines("B");

  answer("openfile /srv/chosen.txt");
  std::u16string chosen;
  {
    ApiGuard guard(outer.context);
    chosen = guard.api->selectFile();
  }
  EXPECT_EQ(chosen, u"/srv/chosen.txt");

  answer("certificate subject:chosen");
  std::u16string signature = outer.call(&API::cspSignData, u"data", 0);
  EXPECT_FALSE(signature.empty()) << logOf("A");
  EXPECT_EQ(outer.cspCode(), 0);

  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "openfile: call in progress", "openfile: call in progress",
                          "certificate: call in progress", "certificate: call in progress"}));
  // The refused calls wrote nothing; the outer ones finished with their success lines.
  EXPECT_TRUE(newLines("B").empty());
  std::string log = logOf("A");
  EXPECT_EQ(log.find("get_zlgErrorCode"), std::string::npos);
  EXPECT_NE(log.find("[A]cspSignData v1.0.12.11 - SUCCESS"), std::string::npos);

  dovel::win::setAnswerObserver(nullptr);
  EXPECT_EQ(other.call(&API::get_zlgErrorCode), 0);  // the lock is free again
}

// Two threads calling token and provider bodies in a loop: never two bodies under the lock at
// once (checked from inside the provider back end's dialog and around each call), and every
// line of the shared log whole, each body's lines together.
TEST_F(GeneralTest, TwoThreadsNeverOverlap) {
  cspContainer(kRutokenCsp, "shared");
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) answer("certificate 1");
  Instance tokenCaller, cspCaller;
  tokenKey(tokenCaller, u"1", "Thread User");
  std::atomic<int> inside{0}, overlaps{0}, dialogs{0};
  dovel::win::setAnswerObserver([&](const std::string&) {
    ++dialogs;
    if (inside.load() != 1) ++overlaps;
    std::this_thread::yield();
    if (inside.load() != 1) ++overlaps;
  });
  auto guarded = [&](Instance& instance, auto body) {
    ApiGuard guard(instance.context);
    if (++inside != 1) ++overlaps;
    body(*guard.api);
    std::this_thread::yield();
    if (inside.load() != 1) ++overlaps;
    --inside;
  };
  newLines();
  std::atomic<int> failures{0};
  std::thread token([&] {
    for (int i = 0; i < kRounds; ++i) {
      guarded(tokenCaller, [&](API& api) { failures += api.zlgGetKeyCount(1) == 1 ? 0 : 1; });
      guarded(tokenCaller,
              [&](API& api) { failures += api.zlgSignDataAny(1, u"1", kPin, "x", 1).empty(); });
    }
  });
  std::thread csp([&] {
    for (int i = 0; i < kRounds; ++i) {
      guarded(cspCaller, [&](API& api) { failures += api.cspSignData(u"x", 0).empty(); });
      guarded(cspCaller, [&](API& api) { api.get_cspErrorCode(); });
    }
  });
  token.join();
  csp.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(dialogs.load(), kRounds);
  EXPECT_EQ(failures.load(), 0) << logOf();

  // Every line is whole (a known level) and each banner is followed by its own success line
  // before the next banner.
  std::string open;
  int bodies = 0;
  for (const LogLine& line : newLines()) {
    ASSERT_TRUE(line.level == "DEBUG" || line.level == "INFO " || line.level == "WARN " ||
                line.level == "ERROR")
        << line.text;
    if (line.text.rfind("-------------------------------[Dovel]", 0) == 0) {
      EXPECT_EQ(open, "") << "banner inside another body: " << line.text;
      open = line.text.substr(38, line.text.find(" v") - 38);
      ++bodies;
    } else if (line.text.rfind("[Dovel]", 0) == 0 &&
               line.text.find(" - SUCCESS") != std::string::npos) {
      EXPECT_EQ(line.text, "[Dovel]" + open + " v1.0.12.11 - SUCCESS");
      open.clear();
    }
  }
  EXPECT_EQ(bodies, 4 * kRounds);
}

}  // namespace
}  // namespace generaltest
