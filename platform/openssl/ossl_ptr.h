// Owning pointers for OpenSSL objects: OsslPtr<X509, X509_free>, OsslPtr<BIO, BIO_free> and the
// like, and one name for each owner that the GOST module, the soft token, the CryptoAPI stand-in,
// the tools and the benchmarks use, so that an object of one type is freed the same way
// everywhere. What a free function returns, where it returns anything, is of no use to an owner
// and is dropped. Templates only: the GOST module, which shares no code with the others, takes
// them too.
//
// The holder of the GOST engine is apart, in gost_engine.h: the engine calls are deprecated, and
// only the files that use it are compiled with the deprecation warnings silenced.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace dovel::ossl {

template <typename T, auto Free>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};

template <typename T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<T, Free>>;

using ObjectPtr = OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1TypePtr = OsslPtr<ASN1_TYPE, ASN1_TYPE_free>;
using BioPtr = OsslPtr<BIO, BIO_free>;
// Numbers are cleared as they are freed: some of them hold private keys.
using BnPtr = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;
using GroupPtr = OsslPtr<EC_GROUP, EC_GROUP_free>;
using PointPtr = OsslPtr<EC_POINT, EC_POINT_free>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdPtr = OsslPtr<EVP_MD, EVP_MD_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using ReqPtr = OsslPtr<X509_REQ, X509_REQ_free>;
using NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using CrlPtr = OsslPtr<X509_CRL, X509_CRL_free>;
using StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs7Ptr = OsslPtr<PKCS7, PKCS7_free>;
using IntegerPtr = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using ConfPtr = OsslPtr<CONF, NCONF_free>;

// Lists. One that owns what it holds frees it with the list; a list of certificates that another
// object owns (the signers of a signature, say) frees only itself.
inline void freeCertificateList(STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); }
inline void freeCertificateListOnly(STACK_OF(X509) * list) { sk_X509_free(list); }
inline void freeExtensionList(STACK_OF(X509_EXTENSION) * list) {
  sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}
using CertificateListPtr = OsslPtr<STACK_OF(X509), freeCertificateList>;
using BorrowedCertificateListPtr = OsslPtr<STACK_OF(X509), freeCertificateListOnly>;
using ExtensionListPtr = OsslPtr<STACK_OF(X509_EXTENSION), freeExtensionList>;

}  // namespace dovel::ossl
