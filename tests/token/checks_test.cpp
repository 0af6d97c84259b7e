// Argument checks at their limits, and where TokenApi looks for the vendor libraries.
#include <functional>

#include "case_table.h"
#include "token_fixture.h"

namespace tokentest {
namespace {

// Each expected directory keeps its trailing separator. A path with no separator at all, or an
// empty one, gives an empty directory, which the case table marks as meaning nothing may be
// loaded.
TEST(PluginDirectory, IsThePathUpToItsLastSeparator) {
  const dovel::testcases::Table<std::u16string, std::u16string> cases = {
      {u"/opt/dovel/npDovel.so", u"/opt/dovel/"},
      {u"/npDovel.so", u"/"},
      {u"/a\\b/npDovel.so", u"/a\\b/"},  // "/" wins over "\"
      {u"C:\\plugins\\npDovel.dll", u"C:\\plugins\\"},
      {u"npDovel.so", u""},  // no directory: nothing may be loaded
      {u"", u""},
  };
  // pluginDirectory is passed without an object, so it is callable as a static member. expectEach
  // runs it on every input and compares the result with the expected directory.
  dovel::testcases::expectEach(cases, TokenApi::pluginDirectory);
}

// chars and bytes make strings of an exact length, so that each limit is tried one below and one
// above: UTF-16 for the wide arguments, 8-bit characters for the data and file-name arguments.
std::u16string chars(size_t count, char16_t c = u'1') { return std::u16string(count, c); }
std::string bytes(size_t count, char c = 'A') { return std::string(count, c); }

// "k0=v, k1=v, ..." with `pairs` name/value pairs.
std::u16string subjectWithPairs(int pairs) {
  // For example, 2 pairs give "K0=v, K1=v". Each pair is two name/value texts, so 20 pairs make
  // 40, the limit the log names, and 21 pairs make 42, which must be rejected.
  std::u16string text;
  for (int i = 0; i < pairs; ++i) text += (i ? u", " : u"") + wide("K" + std::to_string(i)) + u"=v";
  return text;
}

// Every check at its boundary. A rejected argument gives the page 33, logs the check's own code
// first, and no library call is made. An accepted one lets the operation go on to the slot,
// which (slot 10 holds no token) ends with 4, or for a file name with 39 (no such file).
TEST_F(TokenApiTest, ArgumentLimitsAtTheirBoundaries) {
  layout(1, 1, 1, 1);
  // Valid PINs from the fixture and a short non-empty id, so that each case below breaks one
  // argument and leaves the others acceptable.
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin), id = u"1";
  using Call = std::function<void(TokenApi&)>;
  // Some rows are worked sizes. "CN=" plus 1021 characters is 1024 and passes without logging code
  // 25, while "CN=" plus 1022 is 1025 and fails. 2097153 wide characters take 4194306 bytes at two
  // bytes each, over the 4194304-byte data limit, while 2097152 take exactly 4194304. "/" plus
  // 4095 characters is a 4096-character file name. Slot 10 is the top of the 1..10 range, so
  // accepted arguments still reach a slot.
  struct Case {
    const char* name;
    Call call;
    int ownCode;       // the check's own code in the log (0: "is empty", no own code)
    int expected;      // the page's code afterwards
    const char* line;  // a line the check writes, or null
  } cases[] = {
      {"slot 0", [&](TokenApi& a) { a.getCertificateCount(0); }, 19, 33,
       "VALIDATOR: Slot number not in [1..10] range"},
      {"slot 11", [&](TokenApi& a) { a.getCertificateCount(11); }, 19, 33, nullptr},
      {"slot -1", [&](TokenApi& a) { a.getCertificateCount(-1); }, 19, 33, nullptr},
      {"slot 10", [&](TokenApi& a) { a.getCertificateCount(10); }, 19, 4, nullptr},
      {"empty id", [&](TokenApi& a) { a.getCertificate(10, u""); }, 0, 33,
       "VALIDATOR: id is empty"},
      {"id 128", [&](TokenApi& a) { a.getCertificate(10, chars(128)); }, 20, 4, nullptr},
      {"id 129", [&](TokenApi& a) { a.getCertificate(10, chars(129)); }, 20, 33, nullptr},
      {"request id 129",
       [&](TokenApi& a) { a.generateKeyPairCsrById(10, chars(129), pin, u"CN=x", 1); }, 20, 33,
       nullptr},
      {"user PIN 64", [&](TokenApi& a) { a.deleteCertificate(10, id, chars(64)); }, 22, 4, nullptr},
      {"user PIN 65", [&](TokenApi& a) { a.deleteCertificate(10, id, chars(65)); }, 22, 33,
       "VALIDATOR: User PIN size limited by 64 chars"},
      {"empty user PIN", [&](TokenApi& a) { a.deleteCertificate(10, id, u""); }, 0, 33,
       "VALIDATOR: userPinW is empty"},
      {"new user PIN 65", [&](TokenApi& a) { a.setUserPin(10, pin, chars(65)); }, 22, 33, nullptr},
      {"admin PIN 64", [&](TokenApi& a) { a.setAdminPin(10, chars(64), so); }, 21, 4, nullptr},
      {"admin PIN 65", [&](TokenApi& a) { a.unblockUserPin(10, chars(65)); }, 21, 33,
       "VALIDATOR: Admin PIN size limited by 64 chars"},
      {"label 32 bytes", [&](TokenApi& a) { a.initToken(10, so, pin, chars(32, u'L')); }, 23, 4,
       nullptr},
      {"label 33 bytes", [&](TokenApi& a) { a.initToken(10, so, pin, chars(33, u'L')); }, 23, 33,
       "VALIDATOR: Token label size limited by 32 bytes"},
      {"label 129", [&](TokenApi& a) { a.initToken(10, so, pin, chars(129, u'L')); }, 23, 33,
       "VALIDATOR: Token label size limited by 128 chars"},
      {"certificate 65536", [&](TokenApi& a) { a.putCertificate(10, id, pin, chars(65536, u'A')); },
       24, 4, nullptr},
      {"certificate 65537", [&](TokenApi& a) { a.putCertificate(10, id, pin, chars(65537, u'A')); },
       24, 33, "VALIDATOR: Certificate size limited by 65536 chars"},
      {"subject 1024",
       [&](TokenApi& a) { a.generateKeyPairCsrById(10, id, pin, u"CN=" + chars(1021), 1); }, 25, 4,
       nullptr},
      {"subject 1025",
       [&](TokenApi& a) { a.generateKeyPairCsrById(10, id, pin, u"CN=" + chars(1022), 1); }, 25, 33,
       "VALIDATOR: subjectDN size limited by 1024 chars"},
      {"subject of 20 pairs",
       [&](TokenApi& a) { a.generateKeyPairCsrById(10, id, pin, subjectWithPairs(20), 1); }, 25, 4,
       nullptr},
      {"subject of 21 pairs",
       [&](TokenApi& a) { a.generateKeyPairCsrById(10, id, pin, subjectWithPairs(21), 2); }, 25, 33,
       "VALIDATOR: subjectDN limited by 40 name/value texts"},
      {"wide data 2097152 chars", [&](TokenApi& a) { a.signDataW(10, id, pin, chars(2097152), 0); },
       27, 4, nullptr},
      {"wide data 2097153 chars",
       [&](TokenApi& a) { a.hashSignDataW(10, id, pin, chars(2097153)); }, 27, 33,
       "VALIDATOR: Data size limited by 4194304 bytes"},
      {"empty wide data", [&](TokenApi& a) { a.signDataW(10, id, pin, u"", 0); }, 0, 33,
       "VALIDATOR: Data is empty"},
      {"8-bit data 4194304", [&](TokenApi& a) { a.hashSignDataA(10, id, pin, bytes(4194304)); }, 27,
       4, nullptr},
      {"8-bit data 4194305", [&](TokenApi& a) { a.signDataA(10, id, pin, bytes(4194305), 1); }, 27,
       33, nullptr},
      {"Base64 data 4194305",
       [&](TokenApi& a) { a.signDataBase64(10, id, pin, bytes(4194305), 1); }, 27, 33, nullptr},
      {"file name 4096", [&](TokenApi& a) { a.hashSignFile(10, id, pin, "/" + bytes(4095, 'f')); },
       42, 39, nullptr},
      {"file name 4097", [&](TokenApi& a) { a.signFile(10, id, pin, "/" + bytes(4096, 'f'), 0); },
       42, 33, "VALIDATOR: File name limited by 4096 chars"},
      {"free id search, slot 0", [&](TokenApi& a) { a.generateKeyPairCsr(0, pin, u"CN=x"); }, 19,
       33, nullptr},
      {"free id search, empty PIN", [&](TokenApi& a) { a.generateKeyPairCsr(1, u"", u"CN=x"); }, 0,
       33, nullptr},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This first newLog() drops what earlier cases wrote, so the one after the call returns only
    // this case's lines.
    newLog();
    CK_ULONG slotListsBefore = 0, slotListsAfter = 0;
    // Counting C_GetSlotList calls before and after the call shows whether it reached the library
    // at all.
    rutoken().control->callCount("C_GetSlotList", &slotListsBefore);
    c.call(tokenApi);
    rutoken().control->callCount("C_GetSlotList", &slotListsAfter);
    std::string log = newLog();
    EXPECT_EQ(code(), c.expected);
    std::string ownLine = "### errorCode [" + std::to_string(c.ownCode) + "] ###";
    // A rejection must leave the slot-list count unchanged and log code 33. Where the check has
    // its own code, that line must come first. If the own line is missing, find gives npos, which
    // is never less than the position of the 33 line, so the comparison fails then too.
    if (c.expected == 33) {
      EXPECT_EQ(slotListsAfter, slotListsBefore) << "a rejected call reached the library";
      size_t rejected = log.find("### errorCode [33] ###");
      ASSERT_NE(rejected, std::string::npos);
      if (c.ownCode != 0) {
        EXPECT_LT(log.find(ownLine), rejected);
      }
    } else {
      // An accepted argument must not log its check's code at all, even though the call later
      // fails with 4 or 39. For example, an id of exactly 128 characters must not log code 20.
      EXPECT_EQ(log.find(ownLine), std::string::npos) << log;
    }
    if (c.line != nullptr) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
  // Whatever each case did, no session may be left open on the library at the end.
  EXPECT_EQ(openSessions(), 0u);
}

}  // namespace
}  // namespace tokentest
