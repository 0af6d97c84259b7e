// Every step of the common frame and of each operation failing through the stand-in's fault
// switch: the step's code, a failure result, and no handle left.
#include <functional>

#include "capi_counts.h"
#include "csp_fixture.h"

namespace csptest {
namespace {

// nth picks which call of entry fails, counting from 1, and code is the error code TokenCSP must
// then report.
struct Fault {
  const char* entry;
  unsigned nth;
  int32_t code;
};

class CspFaultTest : public CspTest {
 protected:
  void SetUp() override {
    CspTest::SetUp();
    // An exchange key only: a failed first user-key call leaves the signature key to try, which
    // is not there.
    makeContainer({2, u"box", "1234", {AT_KEYEXCHANGE}, u"CN=Box, C=RU", true, true});
    writeFile("data.bin", {'f', 0, 'g'});
  }

  // Each row makes one call fail with NTE_FAIL and expects the operation to fail with the row's
  // code and leave no live handles. A last run with no fault must succeed, which shows that each
  // failure came from the armed fault.
  void runRows(const char* operation, const std::function<bool(TokenCSP&)>& call,
               const std::vector<Fault>& faults) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(testing::Message() << operation << ": " << fault.entry << " #" << fault.nth);
      dovel::capi::control::failCall(fault.entry, fault.nth, NTE_FAIL);
      EXPECT_FALSE(call(csp()));
      EXPECT_EQ(code(), fault.code) << logText();
      // Faults are cleared before the handle count and the next row, so the failure armed for one
      // row cannot reach the next row or the final run.
      dovel::capi::control::clearFaults();
      auto live = dovel::capi::control::liveHandles();
      EXPECT_EQ(live.total(), 0) << dovel::testcapi::liveHandlesText(live);
    }
    // And without a fault the same call succeeds.
    EXPECT_TRUE(call(csp())) << operation;
    EXPECT_EQ(code(), 0);
  }
};

// Steps shared by every container operation.
const std::vector<Fault> kFrame = {
    {"CryptAcquireContextW", 1, 7},
    {"CryptGetUserKey", 1, 12},
    {"CryptGetKeyParam", 1, 13},
    {"CryptGetKeyParam", 2, 15},
    {"CertCreateCertificateContext", 1, 16},
};

// Takes rows by value and appends more, so kFrame itself is never changed.
std::vector<Fault> with(std::vector<Fault> rows, const std::vector<Fault>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

TEST_F(CspFaultTest, Certificate) {
  runRows(
      "getCertificate", [](TokenCSP& t) { return t.getCertificate(2, u"box").has_value(); },
      kFrame);
}

TEST_F(CspFaultTest, SubjectName) {
  runRows(
      "getSubjectName", [](TokenCSP& t) { return t.getSubjectName(2, u"box").has_value(); },
      with(kFrame, {{"CertGetNameStringW", 1, 21}}));
}

TEST_F(CspFaultTest, HashSign) {
  // Hash creation and hashing share code 43. Both CryptGetHashParam calls map to 44, so a failure
  // at either one is covered.
  auto rows = with(kFrame, {{"CryptCreateHash", 1, 43},
                            {"CryptHashData", 1, 43},
                            {"CryptGetHashParam", 1, 44},
                            {"CryptGetHashParam", 2, 44},
                            {"CryptSignHashW", 1, 45}});
  runRows(
      "hashSignDataW",
      [](TokenCSP& t) { return !t.hashSignDataW(2, u"box", u"1234", u"data").empty(); }, rows);
  runRows(
      "hashSignFile",
      [&](TokenCSP& t) { return !t.hashSignFile(2, u"box", u"1234", file("data.bin")).empty(); },
      rows);
}

TEST_F(CspFaultTest, CmsSignature) {
  // The CMS rows add the certificate property step (17), the length step (24) and the message
  // steps (26) to the shared frame.
  auto rows = with(kFrame, {{"CertSetCertificateContextProperty", 1, 17},
                            {"CryptMsgCalculateEncodedLength", 1, 24},
                            {"CryptMsgOpenToEncode", 1, 26},
                            {"CryptMsgUpdate", 1, 26},
                            {"CryptMsgGetParam", 1, 26}});
  runRows(
      "signDataA",
      [](TokenCSP& t) { return t.signDataA(2, u"box", u"1234", "data", 0).has_value(); }, rows);
  runRows(
      "signFile detached",
      [&](TokenCSP& t) { return t.signFile(2, u"box", u"1234", file("data.bin"), 1).has_value(); },
      rows);
}

TEST_F(CspFaultTest, Selection) {
  // Five answers are queued, one for each selectCertificate call: four fault rows plus the final
  // run with no fault.
  for (int i = 0; i < 5; ++i) answer("certificate 1");
  runRows("selectCertificate", [](TokenCSP& t) { return !t.selectCertificate().empty(); },
          {{"CertOpenStore", 1, 1},
           {"CryptUIDlgSelectCertificateFromStore", 1, 20},
           {"CertGetCertificateContextProperty", 1, 48},
           {"CertGetCertificateContextProperty", 2, 48}});
}

}  // namespace
}  // namespace csptest
