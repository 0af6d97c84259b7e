// Library loading, slot selection across the two libraries, and every library call failing.
#include <dlfcn.h>

#include <filesystem>
#include <functional>

#include "token_fixture.h"
#include "test_paths.h"

namespace tokentest {
namespace {

// Gives every present token its own user PIN, "<library>-<slot id>", so that a successful login
// shows which token an operation reached.
void personalisePins(SoftLibrary& library, const char* name, CK_ULONG count, CK_ULONG present) {
  for (CK_SLOT_ID slot = 0; slot < count; ++slot) {
    if ((present >> slot & 1) == 0) continue;
    std::string pin = std::string(name) + "-" + std::to_string(slot);
    ASSERT_EQ(library.control->initToken(slot, "token", kSoPin, pin.c_str()), CKR_OK);
  }
}

TEST_F(TokenApiTest, SlotNumberPicksTheNthPresentTokenOfRutokenFirstThenZeltak) {
  struct Case {
    CK_ULONG rtCount, rtPresent, qvCount, qvPresent;
    int32_t slot;
    const char* reachedPin;  // null: no token for this slot number
    int32_t code;
  } cases[] = {
      {2, 0b11, 1, 0b1, 1, "rt-0", 0},
      {2, 0b11, 1, 0b1, 2, "rt-1", 0},  // the Rutoken module's second
      {2, 0b11, 1, 0b1, 3, nullptr, 4},
      {1, 0, 1, 0b1, 1, "qv-0", 0},       // no Rutoken token: the Zeltak module, code stays 0
      {1, 0b1, 2, 0b11, 2, "qv-1", 0},    // numbers are not added up across the libraries
      {3, 0b100, 2, 0b10, 1, "rt-2", 0},  // empty slots are not counted
      {3, 0b100, 2, 0b11, 2, "qv-1", 0},
      {1, 0, 1, 0, 1, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rt " + std::to_string(c.rtPresent) + "/" + std::to_string(c.rtCount) + ", qv " +
                 std::to_string(c.qvPresent) + "/" + std::to_string(c.qvCount) + ", slot " +
                 std::to_string(c.slot));
    dropApi();
    layout(c.rtCount, c.rtPresent, c.qvCount, c.qvPresent);
    personalisePins(rutoken(), "rt", c.rtCount, c.rtPresent);
    personalisePins(zeltak(), "qv", c.qvCount, c.qvPresent);
    if (c.reachedPin != nullptr) {
      api();
      SoftLibrary& other = c.reachedPin[0] == 'r' ? zeltak() : rutoken();
      auto closingCalls = [&other] {
        CK_ULONG logouts = 0, closes = 0;
        other.control->callCount("C_Logout", &logouts);
        other.control->callCount("C_CloseSession", &closes);
        return logouts + closes;
      };
      CK_ULONG closingBefore = closingCalls();
      // The free-id search logs in: it succeeds only with the PIN of the token it reached.
      EXPECT_EQ(api().findFreeKeyId(c.slot, wide(c.reachedPin)), 1);
      // Only the library that opened the session is asked to close it.
      EXPECT_EQ(closingCalls(), closingBefore);
    } else {
      EXPECT_EQ(api().findFreeKeyId(c.slot, u"rt-0"), 0);
      EXPECT_NE(newLog().find("Slot with token not found"), std::string::npos);
    }
    EXPECT_EQ(code(), c.code);
    EXPECT_EQ(openSessions(), 0u);
  }
}

// A failed attempt on rtPKCS11ZMR inside slot selection keeps the key id and PIN the operation
// needs, and when qvpkcs11 then serves the slot the operation succeeds with code 0.
TEST_F(TokenApiTest, FailedRutokenAttemptDoesNotSpoilTheZeltakResult) {
  layout(1, 1, 1, 1);
  std::vector<uint8_t> der = makeKeyAndCertificate(zeltak(), 0, "5", "/CN=Zeltak holder");
  struct Case {
    const char* function;
    CK_ULONG nth;
    int32_t loggedCode;
  } cases[] = {
      {"C_GetSlotList", 1, 2},
      {"C_GetSlotList", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    newLog();
    ASSERT_EQ(rutoken().control->failCall(c.function, c.nth, CKR_DEVICE_ERROR), CKR_OK);
    auto certificate = api().getCertificate(1, u"5");
    ASSERT_TRUE(certificate.has_value());
    EXPECT_EQ(unbase64(*certificate), der);
    EXPECT_EQ(code(), 0);
    std::string log = newLog();
    EXPECT_NE(log.find("### errorCode [" + std::to_string(c.loggedCode) + "] ###"),
              std::string::npos);
    EXPECT_NE(log.find("CKR_DEVICE_ERROR"), std::string::npos);
    EXPECT_EQ(openSessions(), 0u);
    // The failed attempt released only its own session: the operation ends once, at its end.
    size_t freeing = log.find("Freeing dn array");
    EXPECT_NE(freeing, std::string::npos) << log;
    EXPECT_EQ(log.find('\n', freeing), log.size() - 1) << log;
  }
}

// rtPKCS11ZMR has the addressed token but cannot open it: qvpkcs11's token of that number is
// another one, so nothing may come from it; the operation ends with 5.
TEST_F(TokenApiTest, RutokenTokenThatCannotBeOpenedIsNotReplacedByAZeltakToken) {
  layout(1, 1, 1, 1);
  makeKeyAndCertificate(zeltak(), 0, "5", "/CN=Zeltak holder");
  const std::u16string pin = wide(kUserPin);
  struct Case {
    const char* what;
    std::function<bool(TokenApi&)> call;  // true when a result came back
  } cases[] = {
      {"certificate", [](TokenApi& a) { return a.getCertificate(1, u"5").has_value(); }},
      {"signature", [&](TokenApi& a) { return a.signDataA(1, u"5", pin, "data", 1).has_value(); }},
      {"certificate count", [](TokenApi& a) { return a.getCertificateCount(1) != 0; }},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_ULONG zeltakOpens = 0, zeltakOpensAfter = 0;
    zeltak().control->callCount("C_OpenSession", &zeltakOpens);
    ASSERT_EQ(rutoken().control->failCall("C_OpenSession", 1, CKR_DEVICE_ERROR), CKR_OK);
    newLog();
    EXPECT_FALSE(c.call(tokenApi));
    EXPECT_EQ(code(), 5);
    zeltak().control->callCount("C_OpenSession", &zeltakOpensAfter);
    EXPECT_EQ(zeltakOpensAfter, zeltakOpens);
    EXPECT_NE(newLog().find("Error in function C_OpenSession, code = 0x30 (CKR_DEVICE_ERROR)"),
              std::string::npos);
    EXPECT_EQ(openSessions(), 0u);
  }
}

TEST_F(TokenApiTest, RutokenInitialisationFailureLeavesZeltakWorking) {
  layout(1, 1, 1, 1);
  ASSERT_EQ(rutoken().control->failCall("C_Initialize", 1, CKR_DEVICE_ERROR), CKR_OK);
  api();
  EXPECT_EQ(code(), 1);  // reported by the construction
  EXPECT_NE(newLog().find("Error in function C_Initialize, code = 0x30 (CKR_DEVICE_ERROR)"),
            std::string::npos);
  // The next operation tries rtPKCS11ZMR again (it initialises now) and works.
  EXPECT_EQ(api().getSlotCount(), 1u);
  EXPECT_EQ(code(), 0);
}

// Runs the probe of a copy of testout/dovel_token_tests.so placed in `directory`.
int32_t probeFrom(const std::string& directory) {
  std::string copy = directory + "/dovel_token_tests.so";
  std::filesystem::copy_file(dovel::testpaths::testOutDir() + "/dovel_token_tests.so", copy,
                             std::filesystem::copy_options::overwrite_existing);
  void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (module == nullptr) return -1;
  auto probe = reinterpret_cast<int32_t (*)()>(dlsym(module, "dovelTokenTestProbe"));
  int32_t code = probe != nullptr ? probe() : -1;
  dlclose(module);
  return code;
}

// Both libraries must sit next to the module: with one missing, nothing works (code 1), and
// libraries elsewhere (here: testout/, the test program's own run path) are never used.
TEST_F(TokenApiTest, BothLibrariesMustBeInTheModulesDirectory) {
  layout(1, 1, 1, 1);
  struct Case {
    std::vector<std::string> present;  // names in out/, or "<path>=<name>" for another file
    int32_t code;
  };
  std::vector<Case> cases = {
      {{}, 1},
      {{"rtPKCS11ZMR.so"}, 1},
      {{"qvpkcs11.so"}, 1},
      {{"rtPKCS11ZMR.so", "qvpkcs11.so"}, 28},  // found and working: the token has no certificate
  };
  // A library is used only with a function list and every extension entry: stand-ins that lack
  // them make the pair unusable.
  const std::string broken = dovel::testpaths::programDir() + "/";
  cases.push_back({{"qvpkcs11.so", broken + "token_no_function_list.so"}, 1});
  cases.push_back({{"qvpkcs11.so", broken + "token_no_unblock.so"}, 1});
  cases.push_back({{"rtPKCS11ZMR.so", broken + "token_no_free_buffer.so"}, 1});
  int n = 0;
  for (const Case& c : cases) {
    std::string directory = dir_ + "/module" + std::to_string(n++);
    std::filesystem::create_directory(directory);
    for (const std::string& entry : c.present) {
      size_t slash = entry.rfind('/');
      if (slash == std::string::npos) {
        std::filesystem::create_symlink(dovel::testpaths::outDir() + "/" + entry,
                                        directory + "/" + entry);
      } else {
        // A broken stand-in under the name of the library it replaces.
        bool rutokenName = entry.find("no_unblock") != std::string::npos ||
                           entry.find("no_function_list") != std::string::npos;
        std::filesystem::copy_file(entry,
                                   directory + (rutokenName ? "/rtPKCS11ZMR.so" : "/qvpkcs11.so"));
      }
    }
    // The soft token finds its GOST module next to itself, as it resolves the link.
    EXPECT_EQ(probeFrom(directory), c.code) << directory;
  }
  // A directory whose name is not UTF-8 is still the module's directory.
  std::string notUtf8 = dir_ + "/module\xff\xfe";
  std::filesystem::create_directory(notUtf8);
  for (const char* name : {"rtPKCS11ZMR.so", "qvpkcs11.so"})
    std::filesystem::create_symlink(dovel::testpaths::outDir() + "/" + name, notUtf8 + "/" + name);
  EXPECT_EQ(probeFrom(notUtf8), 28);
  std::string log = logText();
  for (const char* line :
       {"Modules has not been initialized", "C_GetFunctionList failed",
        "GetProcAddress(C_EX_UnblockUserPIN) failed", "GetProcAddress(freeBuffer) failed"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Every PKCS#11 and extension call failing once: the operation reports its code and leaves no
// session open.
TEST_F(TokenApiTest, EveryFailingLibraryCallGivesItsCodeAndClosesTheSession) {
  layout(1, 1, 1, 1);
  makeKeyAndCertificate(rutoken(), 0, "7", "/CN=Fault holder");
  std::string certificateBase64 = base64Of(makeKeyAndCertificate(rutoken(), 0, "8", "/CN=Other"));
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin), id = u"7";
  using Call = std::function<void(TokenApi&)>;
  struct Case {
    const char* function;  // as the library counts it
    CK_ULONG nth;
    bool bothLibraries;
    Call call;
    int32_t code;
    const char* loggedAs;
  } cases[] = {
      {"C_GetSlotList", 1, false, [](TokenApi& a) { a.getSlotCount(); }, 2, "C_GetSlotList"},
      {"C_GetSlotList", 2, true, [](TokenApi& a) { a.getTokenSerialList(); }, 3, "C_GetSlotList"},
      {"C_GetSlotList", 1, true, [&](TokenApi& a) { a.getCertificate(1, id); }, 4,
       "C_GetSlotList"},  // selectSlot ends with 4 once neither library gave the slot
      {"C_GetTokenInfo", 1, true, [](TokenApi& a) { a.getTokenSerial(1); }, 34, "C_GetTokenInfo"},
      {"C_Login", 1, false, [&](TokenApi& a) { a.signDataW(1, id, pin, u"AB", 0); }, 6, "C_Login"},
      {"C_FindObjectsInit", 1, false, [&](TokenApi& a) { a.getCertificate(1, id); }, 15,
       "C_FindObjectsInit"},
      {"C_FindObjects", 1, false, [&](TokenApi& a) { a.getCertificate(1, id); }, 16,
       "C_FindObjects"},
      {"C_FindObjectsFinal", 1, false, [&](TokenApi& a) { a.getCertificate(1, id); }, 17,
       "C_FindObjectsFinal"},
      {"C_GetAttributeValue", 1, false, [&](TokenApi& a) { a.getCertificate(1, id); }, 31,
       "C_GetAttributeValue"},
      {"C_GetAttributeValue", 2, false, [&](TokenApi& a) { a.getCertificate(1, id); }, 31,
       "C_GetAttributeValue"},
      {"C_GetAttributeValue", 1, false, [&](TokenApi& a) { a.getKeyList(1); }, 31,
       "C_GetAttributeValue"},
      // The names read the certificate itself after its description, which the extension made
      // with two reads of its own.
      {"C_GetAttributeValue", 4, false, [&](TokenApi& a) { a.getKeyList(1); }, 31,
       "C_GetAttributeValue"},
      {"C_GetAttributeValue", 3, false, [&](TokenApi& a) { a.getSubjectName(1, id); }, 31,
       "C_GetAttributeValue"},
      {"C_GetAttributeValue", 4, false, [&](TokenApi& a) { a.getSubjectDN(1, id); }, 31,
       "C_GetAttributeValue"},
      {"C_GetAttributeValue", 1, false, [&](TokenApi& a) { a.findFreeKeyId(1, pin); }, 31,
       "C_GetAttributeValue"},
      {"C_CreateObject", 1, false,
       [&](TokenApi& a) { a.putCertificate(1, u"9", pin, wide(certificateBase64)); }, 14,
       "C_CreateObject"},
      {"C_DestroyObject", 1, false, [&](TokenApi& a) { a.deleteCertificate(1, id, pin); }, 18,
       "C_DestroyObject"},
      {"C_DestroyObject", 1, false, [&](TokenApi& a) { a.deleteKeyPair(1, id, pin); }, 18,
       "C_DestroyObject"},
      {"C_DigestInit", 1, false, [&](TokenApi& a) { a.hashSignDataA(1, id, pin, "data"); }, 37,
       "C_DigestInit"},
      {"C_Digest", 1, false, [&](TokenApi& a) { a.hashSignDataA(1, id, pin, "data"); }, 38,
       "C_Digest"},
      {"C_SignInit", 1, false, [&](TokenApi& a) { a.hashSignDataA(1, id, pin, "data"); }, 39,
       "C_SignInit"},
      {"C_Sign", 1, false, [&](TokenApi& a) { a.hashSignDataA(1, id, pin, "data"); }, 40, "C_Sign"},
      {"C_EX_PKCS7Sign", 1, false, [&](TokenApi& a) { a.signDataA(1, id, pin, "data", 1); }, 29,
       "pkcs7Sign"},
      {"C_EX_GetCertificateInfoText", 1, false, [&](TokenApi& a) { a.getCertificateText(1, id); },
       30, "getCertificateInfo"},
      {"C_EX_GetCertificateInfoText", 1, false, [&](TokenApi& a) { a.getKeyList(1); }, 30,
       "getCertificateInfo"},
      {"C_GenerateKeyPair", 1, false,
       [&](TokenApi& a) { a.generateKeyPairCsrById(1, u"11", pin, u"CN=x", 1); }, 7,
       "C_GenerateKeyPair"},
      {"C_EX_CreateCSR", 1, false,
       [&](TokenApi& a) { a.generateKeyPairCsrById(1, u"12", pin, u"CN=x", 1); }, 8, "createCSR"},
      {"C_SetPIN", 1, false, [&](TokenApi& a) { a.setUserPin(1, pin, u"new-pin"); }, 32,
       "C_SetPIN"},
      {"C_EX_UnblockUserPIN", 1, false, [&](TokenApi& a) { a.unblockUserPin(1, so); }, 6,
       "unblock_User_PIN"},
      // Token initialisation last: a successful C_InitToken empties the token.
      {"C_InitToken", 1, false, [&](TokenApi& a) { a.initToken(1, so, pin, u"new"); }, 11,
       "C_InitToken"},
      {"C_OpenSession", 1, false, [&](TokenApi& a) { a.initToken(1, so, pin, u"new"); }, 5,
       "C_OpenSession"},
      {"C_Login", 1, false, [&](TokenApi& a) { a.initToken(1, so, pin, u"new"); }, 6, "C_Login"},
      {"C_InitPIN", 1, false, [&](TokenApi& a) { a.initToken(1, so, pin, u"new"); }, 12,
       "C_InitPIN"},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth) + " -> " +
                 std::to_string(c.code));
    ASSERT_EQ(rutoken().control->failCall(c.function, c.nth, CKR_FUNCTION_FAILED), CKR_OK);
    if (c.bothLibraries) {
      ASSERT_EQ(zeltak().control->failCall(c.function, c.nth, CKR_FUNCTION_FAILED), CKR_OK);
    }
    newLog();
    c.call(tokenApi);
    EXPECT_EQ(code(), c.code);
    std::string log = newLog();
    std::string failure =
        std::string("Error in function ") + c.loggedAs + ", code = 0x6 (CKR_FUNCTION_FAILED)";
    EXPECT_NE(log.find(failure), std::string::npos);
    // The code line comes first, then the library's return code.
    std::string before = lineBefore(log, failure);
    EXPECT_NE(before.find("### errorCode ["), std::string::npos) << before;
    EXPECT_EQ(before.find("### errorCode [0]"), std::string::npos) << before;
    EXPECT_EQ(openSessions(), 0u);
    // Forget a failure the row did not reach, keeping the layout (and the keys) as they are.
    rutoken().control->reset();
    zeltak().control->reset();
    rutoken().control->setSlots(1, 1);
    zeltak().control->setSlots(1, 1);
  }
}

// The functions of the library list a test patches, as they were before.
CK_FUNCTION_LIST realFunctions;

// A hash or signature of half its length (C_Digest and C_Sign have one form).
template <CK_C_Digest CK_FUNCTION_LIST::*real>
CK_RV halfLength(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
  CK_RV rv = (realFunctions.*real)(session, data, length, out, outLength);
  *outLength /= 2;
  return rv;
}

// A length asked for that is unknown, or a value read that is longer than its buffer.
template <bool lengthAsked>
CK_RV unsoundValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                   CK_ULONG count) {
  CK_RV rv = realFunctions.C_GetAttributeValue(session, object, attributes, count);
  CK_ATTRIBUTE& value = attributes[0];
  if (lengthAsked && value.pValue == nullptr) value.ulValueLen = CK_UNAVAILABLE_INFORMATION;
  if (!lengthAsked && value.pValue != nullptr) ++value.ulValueLen;
  return rv;
}

CK_RV listBeyondBuffer(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  CK_RV rv = realFunctions.C_GetSlotList(present, slots, count);
  if (slots != nullptr) ++*count;
  return rv;
}

// A library that says CKR_OK but gives less than it was asked for (a short hash or signature, a
// length it does not know, more than the buffer holds) has failed all the same: the operation
// gives its code with the library's line and leaves no session open.
TEST_F(TokenApiTest, ResultThatCkrOkDoesNotVouchForIsAFailure) {
  layout(1, 1, 1, 1);
  makeKeyAndCertificate(rutoken(), 0, "7", "/CN=Unsound");
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin), id = u"7";
  using List = CK_FUNCTION_LIST;
  using Patch = std::function<void(List&)>;
  const Patch digest = [](List& f) { f.C_Digest = &halfLength<&List::C_Digest>; };
  const Patch sign = [](List& f) { f.C_Sign = &halfLength<&List::C_Sign>; };
  const Patch unknown = [](List& f) { f.C_GetAttributeValue = &unsoundValue<true>; };
  const Patch beyond = [](List& f) { f.C_GetAttributeValue = &unsoundValue<false>; };
  const Patch list = [](List& f) { f.C_GetSlotList = &listBeyondBuffer; };
  auto hashSign = [&](TokenApi& a) { a.hashSignDataA(1, id, pin, "data"); };
  auto certificate = [&](TokenApi& a) { a.getCertificate(1, id); };
  auto initToken = [&](TokenApi& a) { a.initToken(1, so, pin, u"x"); };
  const char* const general = "0x5 (CKR_GENERAL_ERROR)";
  const char* const invalid = "0x13 (CKR_ATTRIBUTE_VALUE_INVALID)";
  const char* const tooSmall = "0x150 (CKR_BUFFER_TOO_SMALL)";
  struct Case {
    const char* what;
    Patch patch;  // of the rtPKCS11ZMR library's list
    std::function<void(TokenApi&)> call;
    int32_t code;
    const char* function;
    const char* rv;
  } cases[] = {
      {"short hash", digest, hashSign, 38, "C_Digest", general},
      {"short signature", sign, hashSign, 40, "C_Sign", general},
      {"unknown length", unknown, certificate, 31, "C_GetAttributeValue", invalid},
      {"value beyond the buffer", beyond, certificate, 31, "C_GetAttributeValue", tooSmall},
      // The signature's own read of the certificate it must verify with.
      {"unknown length, signing", unknown, hashSign, 31, "C_GetAttributeValue", invalid},
      {"value beyond the buffer, signing", beyond, hashSign, 31, "C_GetAttributeValue", tooSmall},
      // Its slot list failing, initialisation stops there and goes to no other library.
      {"slot list beyond the buffer", list, initToken, 3, "C_GetSlotList", tooSmall},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    realFunctions = *rutoken().functions;
    c.patch(*rutoken().functions);
    newLog();
    c.call(tokenApi);
    *rutoken().functions = realFunctions;
    EXPECT_EQ(code(), c.code);
    std::string log = newLog();
    std::string line = std::string("Error in function ") + c.function + ", code = " + c.rv;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(lineBefore(log, line).find("### errorCode [" + std::to_string(c.code) + "]"),
              std::string::npos)
        << log;
    EXPECT_EQ(openSessions(), 0u);
  }
}

// A search or slot lookup that finds nothing sets its code and then says what was not found.
TEST_F(TokenApiTest, NotFoundMessagesFollowTheirCode) {
  layout(1, 1, 1, 0);
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin);
  struct Case {
    std::function<void(TokenApi&)> call;
    int32_t code;
    const char* message;
  } cases[] = {
      {[](TokenApi& a) { a.getCertificate(1, u"99"); }, 28, "Certificate not found"},
      {[](TokenApi& a) { a.getKeyList(1); }, 28, "Certificates not found"},
      {[&](TokenApi& a) { a.deleteKeyPair(1, u"99", pin); }, 35, "Key not found"},
      {[](TokenApi& a) { a.getCertificate(2, u"1"); }, 4, "Slot with token not found"},
      {[](TokenApi& a) { a.getCertificateInfomat(1, u"1"); }, 36, "Data not found"},
      {[](TokenApi& a) { a.getTokenSerial(2); }, 4, "Slot not found"},
      {[&](TokenApi& a) { a.initToken(2, so, pin, u"none"); }, 4, "Slot not found"},
      {[&](TokenApi& a) {
         rutoken().control->setSlots(1, 0);  // no token anywhere
         a.getTokenSerialList();
       },
       4, "Slots not found"},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    newLog();
    c.call(tokenApi);
    EXPECT_EQ(code(), c.code);
    std::string log = newLog();
    EXPECT_NE(lineBefore(log, std::string("] ") + c.message)
                  .find("### errorCode [" + std::to_string(c.code) + "] ###"),
              std::string::npos)
        << log;
    // The operation still ends by releasing its buffers.
    size_t freeing = log.rfind("Freeing dn array");
    EXPECT_NE(freeing, std::string::npos) << log;
    EXPECT_LT(log.find(c.message), freeing) << log;
    EXPECT_EQ(openSessions(), 0u);
  }
}

// Every library call is timed under its name, in call order, for the caller's timing report.
TEST_F(TokenApiTest, LibraryCallsAreTimedUnderTheirNames) {
  layout(1, 1, 1, 0);
  makeKeyAndCertificate(rutoken(), 0, "2", "/CN=Timed");
  struct Case {
    std::function<void(TokenApi&)> call;
    std::vector<std::string> labels;
  } cases[] = {
      {[](TokenApi& a) { a.getCertificate(1, u"2"); },
       {"C_GetSlotList count", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
        "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue get length",
        "C_GetAttributeValue"}},
      {[](TokenApi& a) { a.signDataA(1, u"2", wide(kUserPin), "x", 1); },
       {"C_GetSlotList count", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
        "C_FindObjects", "C_FindObjectsFinal", "C_Login", "pkcs7Sign"}},
      {[](TokenApi& a) { a.getTokenSerial(1); },
       {"C_GetSlotList get count", "C_GetSlotList", "C_GetTokenInfo"}},
  };
  TokenApi& tokenApi = api();
  for (const Case& c : cases) {
    logger().profiler.clear();
    newLog();
    c.call(tokenApi);
    ASSERT_EQ(code(), 0);
    // A successful operation ends, once, by releasing its buffers.
    std::string log = newLog();
    size_t freeing = log.find("Freeing dn array");
    EXPECT_NE(freeing, std::string::npos) << log;
    EXPECT_EQ(log.find('\n', freeing), log.size() - 1) << log;
    std::vector<std::string> labels;
    for (const ProfilerEntity& entity : logger().profiler.finished()) labels.push_back(entity.name);
    EXPECT_EQ(labels, c.labels);
  }
}

// Both C_Initialize calls failing: every operation that needs a slot fails with 1.
TEST_F(TokenApiTest, NoInitialisedLibraryGivesCodeOne) {
  ASSERT_EQ(rutoken().control->failCall("C_Initialize", 1, CKR_FUNCTION_FAILED), CKR_OK);
  ASSERT_EQ(zeltak().control->failCall("C_Initialize", 1, CKR_FUNCTION_FAILED), CKR_OK);
  ASSERT_EQ(rutoken().control->failCall("C_Initialize", 2, CKR_FUNCTION_FAILED), CKR_OK);
  ASSERT_EQ(zeltak().control->failCall("C_Initialize", 2, CKR_FUNCTION_FAILED), CKR_OK);
  api();
  EXPECT_EQ(code(), 1);
  EXPECT_EQ(api().getCertificateCount(1), 0u);
  EXPECT_EQ(code(), 1);
  EXPECT_NE(logText().find("Modules has not been initialized"), std::string::npos);
  EXPECT_EQ(openSessions(), 0u);
}

}  // namespace
}  // namespace tokentest
