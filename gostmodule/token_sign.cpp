// PKCS#7 signatures made with a token's private key.
#include "module.h"
#include "token_key.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace gostmodule {
namespace {

constexpr CK_FLAGS kDetached = 0x1;
constexpr CK_FLAGS kHashOnToken = 0x2;

void freeCertificateList(STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); }

using BioPtr = OsslPtr<BIO, BIO_free>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using Pkcs7Ptr = OsslPtr<PKCS7, PKCS7_free>;
using X509StackPtr = OsslPtr<STACK_OF(X509), freeCertificateList>;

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

CK_RV readCertificates(CK_SESSION_HANDLE session, const CK_OBJECT_HANDLE* handles, CK_ULONG count,
                       X509StackPtr& certificates) {
  if (handles == nullptr) return CKR_OK;
  certificates.reset(sk_X509_new_null());
  if (!certificates) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < count; ++i) {
    X509Ptr certificate;
    CK_RV rv = readTokenCertificate(session, handles[i], certificate);
    if (rv != CKR_OK) return rv;
    if (sk_X509_push(certificates.get(), certificate.get()) <= 0) return CKR_HOST_MEMORY;
    certificate.release();
  }
  return CKR_OK;
}

// Copies the DER encoding of the signed data into a buffer the host releases
// with lmFreeBuffer.
CK_RV exportSignedData(PKCS7* signedData, CK_BYTE** output, CK_ULONG* outputLength) {
  BioPtr encoded(BIO_new(BIO_s_mem()));
  if (!encoded || i2d_PKCS7_bio(encoded.get(), signedData) != 1) return CKR_HOST_MEMORY;
  char* bytes = nullptr;
  long length = BIO_get_mem_data(encoded.get(), &bytes);
  if (length <= 0 || bytes == nullptr) return CKR_HOST_MEMORY;
  auto* buffer = static_cast<CK_BYTE*>(std::malloc(static_cast<size_t>(length)));
  if (buffer == nullptr) return CKR_HOST_MEMORY;
  std::memcpy(buffer, bytes, static_cast<size_t>(length));
  *output = buffer;
  *outputLength = static_cast<CK_ULONG>(length);
  return CKR_OK;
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

  X509StackPtr further;
  rv = readCertificates(session, certificates, certificateCount, further);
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
  return exportSignedData(signedData.get(), output, outputLength);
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
