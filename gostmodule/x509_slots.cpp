// X.509 and PKCS#10 work for the host: PKCS#7 and chain verification,
// requests and certificates signed with a token key, certificate text.
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "gost_pubkey.h"
#include "host_buffer.h"
#include "module.h"
#include "ossl_ptr.h"
#include "token_key.h"

namespace gostmodule {

using dovel::ossl::BioPtr, dovel::ossl::BorrowedCertificateListPtr, dovel::ossl::ConfPtr,
    dovel::ossl::CrlPtr, dovel::ossl::ExtensionListPtr, dovel::ossl::IntegerPtr,
    dovel::ossl::MdCtxPtr, dovel::ossl::NamePtr, dovel::ossl::Pkcs7Ptr, dovel::ossl::PkeyPtr,
    dovel::ossl::ReqPtr, dovel::ossl::StoreCtxPtr, dovel::ossl::StorePtr, dovel::ossl::X509Ptr;

namespace {

constexpr char kNumericPrefix[] = "NUMERICSTRING:";
constexpr std::size_t kNumericPrefixLength = sizeof kNumericPrefix - 1;

// Certificate text of a token certificate: the whole certificate, names as RFC 2253.
constexpr unsigned long kTokenTextNameFlags = XN_FLAG_RFC2253;
constexpr unsigned long kTokenTextCertFlags = 0;
// Certificate text of a DER buffer: one name entry per line; no header, version,
// serial, issuer, extensions or signature dump. The same number serves as both
// flag sets, as the host expects.
constexpr unsigned long kBufferTextFlags = ASN1_STRFLGS_RFC2253 | XN_FLAG_SEP_MULTILINE;
static_assert(kBufferTextFlags == 0x40317, "certificate buffer text flags");
static_assert(
    (kBufferTextFlags & 0xFFFF) ==
        (X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL | X509_FLAG_NO_ISSUER |
         X509_FLAG_NO_EXTENSIONS | X509_FLAG_NO_SIGDUMP),
    "certificate buffer text omits header, version, serial, issuer, extensions, signature dump");

// A read-only memory buffer over caller data; null when it cannot be made.
BioPtr memoryOver(const void* data, CK_ULONG length) {
  if (length > static_cast<CK_ULONG>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(length)));
}

// Text pairs come as a flat array whose count is the number of texts; an odd
// count or a missing text would make the module read past what the caller gave.
bool validPairs(const char* const* texts, CK_ULONG count) {
  if (texts == nullptr) return true;
  if (count % 2 != 0) return false;
  for (CK_ULONG i = 0; i < count; ++i)
    if (texts[i] == nullptr) return false;
  return true;
}

// Appends one name entry per pair, each as a new RDN at the end.
bool addNameEntries(X509_NAME* name, const char* const* pairs, CK_ULONG count, bool numericPrefix) {
  for (CK_ULONG i = 0; i + 1 < count; i += 2) {
    const char* field = pairs[i];
    const char* value = pairs[i + 1];
    int type = MBSTRING_UTF8;
    if (numericPrefix && std::strncmp(value, kNumericPrefix, kNumericPrefixLength) == 0) {
      type = V_ASN1_NUMERICSTRING;
      value += kNumericPrefixLength;
    }
    if (X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value),
                                   -1, -1, 0) != 1)
      return false;
  }
  return true;
}

bool directiveAt(const std::string& text, std::size_t at) {
  for (const char* directive : {".include", ".pragma"}) {
    const std::size_t n = std::strlen(directive);
    if (text.size() - at >= n && strncasecmp(text.c_str() + at, directive, n) == 0) return true;
  }
  return false;
}

// A directive where the parser would act on it: at the start of a line (after
// blanks) or right after a "section::" prefix. The parser also ends a line at
// a '\r' that happens to close one of its read chunks, so '\r' counts as a
// line break here.
bool directiveOnSomeLine(const std::string& text) {
  bool lineStart = true;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (c == '\n' || c == '\r') {
      lineStart = true;
      continue;
    }
    if (lineStart && std::isspace(static_cast<unsigned char>(c))) continue;
    if (lineStart && directiveAt(text, p)) return true;
    lineStart = false;
    if (c == ':' && p + 1 < text.size() && text[p + 1] == ':' && directiveAt(text, p + 2))
      return true;
  }
  return false;
}

// The text as the parser reads it after joining continued lines: a backslash
// at the end of a line joins the next one to it.
std::string joinContinuedLines(const std::string& text) {
  auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (text[p] == '\\' && p + 1 < text.size() && isBreak(text[p + 1])) {
      while (p + 1 < text.size() && isBreak(text[p + 1])) ++p;
      continue;
    }
    joined += text[p];
  }
  return joined;
}

// Configuration directives that make the parser read files or change how it
// reads the rest. An extension text comes from the caller and must only
// describe the extension. Checked on the lines as given and as joined, so a
// directive split over continued lines is found too.
bool hasConfigDirective(const std::string& text) {
  return directiveOnSomeLine(text) || directiveOnSomeLine(joinContinuedLines(text));
}

// Builds one extension from its name and text: the first line is the value,
// the lines after it are configuration sections the value may refer to.
X509_EXTENSION* buildExtension(const char* name, const char* text) {
  const std::string all(text);
  const std::size_t lineBreak = all.find('\n');
  std::string value = all.substr(0, lineBreak);
  if (!value.empty() && value.back() == '\r') value.pop_back();
  const std::string sections =
      lineBreak == std::string::npos ? std::string() : all.substr(lineBreak);
  if (hasConfigDirective(sections)) return nullptr;

  ConfPtr conf(NCONF_new(nullptr));
  BioPtr bio = memoryOver(sections.data(), sections.size());
  if (!conf || !bio) return nullptr;
  long errorLine = 0;
  if (NCONF_load_bio(conf.get(), bio.get(), &errorLine) != 1) return nullptr;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
  X509V3_set_nconf(&ctx, conf.get());
  return X509V3_EXT_nconf(conf.get(), &ctx, name, value.c_str());
}

// Signs the request or certificate on the token through the signing frame.
template <typename Object, int (*SignCtx)(Object*, EVP_MD_CTX*)>
CK_RV signOnToken(Object* object, EVP_PKEY* key, CK_SESSION_HANDLE session,
                  CK_OBJECT_HANDLE privateKey) {
  const EVP_MD* digest = EVP_get_digestbyname("md_gost94");
  if (digest == nullptr) return CKR_FUNCTION_FAILED;
  TokenSigningFrame frame(key, session, privateKey, hashOnToken());
  if (frame.status() != CKR_OK) return frame.status();
  MdCtxPtr mdctx(EVP_MD_CTX_new());
  if (!mdctx) return CKR_HOST_MEMORY;
  if (EVP_DigestSignInit(mdctx.get(), nullptr, digest, nullptr, key) != 1)
    return CKR_FUNCTION_FAILED;
  return SignCtx(object, mdctx.get()) > 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// A key object holding only the curve of a parameter set named by its DER
// object identifier.
CK_RV curveKey(const CK_BYTE* oid, CK_ULONG oidLength, PkeyPtr& key) {
  const char* paramset = pubkey::paramsetForOid(oid, oidLength);
  if (paramset == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  pubkey::KeyError why = pubkey::KeyError::None;
  key = pubkey::keyForParamset(paramset, &why);
  if (key) return CKR_OK;
  return why == pubkey::KeyError::NoMemory ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
}

CK_RV hostGetAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE* attributes, CK_ULONG count) {
  const CK_C_GetAttributeValue get = hostFunctions().C_GetAttributeValue;
  if (get == nullptr) return CKR_FUNCTION_FAILED;
  return get(session, object, attributes, count);
}

// The request's public key from the token's public key object: the point and
// its parameter set.
CK_RV tokenPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, PkeyPtr& key) {
  CK_BYTE point[pubkey::kPublicKeySize] = {};
  CK_BYTE oid[pubkey::kParamsetOidSize] = {};
  CK_ATTRIBUTE attributes[] = {{CKA_VALUE, point, sizeof point},
                               {CKA_GOSTR3410_PARAMS, oid, sizeof oid}};
  CK_RV rv = hostGetAttributes(session, publicKey, attributes, 2);
  if (rv != CKR_OK) return rv;
  rv = curveKey(oid, attributes[1].ulValueLen, key);
  if (rv != CKR_OK) return rv;
  if (attributes[0].ulValueLen != sizeof point || !pubkey::setPublicKey(key.get(), point))
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV addRequestExtensions(X509_REQ* request, const char* const* pairs, CK_ULONG count) {
  ExtensionListPtr list(sk_X509_EXTENSION_new_null());
  if (!list) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i + 1 < count; i += 2) {
    X509_EXTENSION* extension = buildExtension(pairs[i], pairs[i + 1]);
    if (extension == nullptr) return CKR_FUNCTION_FAILED;
    if (sk_X509_EXTENSION_push(list.get(), extension) <= 0) {
      X509_EXTENSION_free(extension);
      return CKR_FUNCTION_FAILED;
    }
  }
  return X509_REQ_add_extensions(request, list.get()) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Copies the request's extensions into the certificate. A requester cannot
// make itself a CA (basicConstraints is never taken over), and a request
// extension never replaces or repeats one the certificate already has. A
// request without extensions gives an empty list; an extension request that
// cannot be read gives none, and no certificate is issued without them.
CK_RV copyRequestExtensions(X509_REQ* request, X509* certificate) {
  ExtensionListPtr extensions(X509_REQ_get_extensions(request));
  if (!extensions) return CKR_FUNCTION_FAILED;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    if (OBJ_obj2nid(object) == NID_basic_constraints) continue;
    if (X509_get_ext_by_OBJ(certificate, object, -1) >= 0) continue;
    if (X509_add_ext(certificate, extension, -1) != 1) return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV printCertificate(X509* certificate, unsigned long nameFlags, unsigned long certFlags,
                       char** output, CK_ULONG* outputLength) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return CKR_HOST_MEMORY;
  if (X509_print_ex(bio.get(), certificate, nameFlags, certFlags) != 1) return CKR_FUNCTION_FAILED;
  return handOut(bio.get(), true, output, outputLength);
}

// Whether the public key verifies the request's signature. Leaves nothing in OpenSSL's error
// queue. Under the signing mutex: a signing frame in another thread may have made the token's
// digest OpenSSL's default, which this hash must not reach.
bool requestVerifies(X509_REQ* request, EVP_PKEY* key) {
  std::lock_guard<std::recursive_mutex> lock(signingMutex());
  ERR_set_mark();
  const bool verified = X509_REQ_verify(request, key) == 1;
  ERR_pop_to_mark();
  return verified;
}

}  // namespace

// PKCS7_verify with PKCS7_NOVERIFY and no further certificates, done in steps so that one chain
// of digest filters, set up once, serves the whole check and is always released here: given
// memory content, PKCS7_verify copies it into a buffer of its own that it loses when setting up
// the digests fails (an unknown algorithm, or one that another thread has out of reach at that
// moment). The signer's certificate must be in the signature; its chain is not checked.
bool verifySignedData(PKCS7* signedData, BIO* detachedContent) {
  if (!PKCS7_type_is_signed(signedData)) return false;
  // A detached signature needs the content given; an attached one must not get a second copy.
  if ((PKCS7_get_detached(signedData) != 0) != (detachedContent != nullptr)) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(signedData);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return false;
  // The certificates stay the signature's.
  BorrowedCertificateListPtr signers(PKCS7_get0_signers(signedData, nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != sk_PKCS7_SIGNER_INFO_num(infos)) return false;

  BIO* chain = PKCS7_dataInit(signedData, detachedContent);
  if (chain == nullptr) return false;
  // The digest filters (and, for attached content, its buffer) are ours; the caller's content
  // buffer is taken off the chain again before it is released.
  auto releaseChain = [&] {
    while (chain != nullptr && chain != detachedContent) {
      BIO* next = BIO_pop(chain);
      BIO_free(chain);
      chain = next;
    }
  };
  bool verified = true;
  unsigned char buffer[4096];
  while (BIO_read(chain, buffer, sizeof buffer) > 0) {
  }
  for (int i = 0; verified && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
    if (PKCS7_signatureVerify(chain, signedData, info, sk_X509_value(signers.get(), i)) <= 0)
      verified = false;
  }
  releaseChain();
  return verified;
}

}  // namespace gostmodule

using namespace gostmodule;

extern "C" CK_RV lmVerifyPkcs7(const CK_BYTE* pkcs7, CK_ULONG pkcs7Length, const CK_BYTE* content,
                               CK_ULONG contentLength) {
  if (pkcs7 == nullptr) return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  BioPtr in = memoryOver(pkcs7, pkcs7Length);
  if (!in) return CKR_HOST_MEMORY;
  Pkcs7Ptr signedData(d2i_PKCS7_bio(in.get(), nullptr));
  if (!signedData) return CKR_ATTRIBUTE_VALUE_INVALID;
  BioPtr detached;
  if (content != nullptr) {
    detached = memoryOver(content, contentLength);
    if (!detached) return CKR_HOST_MEMORY;
  }
  return verifySignedData(signedData.get(), detached.get()) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

extern "C" CK_RV lmVerifyCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                     const CK_OBJECT_HANDLE* caCertificates, CK_ULONG caCount,
                                     const CK_OBJECT_HANDLE* untrustedCertificates,
                                     CK_ULONG untrustedCount, const CK_BYTE* const* crls,
                                     const CK_ULONG* crlLengths, CK_ULONG crlCount) {
  if (certificate == 0 || caCertificates == nullptr) return CKR_ARGUMENTS_BAD;
  if (crls != nullptr && crlCount > 0 && crlLengths == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; crls != nullptr && i < crlCount; ++i)
    if (crls[i] == nullptr) return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;

  X509Ptr leaf;
  CK_RV rv = readTokenCertificate(session, certificate, leaf);
  if (rv != CKR_OK) return rv;

  StorePtr store(X509_STORE_new());
  if (!store) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < caCount; ++i) {
    X509Ptr ca;
    rv = readTokenCertificate(session, caCertificates[i], ca);
    if (rv != CKR_OK) return rv;
    X509_STORE_add_cert(store.get(), ca.get());  // a duplicate CA is harmless
  }
  if (crls != nullptr) {
    for (CK_ULONG i = 0; i < crlCount; ++i) {
      BioPtr bio = memoryOver(crls[i], crlLengths[i]);
      if (!bio) return CKR_HOST_MEMORY;
      CrlPtr crl(d2i_X509_CRL_bio(bio.get(), nullptr));
      if (!crl || X509_STORE_add_crl(store.get(), crl.get()) != 1) return CKR_FUNCTION_FAILED;
    }
    // Given a CRL list at all, every certificate of the chain must be covered by one.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1)
      return CKR_FUNCTION_FAILED;
  }
  CertificateListPtr untrusted;
  rv = readTokenCertificates(session, untrustedCertificates, untrustedCount, untrusted);
  if (rv != CKR_OK) return rv;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx) return CKR_HOST_MEMORY;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
    return CKR_FUNCTION_FAILED;
  return X509_verify_cert(ctx.get()) == 1 ? CKR_OK : CKR_GENERAL_ERROR;
}

extern "C" CK_RV lmCreateCertificateRequest(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                            const char* const* subject, CK_ULONG subjectCount,
                                            CK_BYTE** output, CK_ULONG* outputLength,
                                            CK_OBJECT_HANDLE privateKey,
                                            const char* const* attributes, CK_ULONG attributeCount,
                                            const char* const* extensions,
                                            CK_ULONG extensionCount) {
  if (publicKey == 0 || subject == nullptr || output == nullptr || outputLength == nullptr)
    return CKR_ARGUMENTS_BAD;
  if (!validPairs(subject, subjectCount) || !validPairs(attributes, attributeCount) ||
      !validPairs(extensions, extensionCount))
    return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;

  // Only the pair's own private key makes a request that its public key verifies.
  std::vector<CK_OBJECT_HANDLE> privateKeys;
  CK_RV rv = candidateKeysFor(session, publicKey, privateKey, privateKeys);
  if (rv != CKR_OK) return rv;
  ReqPtr request(X509_REQ_new());
  NamePtr name(X509_NAME_new());
  if (!request || !name) return CKR_HOST_MEMORY;
  if (X509_REQ_set_version(request.get(), 0) != 1) return CKR_FUNCTION_FAILED;
  if (!addNameEntries(name.get(), subject, subjectCount, true) ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1)
    return CKR_FUNCTION_FAILED;
  for (CK_ULONG i = 0; attributes != nullptr && i + 1 < attributeCount; i += 2) {
    if (X509_REQ_add1_attr_by_txt(request.get(), attributes[i], MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(attributes[i + 1]),
                                  -1) != 1)
      return CKR_FUNCTION_FAILED;
  }
  if (extensions != nullptr) {
    rv = addRequestExtensions(request.get(), extensions, extensionCount);
    if (rv != CKR_OK) return rv;
  }
  PkeyPtr key;
  rv = tokenPublicKey(session, publicKey, key);
  if (rv != CKR_OK) return rv;
  if (X509_REQ_set_pubkey(request.get(), key.get()) != 1) return CKR_FUNCTION_FAILED;
  CK_RV failure = CKR_OK;
  for (CK_OBJECT_HANDLE candidate : privateKeys) {
    rv = signOnToken<X509_REQ, X509_REQ_sign_ctx>(request.get(), key.get(), session, candidate);
    if (rv != CKR_OK) {
      if (failure == CKR_OK) failure = rv;
      continue;
    }
    if (requestVerifies(request.get(), key.get()))
      return handOutDer<X509_REQ, i2d_X509_REQ_bio>(request.get(), output, outputLength);
  }
  // Every key signed and none is the pair's: CKR_KEY_HANDLE_INVALID, as for a PKCS#7 signature.
  return failure != CKR_OK ? failure : CKR_KEY_HANDLE_INVALID;
}

extern "C" CK_RV lmVerifyCertificateRequest(const CK_BYTE* requestDer, CK_ULONG requestLength) {
  if (requestDer == nullptr) return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  BioPtr bio = memoryOver(requestDer, requestLength);
  ReqPtr request(bio ? d2i_X509_REQ_bio(bio.get(), nullptr) : nullptr);
  EVP_PKEY* key = request ? X509_REQ_get0_pubkey(request.get()) : nullptr;
  if (key == nullptr) return CKR_FUNCTION_FAILED;
  return X509_REQ_verify(request.get(), key) == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

extern "C" CK_RV lmIssueCertificate(CK_SESSION_HANDLE session, const CK_BYTE* requestDer,
                                    CK_ULONG requestLength, CK_OBJECT_HANDLE issuerPrivateKey,
                                    const char* serialNumber, const char* const* issuer,
                                    CK_ULONG issuerCount, CK_ULONG validityDays, CK_BYTE** output,
                                    CK_ULONG* outputLength) {
  if (requestDer == nullptr || output == nullptr || outputLength == nullptr ||
      serialNumber == nullptr)
    return CKR_ARGUMENTS_BAD;
  if (!validPairs(issuer, issuerCount)) return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;

  BioPtr bio = memoryOver(requestDer, requestLength);
  ReqPtr request(bio ? d2i_X509_REQ_bio(bio.get(), nullptr) : nullptr);
  if (!request) return CKR_FUNCTION_FAILED;

  CK_BYTE oid[pubkey::kParamsetOidSize] = {};
  CK_ATTRIBUTE params = {CKA_GOSTR3410_PARAMS, oid, sizeof oid};
  CK_RV rv = hostGetAttributes(session, issuerPrivateKey, &params, 1);
  if (rv != CKR_OK) return rv;
  PkeyPtr issuerKey;  // the curve only: the token signs
  rv = curveKey(oid, params.ulValueLen, issuerKey);
  if (rv != CKR_OK) return rv;

  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
  if (requestKey == nullptr || X509_REQ_verify(request.get(), requestKey) != 1)
    return CKR_FUNCTION_FAILED;

  X509Ptr certificate(X509_new());
  if (!certificate) return CKR_FUNCTION_FAILED;
  IntegerPtr serial(s2i_ASN1_INTEGER(nullptr, serialNumber));
  if (!serial || validityDays > static_cast<CK_ULONG>(INT_MAX)) return CKR_FUNCTION_FAILED;
  X509* cert = certificate.get();
  time_t now = time(nullptr);  // one instant for both ends of the validity
  if (X509_set_version(cert, 2) != 1 || X509_set_pubkey(cert, requestKey) != 1 ||
      X509_set_serialNumber(cert, serial.get()) != 1 ||
      X509_set_subject_name(cert, X509_REQ_get_subject_name(request.get())) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(validityDays), 0, &now) ==
          nullptr)
    return CKR_FUNCTION_FAILED;

  if (issuer != nullptr && issuerCount > 0) {
    NamePtr issuerName(X509_NAME_new());
    if (!issuerName) return CKR_HOST_MEMORY;
    if (!addNameEntries(issuerName.get(), issuer, issuerCount, false) ||
        X509_set_issuer_name(cert, issuerName.get()) != 1)
      return CKR_FUNCTION_FAILED;
  } else if (X509_set_issuer_name(cert, X509_REQ_get_subject_name(request.get())) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  rv = copyRequestExtensions(request.get(), cert);
  if (rv != CKR_OK) return rv;
  rv = signOnToken<X509, X509_sign_ctx>(cert, issuerKey.get(), session, issuerPrivateKey);
  if (rv != CKR_OK) return rv;
  return handOutDer<X509, i2d_X509_bio>(cert, output, outputLength);
}

extern "C" CK_RV lmCertificateToText(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                     char** output, CK_ULONG* outputLength) {
  if (output == nullptr || outputLength == nullptr) return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  X509Ptr parsed;
  CK_RV rv = readTokenCertificate(session, certificate, parsed);
  if (rv != CKR_OK) return rv;
  return printCertificate(parsed.get(), kTokenTextNameFlags, kTokenTextCertFlags, output,
                          outputLength);
}

extern "C" CK_RV lmCertificateBufferToText(const CK_BYTE* certificate, CK_ULONG certificateLength,
                                           char** output, CK_ULONG* outputLength) {
  if (certificate == nullptr || output == nullptr || outputLength == nullptr)
    return CKR_ARGUMENTS_BAD;
  if (refreshEngine() != CKR_OK) return CKR_FUNCTION_FAILED;
  X509Ptr parsed;
  CK_RV rv = parseCertificate(certificate, certificateLength, parsed);
  if (rv != CKR_OK) return rv;
  return printCertificate(parsed.get(), kBufferTextFlags, kBufferTextFlags, output, outputLength);
}
