/*
 * Supplies OpenSSL GOST helpers, file and openssl-process helpers, a fake PKCS#11 token and the
 * loader of the module under test. Each fake entry point starts with a Call, which finds the
 * current FakeToken, holds its recursive mutex for the whole call, runs a pending hook, records
 * the call and consumes any failure set up for it. The entry then checks the session and the
 * token's open operations (searching, digest, signing) and updates them. A FakeToken must exist
 * before the module calls through the list, since FakeToken::current() throws otherwise.
 * ModuleHost loads the module once, and ModuleBuffer frees module output through lmFreeBuffer.
 */
#include "testhost.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include "test_paths.h"
#include "test_process.h"

namespace gosttest {
namespace {

// Throws std::runtime_error, so a helper failure ends the current test with the message instead of
// returning a bad value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The engine is loaded first because the md_gost94 name only resolves once the engine has
// registered it.
const EVP_MD* gost94() {
  loadGostEngine();
  const EVP_MD* md = EVP_get_digestbyname("md_gost94");
  if (md == nullptr) fail("md_gost94 is not available");
  return md;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The raw bytes of the class number in host byte order, the form the fake's attribute search
// compares byte for byte.
Bytes classValue(CK_OBJECT_CLASS c) {
  Bytes b(sizeof c);
  std::memcpy(b.data(), &c, sizeof c);
  return b;
}

// Fills but does not sign a certificate; with no issuer the subject name is reused, making it
// self-issued. The static counter gives each certificate in the process a distinct serial: 1, 2, 3
// and so on.
X509Ptr newCertificate(EVP_PKEY* key, const std::string& commonName, X509_NAME* issuer) {
  X509Ptr cert(X509_new());
  static long serial = 1;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? issuer : name);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("X509_set_pubkey");
  return cert;
}

}  // namespace

// ---------------------------------------------------------------------------

void loadGostEngine() {
  static std::once_flag once;
  // Runs the setup once per process, even across threads; if fail() throws inside, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    ENGINE* engine = ENGINE_by_id("gost");
    if (engine == nullptr || ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1)
      fail("GOST engine not available");
    // Drops the reference ENGINE_by_id took; ENGINE_set_default holds its own, so the engine stays
    // the default.
    ENGINE_free(engine);
  });
}

PkeyPtr makeGostKey(const char* paramset) {
  loadGostEngine();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
  EVP_PKEY* key = nullptr;
  // Any failing step throws, and the short-circuit keeps a null context from reaching keygen; a
  // paramset string the engine refuses throws too.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1)
    fail("GOST R 34.10-2001 key generation");
  return PkeyPtr(key);
}

X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName) {
  X509Ptr cert = newCertificate(key, commonName, nullptr);
  if (X509_sign(cert.get(), key, gost94()) <= 0) fail("X509_sign");
  return cert;
}

X509Ptr makeIssuedCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuerCert,
                              EVP_PKEY* issuerKey) {
  X509Ptr cert = newCertificate(key, commonName, X509_get_subject_name(issuerCert));
  if (X509_sign(cert.get(), issuerKey, gost94()) <= 0) fail("X509_sign");
  return cert;
}

Bytes toDer(X509* certificate) {
  // Two passes: the first call only returns the length, and the second writes and advances p.
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) fail("i2d_X509");
  Bytes der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(certificate, &p);
  return der;
}

std::string toPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // data points into the BIO's memory, so the string copies it before bio is freed at return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

Bytes gostHash(const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  // The digest is 32 bytes; any other reported length counts as failure.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, gost94(), nullptr) != 1 ||
      length != 32)
    fail("GOST R 34.11-94 digest");
  return out;
}

Bytes publicKeyValue(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) fail("X509_PUBKEY_set");
  const unsigned char* bits = nullptr;
  int bitsLength = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, pub);
  // Decoded before pub is freed, because bits points into pub; the decoded string holds its own
  // copy afterwards. Anything other than 64 bytes, 32 per coordinate, throws.
  ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &bits, bitsLength);
  X509_PUBKEY_free(pub);
  if (octets == nullptr || ASN1_STRING_length(octets) != 64) fail("GOST public key encoding");
  Bytes value(ASN1_STRING_get0_data(octets), ASN1_STRING_get0_data(octets) + 64);
  ASN1_OCTET_STRING_free(octets);
  return value;
}

Bytes paramsetOid(const char* paramset) {
  static const std::map<std::string, Bytes> kSets = {
      {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
      {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
      {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
      {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
      {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}},
  };
  auto it = kSets.find(paramset);
  if (it == kSets.end()) fail(std::string("unknown parameter set ") + paramset);
  return it->second;
}

bool softwareSignAndVerify(EVP_PKEY* key, const Bytes& data) {
  MdCtxPtr signCtx(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign with a null buffer only reports the maximum signature size; the
  // second writes and may lower length, hence the resize.
  if (EVP_DigestSignInit(signCtx.get(), nullptr, gost94(), nullptr, key) != 1 ||
      EVP_DigestSign(signCtx.get(), nullptr, &length, data.data(), data.size()) != 1)
    return false;
  Bytes signature(length);
  if (EVP_DigestSign(signCtx.get(), signature.data(), &length, data.data(), data.size()) != 1)
    return false;
  signature.resize(length);
  // Verification uses a fresh context with the same key, and any OpenSSL failure returns false
  // rather than throwing.
  MdCtxPtr verifyCtx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(verifyCtx.get(), nullptr, gost94(), nullptr, key) == 1 &&
         EVP_DigestVerify(verifyCtx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

// ---------------------------------------------------------------------------

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, Bytes(text.begin(), text.end()));
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool opensslVerifies(const Bytes& signedData, X509* signer, const Bytes* detachedContent,
                     Bytes* content, std::string* diagnostics) {
  TempDir dir;
  writeFile(dir.file("signature.der"), signedData);
  // The signer's own certificate is the only trust anchor passed with -CAfile, so a self-signed
  // signer verifies.
  writeFile(dir.file("signer.pem"), toPem(signer));
  // clang-format off
  std::vector<std::string> argv = {"openssl", "cms",         "-verify", "-engine", "gost",
                                   "-inform", "DER",         "-in",     dir.file("signature.der"),
                                   "-binary", "-CAfile",     dir.file("signer.pem"),
                                   "-out",    dir.file("content")};
  // clang-format on
  if (detachedContent != nullptr) {
    // A detached signature's content is supplied through -content; without it openssl takes the
    // content from the signature itself.
    writeFile(dir.file("data"), *detachedContent);
    argv.push_back("-content");
    argv.push_back(dir.file("data"));
  }
  dovel::testprocess::Result result = dovel::testprocess::run(argv);
  if (diagnostics != nullptr) *diagnostics = result.output;
  if (content != nullptr) *content = readFile(dir.file("content"));
  return result.status == 0;
}

// ---------------------------------------------------------------------------
// The fake token's function list.

namespace {

// The token the fake entry points act on, set by the most recent constructor.
FakeToken* g_current = nullptr;

CK_RV notSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

// One call reaching the fake: the token held for the call's length, the call recorded, and the
// failure a test set up for this call (if any) in `injected`.
struct Call {
  // Members initialize in declaration order: the lock is held before the hook, the record and the
  // failure count run, and injected is CKR_OK before shouldFail may overwrite it. The mutex is
  // recursive, so a hook that calls back into the fake on the same thread does not deadlock.
  Call(const char* function, CK_SESSION_HANDLE session)
      : t(FakeToken::current()), guard(t->mutex), r(t->record(function, session)),
        failed(t->shouldFail(function, injected)) {}
  CK_RV done(CK_RV rv) { return r.result = rv; }

  FakeToken* t;
  std::lock_guard<std::recursive_mutex> guard;
  CallRecord& r;
  CK_RV injected = CKR_OK;
  bool failed;
};

// A call that ends an operation (C_DigestFinal, C_Sign) failing as a test asked: a buffer too
// small leaves the operation open and tells `size`, as PKCS#11 has it; any other failure ends it.
template <class End>
CK_RV injectedFinalFailure(Call& c, CK_ULONG_PTR length, CK_ULONG size, End end) {
  // For example, CKR_BUFFER_TOO_SMALL injected into C_Sign sets *length to 128 and leaves signing
  // true, while CKR_DEVICE_ERROR runs end() and closes it.
  if (c.injected == CKR_BUFFER_TOO_SMALL) *length = size;
  else end();
  return c.done(c.injected);
}

// The output rule of C_DigestFinal and C_Sign: without a buffer the call tells the size, with one
// too small it says so; false (and the result in *rv) unless `size` bytes are to be written.
bool roomFor(CK_BYTE_PTR out, CK_ULONG_PTR length, CK_ULONG size, CK_RV* rv) {
  // For C_Sign (size 64), a null buffer gives *length 64 and CKR_OK, and a 32-byte buffer gives 64
  // and CKR_BUFFER_TOO_SMALL; neither writes, and the operation stays open.
  if (out != nullptr && *length >= size) return true;
  *rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  *length = size;
  return false;
}

// What every *Init of the fake checks, in order: a failure a test set up, the session, an
// operation already going on, and the one mechanism (without parameters) it takes. CKR_OK when
// the operation may begin.
CK_RV initChecks(Call& c, CK_MECHANISM_PTR mechanism, bool active, CK_MECHANISM_TYPE takes) {
  // The mechanism is recorded before any check, as ~0UL when none was given, so even refused inits
  // show what was asked.
  c.r.mechanism = mechanism != nullptr ? mechanism->mechanism : ~0UL;
  if (c.failed) return c.injected;
  if (c.r.session != FakeToken::kSession) return CKR_SESSION_HANDLE_INVALID;
  if (active) return CKR_OPERATION_ACTIVE;
  if (mechanism == nullptr || mechanism->mechanism != takes || mechanism->pParameter != nullptr)
    return CKR_MECHANISM_INVALID;
  return CKR_OK;
}

// Ends the digest operation, answering `rv`.
CK_RV endDigest(Call& c, CK_RV rv) {
  c.t->digest.reset();
  return c.done(rv);
}

// Requested types are recorded before any check. Each template entry is answered on its own, and
// an error on one does not stop the rest; the code returned is the last error met, so a missing
// type followed by a short buffer answers CKR_BUFFER_TOO_SMALL.
CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Call c("C_GetAttributeValue", session);
  for (CK_ULONG i = 0; i < count; ++i) c.r.attributes.push_back(templ[i].type);
  if (c.failed) return c.done(c.injected);
  if (session != FakeToken::kSession) return c.done(CKR_SESSION_HANDLE_INVALID);
  auto it = c.t->objects.find(object);
  if (it == c.t->objects.end()) return c.done(CKR_OBJECT_HANDLE_INVALID);
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    const Bytes* value = nullptr;
    // When an object lists a type twice, the first one wins.
    for (const auto& a : it->second.attributes) {
      if (a.first == templ[i].type) {
        value = &a.second;
        break;
      }
    }
    if (value == nullptr) {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (templ[i].pValue == nullptr) {
      templ[i].ulValueLen = value->size();
    } else if (templ[i].ulValueLen < value->size()) {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!value->empty()) std::memcpy(templ[i].pValue, value->data(), value->size());
      templ[i].ulValueLen = value->size();
    }
  }
  return c.done(rv);
}

// An object matches when each template attribute is present with a byte-equal value; a null pValue
// stands for an empty value, and an empty template matches every object. Results come in map
// order, by ascending handle.
CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Call c("C_FindObjectsInit", session);
  FakeToken* t = c.t;
  for (CK_ULONG i = 0; i < count; ++i) c.r.attributes.push_back(templ[i].type);
  if (c.failed) return c.done(c.injected);
  if (session != FakeToken::kSession) return c.done(CKR_SESSION_HANDLE_INVALID);
  if (t->searching) return c.done(CKR_OPERATION_ACTIVE);
  t->searchResults.clear();
  for (const auto& [handle, object] : t->objects) {
    bool matches = true;
    for (CK_ULONG i = 0; i < count && matches; ++i) {
      const auto* wanted = static_cast<const unsigned char*>(templ[i].pValue);
      Bytes value(wanted, wanted + (wanted == nullptr ? 0 : templ[i].ulValueLen));
      bool found = false;
      for (const auto& a : object.attributes) {
        if (a.first == templ[i].type) {
          found = a.second == value;
          break;
        }
      }
      matches = found;
    }
    if (matches) t->searchResults.push_back(handle);
  }
  t->searching = true;
  return c.done(CKR_OK);
}

CK_RV fakeFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                      CK_ULONG_PTR count) {
  Call c("C_FindObjects", session);
  FakeToken* t = c.t;
  if (c.failed) return c.done(c.injected);  // the search stays open
  if (!t->searching) return c.done(CKR_OPERATION_NOT_INITIALIZED);
  CK_ULONG n = 0;
  // Hands out up to max handles from the front and removes them, so later calls go on where this
  // one stopped; an exhausted search answers CKR_OK with a count of 0.
  while (n < max && !t->searchResults.empty()) {
    handles[n++] = t->searchResults.front();
    t->searchResults.erase(t->searchResults.begin());
  }
  *count = n;
  return c.done(CKR_OK);
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE session) {
  Call c("C_FindObjectsFinal", session);
  // The search is closed before the injected failure is checked, so even a failed
  // C_FindObjectsFinal ends it.
  const bool wasSearching = c.t->searching;
  c.t->searching = false;
  if (c.failed) return c.done(c.injected);
  return c.done(wasSearching ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED);
}

CK_RV fakeDigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  Call c("C_DigestInit", session);
  FakeToken* t = c.t;
  if (CK_RV rv = initChecks(c, mechanism, t->digest != nullptr, CKM_GOSTR3411); rv != CKR_OK)
    return c.done(rv);
  t->digest.reset(EVP_MD_CTX_new());
  // Hashes through OpenSSL's defaults, as an in-process token would.
  if (!t->digest ||
      EVP_DigestInit_ex(t->digest.get(), EVP_get_digestbyname("md_gost94"), nullptr) != 1)
    return endDigest(c, CKR_DEVICE_ERROR);
  return c.done(CKR_OK);
}

CK_RV fakeDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  Call c("C_DigestUpdate", session);
  FakeToken* t = c.t;
  c.r.mechanism = CKM_GOSTR3411;
  // Input is recorded before the checks; unlike in C_FindObjects, an injected failure here ends
  // the operation.
  c.r.input.assign(data, data + length);
  if (c.failed) return endDigest(c, c.injected);
  if (!t->digest) return c.done(CKR_OPERATION_NOT_INITIALIZED);
  if (EVP_DigestUpdate(t->digest.get(), data, length) != 1) return endDigest(c, CKR_DEVICE_ERROR);
  return c.done(CKR_OK);
}

CK_RV fakeDigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR length) {
  Call c("C_DigestFinal", session);
  FakeToken* t = c.t;
  c.r.mechanism = CKM_GOSTR3411;
  // An injected CKR_BUFFER_TOO_SMALL reports 64 and keeps the digest open; other injected codes
  // end it.
  if (c.failed) return injectedFinalFailure(c, length, 64, [t] { t->digest.reset(); });
  if (!t->digest) return c.done(CKR_OPERATION_NOT_INITIALIZED);
  CK_RV rv = CKR_OK;
  // A size query or a short buffer returns here with the digest still open, so the caller can
  // retry with 32 bytes.
  if (!roomFor(digest, length, 32, &rv)) return c.done(rv);
  unsigned int written = 0;
  int ok = EVP_DigestFinal_ex(t->digest.get(), digest, &written);
  // After EVP_DigestFinal_ex the context is spent, so the operation ends whether it succeeded or
  // not.
  t->digest.reset();
  *length = written;
  return c.done(ok == 1 ? CKR_OK : CKR_DEVICE_ERROR);
}

CK_RV fakeSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  Call c("C_SignInit", session);
  FakeToken* t = c.t;
  if (CK_RV rv = initChecks(c, mechanism, t->signing, CKM_GOSTR3410); rv != CKR_OK)
    return c.done(rv);
  auto it = t->objects.find(key);
  // Only objects stored with an EVP key can sign; a public key or certificate handle is an invalid
  // key.
  if (it == t->objects.end() || !it->second.privateKey) return c.done(CKR_KEY_HANDLE_INVALID);
  t->signing = true;
  t->signingKey = key;
  return c.done(CKR_OK);
}

CK_RV fakeSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength) {
  Call c("C_Sign", session);
  FakeToken* t = c.t;
  c.r.mechanism = CKM_GOSTR3410;
  c.r.input.assign(data, data + length);
  if (c.failed) return injectedFinalFailure(c, signatureLength, 128, [t] { t->signing = false; });
  if (!t->signing) return c.done(CKR_OPERATION_NOT_INITIALIZED);
  CK_RV rv = CKR_OK;
  if (!roomFor(signature, signatureLength, 64, &rv)) return c.done(rv);
  // Once past the size check, the operation ends, even when the data length is then refused.
  t->signing = false;
  // Only 32 bytes are taken, and they are signed as a finished digest, without hashing again.
  if (length != 32) return c.done(CKR_DATA_LEN_RANGE);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(t->objects[t->signingKey].privateKey.get(), nullptr));
  size_t written = 64;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), signature, &written, data, length) != 1)
    return c.done(CKR_DEVICE_ERROR);
  *signatureLength = written;
  return c.done(CKR_OK);
}

}  // namespace

FakeToken::FakeToken() {
  loadGostEngine();
  // Loads the engine so C_DigestInit can find md_gost94, and makes this token the one every entry
  // point reaches.
  g_current = this;
}

FakeToken::~FakeToken() {
  // Clears the pointer only if this token is still current, so destroying an older token leaves a
  // newer one in place.
  if (g_current == this) g_current = nullptr;
}

FakeToken* FakeToken::current() {
  if (g_current == nullptr) fail("no fake token");
  return g_current;
}

CK_FUNCTION_LIST FakeToken::functionList() {
  CK_FUNCTION_LIST list;
  // Returned by value, so each caller gets a copy it may edit, as the host-interface test does by
  // swapping one entry.
  std::memset(&list, 0, sizeof list);
  list.version = {2, 20};
  // Every entry answers; the ones the module never calls say they are not offered.
  auto** entries = reinterpret_cast<void**>(reinterpret_cast<char*>(&list) +
                                            offsetof(CK_FUNCTION_LIST, C_Initialize));
  // Every slot from C_Initialize onward first gets notSupported, and the assignments below then
  // install the nine fakes.
  for (size_t i = 0; i < 68; ++i) entries[i] = reinterpret_cast<void*>(&notSupported);
  list.C_GetAttributeValue = fakeGetAttributeValue;
  list.C_FindObjectsInit = fakeFindObjectsInit;
  list.C_FindObjects = fakeFindObjects;
  list.C_FindObjectsFinal = fakeFindObjectsFinal;
  list.C_DigestInit = fakeDigestInit;
  list.C_DigestUpdate = fakeDigestUpdate;
  list.C_DigestFinal = fakeDigestFinal;
  list.C_SignInit = fakeSignInit;
  list.C_Sign = fakeSign;
  return list;
}

FakeToken::KeyObjects FakeToken::addKeyPair(EVP_PKEY* key, const Bytes& id, X509* certificate,
                                            const char* paramset) {
  // Objects get ascending handles in the order certificate, public key, private key, and all share
  // CKA_ID. Only the private key object carries the EVP key, and it has no CKA_VALUE.
  KeyObjects handles;
  if (certificate != nullptr) {
    handles.certificate = addObject(
        {{CKA_CLASS, classValue(CKO_CERTIFICATE)}, {CKA_ID, id}, {CKA_VALUE, toDer(certificate)}});
  }
  handles.publicKey = addObject({{CKA_CLASS, classValue(CKO_PUBLIC_KEY)},
                                 {CKA_ID, id},
                                 {CKA_VALUE, publicKeyValue(key)},
                                 {CKA_GOSTR3410_PARAMS, paramsetOid(paramset)}});
  handles.privateKey = addObject({{CKA_CLASS, classValue(CKO_PRIVATE_KEY)},
                                  {CKA_ID, id},
                                  {CKA_GOSTR3410_PARAMS, paramsetOid(paramset)}},
                                 key);
  return handles;
}

CK_OBJECT_HANDLE FakeToken::addObject(
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& attributes, EVP_PKEY* privateKey) {
  CK_OBJECT_HANDLE handle = nextHandle_++;
  Object& object = objects[handle];
  object.attributes = attributes;
  if (privateKey != nullptr) {
    // The object takes its own reference, so the caller still owns and frees its key.
    EVP_PKEY_up_ref(privateKey);
    object.privateKey.reset(privateKey);
  }
  return handle;
}

void FakeToken::failCall(const std::string& function, int nth, CK_RV rv) {
  // nth counts from the calls made so far: after 3 calls, nth = 2 makes the 5th call fail. Setting
  // the same call twice keeps the later code.
  failures_[function][counts_[function] + nth] = rv;
}

bool FakeToken::shouldFail(const std::string& function, CK_RV& rv) {
  // Every call is counted, failed or not, and a matching entry is erased, so each failure that was
  // set fires once.
  int n = ++counts_[function];
  auto f = failures_.find(function);
  if (f == failures_.end()) return false;
  auto it = f->second.find(n);
  if (it == f->second.end()) return false;
  rv = it->second;
  f->second.erase(it);
  return true;
}

void FakeToken::onNextCall(const std::string& function, std::function<void()> hook) {
  hooks_[function] = std::move(hook);
}

CallRecord& FakeToken::record(const std::string& function, CK_SESSION_HANDLE session) {
  // A hook runs before this call is recorded, so that what it records comes first.
  auto hook = hooks_.find(function);
  if (hook != hooks_.end()) {
    // The hook is moved out and erased before it runs, so a hook that calls the same function does
    // not run again.
    std::function<void()> run = std::move(hook->second);
    hooks_.erase(hook);
    run();
  }
  CallRecord r;
  r.function = function;
  r.session = session;
  calls_.push_back(std::move(r));
  return calls_.back();
}

std::vector<CallRecord> FakeToken::callsOf(const std::string& function) const {
  std::vector<CallRecord> out;
  for (const CallRecord& r : calls_)
    if (r.function == function) out.push_back(r);
  return out;
}

bool FakeToken::operationOpen() const { return searching || digest != nullptr || signing; }

// ---------------------------------------------------------------------------

ModuleHost& ModuleHost::instance() {
  static ModuleHost host;
  return host;
}

ModuleHost::ModuleHost() {
  std::string path = dovel::testpaths::outDir() + "/qvPKCS11x.so";
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here; RTLD_LOCAL keeps
  // the module's symbols out of the global namespace.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) fail(std::string("dlopen: ") + dlerror());
  auto getMain =
      reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(handle_, "lmGetFunctionList"));
  auto getLow = reinterpret_cast<void (*)(LM_LOW_LEVEL_FUNCTION_LIST**)>(
      dlsym(handle_, "lmGetLowLevelFunctionList"));
  if (getMain == nullptr || getLow == nullptr) fail("the module's exports are missing");
  getMain(&main_);
  getLow(&lowLevel_);
}

void ModuleHost::initialize() const { main_->lmInitialize(FakeToken::functionList()); }

ModuleBuffer::~ModuleBuffer() {
  if (data_ != nullptr) ModuleHost::instance().main()->lmFreeBuffer(data_);
}

}  // namespace gosttest
