// PKCS#7 signatures made with a token's private key.
#include "gost_pubkey.h"
#include "host_buffer.h"
#include "module.h"
#include "signer_info.h"
#include "token_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace gostmodule {

using dovel::ossl::Pkcs7Ptr, dovel::ossl::PkeyPtr, dovel::ossl::X509Ptr;

namespace {

constexpr CK_FLAGS kDetached = 0x1;
constexpr CK_FLAGS kHashOnToken = 0x2;

// A key object of the signer's own: the certificate's public key decoded
// anew, so that attaching the token to it touches nothing the certificate shares.
CK_RV signerKey(X509* certificate, PkeyPtr& key) {
  EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
  if (publicKey == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(publicKey, &der);
  if (length <= 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  const unsigned char* p = der;
  key.reset(d2i_PUBKEY(nullptr, &p, length));
  OPENSSL_free(der);
  return key ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// The content's digest as the signature's messageDigest attribute holds it.
struct ContentDigest {
  unsigned char bytes[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
};

// One PKCS#7 signature over the data with one private key of the token, through `key`, the
// signer's key object (each frame leaves it as it found it, so one serves every attempt). The
// signed attributes are the content type, the signing time and the content's digest, which is
// computed here, once, and handed back for the check that follows. The steps are PKCS7_final's
// with the digest taken by the module itself.
CK_RV signOnce(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength,
               X509* certificate, EVP_PKEY* key, CK_OBJECT_HANDLE privateKey,
               STACK_OF(X509) * further, int flags, bool hashOnTheToken, Pkcs7Ptr& signedData,
               ContentDigest& digest) {
  TokenSigningFrame frame(key, session, privateKey, hashOnTheToken);
  if (frame.status() != CKR_OK) return frame.status();
  Pkcs7Ptr made(PKCS7_sign(certificate, key, further, nullptr, flags | PKCS7_PARTIAL));
  if (!made) return CKR_FUNCTION_FAILED;
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(made.get()), 0);
  const EVP_MD* md = info != nullptr ? EVP_get_digestbyobj(info->digest_alg->algorithm) : nullptr;
  if (md == nullptr || EVP_Digest(data, static_cast<size_t>(dataLength), digest.bytes,
                                  &digest.length, md, nullptr) != 1)
    return CKR_FUNCTION_FAILED;
  if ((flags & PKCS7_DETACHED) == 0) {
    ASN1_OCTET_STRING* content = made->d.sign->contents->d.data;
    if (content == nullptr ||
        ASN1_OCTET_STRING_set(content, data, static_cast<int>(dataLength)) != 1)
      return CKR_HOST_MEMORY;
  }
  if (PKCS7_add0_attrib_signing_time(info, nullptr) != 1 ||
      PKCS7_add1_attrib_digest(info, digest.bytes, static_cast<int>(digest.length)) != 1 ||
      PKCS7_SIGNER_INFO_sign(info) <= 0)
    return CKR_FUNCTION_FAILED;
  signedData = std::move(made);
  return CKR_OK;
}

// Whether the certificate's own public key made the signature: the proof that the private key
// that signed is the certificate's. The signature is over the signed attributes, whose
// messageDigest must be the digest computed while signing; the content is not hashed again.
// Leaves nothing in OpenSSL's error queue. Under the signing mutex: a signing frame in another
// thread may have made the token's digest OpenSSL's default, which this hash must not reach.
bool certificateVerifies(PKCS7* signedData, X509* certificate, const ContentDigest& digest) {
  std::lock_guard<std::recursive_mutex> lock(signingMutex());
  ERR_set_mark();
  // Only the certificate given counts as the signer's (another one among the further
  // certificates could carry its issuer and serial); its chain is not the question here.
  bool verified = false;
  dovel::ossl::BorrowedCertificateListPtr signers(PKCS7_get0_signers(signedData, nullptr, 0));
  if (signers && sk_X509_num(signers.get()) == 1 &&
      X509_cmp(sk_X509_value(signers.get(), 0), certificate) == 0) {
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signedData), 0);
    const ASN1_OCTET_STRING* recorded = dovel::ossl::messageDigestOf(info);
    verified = recorded != nullptr &&
               static_cast<unsigned int>(ASN1_STRING_length(recorded)) == digest.length &&
               std::memcmp(ASN1_STRING_get0_data(recorded), digest.bytes, digest.length) == 0 &&
               dovel::ossl::signedAttributesVerify(info, X509_get0_pubkey(certificate));
  }
  ERR_pop_to_mark();
  return verified;
}

// Steps shared by both slots once the signer certificate and the candidate key handles are known:
// the first key whose signature the certificate verifies signs. A token may hold more than one
// private key under the certificate's id (made by other programs); signing with another one would
// give a signature that no one can verify. CKR_KEY_HANDLE_INVALID when every key signed and none
// belongs to the certificate; the first failure's code when a key could not sign.
CK_RV signPkcs7(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength,
                X509* certificate, const std::vector<CK_OBJECT_HANDLE>& privateKeys,
                const CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount, bool detached,
                bool hashOnTheToken, CK_BYTE** output, CK_ULONG* outputLength) {
  PkeyPtr key;
  CK_RV rv = signerKey(certificate, key);
  if (rv != CKR_OK) return rv;
  if (dataLength > static_cast<CK_ULONG>(INT_MAX)) return CKR_DATA_LEN_RANGE;
  CertificateListPtr further;
  rv = readTokenCertificates(session, certificates, certificateCount, further);
  if (rv != CKR_OK) return rv;

  int flags = PKCS7_BINARY | PKCS7_NOSMIMECAP;
  if (detached) flags |= PKCS7_DETACHED;
  CK_RV failure = CKR_OK;
  for (CK_OBJECT_HANDLE privateKey : privateKeys) {
    Pkcs7Ptr signedData;
    ContentDigest digest;
    rv = signOnce(session, data, dataLength, certificate, key.get(), privateKey, further.get(),
                  flags, hashOnTheToken, signedData, digest);
    if (rv != CKR_OK) {
      if (failure == CKR_OK) failure = rv;
      continue;
    }
    if (certificateVerifies(signedData.get(), certificate, digest))
      return handOutDer<PKCS7, i2d_PKCS7_bio>(signedData.get(), output, outputLength);
  }
  return failure != CKR_OK ? failure : CKR_KEY_HANDLE_INVALID;
}

}  // namespace
}  // namespace gostmodule

extern "C" CK_RV lmSignPkcs7(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength,
                             CK_OBJECT_HANDLE certificate, CK_BYTE** output, CK_ULONG* outputLength,
                             CK_OBJECT_HANDLE privateKey, const CK_OBJECT_HANDLE* certificates,
                             CK_ULONG certificateCount, CK_FLAGS flags) {
  using namespace gostmodule;
  if (data == nullptr || certificate == 0 || output == nullptr || outputLength == nullptr)
    return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  std::vector<CK_OBJECT_HANDLE> privateKeys;
  CK_RV rv = candidateKeysFor(session, certificate, privateKey, privateKeys);
  if (rv != CKR_OK) return rv;
  X509Ptr signer;
  rv = readTokenCertificate(session, certificate, signer);
  if (rv != CKR_OK) return rv;
  bool onToken = (flags & kHashOnToken) != 0 || hashOnToken();
  return signPkcs7(session, data, dataLength, signer.get(), privateKeys, certificates,
                   certificateCount, (flags & kDetached) != 0, onToken, output, outputLength);
}

extern "C" CK_RV lmSignPkcs7WithCertificate(CK_SESSION_HANDLE session, const CK_BYTE* data,
                                            CK_ULONG dataLength, const CK_BYTE* certificate,
                                            CK_ULONG certificateLength, CK_BYTE** output,
                                            CK_ULONG* outputLength, CK_OBJECT_HANDLE privateKey,
                                            const CK_OBJECT_HANDLE* certificates,
                                            CK_ULONG certificateCount, CK_FLAGS flags) {
  using namespace gostmodule;
  if (data == nullptr || certificate == nullptr || output == nullptr || outputLength == nullptr ||
      privateKey == 0)
    return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  X509Ptr signer;
  CK_RV rv = parseCertificate(certificate, certificateLength, signer);
  if (rv != CKR_OK) return rv;
  return signPkcs7(session, data, dataLength, signer.get(), {privateKey}, certificates,
                   certificateCount, (flags & kDetached) != 0, false, output, outputLength);
}
