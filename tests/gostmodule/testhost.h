// A test host for qvPKCS11x.so: loads the module with dlopen and lends it the
// function list of a small fake token written here.
//
// The fake keeps objects as attribute lists (certificates, public and private
// GOST R 34.10-2001 keys made with OpenSSL's GOST engine), implements the
// functions the module calls (C_GetAttributeValue, C_FindObjects*, C_Digest*
// with CKM_GOSTR3411, C_SignInit/C_Sign with CKM_GOSTR3410), records every
// call, and can fail the n-th call of a function with a chosen CK_RV. A
// failed call ends the operation it belongs to, as on a real token (a failed
// C_FindObjects leaves the search open, as PKCS#11 allows, and so does
// CKR_BUFFER_TOO_SMALL from C_Sign or C_DigestFinal, which asks for 128 and 64 bytes).
#pragma once

#include "module.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_files.h"

namespace gosttest {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// ---------------------------------------------------------------------------
// OpenSSL helpers (the GOST engine is loaded and made the default on first use).

void loadGostEngine();
// A new GOST R 34.10-2001 key pair with the parameter set "A", "B", "C", "XA" or "XB".
PkeyPtr makeGostKey(const char* paramset = "A");
// A self-signed certificate (md_gost94) for the key, subject CN = commonName.
X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName);
// A certificate for `key` issued by `issuerCert`/`issuerKey`.
X509Ptr makeIssuedCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuerCert,
                              EVP_PKEY* issuerKey);
Bytes toDer(X509* certificate);
std::string toPem(X509* certificate);
// GOST R 34.11-94 (parameter set 1.2.643.2.2.30.1) of the data, computed in software.
Bytes gostHash(const Bytes& data);
// The public key as a token keeps it: x then y, 32 bytes each, least significant byte first.
Bytes publicKeyValue(EVP_PKEY* key);
// DER object identifier (9 bytes) of the key's GOST R 34.10-2001 parameter set.
Bytes paramsetOid(const char* paramset);
// Signs and verifies a digest with a software key through OpenSSL: the check
// that ordinary GOST signing in the process is undisturbed.
bool softwareSignAndVerify(EVP_PKEY* key, const Bytes& data);

// ---------------------------------------------------------------------------
// Files and programs.

// A fresh directory of its own, removed with its contents.
struct TempDir : dovel::testfiles::ScratchDir {
  TempDir() : ScratchDir("gostmodule") {}
};

void writeFile(const std::string& path, const Bytes& bytes);
void writeFile(const std::string& path, const std::string& text);
Bytes readFile(const std::string& path);

// Verifies a DER PKCS#7/CMS signature with `openssl cms -verify -engine gost`,
// trusting `signer`; `detachedContent` given means a detached signature over
// it. Returns true when openssl accepts; `content` receives the content that
// openssl extracted, `diagnostics` its messages.
bool opensslVerifies(const Bytes& signedData, X509* signer, const Bytes* detachedContent,
                     Bytes* content = nullptr, std::string* diagnostics = nullptr);

// ---------------------------------------------------------------------------
// The fake token.

struct CallRecord {
  std::string function;  // "C_Sign", "C_DigestUpdate", ...
  CK_SESSION_HANDLE session = 0;
  CK_MECHANISM_TYPE mechanism = 0;  // for *Init; for C_Sign/C_Digest* the operation's mechanism
  Bytes input;                      // data passed to C_Sign / C_DigestUpdate
  std::vector<CK_ATTRIBUTE_TYPE> attributes;  // types asked for / searched for
  CK_RV result = CKR_OK;
};

class FakeToken {
 public:
  // The fake whose functions the list reaches; the last constructed one is current.
  FakeToken();
  ~FakeToken();
  FakeToken(const FakeToken&) = delete;
  FakeToken& operator=(const FakeToken&) = delete;

  // The PKCS#11 function list to lend to the module (functions the fake does
  // not offer return CKR_FUNCTION_NOT_SUPPORTED).
  static CK_FUNCTION_LIST functionList();

  struct KeyObjects {
    CK_OBJECT_HANDLE certificate = 0;  // 0 when no certificate was given
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
  };
  // Stores a key pair (and its certificate) under CKA_ID `id`.
  KeyObjects addKeyPair(EVP_PKEY* key, const Bytes& id, X509* certificate,
                        const char* paramset = "A");
  // Stores any object as an attribute list; the returned handle names it.
  CK_OBJECT_HANDLE addObject(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& attributes,
                             EVP_PKEY* privateKey = nullptr);

  // The `nth` (1-based) call of `function` from now on answers `rv` and does nothing else.
  void failCall(const std::string& function, int nth, CK_RV rv);
  // The next call of `function` first runs `hook` (as a host that calls back into the module
  // would).
  void onNextCall(const std::string& function, std::function<void()> hook);

  const std::vector<CallRecord>& calls() const { return calls_; }
  std::vector<CallRecord> callsOf(const std::string& function) const;
  void clearCalls() { calls_.clear(); }
  // True when a search, digest or signature is still open on the token.
  bool operationOpen() const;

  static constexpr CK_SESSION_HANDLE kSession = 0x5E55;

  // Used by the function list's entries; each entry runs under `mutex`, so
  // calls from several threads are safe (but share one session's operations).
  std::recursive_mutex mutex;
  static FakeToken* current();
  bool shouldFail(const std::string& function, CK_RV& rv);
  CallRecord& record(const std::string& function, CK_SESSION_HANDLE session);

  struct Object {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> attributes;
    PkeyPtr privateKey;
  };
  std::map<CK_OBJECT_HANDLE, Object> objects;
  // Open operations.
  bool searching = false;
  std::vector<CK_OBJECT_HANDLE> searchResults;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest{nullptr, EVP_MD_CTX_free};
  CK_OBJECT_HANDLE signingKey = 0;
  bool signing = false;

 private:
  std::vector<CallRecord> calls_;
  std::map<std::string, std::map<int, CK_RV>> failures_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::function<void()>> hooks_;
  CK_OBJECT_HANDLE nextHandle_ = 0x100;
};

// ---------------------------------------------------------------------------
// The module, loaded once per process from the plug-in's directory.

class ModuleHost {
 public:
  static ModuleHost& instance();
  LM_FUNCTION_LIST* main() const { return main_; }
  LM_LOW_LEVEL_FUNCTION_LIST* lowLevel() const { return lowLevel_; }
  void* handle() const { return handle_; }
  // lmInitialize with the fake's function list.
  void initialize() const;

 private:
  ModuleHost();
  void* handle_ = nullptr;
  LM_FUNCTION_LIST* main_ = nullptr;
  LM_LOW_LEVEL_FUNCTION_LIST* lowLevel_ = nullptr;
};

// A buffer the module returned, released through lmFreeBuffer.
class ModuleBuffer {
 public:
  ModuleBuffer() = default;
  ~ModuleBuffer();
  ModuleBuffer(const ModuleBuffer&) = delete;
  ModuleBuffer& operator=(const ModuleBuffer&) = delete;
  CK_BYTE** out() { return &data_; }
  char** text() { return reinterpret_cast<char**>(&data_); }
  CK_ULONG* length() { return &length_; }
  Bytes bytes() const { return data_ == nullptr ? Bytes{} : Bytes(data_, data_ + length_); }
  const CK_BYTE* data() const { return data_; }

 private:
  CK_BYTE* data_ = nullptr;
  CK_ULONG length_ = 0;
};

}  // namespace gosttest
