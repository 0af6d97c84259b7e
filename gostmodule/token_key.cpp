// The token signing frame: the module's own engine whose GOST R 34.10-2001 key
// method signs on the token, and its token-backed GOST R 34.11-94 digest.
#include "token_key.h"

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <thread>

namespace gostmodule {

using dovel::ossl::BioPtr, dovel::ossl::OsslPtr, dovel::ossl::X509Ptr;

namespace {

// Fixed sizes that the token's answers must match exactly: a GOST R 34.10-2001 signature and a
// GOST R 34.11-94 digest.
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kDigestSize = 32;

// What the digest callbacks see of the frame that is running (under the signing mutex).
struct ActiveFrame {
  // Session on which token digests are opened, taken from the frame constructor's argument.
  CK_SESSION_HANDLE session = 0;
  bool digestInstalled = false;  // our digest is OpenSSL's default right now
  bool digestOpen = false;       // a C_DigestInit succeeded and was not yet ended
  bool digestFailed = false;     // a token digest step failed during this frame
  CK_ULONG digestWanted = 0;     // the digest size the token asked for, if it refused ours
  // Engine that supplied GOST R 34.11-94 before ours became the default. It is held as a
  // functional reference, released through ENGINE_finish, and made default again by removeDigest.
  OsslPtr<ENGINE, ENGINE_finish> previousDigestEngine;
};
ActiveFrame* g_active = nullptr;               // read and written only by the frame's thread
std::atomic<std::thread::id> g_frameThread{};  // that thread; no thread when no frame runs

// The running frame when it belongs to this thread. Another thread that
// reaches the token callbacks (by hashing while this one signs) gets nothing:
// its digest fails rather than feeding the token's session.
ActiveFrame* ownFrame() {
  // The thread ids are compared first, so g_active is only ever returned to the thread that set
  // it.
  return g_frameThread.load() == std::this_thread::get_id() ? g_active : nullptr;
}

// Per digest context: the session the digest runs on.
struct TokenDigestState {
  CK_SESSION_HANDLE session;
};

int tokenSign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
              size_t tbslen);
int tokenDigestInit(EVP_MD_CTX* ctx);
int tokenDigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);
int tokenDigestFinal(EVP_MD_CTX* ctx, unsigned char* md);
int tokenDigestCopy(EVP_MD_CTX* to, const EVP_MD_CTX* from);
int tokenDigestCleanup(EVP_MD_CTX* ctx);

// The module's engine: built once, kept for the life of the process (OpenSSL
// objects may hold references to it after any call).
struct TokenEngine {
  ENGINE* engine = nullptr;
  EVP_PKEY_METHOD* keyMethod = nullptr;
  EVP_MD* digest = nullptr;
  int exIndex = -1;
};
TokenEngine g_tokenEngine;

// ENGINE pkey-method callback. With a null method it reports the one supported nid; otherwise it
// returns the token key method for GOST R 34.10-2001 and 0 for any other nid.
int keyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  static const int kNids[] = {NID_id_GostR3410_2001};
  if (method == nullptr) {
    *nids = kNids;
    return 1;
  }
  *method = nid == NID_id_GostR3410_2001 ? g_tokenEngine.keyMethod : nullptr;
  return *method != nullptr ? 1 : 0;
}

// The same callback protocol for digests: only GOST R 34.11-94, answered with the token-backed
// EVP_MD.
int digests(ENGINE*, const EVP_MD** digest, const int** nids, int nid) {
  static const int kNids[] = {NID_id_GostR3411_94};
  if (digest == nullptr) {
    *nids = kNids;
    return 1;
  }
  *digest = nid == NID_id_GostR3411_94 ? g_tokenEngine.digest : nullptr;
  return *digest != nullptr ? 1 : 0;
}

// Builds the module's engine from the GOST engine's key method. Called under
// the signing mutex; a failure leaves nothing half-built and is tried again.
bool buildTokenEngine() {
  // The engine is assigned last, so a non-null engine means every field of g_tokenEngine is set.
  if (g_tokenEngine.engine != nullptr) return true;
  OsslPtr<ENGINE, ENGINE_free> gost(ENGINE_by_id("gost"));
  if (!gost) return false;
  // The method belongs to the gost engine, whose handle is released when gost goes out of scope.
  // Only the copy made below is kept.
  const EVP_PKEY_METHOD* gostMethod = ENGINE_get_pkey_meth(gost.get(), NID_id_GostR3410_2001);
  if (gostMethod == nullptr) return false;

  int id = 0;
  int flags = 0;
  EVP_PKEY_meth_get0_info(&id, &flags, gostMethod);
  // The copy takes over the gost method's flags and callbacks. Only sign is replaced, and the gost
  // engine's sign-init callback is kept.
  EVP_PKEY_METHOD* method = EVP_PKEY_meth_new(NID_id_GostR3410_2001, flags);
  if (method == nullptr) return false;
  EVP_PKEY_meth_copy(method, gostMethod);
  int (*signInit)(EVP_PKEY_CTX*) = nullptr;
  int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
  EVP_PKEY_meth_get_sign(gostMethod, &signInit, &sign);
  EVP_PKEY_meth_set_sign(method, signInit, tokenSign);

  // These callbacks route every hash step to the token. app_datasize makes OpenSSL allocate a
  // TokenDigestState in each context, and the result size matches kDigestSize.
  EVP_MD* digest = EVP_MD_meth_new(NID_id_GostR3411_94, NID_undef);
  ENGINE* engine = ENGINE_new();
  int exIndex = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  bool ok =
      digest != nullptr && engine != nullptr && exIndex >= 0 &&
      EVP_MD_meth_set_result_size(digest, kDigestSize) &&
      EVP_MD_meth_set_input_blocksize(digest, 32) &&
      EVP_MD_meth_set_app_datasize(digest, sizeof(TokenDigestState)) &&
      EVP_MD_meth_set_init(digest, tokenDigestInit) &&
      EVP_MD_meth_set_update(digest, tokenDigestUpdate) &&
      EVP_MD_meth_set_final(digest, tokenDigestFinal) &&
      EVP_MD_meth_set_copy(digest, tokenDigestCopy) &&
      EVP_MD_meth_set_cleanup(digest, tokenDigestCleanup) &&
      ENGINE_set_id(engine, "qvPKCS11x-token") &&
      ENGINE_set_name(engine, "GOST R 34.10-2001 signing and GOST R 34.11-94 hashing on a token") &&
      ENGINE_set_pkey_meths(engine, keyMethods) && ENGINE_set_digests(engine, digests);
  // Nothing is stored in g_tokenEngine on failure, so the next call builds everything again.
  if (!ok) {
    ENGINE_free(engine);
    EVP_MD_meth_free(digest);
    EVP_PKEY_meth_free(method);
    return false;
  }
  g_tokenEngine.keyMethod = method;
  g_tokenEngine.digest = digest;
  g_tokenEngine.exIndex = exIndex;
  g_tokenEngine.engine = engine;
  return true;
}

// Makes our engine the default digest provider at most once per installed period. The flag keeps
// HostCall destructors from registering it again.
bool installDigest(ActiveFrame& frame) {
  if (frame.digestInstalled) return true;
  if (ENGINE_set_default_digests(g_tokenEngine.engine) != 1) return false;
  frame.digestInstalled = true;
  return true;
}

void removeDigest(ActiveFrame& frame) {
  if (!frame.digestInstalled) return;
  // Our digest is dropped from the default table before the earlier engine, if any, is made the
  // default again.
  ENGINE_unregister_digests(g_tokenEngine.engine);
  if (frame.previousDigestEngine) ENGINE_set_default_digests(frame.previousDigestEngine.get());
  frame.digestInstalled = false;
}

// The host may hash with OpenSSL itself: around every host call the defaults
// are the process's usual ones, and ours come back afterwards.
class HostCall {
 public:
  // Only a frame on this thread with our digest installed is touched. reinstall_ records this, so
  // the destructor restores exactly what the constructor removed.
  HostCall() : frame_(ownFrame()), reinstall_(frame_ != nullptr && frame_->digestInstalled) {
    if (reinstall_) removeDigest(*frame_);
  }
  ~HostCall() {
    if (reinstall_) installDigest(*frame_);
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

 private:
  ActiveFrame* frame_;
  bool reinstall_;
};

// Ends a token operation that answered CKR_BUFFER_TOO_SMALL (and so stays
// open) by letting it write into a scratch buffer of the size it asked for.
template <typename Call>
void finishIntoScratch(CK_ULONG wanted, Call call) {
  // A request of 0, or of more than 4096 bytes, becomes 4096, which bounds what the token can make
  // us allocate. For example, wanted 100 gives a 100-byte buffer and wanted 0 gives 4096.
  constexpr CK_ULONG kMostWeAccept = 4096;
  if (wanted == 0 || wanted > kMostWeAccept) wanted = kMostWeAccept;
  std::vector<CK_BYTE> scratch(wanted);
  CK_ULONG size = wanted;
  call(scratch.data(), &size);
  // The scratch may hold a signature or a digest, so it is wiped before the vector frees it.
  OPENSSL_cleanse(scratch.data(), scratch.size());
}

int tokenSign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
              size_t tbslen) {
  if (siglen == nullptr) return 0;
  if (sig == nullptr) {
    *siglen = kSignatureSize;
    return 1;
  }
  ActiveFrame* frame = ownFrame();
  if (frame == nullptr) return 0;
  // A failed token digest in this frame makes the next signature fail once and clears the flag, so
  // a hash that went wrong is never signed.
  if (frame->digestFailed) {
    frame->digestFailed = false;
    return 0;
  }
  EVP_PKEY* key = EVP_PKEY_CTX_get0_pkey(ctx);
  if (key == nullptr) return 0;
  // TokenSigningFrame attached this reference. A key outside a frame has none, and signing fails.
  const auto* reference =
      static_cast<const TokenKeyReference*>(EVP_PKEY_get_ex_data(key, g_tokenEngine.exIndex));
  const CK_FUNCTION_LIST& host = hostFunctions();
  if (reference == nullptr || host.C_SignInit == nullptr || host.C_Sign == nullptr) return 0;
  // The caller's buffer must hold 64 bytes. *siglen is overwritten only on success.
  if (*siglen < kSignatureSize || tbs == nullptr) return 0;

  // The host calls below run with OpenSSL's usual digest defaults; ours come back when call is
  // destroyed at return.
  HostCall call;
  CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
  if (host.C_SignInit(reference->session, &mechanism, reference->privateKey) != CKR_OK) return 0;
  CK_ULONG length = static_cast<CK_ULONG>(*siglen);
  CK_BYTE_PTR input = const_cast<CK_BYTE_PTR>(tbs);
  CK_RV rv = host.C_Sign(reference->session, input, static_cast<CK_ULONG>(tbslen), sig, &length);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // The token wants more than a GOST R 34.10-2001 signature and keeps the
    // operation open: finish it into a scratch buffer, then fail.
    finishIntoScratch(length, [&](CK_BYTE_PTR buffer, CK_ULONG* size) {
      return host.C_Sign(reference->session, input, static_cast<CK_ULONG>(tbslen), buffer, size);
    });
    return 0;
  }
  if (rv != CKR_OK || length != kSignatureSize) return 0;
  *siglen = length;
  return 1;
}

TokenDigestState* digestState(EVP_MD_CTX* ctx) {
  return static_cast<TokenDigestState*>(EVP_MD_CTX_get0_md_data(ctx));
}

int failDigest(ActiveFrame* frame) {
  if (frame != nullptr) frame->digestFailed = true;
  return 0;
}

int tokenDigestInit(EVP_MD_CTX* ctx) {
  TokenDigestState* state = digestState(ctx);
  ActiveFrame* frame = ownFrame();
  if (frame == nullptr || state == nullptr) return failDigest(frame);
  // A new digest clears an earlier failure, so only a failure within this hash can block the next
  // signature.
  frame->digestFailed = false;
  const CK_FUNCTION_LIST& host = hostFunctions();
  if (host.C_DigestInit == nullptr) return failDigest(frame);
  // The context is bound to the frame's session at init, and update and final use this copy.
  state->session = frame->session;
  HostCall call;
  CK_MECHANISM mechanism{CKM_GOSTR3411, nullptr, 0};
  if (host.C_DigestInit(state->session, &mechanism) != CKR_OK) return failDigest(frame);
  frame->digestOpen = true;
  return 1;
}

int tokenDigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  TokenDigestState* state = digestState(ctx);
  ActiveFrame* frame = ownFrame();
  const CK_FUNCTION_LIST& host = hostFunctions();
  // An update with no open token digest, for example after a failed update, fails rather than
  // opening a new one.
  if (frame == nullptr || state == nullptr || !frame->digestOpen || host.C_DigestUpdate == nullptr)
    return failDigest(frame);
  static_assert(sizeof(CK_ULONG) >= sizeof(size_t), "a count OpenSSL passes fits the host's count");
  HostCall call;
  if (host.C_DigestUpdate(state->session, static_cast<CK_BYTE_PTR>(const_cast<void*>(data)),
                          static_cast<CK_ULONG>(count)) != CKR_OK) {
    frame->digestOpen = false;  // a failing update ends the token's operation
    return failDigest(frame);
  }
  return 1;
}

int tokenDigestFinal(EVP_MD_CTX* ctx, unsigned char* md) {
  TokenDigestState* state = digestState(ctx);
  ActiveFrame* frame = ownFrame();
  const CK_FUNCTION_LIST& host = hostFunctions();
  if (frame == nullptr || state == nullptr || !frame->digestOpen || host.C_DigestFinal == nullptr)
    return failDigest(frame);
  // final writes straight into OpenSSL's md buffer, which holds the 32-byte result size.
  CK_ULONG length = kDigestSize;
  HostCall call;
  CK_RV rv = host.C_DigestFinal(state->session, md, &length);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    frame->digestWanted = length;  // still open: the frame's end closes it
    return failDigest(frame);
  }
  // Any other answer ends the token operation, so the frame's end will not try to close it again.
  frame->digestOpen = false;
  if (rv != CKR_OK || length != kDigestSize) return failDigest(frame);
  return 1;
}

// A copied context carries the same session. The token keeps one digest operation per session, so
// both contexts drive that one operation.
int tokenDigestCopy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  auto* dst = static_cast<TokenDigestState*>(EVP_MD_CTX_get0_md_data(to));
  auto* src = static_cast<const TokenDigestState*>(EVP_MD_CTX_get0_md_data(from));
  if (dst != nullptr && src != nullptr) dst->session = src->session;
  return 1;
}

// Only the session is reset here. A token digest still open is closed by the frame's undo.
int tokenDigestCleanup(EVP_MD_CTX* ctx) {
  TokenDigestState* state = digestState(ctx);
  if (state != nullptr) state->session = 0;
  return 1;
}

}  // namespace

CK_RV parseCertificate(const CK_BYTE* der, CK_ULONG length, X509Ptr& certificate) {
  // BIO_new_mem_buf takes an int length, so a longer input is refused before the cast.
  if (length > static_cast<CK_ULONG>(INT_MAX)) return CKR_ATTRIBUTE_VALUE_INVALID;
  BioPtr bio(BIO_new_mem_buf(der, static_cast<int>(length)));
  if (!bio) return CKR_HOST_MEMORY;
  certificate.reset(d2i_X509_bio(bio.get(), nullptr));
  return certificate ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Two-call PKCS#11 pattern: a first call with a null pValue learns the length, and a second call
// fills a buffer of that size. The host's errors pass through unchanged.
CK_RV readTokenAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                         std::vector<CK_BYTE>& value) {
  const CK_FUNCTION_LIST& host = hostFunctions();
  if (host.C_GetAttributeValue == nullptr) return CKR_FUNCTION_FAILED;
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = host.C_GetAttributeValue(session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // PKCS#11 reports this value when the attribute cannot be read. Without this check it would be
  // taken as a huge size.
  if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_FUNCTION_FAILED;
  try {
    // assign may throw for a huge size; any such exception maps to CKR_HOST_MEMORY and does not
    // leave the function.
    value.assign(attribute.ulValueLen, 0);
  } catch (const std::exception&) {
    return CKR_HOST_MEMORY;
  }
  attribute.pValue = value.empty() ? nullptr : value.data();
  rv = host.C_GetAttributeValue(session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // A value that grew between the two calls is refused; a shorter one trims the vector.
  if (attribute.ulValueLen > value.size()) return CKR_FUNCTION_FAILED;
  value.resize(attribute.ulValueLen);
  return CKR_OK;
}

CK_RV readTokenCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           X509Ptr& certificate) {
  std::vector<CK_BYTE> der;
  CK_RV rv = readTokenAttribute(session, object, CKA_VALUE, der);
  if (rv != CKR_OK) return rv;
  return parseCertificate(der.data(), static_cast<CK_ULONG>(der.size()), certificate);
}

CK_RV readTokenCertificates(CK_SESSION_HANDLE session, const CK_OBJECT_HANDLE* handles,
                            CK_ULONG count, CertificateListPtr& certificates) {
  // A null handle array means no certificates: certificates is left untouched and CKR_OK is
  // returned, whatever count is.
  if (handles == nullptr) return CKR_OK;
  certificates.reset(sk_X509_new_null());
  if (!certificates) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < count; ++i) {
    X509Ptr certificate;
    CK_RV rv = readTokenCertificate(session, handles[i], certificate);
    if (rv != CKR_OK) return rv;
    // The stack owns the certificate only after a successful push, hence the release afterwards.
    // On failure, certificate still frees it.
    if (sk_X509_push(certificates.get(), certificate.get()) <= 0) return CKR_HOST_MEMORY;
    certificate.release();
  }
  return CKR_OK;
}

// Returns the private keys that share the object's CKA_ID, at most kMostKeysPerId handles. Finding
// none gives CKR_OBJECT_HANDLE_INVALID.
CK_RV findPrivateKeysFor(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                         std::vector<CK_OBJECT_HANDLE>& privateKeys) {
  std::vector<CK_BYTE> id;
  CK_RV rv = readTokenAttribute(session, object, CKA_ID, id);
  if (rv != CKR_OK) return rv;
  const CK_FUNCTION_LIST& host = hostFunctions();
  if (host.C_FindObjectsInit == nullptr || host.C_FindObjects == nullptr ||
      host.C_FindObjectsFinal == nullptr)
    return CKR_FUNCTION_FAILED;

  CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &privateKeyClass, sizeof privateKeyClass},
      {CKA_ID, id.empty() ? nullptr : id.data(), static_cast<CK_ULONG>(id.size())},
  };
  rv = host.C_FindObjectsInit(session, search, 2);
  if (rv != CKR_OK) return rv;
  std::vector<CK_OBJECT_HANDLE> found(kMostKeysPerId, 0);
  CK_ULONG count = 0;
  CK_RV findRv = host.C_FindObjects(session, found.data(), kMostKeysPerId, &count);
  // The search is ended whatever the search itself answered.
  CK_RV finalRv = host.C_FindObjectsFinal(session);
  if (findRv != CKR_OK) return findRv;
  if (finalRv != CKR_OK) return finalRv;
  if (count == 0) return CKR_OBJECT_HANDLE_INVALID;
  // min keeps the size within the buffer even if the host reports a count larger than was asked
  // for.
  found.resize(std::min(count, kMostKeysPerId));
  privateKeys = std::move(found);
  return CKR_OK;
}

CK_RV candidateKeysFor(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_OBJECT_HANDLE named,
                       std::vector<CK_OBJECT_HANDLE>& privateKeys) {
  // A zero handle means no key was named, so keys are searched by the object's CKA_ID.
  if (named == 0) return findPrivateKeysFor(session, object, privateKeys);
  privateKeys.assign(1, named);
  return CKR_OK;
}

// Holds signingMutex for the frame's whole life. status_ becomes CKR_OK only when every step
// succeeds, and each failing step undoes the ones before it.
TokenSigningFrame::TokenSigningFrame(EVP_PKEY* key, CK_SESSION_HANDLE session,
                                     CK_OBJECT_HANDLE privateKey, bool hashOnToken)
    : lock_(signingMutex()), key_(key), reference_{session, privateKey} {
  // One static frame serves every TokenSigningFrame. The mutex and the ownFrame check let only one
  // frame be active at a time.
  static ActiveFrame frame;
  // A nested frame on the same thread (the mutex is recursive) finds ownFrame already set and
  // returns without taking over.
  if (key_ == nullptr || ownFrame() != nullptr || !buildTokenEngine()) return;

  frame = ActiveFrame{};
  frame.session = session;
  g_active = &frame;
  g_frameThread.store(std::this_thread::get_id());
  ownsFrame_ = true;

  // Attaching our engine makes OpenSSL use the token key method, and so tokenSign, for this key.
  if (EVP_PKEY_set1_engine(key_, g_tokenEngine.engine) != 1) {
    undo();
    return;
  }
  keyAttached_ = true;
  // tokenSign finds the session and the private key handle through this ex_data slot. reference_
  // lives exactly as long as the frame.
  if (EVP_PKEY_set_ex_data(key_, g_tokenEngine.exIndex, &reference_) != 1) {
    undo();
    return;
  }

  if (hashOnToken) {
    // Hashing on the token is refused unless OpenSSL knows the md_gost94 digest.
    if (EVP_get_digestbyname("md_gost94") == nullptr) {
      undo();
      return;
    }
    // The engine that currently provides GOST R 34.11-94 is remembered, so that removeDigest can
    // make it the default again.
    frame.previousDigestEngine.reset(ENGINE_get_digest_engine(NID_id_GostR3411_94));
    if (!installDigest(frame)) {
      undo();
      return;
    }
  }
  status_ = CKR_OK;
}

TokenSigningFrame::~TokenSigningFrame() { undo(); }

// Teardown order: our digest default is removed, any open token digest is closed, the frame is
// cleared, then the key is detached. Each part clears its own flag, so a second call only sets
// status_.
void TokenSigningFrame::undo() {
  if (ownsFrame_) {
    ActiveFrame& frame = *g_active;
    removeDigest(frame);
    // A token digest that OpenSSL started but never finished is closed, so no
    // operation stays open on the host's session.
    const CK_FUNCTION_LIST& host = hostFunctions();
    if (frame.digestOpen && host.C_DigestFinal != nullptr) {
      // The scratch is at least 32 bytes, or more if the token asked for more in tokenDigestFinal.
      // For example, digestWanted 0 gives 32 and 48 gives 48.
      finishIntoScratch(std::max<CK_ULONG>(frame.digestWanted, kDigestSize),
                        [&](CK_BYTE_PTR buffer, CK_ULONG* size) {
                          return host.C_DigestFinal(frame.session, buffer, size);
                        });
    }
    frame.previousDigestEngine.reset();
    g_frameThread.store(std::thread::id());
    g_active = nullptr;
    // Resetting the static frame drops everything this signing left behind before the next frame
    // starts.
    frame = ActiveFrame{};
    ownsFrame_ = false;
  }
  if (keyAttached_) {
    // The key loses both the reference and our engine, so after the frame it no longer signs on
    // the token.
    EVP_PKEY_set_ex_data(key_, g_tokenEngine.exIndex, nullptr);
    EVP_PKEY_set1_engine(key_, nullptr);
    keyAttached_ = false;
  }
  status_ = CKR_FUNCTION_FAILED;
}

}  // namespace gostmodule
