// The lines every body writes: banner (with its width and name), success line and timing lines,
// and the in-memory log history of an instance.
#include <regex>

#include "fixture.h"

namespace generaltest {
namespace {

using API = DovelPluginGeneralAPI;

std::string bannerOf(const std::string& body, int closingHyphens = 26) {
  return std::string(31, '-') + "[Dovel]" + body + " v1.0.12.11" + std::string(closingHyphens, '-');
}
std::string successOf(const std::string& body) {
  return "[Dovel]" + body + " v1.0.12.11 - SUCCESS";
}

// The container "logged" is made before the instance, so the instance sees it from its first call.
class LogTest : public OneInstanceTest {
 protected:
  void SetUp() override {
    GeneralTest::SetUp();
    cspContainer(kRutokenCsp, "logged");
    makeInstance();
  }
};

// `answer` is a line passed to answer() just before the call, such as the certificate choice that
// cspSignData needs.
struct Shape {
  const char* name;
  std::function<void(Instance&)> call;
  std::string banner;
  std::string success;  // "" when the body fails
  std::string total;    // the timing name; "" for an untimed body
  const char* answer = nullptr;
};

// Banner first; then, for a success, the success line; a timed success ends with its DEBUG timing
// lines, "total" last; an untimed body writes no timing line; a failure writes no success line.
TEST_F(LogTest, BannerSuccessAndTimingLines) {
  // Gives slot 1 a key under id "1". This lets the timed token rows succeed, and lets the
  // zlgSignData row fail only through its wrong PIN "000000".
  tokenKey(dovel(), u"1", "Log User");
  const Shape shapes[] = {
      {"timed", [](Instance& i) { i.call(&API::zlgGetKeyCount, 1); }, bannerOf("zlgGetKeyCount"),
       successOf("zlgGetKeyCount"), "zlgGetKeyCount"},
      {"renamed, timed",
       [](Instance& i) { i.call(&API::zlgGenKeyCSRById, 1, u"2", kPin, u"CN=Log", 0); },
       bannerOf("zlgGenKeyCSRById"), successOf("zlgGenKeyCSRById"), "zlgGenKeyCSRById"},
      {"property, timed", [](Instance& i) { i.call(&API::get_zlgSlotCount); },
       bannerOf("get_zlgSlotCount"), successOf("get_zlgSlotCount"), "get_zlgSlotCount"},
      {"failed, timed", [](Instance& i) { i.call(&API::zlgSignData, 1, u"1", u"000000", u"d", 0); },
       bannerOf("zlgSignData"), "", ""},
      {"untimed token code", [](Instance& i) { i.call(&API::get_zlgErrorCode); },
       bannerOf("get_zlgErrorCode"), successOf("get_zlgErrorCode"), ""},
      {"untimed provider", [](Instance& i) { i.call(&API::cspGetCertificateById, 2, u"logged"); },
       bannerOf("cspGetCertificateById", 22), successOf("cspGetCertificateById"), ""},
      {"20 hyphens", [](Instance& i) { i.call(&API::cspSignData, u"d", 0); },
       bannerOf("cspSignData", 20), successOf("cspSignData"), "", "certificate 1"},
      {"16 hyphens", [](Instance& i) { i.call(&API::cspSignDataById, 2, u"logged", u"", u"d", 0); },
       bannerOf("cspSignDataById", 16), successOf("cspSignDataById"), ""},
      {"failed provider", [](Instance& i) { i.call(&API::cspSignData, u"d", 0); },
       bannerOf("cspSignData", 20), "", ""},
      {"renamed delete", [](Instance& i) { i.call(&API::cspDeleteKey, 2, u"logged", u""); },
       bannerOf("cspDeleteKey"), successOf("cspDeleteKey"), ""},
      {"renamed count", [](Instance& i) { i.call(&API::get_cspKeyCount); },
       bannerOf("get_cspKeyCount"), successOf("get_cspKeyCount"), ""},
      {"renamed stop", [](Instance& i) { i.call(&API::StopStoreInHistoryBuffer); },
       bannerOf("StopStoreInHistoryBuffer"), successOf("StopStoreInHistoryBuffer"), ""},
      {"uuid", [](Instance& i) { i.call(&API::genUuid); }, bannerOf("genUuid"),
       successOf("genUuid"), ""},
      {"uuid of no name", [](Instance& i) { i.call(&API::genUuidByFio, u""); },
       bannerOf("genUuidByFio"), "", ""},
  };
  // A timing line is "Call <name> duration: HH:MM:SS" with an optional six-digit fraction, for
  // example "Call total zlgGetKeyCount duration: 00:00:00.000412".
  const std::regex timing("Call [A-Za-z_0-9 ]+ duration: [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?");
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    if (shape.answer != nullptr) answer(shape.answer);
    // Drains the lines so far, so that the next newLines() holds only this row's call.
    newLines();
    shape.call(dovel());
    std::vector<LogLine> lines = newLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, "INFO ");
    EXPECT_EQ(lines.front().text, shape.banner);
    // Starting at lines.size() means no success line was found; the loop leaves `success` at the
    // last line holding " - SUCCESS".
    size_t success = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].text.find(" - SUCCESS") != std::string::npos) success = i;
    if (shape.success.empty()) {
      // A failed body must write neither a success line nor a "Call total" timing line.
      EXPECT_EQ(success, lines.size()) << "a success line after a failure";
      for (const LogLine& line : lines) EXPECT_EQ(line.text.find("Call total"), std::string::npos);
      continue;
    }
    ASSERT_LT(success, lines.size());
    EXPECT_EQ(lines[success].level, "INFO ");
    EXPECT_EQ(lines[success].text, shape.success);
    if (shape.total.empty()) {
      // An untimed body's success line must be its last, and no line may start a timing entry.
      EXPECT_EQ(success, lines.size() - 1) << "lines after an untimed body's success line";
      for (const LogLine& line : lines) EXPECT_EQ(line.text.find("Call "), std::string::npos);
    } else {
      ASSERT_LT(success + 1, lines.size());
      // Every line after a timed body's success line must be a DEBUG timing line. rfind(prefix, 0)
      // == 0 tests that the final one begins with "Call total <name> duration: ".
      for (size_t i = success + 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, "DEBUG");
        EXPECT_TRUE(std::regex_match(lines[i].text, timing)) << lines[i].text;
      }
      EXPECT_EQ(lines.back().text.rfind("Call total " + shape.total + " duration: ", 0), 0u);
    }
  }
  // The error code readers write exactly banner, code and success.
  newLines();
  dovel().call(&API::get_cspErrorCode);
  std::vector<LogLine> lines = newLines();
  // Exactly banner, "errorCode = <code>" and success, with the code matching what the instance now
  // holds.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "errorCode = " + std::to_string(dovel().cspCode()));
  // The four free bodies write nothing at all.
  EXPECT_EQ(API::version(), "1.0.12");
  EXPECT_EQ(API::fullVersion(), "1.0.12.11");
  EXPECT_TRUE(newLines().empty());
}

// The history keeps the lines of the instance's own calls while storing is on.
TEST_F(LogTest, LogHistoryStartStopAndTake) {
  // A stored history line is a date, a time with milliseconds in parentheses, three spaces, "[INFO
  // ]" and the text, ending in a newline.
  const std::regex whole(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\([0-9]{3}\\)   \\[INFO \\] .*\n");
  // Each GetLogBuffer call is itself logged. A take therefore returns the previous call's success
  // line and its own banner, and empties the buffer.
  auto take = [&] { return texts(dovel().call(&API::GetLogBuffer)); };
  // Before storing is switched on, nothing is kept.
  EXPECT_TRUE(take().empty());  // never switched on

  dovel().call(&API::StartStoreLogInBuffer);
  // After StartStoreLogInBuffer, the buffer holds that body's success line (its banner came before
  // storing began) and the banner of this take.
  std::vector<std::u16string> first = take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find(wide(successOf("StartStoreLogInBuffer") + "\n")), std::u16string::npos);
  EXPECT_NE(first[1].find(wide(bannerOf("GetLogBuffer") + "\n")), std::u16string::npos);
  for (const std::u16string& line : first)
    EXPECT_TRUE(std::regex_match(narrow(line), whole)) << narrow(line);

  std::vector<std::u16string> second = take();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].find(wide(successOf("GetLogBuffer"))), std::u16string::npos);
  EXPECT_NE(second[1].find(wide(bannerOf("GetLogBuffer"))), std::u16string::npos);

  // StopStoreInHistoryBuffer's banner is still stored, but its success line is not. So the take
  // after it finds the last GetLogBuffer success and that banner, and every later take finds
  // nothing.
  dovel().call(&API::StopStoreInHistoryBuffer);
  std::vector<std::u16string> stopped = take();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_NE(stopped[0].find(wide(successOf("GetLogBuffer"))), std::u16string::npos);
  EXPECT_NE(stopped[1].find(wide(bannerOf("StopStoreInHistoryBuffer"))), std::u16string::npos);
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace generaltest
