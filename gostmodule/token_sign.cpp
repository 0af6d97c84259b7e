// PKCS#7 signatures made with a token's private key.
#include "gost_pubkey.h"
#include "host_buffer.h"
#include "module.h"
#include "token_key.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <vector>

namespace gostmodule {

using dovel::ossl::BioPtr, dovel::ossl::Pkcs7Ptr, dovel::ossl::PkeyPtr, dovel::ossl::X509Ptr;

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

// Steps shared by both slots once the signer certificate and key handle are known.
CK_RV signPkcs7(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength, X509* certificate,
                CK_OBJECT_HANDLE privateKey, const CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount,
                bool detached, bool hashOnTheToken, CK_BYTE** output, CK_ULONG* outputLength) {
  PkeyPtr key;
  CK_RV rv = signerKey(certificate, key);
  if (rv != CKR_OK) return rv;

  if (dataLength > static_cast<CK_ULONG>(INT_MAX)) return CKR_DATA_LEN_RANGE;
  BioPtr content(BIO_new_mem_buf(data, static_cast<int>(dataLength)));
  if (!content) return CKR_HOST_MEMORY;

  CertificateListPtr further;
  rv = readTokenCertificates(session, certificates, certificateCount, further);
  if (rv != CKR_OK) return rv;

  int flags = PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP;
  if (detached) flags |= PKCS7_DETACHED;

  Pkcs7Ptr signedData;
  {
    TokenSigningFrame frame(key.get(), session, privateKey, hashOnTheToken);
    if (frame.status() != CKR_OK) return frame.status();
    signedData.reset(PKCS7_sign(certificate, key.get(), further.get(), content.get(), flags));
  }
  if (!signedData) return CKR_FUNCTION_FAILED;
  return handOutDer<PKCS7, i2d_PKCS7_bio>(signedData.get(), output, outputLength);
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
  CK_RV rv = CKR_OK;
  if (privateKey == 0) {
    rv = findPrivateKeyFor(session, certificate, privateKey);
    if (rv != CKR_OK) return rv;
  }
  X509Ptr signer;
  rv = readTokenCertificate(session, certificate, signer);
  if (rv != CKR_OK) return rv;
  bool onToken = (flags & kHashOnToken) != 0 || hashOnToken();
  return signPkcs7(session, data, dataLength, signer.get(), privateKey, certificates, certificateCount,
                   (flags & kDetached) != 0, onToken, output, outputLength);
}

extern "C" CK_RV lmSignPkcs7WithCertificate(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength,
                                            const CK_BYTE* certificate, CK_ULONG certificateLength,
                                            CK_BYTE** output, CK_ULONG* outputLength, CK_OBJECT_HANDLE privateKey,
                                            const CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount,
                                            CK_FLAGS flags) {
  using namespace gostmodule;
  if (data == nullptr || certificate == nullptr || output == nullptr || outputLength == nullptr ||
      privateKey == 0)
    return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  X509Ptr signer;
  CK_RV rv = parseCertificate(certificate, certificateLength, signer);
  if (rv != CKR_OK) return rv;
  return signPkcs7(session, data, dataLength, signer.get(), privateKey, certificates, certificateCount,
                   (flags & kDetached) != 0, false, output, outputLength);
}
