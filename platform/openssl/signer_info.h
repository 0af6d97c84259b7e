// What a PKCS#7 signer info tells without its content: whether a key made its signature over the
// signed attributes, and the messageDigest attribute those attributes hold. A check after signing
// asks these instead of hashing the content again: the content's digest was computed once, when
// the signature was made.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "ossl_ptr.h"

namespace dovel::ossl {

// The messageDigest attribute among the signer info's signed attributes; null when there is none.
inline const ASN1_OCTET_STRING* messageDigestOf(PKCS7_SIGNER_INFO* info) {
  ASN1_TYPE* value = PKCS7_get_signed_attribute(info, NID_pkcs9_messageDigest);
  return value != nullptr && value->type == V_ASN1_OCTET_STRING ? value->value.octet_string
                                                                : nullptr;
}

// Whether `key` verifies the signer info's signature over its signed attributes, encoded as they
// were signed; false for a signer info without signed attributes. Its digest is the one the
// signer info names. The content is not read. Leaves what OpenSSL puts in its error queue.
inline bool signedAttributesVerify(PKCS7_SIGNER_INFO* info, EVP_PKEY* key) {
  if (info == nullptr || key == nullptr || info->enc_digest == nullptr ||
      sk_X509_ATTRIBUTE_num(info->auth_attr) <= 0)
    return false;
  const EVP_MD* digest = EVP_get_digestbyobj(info->digest_alg->algorithm);
  if (digest == nullptr) return false;
  unsigned char* attributes = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &attributes,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (length <= 0) return false;
  MdCtxPtr context(EVP_MD_CTX_new());
  const bool verified =
      context && EVP_VerifyInit_ex(context.get(), digest, nullptr) == 1 &&
      EVP_VerifyUpdate(context.get(), attributes, static_cast<size_t>(length)) == 1 &&
      EVP_VerifyFinal(context.get(), info->enc_digest->data,
                      static_cast<unsigned int>(info->enc_digest->length), key) == 1;
  OPENSSL_free(attributes);
  return verified;
}

}  // namespace dovel::ossl
