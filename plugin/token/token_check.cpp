// TokenApi: certificates and signatures checked with OpenSSL and its GOST engine, and the bytes of
// a certificate to store checked for DER.
#include "token_check.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "gost_engine.h"
#include "ossl_ptr.h"
#include "strict_der.h"

using dovel::ossl::BioPtr;
using dovel::ossl::BorrowedCertificateListPtr;
using dovel::ossl::Pkcs7Ptr;
using dovel::ossl::PkeyCtxPtr;
using dovel::ossl::X509Ptr;

namespace dovel::token {
namespace {

// The GOST engine from first use until the plug-in is unloaded (at exit, before OpenSSL's own
// clean-up). Its key formats and key methods are made known to OpenSSL, so that a certificate's
// GOST key can be read and a signature checked with it; it becomes the default for nothing.
ENGINE* gostEngine() {
  static dovel::ossl::GostEngine engine(dovel::ossl::kGostKeyFormats |
                                        dovel::ossl::kGostKeyMethods);
  return engine.get();
}

// A check that fails leaves nothing in OpenSSL's error queue for whoever looks at it next.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The certificate at the start of the bytes, and where OpenSSL stopped reading.
X509Ptr readCertificate(const std::vector<uint8_t>& der, const unsigned char*& end) {
  end = der.data();
  if (der.empty() || der.size() > size_t(LONG_MAX)) return nullptr;
  return X509Ptr(d2i_X509(nullptr, &end, long(der.size())));
}

// Whether the bytes, DER in their structure, write out a default of a certificate's own fields,
// which DER leaves out: version 1 ([0] holding INTEGER 0), or an extension's critical flag FALSE.
// OpenSSL keeps either when it reads one and writes it back, so the bytes are asked.
bool writesDefaultValue(const std::vector<uint8_t>& der) {
  DerElement certificate, toBeSigned, field;
  if (!readDerElement(der.data(), der.data() + der.size(), certificate) ||
      !readDerElement(certificate.content, certificate.end(), toBeSigned))
    return false;
  for (const uint8_t* at = toBeSigned.content; readDerElement(at, toBeSigned.end(), field);
       at = field.end()) {
    if (*field.begin == 0xA0) {
      static const uint8_t versionOne[] = {0x02, 0x01, 0x00};
      if (field.length == sizeof versionOne &&
          std::memcmp(field.content, versionOne, sizeof versionOne) == 0)
        return true;
    } else if (*field.begin == 0xA3) {
      // Extensions: a SEQUENCE of Extension { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }.
      DerElement list, extension, id, flag;
      if (!readDerElement(field.content, field.end(), list)) return false;
      for (const uint8_t* next = list.content; readDerElement(next, list.end(), extension);
           next = extension.end()) {
        if (readDerElement(extension.content, extension.end(), id) &&
            readDerElement(id.end(), extension.end(), flag) && *flag.begin == 0x01 &&
            flag.length == 1 && flag.content[0] == 0x00)
          return true;
      }
    }
  }
  return false;
}

}  // namespace

bool isOneCertificate(const std::vector<uint8_t>& der) {
  if (!isStrictDer(der.data(), der.size())) return false;
  ErrorMark mark;
  const unsigned char* end = nullptr;
  X509Ptr certificate = readCertificate(der, end);
  if (!certificate || end != der.data() + der.size() || writesDefaultValue(der)) return false;
  unsigned char* written = nullptr;
  int length = i2d_X509(certificate.get(), &written);
  bool same = length > 0 && size_t(length) == der.size() &&
              std::memcmp(written, der.data(), der.size()) == 0;
  OPENSSL_free(written);
  return same;
}

bool certificateVerifiesHash(const std::vector<uint8_t>& certificate, const uint8_t* hash,
                             size_t hashLength, const uint8_t* signature, size_t signatureLength) {
  ENGINE* engine = gostEngine();
  ErrorMark mark;
  const unsigned char* end = nullptr;
  X509Ptr parsed = readCertificate(certificate, end);
  EVP_PKEY* key = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
  if (engine == nullptr || key == nullptr) return false;
  PkeyCtxPtr context(EVP_PKEY_CTX_new(key, engine));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), signature, signatureLength, hash, hashLength) == 1;
}

bool certificateVerifiesSignedData(const std::vector<uint8_t>& certificate,
                                   const uint8_t* signedData, size_t signedDataLength,
                                   const uint8_t* data, size_t dataLength) {
  if (gostEngine() == nullptr || signedDataLength > size_t(LONG_MAX) || dataLength > INT_MAX)
    return false;
  ErrorMark mark;
  const unsigned char* end = nullptr;
  X509Ptr signer = readCertificate(certificate, end);
  const unsigned char* read = signedData;
  Pkcs7Ptr message(d2i_PKCS7(nullptr, &read, long(signedDataLength)));
  BorrowedCertificateListPtr signers(sk_X509_new_null());  // `signer` stays its owner's
  if (!signer || !message || !signers || PKCS7_type_is_signed(message.get()) != 1 ||
      sk_X509_push(signers.get(), signer.get()) <= 0)
    return false;
  BioPtr content;
  if (PKCS7_get_detached(message.get())) {
    content.reset(BIO_new_mem_buf(data, int(dataLength)));
    if (!content) return false;
  }
  // Only the certificate given may stand for the signer; its chain is not the question here.
  return PKCS7_verify(message.get(), signers.get(), nullptr, content.get(), nullptr,
                      PKCS7_NOINTERN | PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
}

}  // namespace dovel::token
