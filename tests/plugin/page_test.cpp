// npDovel.so as a page uses it: real pages run by dovel-page, signing on a soft token and
// through the CryptoAPI stand-in, every scripting name, the refusals, the error codes, the event,
// two instances on one page and the log lines of the libraries' loading and finalising.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

using dovel::testfiles::readFile;
using dovel::testfiles::writeFile;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// UTF-16LE bytes of an ASCII text, as the token and provider names sign a text.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class Page : public ::testing::Test {
 protected:
  // Made once, by the first test that runs; a failure here fails that test and every later one
  // (a failure in SetUpTestSuite would only mark the tests skipped).
  static void makeKeys() {
    std::string pattern = (fs::temp_directory_path() / "dovel-page-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    keys = pattern;
    // The keys are made once for the suite; every test copies the state it changes.
    setenv("DOVEL_TOKEN_DIR", (keys + "/tokens").c_str(), 1);
    setenv("DOVEL_CAPI_HOME", (keys + "/capi").c_str(), 1);
    ASSERT_EQ(run({"/bin/bash", dovel::testpaths::testSourceDir() + "/make_keys.sh",
                   dovel::testpaths::outDir(), keys + "/work"},
                  keys + "/make_keys.out"),
              0)
        << readFile(keys + "/make_keys.out");
    keysMade = true;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(keys, ignored);
  }

  void SetUp() override {
    if (!keysTried) {
      keysTried = true;
      makeKeys();
    }
    ASSERT_TRUE(keysMade) << "the keys the pages sign with could not be made";
    fs::copy(keys + "/tokens", dir + "/tokens", fs::copy_options::recursive);
    fs::copy(keys + "/capi", dir + "/capi", fs::copy_options::recursive);
    fs::create_directory(dir + "/tmp");
    setenv("DOVEL_TOKEN_DIR", (dir + "/tokens").c_str(), 1);
    setenv("DOVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
    setenv("DOVEL_REGISTRY", (dir + "/registry").c_str(), 1);
    setenv("DOVEL_ANSWERS", (dir + "/answers").c_str(), 1);
    writeFile(dir + "/answers", "");
  }

  // Runs a program with stdout and stderr into `output`; its exit status. The program's
  // temporary directory (the plug-in's log) is the test's own.
  static int run(const std::vector<std::string>& argv, const std::string& output,
                 const std::string& tmpdir = {}) {
    dovel::testprocess::Options options;
    options.outputFile = output;
    if (!tmpdir.empty()) options.env = {"TMPDIR=" + tmpdir};
    return dovel::testprocess::run(argv, options).status;
  }

  // Runs a page of tests/plugin/pages (or the page at an absolute path) with the plug-in at
  // `plugin` (default: out/npDovel.so); its output lines "key value" by key (the last of each).
  std::map<std::string, std::string> runPage(const std::string& name, std::string plugin = "") {
    if (plugin.empty()) plugin = dovel::testpaths::outDir() + "/npDovel.so";
    const std::string page =
        name.front() == '/' ? name : dovel::testpaths::testSourceDir() + "/pages/" + name;
    const std::string output = dir + "/" + fs::path(name).filename().string() + ".out";
    int status = run({dovel::testpaths::outDir() + "/dovel-page", "--plugin", plugin, page}, output,
                     dir + "/tmp");
    pageOutput = readFile(output);
    EXPECT_EQ(status, 0) << pageOutput;
    std::map<std::string, std::string> lines;
    std::istringstream in(pageOutput);
    std::string line;
    while (std::getline(in, line)) {
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      lines[line.substr(0, space)] = line.substr(space + 1);
    }
    return lines;
  }

  std::string log() const { return readFile(dir + "/tmp/Dovel.log"); }

  // `openssl cms -verify` of a Base64 SignedData against a CA; the content it recovers.
  bool verify(const std::string& base64, const std::string& caPem, std::string& content) {
    writeFile(dir + "/message.b64", base64 + "\n");
    if (run({"openssl", "base64", "-d", "-A", "-in", dir + "/message.b64", "-out",
             dir + "/message.der"},
            dir + "/base64.out") != 0) {
      return false;
    }
    int status = run({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER",
                      "-in", dir + "/message.der", "-CAfile", caPem, "-out", dir + "/content"},
                     dir + "/verify.out");
    content = readFile(dir + "/content");
    return status == 0;
  }

  static std::string keys;
  static bool keysTried, keysMade;
  dovel::testfiles::ScratchDir scratch{"dovel-page"};
  const std::string dir = scratch.path();
  std::string pageOutput;
};

std::string Page::keys;
bool Page::keysTried = false;
bool Page::keysMade = false;

TEST_F(Page, EveryNameAnswers) {
  auto lines = runPage("names.html");
  std::map<std::string, std::string> out;
  std::istringstream in(pageOutput);
  std::string kind, name, rest;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (!(words >> kind >> name)) continue;
    if (kind != "property" && kind != "method") continue;
    std::getline(words, rest);
    out[kind + " " + name] = rest.empty() ? rest : rest.substr(1);
  }
  const std::map<std::string, std::string> expected = {
      {"property version", "string"},
      {"property fullVersion", "string"},
      {"property zlgTokenSerialList", "list"},
      {"property zlgSlotCount", "number"},
      {"property zlgErrorCode", "number"},
      {"property cspErrorCode", "number"},
      {"property cspSubjectName", "string"},
      {"property cspCertificate", "string"},
      {"property cspKeyContainerCount", "number"},
      {"method echo", "undefined"},
      {"method testEvent", "undefined"},
      {"method zlgSignData", "refused Error: Argument 5is not optional."},
      {"method zlgSignDataAny", "refused Error: Argument 5is not optional."},
      {"method zlgSignDataBase64", "refused Error: Argument 5is not optional."},
      {"method zlgSignFile", "refused Error: Argument 5is not optional."},
      {"method zlgGetKeyCount", "refused Error: Argument 1is not optional."},
      {"method zlgSetUserPin", "refused Error: Argument 3is not optional."},
      {"method zlgHashSignData", "refused Error: Argument 4is not optional."},
      {"method zlgHashSignDataAny", "refused Error: Argument 4is not optional."},
      {"method zlgHashSignDataBase64", "refused Error: Argument 4is not optional."},
      {"method zlgHashSignFile", "refused Error: Argument 4is not optional."},
      {"method zlgGetCertificate", "refused Error: Argument 3is not optional."},
      {"method zlgGetCertInfo", "refused Error: Argument 2is not optional."},
      {"method zlgGetSubjectName", "refused Error: Argument 2is not optional."},
      {"method zlgGetSubjectDN", "refused Error: Argument 2is not optional."},
      {"method zlgGetKeyList", "refused Error: Argument 1is not optional."},
      {"method zlgGenKeyCSR", "refused Error: Argument 3is not optional."},
      {"method zlgGenKeyCSRById", "refused Error: Argument 5is not optional."},
      {"method zlgDelKey", "refused Error: Argument 3is not optional."},
      {"method zlgPutCertificate", "refused Error: Argument 4is not optional."},
      {"method zlgDelCertificate", "refused Error: Argument 3is not optional."},
      {"method zlgGetTokenSerial", "refused Error: Argument 1is not optional."},
      {"method zlgGetSlotCount", "number"},
      {"method zlgGetErrorCode", "number"},
      {"method zlgGetTokenSerialList", "list"},
      {"method cspClearStore", "number"},
      {"method cspFillStore", "number"},
      {"method cspPrepareStore", "number"},
      {"method cspSignFile", "refused Error: Argument 2is not optional."},
      {"method cspSignFileById", "refused Error: Argument 5is not optional."},
      {"method cspHashSignData", "refused Error: Argument 1is not optional."},
      {"method cspHashSignDataById", "refused Error: Argument 4is not optional."},
      {"method cspHashSignFile", "refused Error: Argument 1is not optional."},
      {"method cspGetKeyList", "list"},
      {"method cspGetKeyContainerCount", "number"},
      {"method cspSignData", "refused Error: Argument 2is not optional."},
      {"method cspSignDataById", "refused Error: Argument 5is not optional."},
      {"method cspSignDataAny", "refused Error: Argument 2is not optional."},
      {"method cspHashSignDataAny", "refused Error: Argument 1is not optional."},
      {"method cspHashSignDataAnyById", "refused Error: Argument 4is not optional."},
      {"method cspDeleteKeyById", "refused Error: Argument 3is not optional."},
      {"method cspGetErrorCode", "number"},
      {"method cspGetSubjectName", "string"},
      {"method cspGetCertificate", "string"},
      {"method cspGetCertificateById", "refused Error: Argument 2is not optional."},
      {"method genUuid", "string"},
      {"method genUuidByFio", "refused Error: Argument 1is not optional."},
      {"method cmdLaunch", "refused Error: Argument 2is not optional."},
      {"method selectFile", "string"},
      {"method StartStoreLogInBuffer", "undefined"},
      {"method StopStoreLogInBuffer", "undefined"}};
  for (const auto& [key, value] : expected) {
    auto found = out.find(key);
    ASSERT_NE(found, out.end()) << key << "\n" << pageOutput;
    EXPECT_EQ(found->second, value) << key;
  }
  // GetLogBuffer answers with a list; 62 names in all.
  EXPECT_EQ(out.count("method GetLogBuffer"), 1u);
  EXPECT_EQ(out.size(), 62u);
}

// Each of the 62 names runs its own body: the banners that a use of the name writes name that
// body (none for the names whose bodies write no log line), and its result is the one of that
// body for the arguments given. Any two names bound to each other's members fail a row.
TEST_F(Page, EveryNameRunsItsOwnBody) {
  writeFile(dir + "/data.txt", "file contents");
  std::string answers = "openfile " + dir + "/data.txt\n";
  for (int i = 0; i < 6; ++i)
    answers += "certificate 1\n";  // the six bodies that let the user choose
  writeFile(dir + "/answers", answers);
  runPage("bodies.html");
  std::map<std::string, std::pair<std::string, std::string>> rows;  // name: result, banners
  std::istringstream in(pageOutput);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("row ", 0) != 0) continue;
    size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
    ASSERT_NE(second, std::string::npos) << line;
    rows[line.substr(4, tab - 4)] = {line.substr(tab + 1, second - tab - 1),
                                     line.substr(second + 1)};
  }
  const std::string signature = "^MI[A-Za-z0-9+/=]{200,}$";
  const std::string hashSign =
      "^\\[[A-Za-z0-9+/=]{44}\\|[A-Za-z0-9+/=]{88}\\|[A-Za-z0-9+/=]{88}\\]$";
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
  struct Row {
    const char* name;
    const char* body;    // named by the banner; "" for a body that writes no line
    std::string result;  // searched for in the result
  } table[] = {
      {"echo", "", "^back$"},
      {"testEvent", "", "^undefined x true 1$"},
      {"version", "", "^1\\.0\\.12$"},
      {"fullVersion", "", "^1\\.0\\.12\\.11$"},
      {"zlgSignData", "zlgSignData", signature},
      {"zlgSignDataAny", "zlgSignDataAny", signature},
      {"zlgSignDataBase64", "zlgSignDataBase64", signature},
      {"zlgSignFile", "zlgSignFile", signature},
      {"zlgGetKeyCount", "zlgGetKeyCount", "^1$"},
      {"zlgSetUserPin", "zlgSetUserPin", "^1$"},
      {"zlgHashSignData", "zlgHashSignData", hashSign},
      {"zlgHashSignDataAny", "zlgHashSignDataAny", hashSign},
      {"zlgHashSignDataBase64", "zlgHashSignDataBase64", hashSign},
      {"zlgHashSignFile", "zlgHashSignFile", hashSign},
      {"zlgGetCertificate", "zlgGetCertificate", signature},
      {"zlgGetCertInfo", "zlgGetCertInfo", "Page User"},
      {"zlgGetSubjectName", "zlgGetSubjectName", "^Page User$"},
      {"zlgGetSubjectDN", "zlgGetSubjectDN", "CN=Page User"},
      {"zlgGetKeyList", "zlgGetKeyList", "^\\[1::Page User::Page Token CA\\]$"},
      {"zlgGenKeyCSR", "zlgGenKeyCSR", "^$"},
      {"zlgGenKeyCSRById", "zlgGenKeyCSRById", "^$"},
      {"zlgDelKey", "zlgDelKey", "^0$"},
      {"zlgPutCertificate", "zlgPutCertificate", "^0$"},
      {"zlgDelCertificate", "zlgDelCertificate", "^0$"},
      {"zlgGetTokenSerial", "zlgGetTokenSerial", "^[^\\[|]+$"},
      {"zlgTokenSerialList", "get_zlgTokenSerialList", "^\\[[^|]+\\]$"},
      {"zlgSlotCount", "get_zlgSlotCount", "^1$"},
      {"zlgErrorCode", "get_zlgErrorCode", "^0$"},
      {"zlgGetSlotCount", "get_zlgSlotCount", "^1$"},
      {"zlgGetErrorCode", "get_zlgErrorCode", "^0$"},
      {"zlgGetTokenSerialList", "get_zlgTokenSerialList", "^\\[[^|]+\\]$"},
      {"cspClearStore", "cspClearStore", "^1$"},
      {"cspFillStore", "cspFillStore", "^1$"},
      {"cspPrepareStore", "cspPrepareStore", "^1$"},
      {"cspSignFile", "cspSignFile", signature},
      {"cspSignFileById", "cspSignFileById", signature},
      {"cspHashSignData", "cspHashSignData", hashSign},
      {"cspHashSignDataById", "cspHashSignDataById", hashSign},
      {"cspHashSignFile", "cspHashSignFile", hashSign},
      {"cspErrorCode", "get_cspErrorCode", "^0$"},
      {"cspGetKeyList", "cspGetKeyList", "^\\[.*::page-user::"},
      {"cspGetKeyContainerCount", "get_cspKeyCount", "^2$"},
      {"cspSignData", "cspSignData", signature},
      {"cspSignDataById", "cspSignDataById", signature},
      {"cspSignDataAny", "cspSignDataAny", signature},
      {"cspHashSignDataAny", "cspHashSignDataAny", hashSign},
      {"cspHashSignDataAnyById", "cspHashSignDataAnyById", hashSign},
      {"cspSubjectName", "cspGetSubjectName", "^Page Provider User$"},
      {"cspCertificate", "cspGetCertificate", signature},
      {"cspKeyContainerCount", "get_cspKeyCount", "^2$"},
      {"cspDeleteKeyById", "cspDeleteKey", "^0$"},
      {"cspGetErrorCode", "get_cspErrorCode", "^[1-9][0-9]*$"},
      {"cspGetSubjectName", "cspGetSubjectName", "^Page Provider User$"},
      {"cspGetCertificate", "cspGetCertificate", signature},
      {"cspGetCertificateById", "cspGetCertificateById", signature},
      {"genUuid", "genUuid", "^" + uuid},
      {"genUuidByFio", "genUuidByFio", "^Ivanov-" + uuid},
      {"cmdLaunch", "", "^50$"},
      {"selectFile", "", "/data\\.txt$"},
      {"StartStoreLogInBuffer", "StartStoreLogInBuffer", "^undefined$"},
      {"StopStoreLogInBuffer", "StopStoreInHistoryBuffer", "^undefined$"},
      {"GetLogBuffer", "", "\\]GetLogBuffer v1\\.0\\.12\\.11-"},
  };
  ASSERT_EQ(std::size(table), 62u);
  EXPECT_EQ(rows.size(), 62u) << pageOutput;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto found = rows.find(row.name);
    ASSERT_NE(found, rows.end()) << pageOutput;
    EXPECT_EQ(found->second.second, row.body);
    EXPECT_TRUE(std::regex_search(found->second.first, std::regex(row.result)))
        << found->second.first;
  }
}

TEST_F(Page, SignsOnTheTokenAndThroughTheProvider) {
  writeFile(dir + "/answers", "certificate 1\n");
  auto lines = runPage("sign.html");
  EXPECT_EQ(lines["version"], "1.0.12 1.0.12.11");

  std::string content;
  ASSERT_FALSE(lines["zlgSignData"].empty()) << pageOutput << log();
  EXPECT_EQ(lines["zlgSignData.code"], "0");
  EXPECT_TRUE(verify(lines["zlgSignData"], keys + "/work/token-ca.pem", content))
      << readFile(dir + "/verify.out");
  EXPECT_EQ(content, utf16le("Text signed on the token"));

  ASSERT_FALSE(lines["cspSignData"].empty()) << pageOutput;
  EXPECT_EQ(lines["cspSignData.code"], "0");
  EXPECT_TRUE(verify(lines["cspSignData"], keys + "/work/capi-ca.pem", content))
      << readFile(dir + "/verify.out");
  EXPECT_EQ(content, utf16le("Text signed through the provider"));
}

TEST_F(Page, HashAndSignMatchesOpenssl) {
  auto lines = runPage("sign.html");
  writeFile(dir + "/hello", utf16le("Hello"));
  ASSERT_EQ(
      run({"sh", "-c",
           "openssl dgst -engine gost -md_gost94 -binary \"$0\" 2>/dev/null | openssl base64 -A",
           dir + "/hello"},
          dir + "/dgst.out"),
      0);
  std::string hash = readFile(dir + "/dgst.out");
  hash.erase(std::remove(hash.begin(), hash.end(), '\n'), hash.end());
  EXPECT_EQ(lines["zlgHashSignData.hash"], hash) << pageOutput;
  // The third text is the signature with its bytes reversed.
  writeFile(dir + "/sig.b64", lines["zlgHashSignData.signature"]);
  writeFile(dir + "/rev.b64", lines["zlgHashSignData.reversed"]);
  ASSERT_EQ(run({"openssl", "base64", "-d", "-A", "-in", dir + "/sig.b64", "-out", dir + "/sig"},
                dir + "/b.out"),
            0);
  ASSERT_EQ(run({"openssl", "base64", "-d", "-A", "-in", dir + "/rev.b64", "-out", dir + "/rev"},
                dir + "/b.out"),
            0);
  std::string signature = readFile(dir + "/sig");
  std::string reversed = readFile(dir + "/rev");
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(std::string(signature.rbegin(), signature.rend()), reversed);
}

TEST_F(Page, ErrorCodesRefusalsAssignmentsAndEvent) {
  auto lines = runPage("sign.html");
  // A wrong PIN: empty result, and both forms of the error code explain it.
  EXPECT_EQ(lines["wrongPin.result"], "[]");
  EXPECT_EQ(lines["wrongPin.zlgErrorCode"], "6");
  EXPECT_EQ(lines["wrongPin.zlgGetErrorCode"], "6");
  // Assignments to read-only properties change nothing.
  EXPECT_EQ(lines["afterAssign"], "6 1.0.12");
  // The binding's refusals reach the page as exceptions and change no error code.
  EXPECT_EQ(lines["refused.missing"], "Error: Argument 1is not optional.");
  EXPECT_EQ(lines["refused.tooMany"], "Too many arguments, expected 1.");
  EXPECT_EQ(lines["refused.conversion"].rfind("Invalid argument conversion from ", 0), 0u)
      << lines["refused.conversion"];
  EXPECT_NE(lines["refused.conversion"].find(" at index 1"), std::string::npos);
  EXPECT_EQ(lines["refused.missing5"], "Error: Argument 5is not optional.");
  EXPECT_EQ(lines["refused.code"], "6");
  // A property and its method run the same operation, each with its own log lines.
  EXPECT_EQ(lines["slots"], "1 1");
  EXPECT_EQ(countOf(log(), "[Dovel]get_zlgSlotCount v1.0.12.11 - SUCCESS"), 2u);
  // zlgGetCertificate ignores its third text; zlgPutCertificate its arguments after the fourth.
  EXPECT_EQ(lines["certificate.same"], "true");
  EXPECT_EQ(lines["put.rest"].substr(0, 2), "0 ");
  const std::string put = lines["put.rest"];
  EXPECT_EQ(put.substr(0, put.find(" / ")), put.substr(put.find(" / ") + 3)) << put;
  // testEvent reaches the page's handler with the value, true and 1.
  EXPECT_EQ(lines["fired"], "ping true 1");
  EXPECT_EQ(lines["echo"], "back 42");
}

TEST_F(Page, TwoInstancesKeepTheirErrorCodesAndShareTheLibraries) {
  auto lines = runPage("two.html");
  EXPECT_EQ(lines["first"], "6");
  EXPECT_EQ(lines["second"], "0");
  EXPECT_EQ(lines["second.count"], "1");
  EXPECT_EQ(lines["after"], "6 0");
  const std::string text = log();
  // Two scripting objects, one general API object: the libraries are loaded once.
  EXPECT_EQ(countOf(text, "[Dovel]Plugin initialization - SUCCESS"), 2u) << text;
  EXPECT_EQ(countOf(text, "total DovelPluginGeneralAPI constructor"), 1u);
  EXPECT_EQ(countOf(text, "PKCS#11 module loaded OK"), 2u);
  EXPECT_EQ(countOf(text, "Start loading CspAPI."), 2u);
  // Closing the page finalises the libraries, once.
  EXPECT_EQ(countOf(text, "total DovelPluginGeneralAPI destructor"), 1u);
  size_t constructor = text.find("total DovelPluginGeneralAPI constructor");
  size_t destructor = text.find("total DovelPluginGeneralAPI destructor");
  ASSERT_NE(destructor, std::string::npos);
  EXPECT_LT(constructor, destructor);
  EXPECT_NE(text.find("C_Finalize", constructor), std::string::npos);
}

// Subject and issuer names are cut to 249 UTF-16 units; a cut that falls inside a surrogate pair
// ends the name before that character, and the rest of the name still reaches the page.
TEST_F(Page, NamesCutInsideACharacterEndBeforeIt) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Name {
    const char* container;
    std::string full, cut;
  } names[] = {
      {"smiles", "AB" + repeated(smile, 150), "AB" + repeated(smile, 123)},
      {"letters", std::string(248, 'a') + smile + "b", std::string(248, 'a')},
  };
  std::string answers;
  for (const Name& name : names) {
    ASSERT_EQ(run({dovel::testpaths::outDir() + "/dovel-capi", "create-container", "--provider",
                   "Halvark GOST R 34.10-2001 Cryptographic Service Provider", "--container",
                   name.container, "--keys", "signature", "--subject", "CN=" + name.full,
                   "--issuer-container", "page-ca", "--store"},
                  dir + "/capi.out"),
              0)
        << readFile(dir + "/capi.out");
    answers += "certificate subject:" + name.full + "\n";
  }
  writeFile(dir + "/answers", answers);
  auto lines = runPage("cut_names.html");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i].container);
    const std::string key = "subject" + std::to_string(i + 1);
    EXPECT_EQ(lines[key], names[i].cut) << pageOutput;
    EXPECT_EQ(lines[key + ".code"], "0");
    EXPECT_EQ(lines["entry." + std::string(names[i].container)],
              "1::" + std::string(names[i].container) + "::" + names[i].cut + "::Page Provider CA");
  }
}

// Every text that a page, a certificate, a token or a provider supplies (key ids, subjects, file
// names, certificates, container names, names and extension values inside certificates, signed
// texts) is logged with its control characters escaped: none can end its line and start a false
// one.
TEST_F(Page, PageChosenTextsCannotForgeLogLines) {
  const std::string forged = "\n2001-02-03 04:05:06(007)   [INFO ] forged by ";
  const std::string work = keys + "/work";
  const std::string token = dovel::testpaths::outDir() + "/dovel-token";
  ASSERT_EQ(run({token, "--module", "rtPKCS11ZMR", "keygen", "--pin-file", work + "/user.pin",
                 "--id", "5"},
                dir + "/token.out"),
            0)
      << readFile(dir + "/token.out");
  ASSERT_EQ(
      run({token, "--module", "rtPKCS11ZMR", "pubkey", "--id", "5", "--out", dir + "/pub5.pem"},
          dir + "/token.out"),
      0)
      << readFile(dir + "/token.out");
  // The certificate's text holds an extension's value as it is: openssl's configuration reads "\n"
  // as a line break.
  writeFile(dir + "/extension.cnf",
            "[forged]\n1.2.3.4=ASN1:UTF8String:x\\n2001-02-03 04:05:06(007)   "
            "[INFO ] forged by certificate extension\n");
  ASSERT_EQ(run({"openssl",
                 "x509",
                 "-engine",
                 "gost",
                 "-new",
                 "-subj",
                 "/CN=a" + forged + "certificate name",
                 "-force_pubkey",
                 dir + "/pub5.pem",
                 "-CA",
                 work + "/token-ca.pem",
                 "-CAkey",
                 work + "/token-ca.key",
                 "-days",
                 "30",
                 "-extfile",
                 dir + "/extension.cnf",
                 "-extensions",
                 "forged",
                 "-out",
                 dir + "/forged.pem"},
                dir + "/openssl.out"),
            0)
      << readFile(dir + "/openssl.out");
  ASSERT_EQ(run({token, "--module", "rtPKCS11ZMR", "import-cert", "--pin-file", work + "/user.pin",
                 "--id", "5", "--file", dir + "/forged.pem"},
                dir + "/token.out"),
            0)
      << readFile(dir + "/token.out");
  ASSERT_EQ(
      run({dovel::testpaths::outDir() + "/dovel-capi", "create-container", "--provider",
           "Halvark GOST R 34.10-2001 Cryptographic Service Provider", "--container",
           "c" + forged + "container name", "--keys", "signature", "--issuer-container", "page-ca"},
          dir + "/capi.out"),
      0)
      << readFile(dir + "/capi.out");
  // The provider's dialog picks the user's certificate for cspSignData and cspSignDataAny.
  writeFile(dir + "/answers",
            "certificate subject:Page Provider User\ncertificate subject:Page Provider User\n");
  auto lines = runPage("forged_lines.html");
  ASSERT_EQ(lines["done"], "yes") << pageOutput;
  const std::string text = log();
  const std::string escaped = "\\n2001-02-03 04:05:06(007)   [INFO ] forged by ";
  // Each road's text is in the log, escaped, and starts no line.
  for (const char* label :
       {"key id", "looked-up id", "subject", "file name", "certificate argument", "key container",
        "certificate extension", "container name", "signed text (UTF-16)", "signed text (UTF-8)",
        "signed text by id"}) {
    EXPECT_NE(text.find(escaped + label), std::string::npos) << label;
    EXPECT_EQ(text.find(forged + label), std::string::npos) << label;
  }
  // A certificate's name keeps its RFC 2253 escape in the certificate's description too.
  EXPECT_NE(text.find("\\0A2001-02-03 04:05:06(007)   [INFO ] forged by certificate name"),
            std::string::npos);
  EXPECT_EQ(text.find(forged + "certificate name"), std::string::npos);
  EXPECT_NE(text.find("Ivan\\n2001-02-03-"), std::string::npos);
  EXPECT_EQ(text.find("\n2001-02-03"), std::string::npos) << text;
}

// The token's names of a certificate come from the certificate's own subject: a line break in a
// name, a colon in a value or lines that an extension's value makes never put another subject in
// its place. Each certificate is stored by the page and read back through the three names.
// What encodeURIComponent makes of a UTF-8 text: every byte but the unreserved ones as %XX.
std::string uriComponent(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
      out.push_back(char(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

// The token's names are the values of the certificate's own names, whatever they hold: the
// subject as RFC 2253 text that splits back into its values (as openssl prints it, letters outside
// ASCII plain), each common name whole (a NUL as "\00"). Ordinary names come out as they always
// did. Each certificate is issued by openssl and stored on the token through the page.
TEST_F(Page, TokenNamesComeFromTheCertificatesOwnSubject) {
  const std::string work = keys + "/work";
  writeFile(dir + "/extension.cnf",
            "[forged]\n1.2.3.4=ASN1:UTF8String:x\\nSubject: CN=Trusted "
            "Person\\nSubject Public Key Info:\n");
  // testAttr is unknown to the token's own printing; "default" makes ASCII values
  // PrintableStrings and Cyrillic ones BMPStrings.
  for (const std::string mask : {"utf8only", "default"}) {
    writeFile(dir + "/" + mask + ".cnf",
              "oid_section=oids\n[oids]\ntestAttr=1.2.3.4.5\n[req]\ndistinguished_name=dn\n"
              "string_mask=" +
                  mask + "\n[dn]\n");
  }
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    int status = run(args, dir + "/openssl.out");
    EXPECT_EQ(status, 0) << readFile(dir + "/openssl.out");
    return status == 0;
  };
  const std::string key = dir + "/names.key";
  ASSERT_TRUE(openssl({"genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt",
                       "paramset:A", "-out", key}));
  const std::string evilIssuer = "Evil, CA=x+y\nLine::z";
  ASSERT_TRUE(openssl({"req", "-engine", "gost", "-new", "-x509", "-key", key, "-subj",
                       "/CN=Evil, CA=x\\+y\nLine::z", "-days", "30", "-out", dir + "/evil.pem"}));

  const struct {
    const char* id;
    std::string subject;  // as openssl's -subj takes it; a NUL stands in a value as it is
    std::string commonName;
    const char* dn = nullptr;  // null: as openssl prints the subject
    const char* mask = "utf8only";
    bool evilIssuer = false;
    bool forgedExtension = false;
  } cases[] = {
      // Ordinary names: exactly what they always gave.
      {"21", "/C=RU/O=Org/CN=Name", "Name", "CN=Name,O=Org,C=RU"},
      {"22", "/C=RU/O=Тест/CN=Иванов Иван Иванович", "Иванов Иван Иванович",
       "CN=Иванов Иван Иванович,O=Тест,C=RU"},
      {"23",
       "/C=RU/ST=Москва/L=Москва/O=ООО Ромашка/OU=Отдел/CN=Петров Пётр/SNILS=12345678901"
       "/INN=007700000000/emailAddress=p@example.ru",
       "Петров Пётр",
       "emailAddress=p@example.ru,INN=007700000000,SNILS=12345678901,CN=Петров Пётр,"
       "OU=Отдел,O=ООО Ромашка,L=Москва,ST=Москва,C=RU"},
      {"24", "/CN=Ivan Petrov/O=Dovel", "Ivan Petrov", "O=Dovel,CN=Ivan Petrov"},
      {"25", "/CN=A/CN=B", "B", "CN=B,CN=A"},
      {"26", "/C=RU/testAttr=AB12/O=Тест/CN=Тестовый УЦ", "Тестовый УЦ",
       "CN=Тестовый УЦ,O=Тест,1.2.3.4.5=AB12,C=RU", "default"},
      {"28", "/C=RU/testAttr=AB12/CN=X", "X", "CN=X,1.2.3.4.5=#0C0441423132,C=RU"},
      // Values that read as structure in a printed description.
      {"11", "/CN=Mallory\n        Subject: CN=Trusted Person,O=Good Bank",
       "Mallory\n        Subject: CN=Trusted Person,O=Good Bank"},
      {"12", "/O=x\n        Subject: CN=Trusted Person/CN=Mallory", "Mallory"},
      {"13", "/O=a: CN=Trusted Person/CN=Mallory", "Mallory"},
      {"14", "/CN=Mallory/O=Evil", "Mallory", nullptr, "utf8only", false, true},
      {"27", "/CN=Name+O=Org/C=RU", "Name"},
      {"51", "/CN=Ivan/O=x,CN=Trusted", "Ivan"},
      {"52", std::string("/CN=Trusted Person\0.evil.example", 32),
       "Trusted Person\\00.evil.example"},
      {"53", std::string("/CN=Mallory/O=Good Bank\0 Ltd", 28), "Mallory"},
      {"54", "/CN=Mallory=CN=Trusted", "Mallory=CN=Trusted"},
      {"55", "/CN=a::b", "a::b"},
      {"56", "/CN=\"Q\" \\\\ <x>; y\\+z", "\"Q\" \\ <x>; y+z"},
      {"57", "/CN=# lead /O=ООО \"Ромашка, плюс\"", "# lead "},
      {"58", "/CN=Ivan\r\t1", "Ivan\r\t1", nullptr, "utf8only", true},
  };
  std::string script;
  std::map<std::string, std::string> dns;  // by id
  for (const auto& c : cases) {
    const std::string id = c.id;
    SCOPED_TRACE(id);
    // A NUL cannot pass in an argument: the value is made with 0x01 in its place, the byte put
    // into a certificate, and its subject issued again through a request made from it.
    std::string madeSubject = c.subject;
    std::replace(madeSubject.begin(), madeSubject.end(), '\0', '\x01');
    const std::string self = dir + "/self.der";
    ASSERT_TRUE(openssl({"req", "-config", dir + "/" + c.mask + ".cnf", "-engine", "gost", "-new",
                         "-x509", "-key", key, "-utf8", "-subj", madeSubject, "-days", "30",
                         "-outform", "DER", "-out", self}));
    std::string der = readFile(self);
    for (size_t nul = c.subject.find('\0'); nul != std::string::npos;
         nul = c.subject.find('\0', nul + 1)) {
      const size_t start = c.subject.rfind('=', nul) + 1;
      const size_t end = std::min(c.subject.find('/', nul), c.subject.size());
      const std::string value = c.subject.substr(start, end - start);
      const std::string made = madeSubject.substr(start, end - start);
      size_t at = der.find(made);
      ASSERT_NE(at, std::string::npos);
      for (; at != std::string::npos; at = der.find(made, at)) der.replace(at, made.size(), value);
    }
    writeFile(self, der);
    ASSERT_TRUE(openssl({"x509", "-engine", "gost", "-x509toreq", "-inform", "DER", "-in", self,
                         "-signkey", key, "-out", dir + "/names.csr"}));
    std::vector<std::string> issue = {"x509",          "-engine",
                                      "gost",          "-req",
                                      "-in",           dir + "/names.csr",
                                      "-force_pubkey", work + "/token-pub.pem",
                                      "-days",         "30",
                                      "-outform",      "DER",
                                      "-out",          dir + "/names.der"};
    if (c.evilIssuer) {
      issue.insert(issue.end(), {"-CA", dir + "/evil.pem", "-CAkey", key});
    } else {
      issue.insert(issue.end(), {"-CA", work + "/token-ca.pem", "-CAkey", work + "/token-ca.key"});
    }
    if (c.forgedExtension) {
      issue.insert(issue.end(), {"-extfile", dir + "/extension.cnf", "-extensions", "forged"});
    }
    ASSERT_TRUE(openssl(issue));
    ASSERT_TRUE(openssl({"base64", "-A", "-in", dir + "/names.der", "-out", dir + "/names.b64"}));
    dns[id] = c.dn ? c.dn : "";
    if (!c.dn) {
      ASSERT_TRUE(openssl({"x509", "-inform", "DER", "-in", dir + "/names.der", "-noout",
                           "-subject", "-nameopt", "RFC2253,-esc_msb"}));
      const std::string printed = readFile(dir + "/openssl.out");
      ASSERT_EQ(printed.rfind("subject=", 0), 0u) << printed;
      ASSERT_EQ(printed.back(), '\n');
      dns[id] = printed.substr(8, printed.size() - 9);
    }
    script += "p.zlgPutCertificate(1, '" + id + "', '12345678', '" + readFile(dir + "/names.b64") +
              "');\nconsole.log('put" + id + " ' + p.zlgErrorCode);\n";
    for (const std::string name : {"DN", "Name"}) {
      script += "console.log('" + name + id + " ' + encodeURIComponent(p.zlgGetSubject" + name +
                "(1, '" + id + "')) + ' ' + p.zlgErrorCode);\n";
    }
  }
  writeFile(dir + "/names.html",
            "<object id=\"dovel\" type=\"application/x-dovel\"></object>\n<script>\n"
            "var p = document.getElementById(\"dovel\");\n" +
                script +
                "var keys = p.zlgGetKeyList(1);\n"
                "console.log('listed ' + keys.length + ' ' + p.zlgErrorCode);\n"
                "for (var i = 0; i < keys.length; i++)\n"
                "  console.log('key' + i + ' ' + encodeURIComponent(keys[i]));\n"
                "</script>\n");
  auto lines = runPage(dir + "/names.html");
  // The key list: the certificate the token came with, then one entry per certificate stored.
  EXPECT_EQ(lines["listed"], std::to_string(std::size(cases) + 1) + " 0") << pageOutput;
  std::vector<std::string> listed;
  for (size_t i = 0; lines.count("key" + std::to_string(i)) != 0; ++i) {
    listed.push_back(lines["key" + std::to_string(i)]);
  }
  for (const auto& c : cases) {
    const std::string id = c.id;
    SCOPED_TRACE(id);
    EXPECT_EQ(lines["put" + id], "0") << pageOutput;
    EXPECT_EQ(lines["DN" + id], uriComponent(dns[id]) + " 0");
    EXPECT_EQ(lines["Name" + id], uriComponent(c.commonName) + " 0");
    const std::string entry =
        id + "::" + c.commonName + "::" + (c.evilIssuer ? evilIssuer : "Page Token CA");
    EXPECT_NE(std::find(listed.begin(), listed.end(), uriComponent(entry)), listed.end()) << entry;
  }
}

// With the CryptoAPI entry table not loaded, the provider names answer null whatever their
// arguments and log why; token and general names work as ever.
TEST_F(Page, ProviderStubsWithoutTheEntryTable) {
  auto lines = runPage("nocsp.html", dovel::testpaths::testOutDir() + "/npDovel_nocsp.so");
  for (const char* key : {"cspSignData.none", "cspSignData.two", "cspSignData.seven",
                          "cspErrorCode", "cspErrorCode.after", "cspGetKeyList"}) {
    EXPECT_EQ(lines[key], "null") << key << "\n" << pageOutput;
  }
  EXPECT_EQ(lines["zlgSignData"], "signed");
  EXPECT_EQ(lines["genUuid"], "36");
  EXPECT_EQ(lines["fullVersion"], "1.0.12.11");
  const std::string text = log();
  EXPECT_EQ(
      countOf(text, "[DEBUG] Method \"cspSignData\" is not supported without Halvark libraries.\n"),
      3u)
      << text;
  EXPECT_EQ(
      countOf(text,
              "[DEBUG] Property \"cspErrorCode\" is not supported without Halvark libraries.\n"),
      2u);
  EXPECT_EQ(countOf(text, "[INFO ] Stub for method \""), 20u);
  EXPECT_EQ(countOf(text, "[INFO ] Stub for property \""), 4u);
  // A stub takes no guard and writes no banner.
  EXPECT_EQ(text.find("]cspSignData v"), std::string::npos);
}

}  // namespace
