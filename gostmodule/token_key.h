// Signing with a private key that stays on the host's token.
//
// OpenSSL builds the signed structures (PKCS#7, PKCS#10, X.509); the GOST R
// 34.10-2001 signature itself, and on request the GOST R 34.11-94 hash, are
// made by the host's PKCS#11 functions. For the length of one signing call a
// TokenSigningFrame attaches the module's own engine to one key object (its
// GOST R 34.10-2001 method is the GOST engine's with only "sign" sent to the
// token) and, when hashing on the token, makes the module's token-backed
// GOST R 34.11-94 digest OpenSSL's default.
//
// Typical use (under no lock of the caller's own):
//
//   PkeyPtr key = ...;  // a key object made for this call: curve and, if known, public point
//   gostmodule::TokenSigningFrame frame(key.get(), session, privateKeyHandle, hashOnToken);
//   if (frame.status() != CKR_OK) return frame.status();
//   if (X509_REQ_sign(req, key.get(), EVP_get_digestbyname("md_gost94")) <= 0) return
//   CKR_FUNCTION_FAILED;
//
// EVP_DigestSignInit/Update/Final on the key work the same way.
#pragma once

#include "module.h"
#include "ossl_ptr.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

namespace gostmodule {

// Reads one attribute of a token object with the two-call convention (length,
// then value). A failing host call returns its CK_RV unchanged; a buffer that
// cannot be allocated gives CKR_HOST_MEMORY.
CK_RV readTokenAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                         std::vector<CK_BYTE>& value);

// Finds the private keys whose CKA_ID equals the CKA_ID of `object` (a
// certificate or public key), at most kMostKeysPerId, in the order the host
// returns them. CKR_OK with at least one handle; a host CK_RV unchanged;
// CKR_OBJECT_HANDLE_INVALID when nothing matches. A search that was started
// is always ended.
constexpr CK_ULONG kMostKeysPerId = 128;
CK_RV findPrivateKeysFor(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                         std::vector<CK_OBJECT_HANDLE>& privateKeys);
// The private keys that may sign for `object`: the one the caller named, or without one (0)
// every private key under the object's id, as findPrivateKeysFor. A token filled by another
// program may hold several under one id; the caller keeps the one whose result verifies.
CK_RV candidateKeysFor(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_OBJECT_HANDLE named,
                       std::vector<CK_OBJECT_HANDLE>& privateKeys);

using dovel::ossl::CertificateListPtr;

// Parses a DER certificate: CKR_HOST_MEMORY when no memory buffer can be made,
// CKR_ATTRIBUTE_VALUE_INVALID when the bytes are not a certificate.
CK_RV parseCertificate(const CK_BYTE* der, CK_ULONG length, dovel::ossl::X509Ptr& certificate);

// Reads a token certificate's CKA_VALUE and parses it (host CK_RV unchanged,
// then as parseCertificate).
CK_RV readTokenCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           dovel::ossl::X509Ptr& certificate);

// Reads the token certificates of `count` handles, as readTokenCertificate, into a new
// list; null handles leave `certificates` as it is. CKR_HOST_MEMORY when the list cannot grow.
CK_RV readTokenCertificates(CK_SESSION_HANDLE session, const CK_OBJECT_HANDLE* handles,
                            CK_ULONG count, CertificateListPtr& certificates);

// Whether each signer of a PKCS#7 signed data, found among its own certificates, verifies its
// signature over the content (`detachedContent` for a detached signature, else null); the
// signers' chains are not checked. Leaves what OpenSSL puts in its error queue.
bool verifySignedData(PKCS7* signedData, BIO* detachedContent);

struct TokenKeyReference {
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

// The token signing frame around one OpenSSL signing call. While it lives:
// the module's signing mutex is held; `key` signs on the token with the
// mechanism CKM_GOSTR3410 (a length query answers 64 without calling the
// host); with `hashOnToken` every GOST R 34.11-94 digest that OpenSSL starts
// runs on the token (CKM_GOSTR3411). Everything is put back when it ends,
// whatever the signing call's result, and a token digest left open is closed.
// `key` must be a key object of type GOST R 34.10-2001 made for this call
// alone (not the cached public key of a certificate that others share).
class TokenSigningFrame {
 public:
  TokenSigningFrame(EVP_PKEY* key, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                    bool hashOnToken);
  ~TokenSigningFrame();
  TokenSigningFrame(const TokenSigningFrame&) = delete;
  TokenSigningFrame& operator=(const TokenSigningFrame&) = delete;

  // CKR_OK when the frame is in place; CKR_FUNCTION_FAILED when the GOST
  // engine's key method or digest is missing or cannot be redirected, or when
  // a frame is already running on this thread (a host function that signs
  // again through the module from inside a signing call).
  CK_RV status() const { return status_; }

 private:
  void undo();

  std::unique_lock<std::recursive_mutex> lock_;
  EVP_PKEY* key_;
  TokenKeyReference reference_;
  bool ownsFrame_ = false;
  bool keyAttached_ = false;
  CK_RV status_ = CKR_FUNCTION_FAILED;
};

}  // namespace gostmodule
