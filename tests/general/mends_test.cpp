// Failures found before or at the edge of the back ends: a body's own conversion, texts that do
// not convert whole, and the shell-open of cmdLaunch with its argument vector.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "fixture.h"

namespace generaltest {
namespace {

using API = DovelPluginGeneralAPI;

const std::u16string kLoneSurrogate(1, char16_t(0xD800));

class MendsTest : public OneInstanceTest {
 protected:
  void SetUp() override {
    GeneralTest::SetUp();
    cspContainer(kRutokenCsp, "mended");
    writeFile("data.txt", "contents");
    tokenKey(makeInstance(), u"1", "Mend User");
  }
  // A call that succeeds, so that both codes are 0 before the row under test.
  void clearCodes() {
    ASSERT_EQ(dovel().call(&API::get_zlgSlotCount), 1);
    ASSERT_EQ(dovel().tokenCode(), 0);
    dovel().call(&API::cspGetKeyList);
    ASSERT_EQ(dovel().cspCode(), 0);
  }
};

struct FailureRow {
  const char* name;
  std::function<std::vector<std::u16string>(Instance&)> call;  // the result as texts
  std::vector<std::u16string> failure;
  bool token;                       // which code must be 33
  const char* errorLine = nullptr;  // the body's own ERROR line, when the body finds it
  const char* answer = nullptr;
};

std::vector<std::u16string> one(const std::u16string& text) { return {text}; }
std::vector<std::u16string> number(int32_t value) {
  return {std::u16string(1, char16_t(u'0' + value))};
}
const std::vector<std::u16string> kEmptyText{u""}, kNoTexts{}, kThreeEmpty{u"", u"", u""};

// Every failure ends with code 33 (never 0, never the code of an earlier call) and the body's
// failure value, without a success line.
TEST_F(MendsTest, TextsThatDoNotConvertWholeAreRefusedWith33) {
  const std::u16string zeroInside(u"ZGF0\0YQ==", 9);
  const std::u16string file = wide(this->file("data.txt"));
  const std::u16string fileWithZero = file + std::u16string(1, u'\0') + u"x";
  const char* ansi = "Error while convert data to ANSI";
  const char* fileAnsi = "Error while convert file name to ANSI";
  const FailureRow rows[] = {
      // The bodies' own conversions.
      {"base64, lone surrogate",
       [&](Instance& i) {
         return one(
             i.call(&API::zlgSignDataBase64, 1, u"1", kPin, u"ZGF0YQ==" + kLoneSurrogate, 0));
       },
       kEmptyText, true, ansi},
      {"base64, zero inside",
       [&](Instance& i) {
         return one(i.call(&API::zlgSignDataBase64, 1, u"1", kPin, zeroInside, 0));
       },
       kEmptyText, true, ansi},
      {"hash base64, lone surrogate",
       [&](Instance& i) {
         return texts(i.call(&API::zlgHashSignDataBase64, 1, u"1", kPin, kLoneSurrogate));
       },
       kNoTexts, true, ansi},
      {"file, lone surrogate",
       [&](Instance& i) {
         return one(i.call(&API::zlgSignFile, 1, u"1", kPin, file + kLoneSurrogate, 0));
       },
       kEmptyText, true, fileAnsi},
      {"file, zero inside",
       [&](Instance& i) { return one(i.call(&API::zlgSignFile, 1, u"1", kPin, fileWithZero, 0)); },
       kEmptyText, true, fileAnsi},
      {"hash file, zero inside",
       [&](Instance& i) {
         return texts(i.call(&API::zlgHashSignFile, 1, u"1", kPin, fileWithZero));
       },
       kThreeEmpty, true, fileAnsi},
      {"provider file, lone surrogate",
       [&](Instance& i) {
         return one(i.call(&API::cspSignFileById, 2, u"mended", u"", file + kLoneSurrogate, 0));
       },
       kEmptyText, false, fileAnsi},
      {"chosen certificate, file with zero",
       [&](Instance& i) { return one(i.call(&API::cspSignFile, fileWithZero, 0)); }, kEmptyText,
       false, fileAnsi, "certificate 1"},
      {"chosen certificate, hash file",
       [&](Instance& i) { return texts(i.call(&API::cspHashSignFile, file + kLoneSurrogate)); },
       kThreeEmpty, false, fileAnsi, "certificate 1"},
      // The token back end's own checks.
      {"PIN, lone surrogate",
       [&](Instance& i) {
         return one(i.call(&API::zlgSignData, 1, u"1", kLoneSurrogate, u"d", 0));
       },
       kEmptyText, true},
      {"PIN, a zero",
       [&](Instance& i) {
         return one(i.call(&API::zlgSignData, 1, u"1", std::u16string(1, u'\0'), u"d", 0));
       },
       kEmptyText, true},
      {"PIN, zero inside",
       [&](Instance& i) {
         return number(
             i.call(&API::zlgSetUserPin, 1, kPin, kPin + std::u16string(1, u'\0') + u"1"));
       },
       number(0), true},
      {"id, lone surrogate",
       [&](Instance& i) { return one(i.call(&API::zlgGetCertificate, 1, kLoneSurrogate)); },
       kEmptyText, true},
      {"id, zero inside",
       [&](Instance& i) {
         return number(i.call(&API::zlgDelKey, 1,
                              std::u16string(u"1\0"
                                             u"2",
                                             3),
                              kPin));
       },
       number(0), true},
      {"subject, lone surrogate",
       [&](Instance& i) {
         return one(i.call(&API::zlgGenKeyCSRById, 1, u"3", kPin, u"CN=" + kLoneSurrogate, 0));
       },
       kEmptyText, true},
      {"label, lone surrogate",
       [&](Instance& i) {
         return number(i.call(&API::zlgInitToken, 1, wide(kSoPin), kPin, kLoneSurrogate));
       },
       number(0), true},
      {"certificate, lone surrogate",
       [&](Instance& i) {
         return number(i.call(&API::zlgPutCertificate, 1, u"1", kPin, kLoneSurrogate));
       },
       number(0), true},
      // The provider back end's own checks.
      {"container, lone surrogate",
       [&](Instance& i) { return one(i.call(&API::cspGetCertificateById, 2, kLoneSurrogate)); },
       kEmptyText, false},
      {"provider PIN, zero inside",
       [&](Instance& i) {
         return one(i.call(&API::cspSignDataById, 2, u"mended",
                           std::u16string(u"1\0"
                                          u"2",
                                          3),
                           u"d", 0));
       },
       kEmptyText, false},
      {"provider PIN, lone surrogate",
       [&](Instance& i) {
         return number(i.call(&API::cspDeleteKey, 2, u"mended", kLoneSurrogate));
       },
       number(0), false},
      // Texts the provider takes in the code page: none may have "?" put in for a character the
      // code page lacks (the container "mended" has no PIN, so any PIN would open it).
      {"provider PIN, outside the code page",
       [&](Instance& i) {
         return one(i.call(&API::cspSignDataById, 2, u"mended", u"日本語パス", u"d", 0));
       },
       kEmptyText, false},
      {"provider PIN, a character beyond the basic plane",
       [&](Instance& i) {
         return texts(i.call(&API::cspHashSignDataById, 2, u"mended", u"a😀b", u"d"));
       },
       kThreeEmpty, false},
      {"container, outside the code page",
       [&](Instance& i) { return one(i.call(&API::cspGetCertificateById, 2, u"mend✓d")); },
       kEmptyText, false},
      {"new container, outside the code page",
       [&](Instance& i) {
         return one(i.call(&API::cspGenKeyCSRById, 2, u"日本", u"", u"CN=x", u"", 0));
       },
       kEmptyText, false},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    clearCodes();
    if (row.answer != nullptr) answer(row.answer);
    CK_ULONG logins = calls("C_Login");
    newLines();
    EXPECT_EQ(row.call(dovel()), row.failure);
    EXPECT_EQ(row.token ? dovel().tokenCode() : dovel().cspCode(), 33) << logOf();
    EXPECT_EQ(calls("C_Login"), logins);
    std::vector<LogLine> lines = newLines();
    bool errorLine = false;
    for (const LogLine& line : lines) {
      EXPECT_EQ(line.text.find(" - SUCCESS"), std::string::npos);
      errorLine |= row.errorLine != nullptr && line.level == "ERROR" && line.text == row.errorLine;
    }
    EXPECT_EQ(errorLine, row.errorLine != nullptr);
  }
  // Nothing was changed on the token, and no session is left open.
  EXPECT_EQ(dovel().call(&API::zlgGetKeyList, 1).size(), 1u);
  EXPECT_EQ(dovel().call(&API::zlgGetSubjectName, 1, u"1"), u"Mend User");
  EXPECT_FALSE(dovel().call(&API::zlgSignData, 1, u"1", kPin, u"d", 0).empty());
  EXPECT_EQ(openSessions(), 0u);
}

// A file name with a character that the system code page lacks names no file, in every body
// that reads a named file: the back end's code for a file that cannot be opened, and never the
// file whose name holds "?" in its place (the decoy beside it).
TEST_F(MendsTest, FileNameWithACharacterTheCodePageLacksOpensNoFile) {
  writeFile("a?.txt", "decoy");
  const std::u16string name = wide(file("a\u00fc.txt"));  // no such file; "a?.txt" in the code page
  struct Row {
    const char* body;
    std::function<std::vector<std::u16string>(Instance&)> call;
    std::vector<std::u16string> failure;
    bool token;
    const char* answer = nullptr;
  } rows[] = {
      {"zlgSignFile",
       [&](Instance& i) { return one(i.call(&API::zlgSignFile, 1, u"1", kPin, name, 1)); },
       kEmptyText, true},
      {"zlgHashSignFile",
       [&](Instance& i) { return texts(i.call(&API::zlgHashSignFile, 1, u"1", kPin, name)); },
       kThreeEmpty, true},
      {"cspSignFileById",
       [&](Instance& i) { return one(i.call(&API::cspSignFileById, 2, u"mended", u"", name, 1)); },
       kEmptyText, false},
      {"cspSignFile", [&](Instance& i) { return one(i.call(&API::cspSignFile, name, 1)); },
       kEmptyText, false, "certificate 1"},
      {"cspHashSignFile", [&](Instance& i) { return texts(i.call(&API::cspHashSignFile, name)); },
       kThreeEmpty, false, "certificate 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    clearCodes();
    if (row.answer != nullptr) answer(row.answer);
    newLines();
    EXPECT_EQ(row.call(dovel()), row.failure);
    EXPECT_EQ(row.token ? dovel().tokenCode() : dovel().cspCode(), 39);  // cannot be opened
    bool failedToOpen = false;
    for (const LogLine& line : newLines()) {
      EXPECT_EQ(line.text.find(" - SUCCESS"), std::string::npos) << line.text;
      failedToOpen |= line.level == "ERROR" && line.text == "Failed to open file to sign";
    }
    EXPECT_TRUE(failedToOpen);
  }
}

// A key id with a character that the system code page lacks would reach the token with "?" in
// its place, where "日", "本" and "?" would all name the key of the id "?": every token name that
// takes an id refuses such an id with 33 and a line saying why, before it opens a session, and
// the key and certificate of the id "?" stay as they were and go on serving that id.
TEST_F(MendsTest, IdsOutsideTheCodePageAreRefusedWith33) {
  tokenKey(dovel(), u"?", "Question");
  const std::u16string certificate = dovel().call(&API::zlgGetCertificate, 1, u"?");
  ASSERT_FALSE(certificate.empty());
  const std::u16string file = wide(this->file("data.txt"));
  using Call = std::function<std::vector<std::u16string>(Instance&, const std::u16string&)>;
  const struct {
    const char* name;
    Call call;
    std::vector<std::u16string> failure;
  } rows[] = {
      {"zlgSignData",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgSignData, 1, id, kPin, u"d", 0));
       },
       kEmptyText},
      {"zlgSignDataAny",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgSignDataAny, 1, id, kPin, std::string("d"), 0));
       },
       kEmptyText},
      {"zlgSignDataBase64",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgSignDataBase64, 1, id, kPin, u"ZA==", 0));
       },
       kEmptyText},
      {"zlgSignFile",
       [&](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgSignFile, 1, id, kPin, file, 1));
       },
       kEmptyText},
      {"zlgHashSignData",
       [](Instance& i, const std::u16string& id) {
         return texts(i.call(&API::zlgHashSignData, 1, id, kPin, u"d"));
       },
       kThreeEmpty},
      {"zlgHashSignDataAny",
       [](Instance& i, const std::u16string& id) {
         return texts(i.call(&API::zlgHashSignDataAny, 1, id, kPin, std::string("d")));
       },
       kThreeEmpty},
      {"zlgHashSignDataBase64",
       [](Instance& i, const std::u16string& id) {
         return texts(i.call(&API::zlgHashSignDataBase64, 1, id, kPin, u"ZA=="));
       },
       kThreeEmpty},
      {"zlgHashSignFile",
       [&](Instance& i, const std::u16string& id) {
         return texts(i.call(&API::zlgHashSignFile, 1, id, kPin, file));
       },
       kThreeEmpty},
      {"zlgGenKeyCSRById",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgGenKeyCSRById, 1, id, kPin, u"CN=New", 1));
       },
       kEmptyText},
      {"zlgGetCertificate",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgGetCertificate, 1, id));
       },
       kEmptyText},
      {"zlgGetCertInfo",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgGetCertInfo, 1, id));
       },
       kEmptyText},
      {"zlgGetSubjectName",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgGetSubjectName, 1, id));
       },
       kEmptyText},
      {"zlgGetSubjectDN",
       [](Instance& i, const std::u16string& id) {
         return one(i.call(&API::zlgGetSubjectDN, 1, id));
       },
       kEmptyText},
      {"zlgPutCertificate",
       [&](Instance& i, const std::u16string& id) {
         return number(i.call(&API::zlgPutCertificate, 1, id, kPin, certificate));
       },
       number(0)},
      {"zlgDelCertificate",
       [](Instance& i, const std::u16string& id) {
         return number(i.call(&API::zlgDelCertificate, 1, id, kPin));
       },
       number(0)},
      {"zlgDelKey",
       [](Instance& i, const std::u16string& id) {
         return number(i.call(&API::zlgDelKey, 1, id, kPin));
       },
       number(0)},
  };
  const char* const why = "VALIDATOR: id holds a character outside the system code page";
  const std::u16string ids[] = {u"日", u"本", u"ключ\u00fc"};
  for (const auto& row : rows) {
    for (const std::u16string& id : ids) {
      SCOPED_TRACE(std::string(row.name) + " " + narrow(id));
      clearCodes();
      const CK_ULONG sessions = calls("C_OpenSession");
      newLines();
      EXPECT_EQ(row.call(dovel(), id), row.failure);
      EXPECT_EQ(dovel().tokenCode(), 33);
      EXPECT_EQ(calls("C_OpenSession"), sessions) << "the token was reached";
      bool said = false;
      for (const LogLine& line : newLines()) {
        EXPECT_EQ(line.text.find(" - SUCCESS"), std::string::npos) << line.text;
        said |= line.level == "ERROR" && line.text == why;
      }
      EXPECT_TRUE(said);
    }
  }
  // The id "?" itself fits the code page: its key and certificate are still there, alone, and
  // still sign.
  EXPECT_EQ(dovel().call(&API::zlgGetSubjectName, 1, u"?"), u"Question");
  EXPECT_EQ(texts(dovel().call(&API::zlgGetKeyList, 1)),
            (std::vector<std::u16string>{u"1::Mend User::Test CA", u"?::Question::Test CA"}));
  const std::u16string signature = dovel().call(&API::zlgSignData, 1, u"?", kPin, u"d", 1);
  ASSERT_FALSE(signature.empty()) << logOf();
  verifySignature(signature, std::string("d\0", 2), true, true);
  EXPECT_EQ(openSessions(), 0u);
}

// The provider stand-in's folder refused (DOVEL_CAPI_HOME a symbolic link, which the stand-in
// neither reads nor writes): every provider name that reads the providers, a container or the
// "MY" store fails with a code of its own, never as if there were nothing to read. The names of
// the chosen certificate read its container again.
TEST_F(MendsTest, ProviderNamesReportAHomeThatIsRefused) {
  const std::u16string data = wide(file("data.txt")), m = u"mended";
  const std::u16string certificate = dovel().call(&API::cspGetCertificateById, 2, m);
  ASSERT_FALSE(certificate.empty());
  answer("certificate subject:mended");
  ASSERT_FALSE(dovel().call(&API::cspSignData, u"d", 1).empty());
  const std::string home = file("capi");
  ASSERT_EQ(::rename(home.c_str(), file("capi-real").c_str()), 0);
  ASSERT_EQ(::symlink(file("capi-real").c_str(), home.c_str()), 0);

  // The name, the code, the failure result and the call.
  struct Row {
    const char* name;
    int32_t code;
    std::vector<std::u16string> failure;
    std::function<std::vector<std::u16string>(Instance&)> call;
  } rows[] = {
      {"cspGetKeyList", 6, kNoTexts,
       [](Instance& i) { return texts(i.call(&API::cspGetKeyList)); }},
      {"cspKeyContainerCount", 6, number(0),
       [](Instance& i) { return number(i.call(&API::get_cspKeyCount)); }},
      {"cspClearStore", 1, number(0),
       [](Instance& i) { return number(i.call(&API::cspClearStore)); }},
      {"cspFillStore", 1, number(0),
       [](Instance& i) { return number(i.call(&API::cspFillStore)); }},
      {"cspPrepareStore", 1, number(0),
       [](Instance& i) { return number(i.call(&API::cspPrepareStore)); }},
      {"cspDeleteKeyById", 6, number(0),
       [&](Instance& i) { return number(i.call(&API::cspDeleteKey, 2, m, u"")); }},
      {"cspPutCertificateById", 6, number(0),
       [&](Instance& i) {
         return number(i.call(&API::cspPutCertificateById, 2, m, u"", certificate));
       }},
      {"cspGenKeyCSRById", 6, kEmptyText,
       [](Instance& i) {
         return one(i.call(&API::cspGenKeyCSRById, 2, u"new", u"", u"CN=New", u"", 0));
       }},
      {"cspGetCertificateById", 7, kEmptyText,
       [&](Instance& i) { return one(i.call(&API::cspGetCertificateById, 2, m)); }},
      {"cspSignDataById", 7, kEmptyText,
       [&](Instance& i) { return one(i.call(&API::cspSignDataById, 2, m, u"", u"d", 0)); }},
      {"cspSignFileById", 7, kEmptyText,
       [&](Instance& i) { return one(i.call(&API::cspSignFileById, 2, m, u"", data, 0)); }},
      {"cspHashSignDataById", 7, kThreeEmpty,
       [&](Instance& i) { return texts(i.call(&API::cspHashSignDataById, 2, m, u"", u"d")); }},
      {"cspHashSignDataAnyById", 7, kThreeEmpty,
       [&](Instance& i) {
         return texts(i.call(&API::cspHashSignDataAnyById, 2, m, u"", std::string("d")));
       }},
      {"cspSubjectName", 7, kEmptyText,
       [](Instance& i) { return one(i.call(&API::cspGetSubjectName)); }},
      {"cspCertificate", 7, kEmptyText,
       [](Instance& i) { return one(i.call(&API::cspGetCertificate)); }},
      {"cspSignData", 1, kEmptyText,
       [](Instance& i) { return one(i.call(&API::cspSignData, u"d", 0)); }},
      {"cspSignDataAny", 1, kEmptyText,
       [](Instance& i) { return one(i.call(&API::cspSignDataAny, std::string("d"), 0)); }},
      {"cspSignFile", 1, kEmptyText,
       [&](Instance& i) { return one(i.call(&API::cspSignFile, data, 0)); }},
      {"cspHashSignData", 1, kThreeEmpty,
       [](Instance& i) { return texts(i.call(&API::cspHashSignData, u"d")); }},
      {"cspHashSignDataAny", 1, kThreeEmpty,
       [](Instance& i) { return texts(i.call(&API::cspHashSignDataAny, std::string("d"))); }},
      {"cspHashSignFile", 1, kThreeEmpty,
       [&](Instance& i) { return texts(i.call(&API::cspHashSignFile, data)); }},
  };
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A code of its own: a refused argument, which reads no provider, goes before each row.
    EXPECT_TRUE(dovel().call(&API::cspSignDataById, 7, u"mended", u"", u"d", 0).empty());
    ASSERT_EQ(dovel().cspCode(), 33);
    EXPECT_EQ(row.call(dovel()), row.failure);
    EXPECT_EQ(dovel().cspCode(), row.code) << logOf();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("refusing the folder " + home + ": it is a symbolic link"), std::string::npos)
      << said;

  // The home mended, the key list is whole: the providers that are not installed leave no code.
  ASSERT_EQ(::unlink(home.c_str()), 0);
  ASSERT_EQ(::rename(file("capi-real").c_str(), home.c_str()), 0);
  EXPECT_EQ(texts(dovel().call(&API::cspGetKeyList)),
            std::vector<std::u16string>{u"2::mended::mended::mended"});
  EXPECT_EQ(dovel().cspCode(), 0);
  // The provider's container folder refused: its containers cannot be listed.
  const std::string containers =
      std::filesystem::directory_iterator(home + "/containers")->path().string();
  ASSERT_EQ(::rename(containers.c_str(), file("aside").c_str()), 0);
  ASSERT_EQ(::symlink(file("aside").c_str(), containers.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(texts(dovel().call(&API::cspGetKeyList)), kNoTexts);
  EXPECT_EQ(dovel().cspCode(), 6);
  testing::internal::GetCapturedStderr();
}

std::vector<std::string> splitAtZeros(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// cmdLaunch hands the path to the shell's opener as one argument; a leading "-" can never make
// it an option; a missing path starts nothing; the opener's refusal comes back unchanged.
TEST_F(MendsTest, CmdLaunchPassesThePathAsOneArgument) {
  std::string opener = file("opener"), record = file("argv");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$OPENER_RECORD\"\n"
                           "exit \"${OPENER_EXIT:-0}\"\n";
  chmod(opener.c_str(), 0700);
  setenv("DOVEL_SHELL_OPEN", opener.c_str(), 1);
  setenv("OPENER_RECORD", record.c_str(), 1);
  const std::string odd = file("a b \"c\" 'd' $(e);f.txt");
  writeFile("-x", "dash");
  std::ofstream(odd) << "odd";
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  newLines();
  auto launch = [&](const std::u16string& path, int32_t show) {
    std::filesystem::remove(record);
    ApiGuard guard(dovel().context);
    return guard.api->cmdLaunch(path, show);
  };
  auto recorded = [&] {
    std::ifstream in(record, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return splitAtZeros(text.str());
  };

  EXPECT_EQ(launch(u"-x", 1), 100);
  EXPECT_EQ(recorded(), std::vector<std::string>{"./-x"});
  EXPECT_EQ(launch(wide(odd), 0), 100);
  EXPECT_EQ(recorded(), std::vector<std::string>{odd});
  EXPECT_EQ(launch(wide(dir_), 1), 100);  // a directory opens too
  EXPECT_EQ(recorded(), std::vector<std::string>{dir_});

  EXPECT_EQ(launch(u"missing.txt", 1), 50);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(launch(u"-x" + std::u16string(1, u'\0') + u" --evil", 1), 50);
  EXPECT_FALSE(std::filesystem::exists(record));

  setenv("OPENER_EXIT", "3", 1);  // no program for the file
  EXPECT_EQ(launch(u"-x", 1), 31);
  unsetenv("OPENER_EXIT");
  unsetenv("DOVEL_SHELL_OPEN");
  unsetenv("OPENER_RECORD");
  EXPECT_TRUE(newLines().empty());  // cmdLaunch writes no log line
}

// The state letter and the parent of a process, from /proc; false when it is gone.
bool processState(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}

// Children of this process that ended and were never reaped.
std::vector<pid_t> unreapedChildren() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (processState(pid_t(std::stoi(name)), state, parent) && parent == getpid() && state == 'Z')
      found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

// An opener that runs as long as the program it started (a generic desktop opener does) holds
// neither the call nor the lock: cmdLaunch answers while the opener still runs, another
// instance's call runs meanwhile, and the opener is never left for this process to reap.
TEST_F(MendsTest, CmdLaunchDoesNotWaitForAnOpenerThatKeepsRunning) {
  const std::string opener = file("opener"), started = file("started"), release = file("release");
  ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  std::ofstream(opener)
      << "#!/bin/sh\necho $$ > \"$OPENER_STARTED\"\ncat \"$OPENER_RELEASE\" >/dev/null\n";
  chmod(opener.c_str(), 0700);
  setenv("DOVEL_SHELL_OPEN", opener.c_str(), 1);
  setenv("OPENER_STARTED", started.c_str(), 1);
  setenv("OPENER_RELEASE", release.c_str(), 1);
  auto releaseOpener = [&] { std::ofstream(release) << "go\n"; };

  std::future<int32_t> launched = std::async(std::launch::async, [&] {
    ApiGuard guard(dovel().context);
    return guard.api->cmdLaunch(wide(file("data.txt")), 1);
  });
  pid_t openerPid = 0;
  std::ifstream(started) >> openerPid;  // waits until the opener runs
  ASSERT_GT(openerPid, 0);
  // A safety net for a call that never returns, not a measure of time.
  if (launched.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "cmdLaunch waits for the opener";
    releaseOpener();
  }
  EXPECT_EQ(launched.get(), 100);

  Instance other("Dovel");
  EXPECT_EQ(other.call(&API::genUuid).size(), 36u);
  char state = 0;
  pid_t parent = 0;
  ASSERT_TRUE(processState(openerPid, state, parent));
  EXPECT_NE(state, 'Z');  // still running: it waits for its release
  EXPECT_NE(parent, getpid());
  EXPECT_TRUE(unreapedChildren().empty());

  releaseOpener();
  errno = 0;
  EXPECT_EQ(waitpid(openerPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // never this process's child: nothing is left to reap here
  unsetenv("DOVEL_SHELL_OPEN");
  unsetenv("OPENER_STARTED");
  unsetenv("OPENER_RELEASE");
}

// The open-file dialog gives the chosen path, "" when cancelled, and writes no log line.
TEST_F(MendsTest, SelectFileGivesTheChosenPath) {
  newLines();
  auto select = [&] {
    ApiGuard guard(dovel().context);
    return guard.api->selectFile();
  };
  answer("openfile /home/user/Документ 1.pdf");
  EXPECT_EQ(select(), u"/home/user/Документ 1.pdf");
  EXPECT_EQ(select(), u"");
  answer("openfile /" + std::string(1100, 'p'));  // longer than the 1024-character buffer
  EXPECT_EQ(select(), u"");
  EXPECT_TRUE(newLines().empty());
}

}  // namespace
}  // namespace generaltest
