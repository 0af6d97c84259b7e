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

const char16_t kDescription[] =
    u"Certificate:\n"
    u"    Data:\n"
    u"        Issuer: C=RU, CN=Test CA\r\n"
    u"        Validity\n"
    u"            Not Before: Dec 14 17:51:36 2026 GMT\n"
    u"        Subject: C=RU, O=Org,\n"
    u"          CN=Name\n"
    u"        Subject Public Key Info:\n"
    u"            Public Key Algorithm: GOST R 34.10-2001\n";

TEST(CertBlock, SubjectIssuerAndCommonNames) {
  EXPECT_EQ(extractIssuer(kDescription), u"C=RU, CN=Test CA");
  EXPECT_EQ(extractSubject(kDescription), u"C=RU, O=Org,, CN=Name");
  EXPECT_EQ(issuerCommonName(kDescription), u"Test CA");
  // The joined lines hold ",," so parsing stops before the common name.
  EXPECT_EQ(subjectCommonName(kDescription), u"");
  EXPECT_EQ(subjectCommonName(u"Subject: CN=Name, O=Org\nSubject Public Key Info:"), u"Name");

  const struct {
    std::u16string text, start, end, expected;
  } cases[] = {
      {u"Issuer: A\nSubject: B\nZ", u"Subject:", u"Z", u"B"},
      {u"Subject: B\nmore", u"Subject:", u"Z", u"B, more"},  // no end line: to the last line
      {u"Z\nSubject: B", u"Subject:", u"Z", u"B"},           // an end line before the start ends nothing
      {u"Subject: B Z", u"Subject:", u"Z", u"B Z"},          // nor does a marker inside a line
      // The first start line wins: later lines may come from an extension's value.
      {u"Subject: old\nSubject: new\nZ", u"Subject:", u"Z", u"old, Subject: new"},
      {u"Subject: B\nZ\nSubject: C\nZ", u"Subject:", u"Z", u"B"},
      {u"Issuer: CN=x Subject: CN=y\nSubject: B\nZ", u"Subject:", u"Z", u"B"},  // only at a line's start
      {u"Subject: CN=a:b\nZ", u"Subject:", u"Z", u"CN=a:b"},  // only the marker is dropped
      {u"nothing here", u"Subject:", u"Z", u""},
      {u"", u"Subject:", u"Z", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractCertBlock(c.text.c_str(), c.start.c_str(), c.end.c_str()), c.expected);

  EXPECT_EQ(subjectCommonName(u"Subject: O=Org, CN\nSubject Public Key Info:"), u"");
  EXPECT_EQ(subjectCommonName(u"Subject: O=CN, X=Y\nSubject Public Key Info:"), u"X");
  EXPECT_EQ(subjectCommonName(u"Issuer: CN=Only issuer\nValidity"), u"");
  EXPECT_EQ(extractSubject(nullptr), u"");
}

// A description's lines are the library's: a line break that resolving a name's escape (or a
// hexadecimal value) makes stays inside its line, so no name makes a line of the description.
TEST(CertificateLines, EscapesResolveInsideTheirOwnLine) {
  const char description[] =
      "Certificate:\n"
      "        Issuer: CN=CA\\0ASubject: CN=Made by the issuer\n"
      "        Validity\n"
      "        Subject: CN=Mallory\\0A        Subject: CN=Trusted Person\\,O=Good Bank\n"
      "        Subject Public Key Info:\n"
      "            1.2.3.4:\n"
      "                ..x\n"
      "Subject: CN=Made by an extension\n"
      "Subject Public Key Info:\n";
  const WList lines = certificateLines(description, false);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], u"Issuer: CN=CA\nSubject: CN=Made by the issuer");
  EXPECT_EQ(extractSubject(lines), u"CN=Mallory\n        Subject: CN=Trusted Person,O=Good Bank");
  EXPECT_EQ(extractIssuer(lines), u"CN=CA\nSubject: CN=Made by the issuer");
  EXPECT_EQ(subjectCommonName(lines), u"");  // the value holds "=": parsing stops there

  const WList fixed = certificateLines("Subject: O=#13034D0A41, CN=Name\nSubject Public Key Info:", true);
  EXPECT_EQ(extractSubject(fixed), u"O=M\nA, CN=Name");
  EXPECT_EQ(subjectCommonName(fixed), u"Name");
  EXPECT_EQ(certificateLines("CN=#13034D0A41", false), WList{u"CN=#13034D0A41"});
  EXPECT_EQ(certificateLines("a\n\n", false), (WList{u"a", u"", u""}));
  EXPECT_THROW(certificateLines("a\n\\FF", false), TextConversionError);
  EXPECT_TRUE(certificateLines(nullptr, true).empty());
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
      {"CN=#1305414", "CN=A\x04"},     // a cut final pair reads what is there
      {"CN=#1303410042,O=x", "CN=A"},  // a zero byte ends the result
      {"CN=#1302ZZ41", "CN="},         // so does a pair that is not hexadecimal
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
      {"abc\\", "abc"},     // a lone final backslash ends the result
      {"ab\\4", "ab\x04"},  // a cut escape reads only what is there
      {"a\\00b", "a"},
      {"a\\zzb", "a"},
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

TEST_F(OpensslCertificate, NamesThroughTheCertificateTextSteps) {
  // The steps the token back end takes: trim lines, fix hexadecimal values, unescape, UTF-8.
  std::string fixed = fixHexDnValues(trimLines(description.c_str()).c_str());
  EXPECT_NE(fixed.find("1.2.3.4.5=AB12,"), std::string::npos) << fixed;
  std::unique_ptr<char[]> plain = unescapeHexPairs(fixed.c_str());
  ASSERT_TRUE(plain);
  std::unique_ptr<char16_t[]> text = utf8ToWide(plain.get());
  ASSERT_TRUE(text);

  EXPECT_EQ(extractSubject(text.get()),
            u"SNILS=12345678901,CN=Иванов Иван Иванович,O=ООО \"Ромашка, плюс\",C=RU");
  EXPECT_EQ(extractIssuer(text.get()), u"CN=Тестовый УЦ,O=Тест,1.2.3.4.5=AB12,C=RU");
  EXPECT_EQ(subjectCommonName(text.get()), u"Иванов Иван Иванович");
  EXPECT_EQ(issuerCommonName(text.get()), u"Тестовый УЦ");
  // The escaped quotes and comma of the organisation name do not cut the description short.
  EXPECT_NE(std::u16string(text.get()).find(u"Subject Public Key Info:"), std::u16string::npos);

  // Read line by line, as the names are, a certificate gives the same names.
  const WList lines = certificateLines(description.c_str(), true);
  EXPECT_EQ(extractSubject(lines), extractSubject(text.get()));
  EXPECT_EQ(extractIssuer(lines), extractIssuer(text.get()));
  EXPECT_EQ(subjectCommonName(lines), subjectCommonName(text.get()));
  EXPECT_EQ(issuerCommonName(lines), issuerCommonName(text.get()));
}

TEST_F(OpensslCertificate, NamesOfTheRawDescriptionKeepTheirEscapes) {
  std::unique_ptr<char16_t[]> raw = utf8ToWide(description.c_str());
  ASSERT_TRUE(raw);
  EXPECT_EQ(subjectCommonName(raw.get()),
            u"\\D0\\98\\D0\\B2\\D0\\B0\\D0\\BD\\D0\\BE\\D0\\B2 \\D0\\98\\D0\\B2\\D0\\B0\\D0\\BD "
            u"\\D0\\98\\D0\\B2\\D0\\B0\\D0\\BD\\D0\\BE\\D0\\B2\\D0\\B8\\D1\\87");
  EXPECT_EQ(parseDn(extractIssuer(raw.get()).c_str()).at(4), u"1.2.3.4.5");
}

}  // namespace
