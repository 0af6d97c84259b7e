#include "certtext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_table.h"
#include "test_process.h"
#include "testutil.h"
#include "textconv.h"

namespace {

using dovel::testcases::expectEach;
using dovel::testcases::Table;
using WList = std::vector<std::u16string>;

std::string str(const std::unique_ptr<char[]>& p) { return p ? p.get() : "<null>"; }

TEST(ParseDn, KeyValuePairs) {
  const Table<std::u16string, WList> cases = {
      {u"CN=Name, O=Org", {u"CN", u"Name", u"O", u"Org"}},
      {u" CN = Имя Фамилия ,O=Org\t", {u"CN", u"Имя Фамилия", u"O", u"Org"}},
      {u"1.2.643.100.3=12345678901, CN=A",
       {u"1.2.643.100.3", u"NUMERICSTRING:12345678901", u"CN", u"A"}},
      {u"1.2.643.3.131.1.1=7700000000", {u"1.2.643.3.131.1.1", u"NUMERICSTRING:7700000000"}},
      {u"1.2.643.100.1=1027700000000", {u"1.2.643.100.1", u"NUMERICSTRING:1027700000000"}},
      {u"1.2.643.100.5=304500116000157", {u"1.2.643.100.5", u"NUMERICSTRING:304500116000157"}},
      {u"1.2.643.100.4=1, SNILS=2", {u"1.2.643.100.4", u"1", u"SNILS", u"2"}},
      {u"2.5.4.3=x", {u"2.5.4.3", u"x"}},
      {u"CN=Name,,", {u"CN", u"Name"}},
      {u"CN=Name,,O=Lost", {u"CN", u"Name"}},
      {u"CN=a=b, O=Org", {}},
      {u"CN=A, B, O=Lost", {u"CN", u"A"}},
      {u"", {}},
  };
  expectEach(cases, [](const std::u16string& name) { return parseDn(name.c_str()); });
  EXPECT_TRUE(parseDn(nullptr).empty());
}

TEST(TrimLines, TrimsEveryLineAndKeepsUtf8) {
  EXPECT_EQ(trimLines("a \r\n  b\r\n"), "a\nb\n");
  EXPECT_EQ(trimLines(""), "");
  EXPECT_EQ(trimLines("\t\n\n"), "\n\n");
  // Cyrillic "Р" (D0 A0) and "х" (D1 85) end in bytes that some locales call blanks.
  EXPECT_EQ(trimLines(" \xD0\xA0\n\xD1\x85 "), "\xD0\xA0\n\xD1\x85");
  EXPECT_EQ(trimLines(nullptr), "");
}

TEST(FixHexDnValues, PrintableStringValues) {
  const Table<std::string, std::string> cases = {
      {"CN=#13024142", "CN=AB"},
      {"CN=#13024142,O=#1301"
       "43",
       "CN=AB,O=C"},
      {"1.2.3.4.5=#130441423132,C=RU", "1.2.3.4.5=AB12,C=RU"},
      {"CN=#0C024142", "CN=#0C024142"},  // other string types stay in hexadecimal form
      {"CN=#13024142x", "CN=ABx"},
      {"CN=#1303D09841", "CN=\\D0\\98A"},  // UTF-8 sequences stay escaped
      {"CN=#1304E282AC41", "CN=\\E2\\82\\ACA"},
      {"CN=#1302F0", "CN=\\F0"},  // the length runs past the text
      {"CN=#13", "CN="},
      {"CN=#1305414", "CN=A4"},     // a cut final pair is no byte: it stays as it stands
      {"CN=#1302ZZ41", "CN=ZZ41"},  // and so does a pair that is not hexadecimal
      // A NUL, a control character or a backslash stays an escape: neither the text nor its line
      // ends inside a value.
      {"CN=#1303410042,O=x", "CN=A\\00B,O=x"},
      {"CN=#13040A0D097F,O=x", "CN=\\0A\\0D\\09\\7F,O=x"},
      {"CN=#13025C30", "CN=\\5C0"},
      {"CN=#1302C285", "CN=\\C2\\85"},
      {"CN=#1", "CN=#1"},
      {"cn=#13024142 =#130141", "cn=AB =A"},
  };
  expectEach(cases, [](const std::string& in) { return fixHexDnValues(in.c_str()); });
  EXPECT_EQ(fixHexDnValues(nullptr), "");

  // A long run of multi-byte values grows the text by a third; the result stays exact.
  std::string in, out;
  for (int i = 0; i < 300; ++i) {
    in += "O=#137FD098";
    out += "O=\\D0\\98";
    for (int k = 0; k < 62; ++k) {
      in += "D098";
      out += "\\D0\\98";
    }
    in += "41,";
    out += "A,";
  }
  EXPECT_TRUE(fixHexDnValues(in.c_str()) == out);
}

TEST(HexPairs, ReadsStayInsideTheText) {
  const char text[] = "4A5";
  const char* pos = text;
  const char* end = text + 3;
  EXPECT_EQ(hexPairValue(pos, end), 0x4A);
  EXPECT_EQ(hexPairValue(pos, end), 0x5);
  EXPECT_EQ(pos, end);
  EXPECT_EQ(hexPairValue(pos, end), 0);
  EXPECT_EQ(pos, end);

  std::string out;
  pos = text + 2;
  writeHexEscape(out, pos, end);
  EXPECT_EQ(out, "\\5");
  EXPECT_EQ(pos, end);
}

TEST(UnescapeHexPairs, HexPairsAndSpecialCharacters) {
  const Table<std::string, std::string> cases = {
      {"\\D0\\98", "\xD0\x98"},
      {"x\\41y", "xAy"},
      {"abc\\", "abc\\"},  // a backslash that starts no escape stands for itself
      {"ab\\4", "ab\\4"},
      {"a\\zzb", "a\\zzb"},
      // What would end the text or a line of it, or hide, stays escaped: a NUL, the control
      // characters, a C1 control, U+2028 and U+2029. Their neighbours are resolved.
      {"a\\00b\\0A\\0d\\09\\1F\\7F", "a\\00b\\0A\\0d\\09\\1F\\7F"},
      {"\\C2\\80\\C2\\85\\C2\\9F", "\\C2\\80\\C2\\85\\C2\\9F"},
      {"\\C2\\A0\\C2\\7F", "\xC2\xA0\xC2\\7F"},
      {"\\E2\\80\\A8\\E2\\80\\A9", "\\E2\\80\\A8\\E2\\80\\A9"},
      {"\\E2\\80\\A7\\E2\\80\\AA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"\\D0\\98\\0A\\\\00", "\xD0\x98\\0A\\00"},
      {"O=\\\"A\\\"\\, B\\+C\\\\D\\;\\<\\>\\=\\#", "O=\"A\", B+C\\D;<>=#"},
      {"\\\\41", "\\41"},
      {"CN=\\#hash\\;x,O=\\ Lead\\ ,C=RU", "CN=#hash;x,O= Lead ,C=RU"},  // as openssl prints them
      {"plain", "plain"},
      {"", ""},
  };
  expectEach(cases, [](const std::string& in) { return str(unescapeHexPairs(in.c_str())); });
  EXPECT_EQ(unescapeHexPairs(nullptr), nullptr);
}

// Real descriptions: certificates made by openssl with the GOST engine at test time, printed
// by "openssl x509 -text -nameopt RFC2253".
class OpensslCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    // testAttr has an OID that the printing openssl does not know, so it is shown in
    // hexadecimal form; "default" makes plain ASCII values PrintableStrings.
    std::ofstream(dir + "/req.cnf") << "oid_section=oids\n[oids]\ntestAttr=1.2.3.4.5\n"
                                       "[req]\ndistinguished_name=dn\nstring_mask=default\n"
                                       "[dn]\n";
    const std::string cnf = dir + "/req.cnf";
    ASSERT_EQ(run({"openssl",
                   "req",
                   "-config",
                   cnf,
                   "-engine",
                   "gost",
                   "-new",
                   "-x509",
                   "-newkey",
                   "gost2001",
                   "-pkeyopt",
                   "paramset:A",
                   "-nodes",
                   "-keyout",
                   dir + "/ca.key",
                   "-out",
                   dir + "/ca.pem",
                   "-days",
                   "30",
                   "-utf8",
                   "-subj",
                   "/C=RU/testAttr=AB12/O=Тест/CN=Тестовый УЦ"}),
              0);
    ASSERT_EQ(run({"openssl", "req", "-config", cnf, "-engine", "gost", "-new", "-newkey",
                   "gost2001", "-pkeyopt", "paramset:A", "-nodes", "-keyout", dir + "/user.key",
                   "-out", dir + "/user.csr", "-utf8", "-subj",
                   "/C=RU/O=ООО \"Ромашка, плюс\"/CN=Иванов Иван Иванович/SNILS=12345678901"}),
              0);
    ASSERT_EQ(run({"openssl", "x509", "-engine", "gost", "-req", "-in", dir + "/user.csr", "-CA",
                   dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-set_serial", "7", "-days", "30",
                   "-out", dir + "/user.pem"}),
              0);
    ASSERT_EQ(run({"openssl", "x509", "-engine", "gost", "-in", dir + "/user.pem", "-noout",
                   "-text", "-nameopt", "RFC2253"},
                  dir + "/user.txt"),
              0);
    std::ifstream in(dir + "/user.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    description = text.str();
    ASSERT_NE(description.find("Subject Public Key Info:"), std::string::npos) << description;
  }
  // Runs a program with an argument vector (no shell); stdout to outFile or /dev/null, stderr
  // added to stderr.txt.
  int run(const std::vector<std::string>& args, const std::string& outFile = "/dev/null") {
    dovel::testprocess::Options options;
    options.outputFile = outFile;
    options.stderrTo = dovel::testprocess::Stderr::separate;
    dovel::testprocess::Result result = dovel::testprocess::run(args, options);
    std::ofstream(dir + "/stderr.txt", std::ios::binary | std::ios::app) << result.err;
    return result.status;
  }

  TestTempDir temp;
  const std::string dir = temp.path;
  std::string description;
};

TEST_F(OpensslCertificate, DescriptionThroughTheCertificateTextSteps) {
  // The steps the token back end takes: trim lines, fix hexadecimal values, unescape, UTF-8.
  std::string fixed = fixHexDnValues(trimLines(description.c_str()).c_str());
  EXPECT_NE(fixed.find("1.2.3.4.5=AB12,"), std::string::npos) << fixed;
  std::unique_ptr<char[]> plain = unescapeHexPairs(fixed.c_str());
  ASSERT_TRUE(plain);
  std::unique_ptr<char16_t[]> text = utf8ToWide(plain.get());
  ASSERT_TRUE(text);

  const std::u16string lines = u"\n" + std::u16string(text.get());
  EXPECT_NE(lines.find(u"\nSubject: SNILS=12345678901,CN=Иванов Иван Иванович,"
                       u"O=ООО \"Ромашка, плюс\",C=RU\n"),
            std::u16string::npos)
      << plain.get();
  EXPECT_NE(lines.find(u"\nIssuer: CN=Тестовый УЦ,O=Тест,1.2.3.4.5=AB12,C=RU\n"),
            std::u16string::npos);
  // The escaped quotes and comma of the organisation name do not cut the description short.
  EXPECT_NE(lines.find(u"\nSubject Public Key Info:\n"), std::u16string::npos);
}

}  // namespace
