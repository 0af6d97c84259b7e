// Every body against the real back ends, one table per kind of success test: each row checks the
// result and the calling instance's error code of the body's family.
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "fixture.h"
#include "test_paths.h"

namespace generaltest {
namespace {

using API = DovelPluginGeneralAPI;
// Selects which of the instance's two stored error codes checkCode reads: Token reads tokenCode(),
// Csp reads cspCode().
enum class Family { Token, Csp };
// Both sentinels are negative, while every literal code in the tables is 0 or positive, so
// checkCode can tell a sentinel from a real expected code.
constexpr int32_t kAnyFailure = -1;    // a code of the provider back end that is not 0
constexpr int32_t kNotConsulted = -2;  // a 1/0 body whose success test reads no code

// SetUp installs every listed provider before making any container, and the rows address providers
// only by number.
const std::u16string kCspProviders[] = {u"Halvark GOST R 34.10-2001 Cryptographic Service Provider",
                                        kRutokenCsp, u"GOST R 34.10-2001 Zeltak CSP",
                                        u"GOST R 34.10-2001 Magistra CSP",
                                        u"Infotecs Cryptographic Service Provider"};

// One check of a body that returns an integer: call runs the body on the instance, result is the
// expected return value, and code is the expected error code of family or one of the two
// sentinels.
struct NumberRow {
  const char* name;
  std::function<int32_t(Instance&)> call;
  int32_t result;
  Family family;
  int32_t code;
};

// One token key "1" with a certificate from the test CA, provider containers "first" and
// "second" of provider 2 in the "MY" store, and a data file.
class BodiesTest : public OneInstanceTest {
 protected:
  // The steps run in order: base setup, then installation of each provider through the external
  // tool, then two containers in one of those providers, the data file, and finally the token key
  // "1" with subject "Body User".
  void SetUp() override {
    GeneralTest::SetUp();
    for (const std::u16string& provider : kCspProviders)
      run({dovel::testpaths::outDir() + "/dovel-capi", "install-provider", narrow(provider)});
    cspContainer(kRutokenCsp, "first");
    cspContainer(kRutokenCsp, "second");
    writeFile("data.txt", "file contents");
    tokenKey(makeInstance(), u"1", "Body User");
  }

  void checkCode(const char* name, Family family, int32_t expected) {
    // The code is read before the sentinel tests, so a kNotConsulted row still calls the accessor;
    // only the comparison is skipped.
    int32_t code = family == Family::Token ? dovel().tokenCode() : dovel().cspCode();
    if (expected == kNotConsulted) return;
    // Used where the back end chooses its own failure code, so only "not zero" can be required.
    if (expected == kAnyFailure) {
      EXPECT_NE(code, 0) << name;
    } else {
      EXPECT_EQ(code, expected) << name << "\n" << logOf();
    }
  }

  // Rows run in table order against the same instance, so each row sees what the rows before it
  // left behind: "cspDeleteKey, gone" fails only because the row above it already deleted
  // "doomed".
  void runNumbers(const std::vector<NumberRow>& rows) {
    for (const NumberRow& row : rows) {
      // The return value is checked first, and then the code of the row's family.
      EXPECT_EQ(row.call(dovel()), row.result) << row.name << "\n" << logOf();
      checkCode(row.name, row.family, row.code);
    }
  }
};

// A check of a body that returns a string: filled says whether the result must be non-empty, and
// answer, when set, is queued with answer() just before the call.
struct TextRow {
  const char* name;
  std::function<std::u16string(Instance&)> call;
  bool filled;
  Family family;
  int32_t code;
  const char* answer = nullptr;  // a line for the answers file first
};

TEST_F(BodiesTest, TextBodies) {
  const std::u16string dataFile = wide(file("data.txt"));
  // Order matters here. "cspGetSubjectName, nothing chosen" expects 33 only because the row before
  // it (provider 7) left 33 and that body makes no back-end call. The three signing rows with
  // answers make the choices that "cancelled after a choice" and the checks after the loop rely
  // on.
  const TextRow rows[] = {
      {"zlgSignData",
       [](Instance& i) { return i.call(&API::zlgSignData, 1, u"1", kPin, u"data", 0); }, true,
       Family::Token, 0},
      {"zlgSignData, wrong PIN",
       [](Instance& i) { return i.call(&API::zlgSignData, 1, u"1", u"000000", u"data", 0); }, false,
       Family::Token, 6},
      {"zlgSignDataAny",
       [](Instance& i) {
         // Passes the data as a narrow std::string rather than UTF-16, and uses a last argument of
         // 1 where zlgSignData uses 0.
         return i.call(&API::zlgSignDataAny, 1, u"1", kPin, std::string("data"), 1);
       },
       true, Family::Token, 0},
      {"zlgSignDataBase64",
       [](Instance& i) { return i.call(&API::zlgSignDataBase64, 1, u"1", kPin, u"ZGF0YQ==", 0); },
       true, Family::Token, 0},
      {"zlgSignFile",
       [&](Instance& i) { return i.call(&API::zlgSignFile, 1, u"1", kPin, dataFile, 1); }, true,
       Family::Token, 0},
      {"zlgSignFile, no such file",
       [&](Instance& i) {
         // Adding ".none" names a file that SetUp never wrote, so the body fails and leaves token
         // code 39.
         return i.call(&API::zlgSignFile, 1, u"1", kPin, dataFile + u".none", 1);
       },
       false, Family::Token, 39},
      {"zlgGetCertificate", [](Instance& i) { return i.call(&API::zlgGetCertificate, 1, u"1"); },
       true, Family::Token, 0},
      {"zlgGetCertificate, no such id",
       [](Instance& i) { return i.call(&API::zlgGetCertificate, 1, u"9"); }, false, Family::Token,
       28},
      {"zlgGetCertInfo", [](Instance& i) { return i.call(&API::zlgGetCertInfo, 1, u"1"); }, true,
       Family::Token, 0},
      {"zlgGetSubjectName", [](Instance& i) { return i.call(&API::zlgGetSubjectName, 1, u"1"); },
       true, Family::Token, 0},
      {"zlgGetSubjectDN", [](Instance& i) { return i.call(&API::zlgGetSubjectDN, 1, u"1"); }, true,
       Family::Token, 0},
      {"zlgGetTokenSerial", [](Instance& i) { return i.call(&API::zlgGetTokenSerial, 1); }, true,
       Family::Token, 0},
      {"zlgGetTokenSerial, slot 0", [](Instance& i) { return i.call(&API::zlgGetTokenSerial, 0); },
       false, Family::Token, 33},
      {"zlgGenKeyCSR",
       [](Instance& i) { return i.call(&API::zlgGenKeyCSR, 1, kPin, u"CN=Second"); }, true,
       Family::Token, 0},
      {"zlgGenKeyCSRById, no subject",
       [](Instance& i) { return i.call(&API::zlgGenKeyCSRById, 1, u"5", kPin, u"", 0); }, false,
       Family::Token, 33},
      {"cspGetCertificateById",
       [](Instance& i) { return i.call(&API::cspGetCertificateById, 2, u"first"); }, true,
       Family::Csp, 0},
      {"cspGetCertificateById, no such container",
       [](Instance& i) { return i.call(&API::cspGetCertificateById, 2, u"none"); }, false,
       Family::Csp, kAnyFailure},
      {"cspSignDataById",
       [](Instance& i) { return i.call(&API::cspSignDataById, 2, u"first", u"", u"data", 0); },
       true, Family::Csp, 0},
      {"cspSignDataById, provider 7",
       [](Instance& i) { return i.call(&API::cspSignDataById, 7, u"first", u"", u"data", 0); },
       false, Family::Csp, 33},
      // Nothing chosen yet: no back-end call, the code of the call before stays.
      {"cspGetSubjectName, nothing chosen",
       [](Instance& i) { return i.call(&API::cspGetSubjectName); }, false, Family::Csp, 33},
      {"cspSignFileById",
       [&](Instance& i) { return i.call(&API::cspSignFileById, 2, u"first", u"", dataFile, 1); },
       true, Family::Csp, 0},
      {"cspSignData, cancelled", [](Instance& i) { return i.call(&API::cspSignData, u"data", 0); },
       false, Family::Csp, 20},
      {"cspSignData", [](Instance& i) { return i.call(&API::cspSignData, u"data", 0); }, true,
       Family::Csp, 0, "certificate subject:second"},
      {"cspSignDataAny",
       [](Instance& i) { return i.call(&API::cspSignDataAny, std::string("data"), 1); }, true,
       Family::Csp, 0, "certificate subject:second"},
      {"cspSignFile", [&](Instance& i) { return i.call(&API::cspSignFile, dataFile, 1); }, true,
       Family::Csp, 0, "certificate subject:first"},
      {"cspGetSubjectName", [](Instance& i) { return i.call(&API::cspGetSubjectName); }, true,
       Family::Csp, 0},
      {"cspGetCertificate", [](Instance& i) { return i.call(&API::cspGetCertificate); }, true,
       Family::Csp, 0},
      {"cspSignData, cancelled after a choice",
       [](Instance& i) { return i.call(&API::cspSignData, u"data", 0); }, false, Family::Csp, 20},
  };
  // The answer line is written before the call so the body can read it while it runs; rows without
  // an answer, such as the cancelled ones, queue nothing.
  for (const TextRow& row : rows) {
    if (row.answer != nullptr) answer(row.answer);
    std::u16string result = row.call(dovel());
    // Only emptiness is checked here; the checks after the loop confirm the contents.
    EXPECT_EQ(!result.empty(), row.filled) << row.name << "\n" << logOf();
    checkCode(row.name, row.family, row.code);
  }
  // What the rows made is what they claim: the subject of the chosen certificate is kept after
  // the cancelled choice, signatures verify with openssl.
  EXPECT_EQ(dovel().call(&API::cspGetSubjectName), u"first");
  // "Body User" is the subject that SetUp gave tokenKey for key "1".
  EXPECT_EQ(dovel().call(&API::zlgGetSubjectName, 1, u"1"), u"Body User");
  // The signed bytes are the raw UTF-16 code units of "data": 4 units of 2 bytes each give an
  // 8-byte string, in host byte order.
  std::u16string utf16 = u"data";
  // The token signature is made with last argument 0 and the provider signature with 1, and the
  // two bool flags given to verifySignature are swapped between the two calls.
  verifySignature(dovel().call(&API::zlgSignData, 1, u"1", kPin, utf16, 0),
                  std::string(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2), false,
                  true);
  verifySignature(dovel().call(&API::cspSignDataById, 2, u"first", u"", utf16, 1),
                  std::string(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2), true,
                  false);
  // Every body in the table, failing or not, must have closed the token sessions it opened.
  EXPECT_EQ(openSessions(), 0u);
}

TEST_F(BodiesTest, YesNoBodies) {
  // A separate container is made only for the delete rows, so deleting it leaves "first" and
  // "second" for the rows after it.
  cspContainer(kRutokenCsp, "doomed");
  // The same SO PIN goes in as both old and new value, and zlgSetUserPin does the same with kPin,
  // so later rows still authenticate with the original PINs.
  const std::u16string so = wide(kSoPin);
  // The destructive rows come last: zlgDelCertificate and zlgDelKey remove key "1" and
  // zlgInitToken reinitializes slot 1 with label "fresh", so no earlier row loses what it needs.
  std::vector<NumberRow> rows = {
      {"zlgSetUserPin", [](Instance& i) { return i.call(&API::zlgSetUserPin, 1, kPin, kPin); }, 1,
       Family::Token, 0},
      {"zlgSetUserPin, wrong PIN",
       [](Instance& i) { return i.call(&API::zlgSetUserPin, 1, u"000000", kPin); }, 0,
       Family::Token, 6},
      {"zlgSetAdminPin", [&](Instance& i) { return i.call(&API::zlgSetAdminPin, 1, so, so); }, 1,
       Family::Token, 0},
      {"zlgUnblockUserPin", [&](Instance& i) { return i.call(&API::zlgUnblockUserPin, 1, so); }, 1,
       Family::Token, 0},
      {"zlgPutCertificate, no certificate",
       [](Instance& i) { return i.call(&API::zlgPutCertificate, 1, u"2", kPin, u""); }, 0,
       Family::Token, 33},
      {"zlgDelCertificate, no such id",
       [](Instance& i) { return i.call(&API::zlgDelCertificate, 1, u"7", kPin); }, 0, Family::Token,
       28},
      {"zlgDelKey, no such id", [](Instance& i) { return i.call(&API::zlgDelKey, 1, u"7", kPin); },
       0, Family::Token, 35},
      {"zlgDelCertificate",
       [](Instance& i) { return i.call(&API::zlgDelCertificate, 1, u"1", kPin); }, 1, Family::Token,
       0},
      {"zlgDelKey", [](Instance& i) { return i.call(&API::zlgDelKey, 1, u"1", kPin); }, 1,
       Family::Token, 0},
      {"zlgInitToken, no label",
       [&](Instance& i) { return i.call(&API::zlgInitToken, 1, so, kPin, u""); }, 0, Family::Token,
       33},
      {"zlgInitToken",
       [&](Instance& i) { return i.call(&API::zlgInitToken, 1, so, kPin, u"fresh"); }, 1,
       Family::Token, 0},
      {"cspClearStore", [](Instance& i) { return i.call(&API::cspClearStore); }, 1, Family::Csp, 0},
      {"cspFillStore", [](Instance& i) { return i.call(&API::cspFillStore); }, 1, Family::Csp,
       kNotConsulted},
      {"cspPrepareStore", [](Instance& i) { return i.call(&API::cspPrepareStore); }, 1, Family::Csp,
       kNotConsulted},
      {"cspDeleteKey", [](Instance& i) { return i.call(&API::cspDeleteKey, 2, u"doomed", u""); }, 1,
       Family::Csp, 0},
      {"cspDeleteKey, gone",
       [](Instance& i) { return i.call(&API::cspDeleteKey, 2, u"doomed", u""); }, 0, Family::Csp,
       kAnyFailure},
      {"cspPutCertificateById, no certificate",
       [](Instance& i) { return i.call(&API::cspPutCertificateById, 2, u"first", u"", u""); }, 0,
       Family::Csp, 33},
  };
  // Each row is checked in turn; a failing row does not stop the ones after it because runNumbers
  // uses EXPECT.
  runNumbers(rows);
  // After key "1" is deleted and the token is reinitialized, slot 1 reports 0 keys.
  EXPECT_EQ(dovel().call(&API::zlgGetKeyCount, 1), 0);
  EXPECT_EQ(openSessions(), 0u);
}

// Error codes read back: each returns the calling instance's last code and changes nothing.
TEST_F(BodiesTest, CodeBodies) {
  // Two calls made only to fail, which seed the codes: the token code becomes 6 and the provider
  // code 33, the values the getter rows below expect.
  dovel().call(&API::zlgSignData, 1, u"1", u"000000", u"data", 0);
  dovel().call(&API::cspSignDataById, 7, u"first", u"", u"data", 0);
  // Each getter is read twice to show that reading does not reset the code; result and code match
  // in every row because reading changes nothing.
  std::vector<NumberRow> rows = {
      {"get_zlgErrorCode", [](Instance& i) { return i.call(&API::get_zlgErrorCode); }, 6,
       Family::Token, 6},
      {"get_zlgErrorCode again", [](Instance& i) { return i.call(&API::get_zlgErrorCode); }, 6,
       Family::Token, 6},
      {"get_cspErrorCode", [](Instance& i) { return i.call(&API::get_cspErrorCode); }, 33,
       Family::Csp, 33},
      {"get_cspErrorCode again", [](Instance& i) { return i.call(&API::get_cspErrorCode); }, 33,
       Family::Csp, 33},
  };
  runNumbers(rows);
  EXPECT_EQ(dovel().tokenCode(), 6);  // the provider bodies left the token code alone
}

TEST_F(BodiesTest, CountBodies) {
  // The counts come from SetUp: one token key in slot 1, and the two containers "first" and
  // "second" give a provider key count of 2; slot 0 returns 0 with code 33.
  std::vector<NumberRow> rows = {
      {"zlgGetKeyCount", [](Instance& i) { return i.call(&API::zlgGetKeyCount, 1); }, 1,
       Family::Token, 0},
      {"zlgGetKeyCount, slot 0", [](Instance& i) { return i.call(&API::zlgGetKeyCount, 0); }, 0,
       Family::Token, 33},
      {"get_zlgSlotCount", [](Instance& i) { return i.call(&API::get_zlgSlotCount); }, 1,
       Family::Token, 0},
      {"get_cspKeyCount", [](Instance& i) { return i.call(&API::get_cspKeyCount); }, 2, Family::Csp,
       0},
  };
  runNumbers(rows);
}

// A check of a body that returns a list: size is the exact element count even on failure, so a
// failed hash-sign still has to return 3 elements, all empty.
struct ListRow {
  const char* name;
  std::function<FB::VariantList(Instance&)> call;
  size_t size;
  bool filled;  // every element non-empty; else every element empty
  Family family;
  int32_t code;
  const char* answer = nullptr;
};

TEST_F(BodiesTest, ListBodies) {
  const std::u16string dataFile = wide(file("data.txt"));
  // The three answered rows pick certificates by index, and each one follows a cancelled or
  // unanswered row in table order.
  const ListRow rows[] = {
      {"zlgHashSignData",
       [](Instance& i) { return i.call(&API::zlgHashSignData, 1, u"1", kPin, u"data"); }, 3, true,
       Family::Token, 0},
      {"zlgHashSignData, wrong PIN",
       [](Instance& i) { return i.call(&API::zlgHashSignData, 1, u"1", u"000000", u"data"); }, 3,
       false, Family::Token, 6},
      {"zlgHashSignDataAny",
       [](Instance& i) {
         return i.call(&API::zlgHashSignDataAny, 1, u"1", kPin, std::string("data"));
       },
       3, true, Family::Token, 0},
      {"zlgHashSignDataBase64",
       [](Instance& i) { return i.call(&API::zlgHashSignDataBase64, 1, u"1", kPin, u"ZGF0YQ=="); },
       3, true, Family::Token, 0},
      {"zlgHashSignFile",
       [&](Instance& i) { return i.call(&API::zlgHashSignFile, 1, u"1", kPin, dataFile); }, 3, true,
       Family::Token, 0},
      {"zlgHashSignFile, no such file",
       [&](Instance& i) { return i.call(&API::zlgHashSignFile, 1, u"1", kPin, dataFile + u"x"); },
       3, false, Family::Token, 39},
      {"zlgGetKeyList", [](Instance& i) { return i.call(&API::zlgGetKeyList, 1); }, 1, true,
       Family::Token, 0},
      {"zlgGetKeyList, slot 0", [](Instance& i) { return i.call(&API::zlgGetKeyList, 0); }, 1,
       false, Family::Token, 33},
      {"get_zlgTokenSerialList", [](Instance& i) { return i.call(&API::get_zlgTokenSerialList); },
       1, true, Family::Token, 0},
      {"cspHashSignDataById",
       [](Instance& i) { return i.call(&API::cspHashSignDataById, 2, u"first", u"", u"data"); }, 3,
       true, Family::Csp, 0},
      {"cspHashSignDataAnyById",
       [](Instance& i) {
         return i.call(&API::cspHashSignDataAnyById, 2, u"first", u"", std::string("data"));
       },
       3, true, Family::Csp, 0},
      {"cspHashSignDataById, provider 0",
       [](Instance& i) { return i.call(&API::cspHashSignDataById, 0, u"first", u"", u"data"); }, 3,
       false, Family::Csp, 33},
      {"cspHashSignData, cancelled",
       [](Instance& i) { return i.call(&API::cspHashSignData, u"data"); }, 3, false, Family::Csp,
       20},
      {"cspHashSignData", [](Instance& i) { return i.call(&API::cspHashSignData, u"data"); }, 3,
       true, Family::Csp, 0, "certificate 1"},
      {"cspHashSignDataAny",
       [](Instance& i) { return i.call(&API::cspHashSignDataAny, std::string("data")); }, 3, true,
       Family::Csp, 0, "certificate 1"},
      {"cspHashSignFile", [&](Instance& i) { return i.call(&API::cspHashSignFile, dataFile); }, 3,
       true, Family::Csp, 0, "certificate 2"},
      {"cspGetKeyList", [](Instance& i) { return i.call(&API::cspGetKeyList); }, 2, true,
       Family::Csp, 0},
  };
  // ASSERT_EQ on the size ends the whole test at the first wrong count, which keeps the element
  // checks from running on a list of the wrong shape.
  for (const ListRow& row : rows) {
    if (row.answer != nullptr) answer(row.answer);
    // texts turns the variant list into UTF-16 strings before any check runs.
    std::vector<std::u16string> result = texts(row.call(dovel()));
    ASSERT_EQ(result.size(), row.size) << row.name << "\n" << logOf();
    // Applies to every element: a filled row may not return an empty entry, and a failing row may
    // not return a non-empty one.
    for (const std::u16string& text : result) EXPECT_EQ(!text.empty(), row.filled) << row.name;
    checkCode(row.name, row.family, row.code);
  }
  // The single entry joins the key id, the subject given in SetUp and "Test CA" with "::".
  EXPECT_EQ(texts(dovel().call(&API::zlgGetKeyList, 1)),
            std::vector<std::u16string>{u"1::Body User::Test CA"});
  // The hash is GOST R 34.11-94 of the data, as openssl computes it.
  std::vector<std::u16string> hashSign =
      texts(dovel().call(&API::zlgHashSignDataAny, 1, u"1", kPin, std::string("data")));
  // The digest input holds "data" as plain bytes, the same as the std::string given to
  // zlgHashSignDataAny, and not the UTF-16 form.
  writeFile("hashed", "data");
  // openssl writes the raw binary digest to hashed.md, which is then read back whole for the
  // comparison.
  std::string digest = openssl({"dgst", "-engine", "gost", "-md_gost94", "-binary", "-out",
                                file("hashed.md"), file("hashed")});
  std::ifstream in(file("hashed.md"), std::ios::binary);
  // The extra parentheses around the first iterator keep this line a variable definition rather
  // than a function declaration.
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first list element is the base64 form of the hash, and it has to match the openssl digest
  // byte for byte; the other two elements are not compared here.
  EXPECT_EQ(unbase64(hashSign[0]), expected);
  EXPECT_EQ(openSessions(), 0u);
}

}  // namespace
}  // namespace generaltest
