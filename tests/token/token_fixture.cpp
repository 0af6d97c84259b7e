/*
 * Loads two soft PKCS#11 libraries from the test output directory and resets them through their
 * control entry before and after each test. Tests use it to lay out slots, make keys and
 * certificates directly through PKCS#11, and inspect the objects, sessions and log that TokenApi
 * leaves behind. The TokenApi instance is built lazily by api(), and helpers that open their own
 * sessions call it first so the libraries are already initialised. SetUp points TMPDIR and
 * DOVEL_TOKEN_DIR at dir_ before anything is loaded, and TearDown finalizes TokenApi before the
 * libraries are reset and unloaded. Certificates come from openssl with its gost engine, signed by
 * a CA that is made once per fixture directory.
 */
#include "token_fixture.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base64_text.h"
#include "test_paths.h"

namespace tokentest {

std::string base64Of(const std::vector<uint8_t>& bytes) { return dovel::testbase64::encode(bytes); }

std::vector<uint8_t> unbase64(const std::u16string& text) {
  return dovel::testbase64::decode<std::vector<uint8_t>>(text);
}

// Keeps only the low byte of each UTF-16 unit, so the result is exact only for characters below
// U+0100; for example, u"Ab" gives "Ab".
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(char(c));
  return out;
}

// Widens each byte to the unit of the same value, so a multi-byte UTF-8 character becomes several
// units, not one.
std::u16string wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(char16_t(c));
  return out;
}

// Returns the line just above the first line that contains text, without its newline, or an empty
// string if text is absent or sits on the first line. Trace for "a\nb\nc" and "c": at=4, end=3,
// start=rfind('\n',2)+1=2, giving "b". For "a\nb" and "b", the second rfind finds nothing, so
// start=0 and the result is "a".
std::string lineBefore(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return std::string();
  size_t end = log.rfind('\n', at);
  if (end == std::string::npos) return std::string();
  size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
  start = start == std::string::npos || end == 0 ? 0 : start + 1;
  return log.substr(start, end - start);
}

namespace {

// On a failed dlopen the returned SoftLibrary keeps a null handle, and a missing symbol leaves its
// pointer unset. RTLD_LOCAL keeps the two libraries' C_GetFunctionList symbols apart.
SoftLibrary openLibrary(const char* name) {
  SoftLibrary library;
  std::string path = dovel::testpaths::outDir() + "/" + name;
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) return library;
  auto control =
      reinterpret_cast<DovelTokenControlFunction>(dlsym(library.handle, DOVEL_TOKEN_CONTROL_NAME));
  if (control != nullptr) control(&library.control);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.handle, "C_GetFunctionList"));
  if (getList != nullptr) getList(&library.functions);
  return library;
}

}  // namespace

// The environment is set before either library or TokenApi is created so that their log and token
// state land inside dir_. The ASSERTs stop SetUp before any control call goes through a null
// pointer.
void TokenApiTest::SetUp() {
  setenv("TMPDIR", dir_.c_str(), 1);
  setenv("DOVEL_TOKEN_DIR", (dir_ + "/tokens").c_str(), 1);
  rutoken_ = openLibrary("rtPKCS11ZMR.so");
  zeltak_ = openLibrary("qvpkcs11.so");
  ASSERT_NE(rutoken_.control, nullptr) << "rtPKCS11ZMR.so with its control entry is needed";
  ASSERT_NE(zeltak_.control, nullptr) << "qvpkcs11.so with its control entry is needed";
  ASSERT_EQ(rutoken_.control->reset(), CKR_OK);
  ASSERT_EQ(zeltak_.control->reset(), CKR_OK);
  wiring_.openLog();
}

// dropApi comes first so that TokenApi finalizes the modules while they are still loaded. Clearing
// each SoftLibrary afterwards keeps any stale handle or pointer from being used again.
void TokenApiTest::TearDown() {
  dropApi();
  for (SoftLibrary* library : {&rutoken_, &zeltak_}) {
    if (library->control != nullptr) library->control->reset();
    if (library->handle != nullptr) dlclose(library->handle);
    *library = SoftLibrary();
  }
  wiring_.closeLog();
}

// Built on first use and then shared by every helper. The wiring_ pointers are passed by address,
// as the demo tool does.
TokenApi& TokenApiTest::api() {
  if (!api_) api_ = std::make_unique<TokenApi>(&wiring_.loggerPtr, nullptr, &wiring_.errorCodePtr);
  return *api_;
}

// After this call, the next api() builds a new instance, which initialises the libraries again.
void TokenApiTest::dropApi() {
  if (api_) {
    api_->finalizeModules();
    api_.reset();
  }
}

// Each present value is a bitmask in which bit n marks slot n as holding a token. For example,
// count 3 with present 5 (binary 101) initialises slots 0 and 2 as "token 0" and "token 2" and
// leaves slot 1 empty.
void TokenApiTest::layout(CK_ULONG rutokenCount, CK_ULONG rutokenPresent, CK_ULONG zeltakCount,
                          CK_ULONG zeltakPresent) {
  struct Side {
    SoftLibrary& library;
    CK_ULONG count, present;
  };
  for (Side side :
       {Side{rutoken_, rutokenCount, rutokenPresent}, Side{zeltak_, zeltakCount, zeltakPresent}}) {
    ASSERT_EQ(side.library.control->setSlots(side.count, side.present), CKR_OK);
    for (CK_SLOT_ID slot = 0; slot < side.count; ++slot) {
      if ((side.present >> slot & 1) == 0) continue;
      std::string label = "token " + std::to_string(slot);
      ASSERT_EQ(side.library.control->initToken(slot, label.c_str(), kSoPin, kUserPin), CKR_OK);
    }
  }
}

std::string TokenApiTest::logText() const { return readFile(dir_ + "/Dovel.log"); }

// Returns only the log text added since the previous call; for example, with 100 bytes seen and
// 150 now, it returns the last 50. If the log has shrunk, the whole text is returned.
std::string TokenApiTest::newLog() {
  std::string text = logText();
  std::string fresh = logSeen_ <= text.size() ? text.substr(logSeen_) : text;
  logSeen_ = text.size();
  return fresh;
}

// Sums across both libraries. The return code of openSessionCount is ignored, so a failing library
// adds 0.
CK_ULONG TokenApiTest::openSessions() {
  CK_ULONG total = 0;
  for (SoftLibrary* library : {&rutoken_, &zeltak_}) {
    CK_ULONG count = 0;
    library->control->openSessionCount(&count);
    total += count;
  }
  return total;
}

// The CA and its key, ca.key, are made only when ca.pem is missing, so every certificate issued
// within one dir_ shares this issuer.
std::string TokenApiTest::caPath() {
  std::string ca = dir_ + "/ca.pem";
  if (!std::filesystem::exists(ca)) {
    dovel::testprocess::Result made =
        run({"openssl", "req", "-engine", "gost", "-x509", "-newkey", "gost2001", "-pkeyopt",
             "paramset:A", "-nodes", "-keyout", dir_ + "/ca.key", "-out", ca, "-subj",
             "/CN=Test CA/O=Dovel Test", "-days", "30"});
    EXPECT_EQ(made.status, 0) << made.output;
  }
  return ca;
}

// Wraps the 64-byte public value in the fixed DER prefix, converts it to a PEM public key, and
// issues a CA-signed certificate for it with -force_pubkey. serial_ is incremented for each
// certificate, so file stems and serial numbers never repeat within a fixture.
std::vector<uint8_t> TokenApiTest::issueCertificate(const std::vector<uint8_t>& publicValue,
                                                    const std::string& subject) {
  // SubjectPublicKeyInfo of a GOST R 34.10-2001 key with parameter set A and the
  // GOST R 34.11-94 parameter set; the key is the token's CKA_VALUE (x then y, little-endian).
  static const uint8_t prefix[] = {0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02,
                                   0x02, 0x13, 0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02,
                                   0x02, 0x23, 0x01, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02,
                                   0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
  EXPECT_EQ(publicValue.size(), 64u);
  std::string spki(reinterpret_cast<const char*>(prefix), sizeof prefix);
  spki.append(publicValue.begin(), publicValue.end());
  std::string stem = dir_ + "/cert" + std::to_string(serial_);
  writeFile(stem + ".spki", spki);
  std::string ca = caPath();
  dovel::testprocess::Result step = run({"openssl", "pkey", "-engine", "gost", "-pubin", "-inform",
                                         "DER", "-in", stem + ".spki", "-out", stem + ".pub.pem"});
  EXPECT_EQ(step.status, 0) << step.output;
  // clang-format off
  step = run({"openssl", "x509", "-engine", "gost", "-new", "-subj", subject, "-force_pubkey",
              stem + ".pub.pem", "-CA", ca, "-CAkey", dir_ + "/ca.key", "-set_serial",
              std::to_string(serial_++), "-days", "30", "-outform", "DER", "-out", stem + ".der"});
  // clang-format on
  EXPECT_EQ(step.status, 0) << step.output;
  std::string der = readFile(stem + ".der");
  return std::vector<uint8_t>(der.begin(), der.end());
}

namespace {

// A logged-in user session on one token of a library, closed again at the end of the scope.
struct UserSession {
  // Failures are reported with EXPECT rather than ASSERT, so the constructor always finishes and
  // the destructor still logs out and closes the session.
  UserSession(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot) : f(functions) {
    EXPECT_EQ(
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    std::string pin = kUserPin;
    EXPECT_EQ(
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        CKR_OK);
  }
  ~UserSession() {
    f->C_Logout(session);
    f->C_CloseSession(session);
  }
  CK_FUNCTION_LIST_PTR f;
  CK_SESSION_HANDLE session = 0;
};

}  // namespace

// Generates a key pair kept on the token, with both halves sharing CKA_ID id. An empty label gives
// the default labels "Public Key" and "Private Key".
std::vector<uint8_t> TokenApiTest::makeKeyPair(SoftLibrary& library, CK_SLOT_ID slot,
                                               const std::string& id, const std::string& label) {
  api();  // the library is initialised by TokenApi, whose instance the test shares
  UserSession user(library.functions, slot);
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
  std::string publicLabel = label.empty() ? "Public Key" : label;
  std::string privateLabel = label.empty() ? "Private Key" : label, idBytes = id;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_LABEL, publicLabel.data(), publicLabel.size()},
                                   {CKA_GOSTR3410_PARAMS, params, sizeof params},
                                   {CKA_ID, idBytes.data(), idBytes.size()}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_LABEL, privateLabel.data(), privateLabel.size()},
                                    {CKA_GOSTR3410_PARAMS, params, sizeof params},
                                    {CKA_ID, idBytes.data(), idBytes.size()}};
  CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  EXPECT_EQ(user.f->C_GenerateKeyPair(user.session, &mechanism, publicTemplate, 5, privateTemplate,
                                      5, &publicKey, &privateKey),
            CKR_OK);
  // The public CKA_VALUE is read into a fixed 64-byte buffer, the size issueCertificate expects.
  std::vector<uint8_t> publicValue(64);
  CK_ATTRIBUTE value = {CKA_VALUE, publicValue.data(), publicValue.size()};
  EXPECT_EQ(user.f->C_GetAttributeValue(user.session, publicKey, &value, 1), CKR_OK);
  return publicValue;
}

// Groups the keys by their CKA_ID bytes, counting private keys and collecting public values. A
// single C_FindObjects call reads at most 256 handles per class.
std::map<std::string, TokenApiTest::KeysOfId> TokenApiTest::keysById(SoftLibrary& library,
                                                                     CK_SLOT_ID slot) {
  api();
  UserSession user(library.functions, slot);
  std::map<std::string, KeysOfId> keys;
  // Uses the usual two-call PKCS#11 pattern: the first call with a null pValue returns the length,
  // and the second fills a buffer of that size.
  auto read = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    EXPECT_EQ(user.f->C_GetAttributeValue(user.session, object, &attribute, 1), CKR_OK);
    std::vector<uint8_t> value(attribute.ulValueLen);
    attribute.pValue = value.data();
    EXPECT_EQ(user.f->C_GetAttributeValue(user.session, object, &attribute, 1), CKR_OK);
    return value;
  };
  for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_ATTRIBUTE byClass = {CKA_CLASS, &keyClass, sizeof keyClass};
    EXPECT_EQ(user.f->C_FindObjectsInit(user.session, &byClass, 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(256);
    CK_ULONG count = 0;
    EXPECT_EQ(user.f->C_FindObjects(user.session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(user.f->C_FindObjectsFinal(user.session), CKR_OK);
    for (CK_ULONG k = 0; k < count; ++k) {
      std::vector<uint8_t> id = read(found[k], CKA_ID);
      KeysOfId& entry = keys[std::string(id.begin(), id.end())];
      if (keyClass == CKO_PRIVATE_KEY) ++entry.privateKeys;
      else entry.publicValues.push_back(read(found[k], CKA_VALUE));
    }
  }
  return keys;
}

size_t TokenApiTest::objectCount(SoftLibrary& library, CK_SLOT_ID slot) {
  api();
  UserSession user(library.functions, slot);
  // The empty template matches every object the logged-in session can see, and at most 1024 are
  // counted.
  EXPECT_EQ(user.f->C_FindObjectsInit(user.session, nullptr, 0), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> found(1024);
  CK_ULONG count = 0;
  EXPECT_EQ(user.f->C_FindObjects(user.session, found.data(), found.size(), &count), CKR_OK);
  EXPECT_EQ(user.f->C_FindObjectsFinal(user.session), CKR_OK);
  return count;
}

// Stores the issued DER as a certificate object under the same CKA_ID as the key pair, so key and
// certificate can be matched by id. The DER is returned for comparison.
std::vector<uint8_t> TokenApiTest::makeKeyAndCertificate(SoftLibrary& library, CK_SLOT_ID slot,
                                                         const std::string& id,
                                                         const std::string& subject) {
  std::vector<uint8_t> der = issueCertificate(makeKeyPair(library, slot, id), subject);
  UserSession user(library.functions, slot);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  std::string certificateLabel = "Certificate", idBytes = id;
  CK_ATTRIBUTE certificateTemplate[] = {
      {CKA_CLASS, &certificateClass, sizeof certificateClass},
      {CKA_TOKEN, &yes, 1},
      {CKA_LABEL, certificateLabel.data(), certificateLabel.size()},
      {CKA_ID, idBytes.data(), idBytes.size()},
      {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE certificate = 0;
  EXPECT_EQ(user.f->C_CreateObject(user.session, certificateTemplate, 5, &certificate), CKR_OK);
  return der;
}

}  // namespace tokentest
