// What the token operations write about their library calls: the timing of each call under its
// own name (the page's log reports them as "Call <name> duration"), and the id check after key
// generation, which writes nothing of its own.
#include <functional>

#include "token_fixture.h"

namespace tokentest {
namespace {

using Timings = std::vector<std::string>;

class TokenLogTest : public TokenApiTest {
 protected:
  void SetUp() override {
    TokenApiTest::SetUp();
    layout(1, 1, 1, 1);
    makeKeyAndCertificate(rutoken(), 0, "1", "/CN=Ivan Petrov/O=Dovel Test");
  }
  // The timings finished since the last call.
  Timings newTimings() {
    Timings names;
    for (const ProfilerEntity& entity : logger().profiler.finished()) names.push_back(entity.name);
    logger().profiler.clear();
    return names;
  }
};

Timings operator+(Timings first, const Timings& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Each call is timed under its name, the second of two alike under a name of its own; the vendor
// unblock and the reads of a chunked certificate are not timed, nor is the id check after key
// generation.
TEST_F(TokenLogTest, EveryOperationTimesItsLibraryCallsUnderTheirNames) {
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin);
  ASSERT_TRUE(api().putCertificateInfomat(
      1, u"2", pin, wide(base64Of(makeKeyAndCertificate(rutoken(), 0, "5", "/CN=Chunked")))));
  const Timings session = {"C_GetSlotList count", "C_GetSlotList", "C_OpenSession"};
  const Timings find = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
  const Timings login = {"C_Login"};
  struct Case {
    const char* name;
    std::function<void(TokenApi&)> run;
    Timings timings;
  } cases[] = {
      {"getCertificate", [](TokenApi& a) { a.getCertificate(1, u"1"); },
       session + find + Timings{"C_GetAttributeValue get length", "C_GetAttributeValue"}},
      {"getCertificateText", [](TokenApi& a) { a.getCertificateText(1, u"1"); },
       session + find + Timings{"getCertificateInfo"}},
      // The names' own read of the certificate is not one of the steps: it is not timed.
      {"getSubjectName", [](TokenApi& a) { a.getSubjectName(1, u"1"); },
       session + find + Timings{"getCertificateInfo"}},
      {"getSubjectDN", [](TokenApi& a) { a.getSubjectDN(1, u"1"); },
       session + find + Timings{"getCertificateInfo"}},
      // Certificates "1" and "5".
      {"getKeyList", [](TokenApi& a) { a.getKeyList(1); },
       session + find +
           Timings{"C_GetAttributeValue", "getCertificateInfo", "C_GetAttributeValue",
                   "getCertificateInfo"}},
      {"signDataA", [&](TokenApi& a) { a.signDataA(1, u"1", pin, "text", 0); },
       session + find + login + Timings{"pkcs7Sign"}},
      {"hashSignDataA", [&](TokenApi& a) { a.hashSignDataA(1, u"1", pin, "text"); },
       session + login + find + Timings{"C_DigestInit", "C_Digest", "C_SignInit", "C_Sign"}},
      // Keys "1" and "5" are on the token: the free id is 2.
      {"generateKeyPairCsr", [&](TokenApi& a) { a.generateKeyPairCsr(1, pin, u"CN=New"); },
       session + login + find + Timings{"C_GetAttributeValue", "C_GetAttributeValue"} + session +
           login + Timings{"C_GenerateKeyPair", "createCSR"}},
      {"deleteKeyPair", [&](TokenApi& a) { a.deleteKeyPair(1, u"2", pin); },
       session + login + find + Timings{"C_DestroyObject"} + find + Timings{"C_DestroyObject"}},
      {"getCertificateInfomat", [](TokenApi& a) { a.getCertificateInfomat(1, u"2"); },
       session + find},
      {"setUserPin", [&](TokenApi& a) { a.setUserPin(1, pin, pin); },
       session + login + Timings{"C_SetPIN"}},
      {"unblockUserPin", [&](TokenApi& a) { a.unblockUserPin(1, so); }, session + login},
      {"getSlotCount", [](TokenApi& a) { a.getSlotCount(); }, {"C_GetSlotList"}},
      {"getTokenSerial",
       [](TokenApi& a) { a.getTokenSerial(1); },
       {"C_GetSlotList get count", "C_GetSlotList", "C_GetTokenInfo"}},
      {"initToken",
       [&](TokenApi& a) { a.initToken(1, so, pin, u"fresh"); },
       {"C_GetSlotList getcount", "C_GetSlotList", "C_InitToken", "C_OpenSession", "C_Login",
        "C_InitPIN"}},
  };
  newTimings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(api());
    EXPECT_EQ(code(), 0) << newLog();
    EXPECT_EQ(newTimings(), c.timings);
  }
}

// A request that meets no other key pair under its id writes what a request by id writes: the
// check between generating the pair and the request adds no line.
TEST_F(TokenLogTest, IdCheckAfterGenerationWritesNoLine) {
  newLog();
  ASSERT_TRUE(api().generateKeyPairCsr(1, wide(kUserPin), u"CN=Checked").has_value());
  std::string log = newLog();
  std::string before = lineBefore(log, "] Generating CSR");
  EXPECT_NE(before.find("] Generating keypair"), std::string::npos) << log;
}

// Both subject readers end with their own line: the label, the text and its length.
TEST_F(TokenLogTest, SubjectReadersLogTheirPartUnderTheirLabel) {
  struct Case {
    std::function<std::optional<std::u16string>(TokenApi&)> read;
    std::u16string subject;
    const char* line;
  } cases[] = {
      {[](TokenApi& a) { return a.getSubjectName(1, u"1"); }, u"Ivan Petrov",
       "Subject Name: [Ivan Petrov], wchars: [11]"},
      {[](TokenApi& a) { return a.getSubjectDN(1, u"1"); }, u"O=Dovel Test,CN=Ivan Petrov",
       "Subject DN: [O=Dovel Test,CN=Ivan Petrov], wchars: [27]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    newLog();
    EXPECT_EQ(c.read(api()), std::optional<std::u16string>(c.subject));
    std::string log = newLog();
    EXPECT_NE(log.find(std::string("] ") + c.line + "\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tokentest
