// CMS SignedData messages: GOST R 34.11-94 digest, GOST R 34.10-2001 signatures, no signed
// attributes, the content attached or detached. OpenSSL's PKCS#7 structures hold the message: the
// signatures come from the provider's keys, so the signer information is filled in directly.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace dovel::capi {
namespace {

// The one digest accepted. It is compared as text against the caller's pszObjId.
constexpr const char* kGost94 = "1.2.643.2.2.9";

using AlgorithmPtr = OsslPtr<X509_ALGOR, X509_ALGOR_free>;

// What readEncodeInfo keeps of one signer. The context and key spec sign at the final update.
// Issuer and serial identify the signer in its SignerInfo. The digest AlgorithmIdentifier is built
// from the caller's parameters.
struct Signer {
  std::shared_ptr<ProvState> prov;
  DWORD keySpec = 0;
  NamePtr issuer;
  IntegerPtr serial;
  AlgorithmPtr digestAlgorithm;
};

// State of one message being encoded. md takes in the digest across updates. content is kept only
// when the message is attached, and is cleared once encoded. finished is set by the final update
// even if signing then fails, and failed marks that case. encoded holds the DER for
// CryptMsgGetParam.
struct MsgObj {
  bool detached = false;
  std::vector<Signer> signers;
  std::vector<X509Ptr> certificates;
  std::vector<CrlPtr> crls;
  MdCtxPtr md;
  Bytes content;
  bool finished = false;
  bool failed = false;
  Bytes encoded;
};

// Each handle owns its MsgObj, which is freed when the handle is released.
HandleTable<HCRYPTMSG, std::unique_ptr<MsgObj>>& messages() {
  static HandleTable<HCRYPTMSG, std::unique_ptr<MsgObj>> table(Live::Message,
                                                               handleSequence<0x9000>);
  return table;
}

// A message signs with its signers' provider contexts: it cannot be used once one is released.
bool orphaned(const MsgObj& msg) {
  // Checked on every use of the handle, since signing needs each signer's context.
  return std::any_of(msg.signers.begin(), msg.signers.end(),
                     [](const Signer& s) { return s.prov->released; });
}

// The message of an open handle whose signers' contexts are all still held; otherwise null, the
// last error set and the misuse counted.
MsgObj* findMessage(HCRYPTMSG handle) {
  std::unique_ptr<MsgObj>* msg = messages().find(handle);
  if (msg == nullptr) return fail<MsgObj*>(ERROR_INVALID_HANDLE);
  if (orphaned(**msg)) {
    countMisuse(MisuseKind::Orphan);
    return fail<MsgObj*>(NTE_BAD_UID);
  }
  return msg->get();
}

Bytes blob(const CRYPTOAPI_BLOB& b) {
  // A null pointer and a zero size both give an empty value.
  return b.pbData == nullptr || b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

// CryptoAPI gives a serial number as its INTEGER content, least significant byte first.
IntegerPtr serialOf(const CRYPT_INTEGER_BLOB& serial) {
  Bytes value = blob(serial);
  if (value.empty()) return nullptr;
  std::reverse(value.begin(), value.end());
  bool negative = (value[0] & 0x80) != 0;
  if (negative) {  // two's complement to magnitude
    for (auto& b : value) b = static_cast<uint8_t>(~b);
    // Adds one, carrying from the last byte leftwards.
    for (size_t i = value.size(); i-- > 0;)
      if (++value[i] != 0) break;
  }
  BnPtr number(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
  if (!number) return nullptr;
  BN_set_negative(number.get(), negative ? 1 : 0);
  return IntegerPtr(BN_to_ASN1_INTEGER(number.get(), nullptr));
}

// Checks the caller's message description and copies what the message needs from it.
bool readEncodeInfo(DWORD encoding, DWORD flags, DWORD type, const void* info, LPSTR inner,
                    MsgObj& msg, DWORD& error) {
  error = 0;
  // Only PKCS_7_ASN_ENCODING is required, with X509_ASN_ENCODING optional. Only signed messages of
  // plain data, with no inner content type, are taken.
  if ((encoding & PKCS_7_ASN_ENCODING) == 0 ||
      (encoding & ~(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING)) != 0 || type != CMSG_SIGNED ||
      inner != nullptr)
    error = NTE_BAD_TYPE;
  else if (flags != 0 && flags != CMSG_DETACHED_FLAG) error = NTE_BAD_FLAGS;
  if (error != 0) return false;
  const auto* signedInfo = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(info);
  // This is preset so that every bare return false below reports E_INVALIDARG, unless a specific
  // error is set first.
  error = E_INVALIDARG;
  if (signedInfo == nullptr || signedInfo->cbSize != sizeof(CMSG_SIGNED_ENCODE_INFO)) return false;
  if ((signedInfo->cSigners > 0 && signedInfo->rgSigners == nullptr) ||
      (signedInfo->cCertEncoded > 0 && signedInfo->rgCertEncoded == nullptr) ||
      (signedInfo->cCrlEncoded > 0 && signedInfo->rgCrlEncoded == nullptr))
    return false;
  // On failure msg may be partly filled. Both callers then discard it.
  msg.detached = flags == CMSG_DETACHED_FLAG;
  for (DWORD i = 0; i < signedInfo->cSigners; ++i) {
    const CMSG_SIGNER_ENCODE_INFO& s = signedInfo->rgSigners[i];
    if (s.cbSize != sizeof(CMSG_SIGNER_ENCODE_INFO) || s.pCertInfo == nullptr ||
        s.pvHashAuxInfo != nullptr)
      return false;
    // The signature covers the content alone: attributes are not supported.
    if (s.cAuthAttr != 0 || s.cUnauthAttr != 0) return false;
    Signer signer;
    signer.prov = findProv(s.hCryptProv);
    if (!signer.prov) {
      error = NTE_BAD_UID;
      return false;
    }
    if (s.dwKeySpec != AT_KEYEXCHANGE && s.dwKeySpec != AT_SIGNATURE) {
      error = NTE_BAD_KEY;
      return false;
    }
    signer.keySpec = s.dwKeySpec;
    if (s.HashAlgorithm.pszObjId == nullptr ||
        std::strcmp(s.HashAlgorithm.pszObjId, kGost94) != 0) {
      error = NTE_BAD_ALGID;
      return false;
    }
    Bytes params = blob(s.HashAlgorithm.Parameters);
    signer.digestAlgorithm.reset(X509_ALGOR_new());
    if (!signer.digestAlgorithm) return false;
    // With no parameters given, the algorithm is written with NULL parameters.
    if (params.empty()) {  // NULL parameters, as the GOST digest is written elsewhere
      X509_ALGOR_set0(signer.digestAlgorithm.get(), OBJ_nid2obj(NID_id_GostR3411_94), V_ASN1_NULL,
                      nullptr);
    } else if (!setAlgorithm(signer.digestAlgorithm.get(), kGost94, params)) {
      return false;
    }
    signer.issuer.reset(
        static_cast<X509_NAME*>(decodeDer(blob(s.pCertInfo->Issuer), ASN1_ITEM_rptr(X509_NAME))));
    signer.serial = serialOf(s.pCertInfo->SerialNumber);
    if (!signer.issuer || !signer.serial) return false;
    msg.signers.push_back(std::move(signer));
  }
  // Certificates and CRLs are decoded here, so bad DER fails when the message is opened rather
  // than at the final update.
  for (DWORD i = 0; i < signedInfo->cCertEncoded; ++i) {
    X509Ptr cert(
        static_cast<X509*>(decodeDer(blob(signedInfo->rgCertEncoded[i]), ASN1_ITEM_rptr(X509))));
    if (!cert) return false;
    msg.certificates.push_back(std::move(cert));
  }
  for (DWORD i = 0; i < signedInfo->cCrlEncoded; ++i) {
    CrlPtr crl(static_cast<X509_CRL*>(
        decodeDer(blob(signedInfo->rgCrlEncoded[i]), ASN1_ITEM_rptr(X509_CRL))));
    if (!crl) return false;
    msg.crls.push_back(std::move(crl));
  }
  error = 0;
  return true;
}

// One SignerInfo: version 1, issuer and serial, no attributes.
bool addSigner(PKCS7_SIGNED& body, const Signer& signer, const Bytes& signature) {
  // Until it is pushed, info frees itself on any failure. After the push the stack owns it, hence
  // the release.
  OsslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> info(PKCS7_SIGNER_INFO_new());
  if (!info || ASN1_INTEGER_set(info->version, 1) != 1 ||
      X509_NAME_set(&info->issuer_and_serial->issuer, signer.issuer.get()) != 1)
    return false;
  IntegerPtr serial(ASN1_INTEGER_dup(signer.serial.get()));
  AlgorithmPtr digestAlgorithm(X509_ALGOR_dup(signer.digestAlgorithm.get()));
  if (!serial || !digestAlgorithm) return false;
  // Replaces the serial and digest algorithm that PKCS7_SIGNER_INFO_new allocated.
  ASN1_INTEGER_free(info->issuer_and_serial->serial);
  info->issuer_and_serial->serial = serial.release();
  X509_ALGOR_free(info->digest_alg);
  info->digest_alg = digestAlgorithm.release();
  // GOST R 34.10-2001 signature algorithm, with NULL parameters.
  X509_ALGOR_set0(info->digest_enc_alg, OBJ_nid2obj(NID_id_GostR3410_2001), V_ASN1_NULL, nullptr);
  if (ASN1_OCTET_STRING_set(info->enc_digest, signature.data(),
                            static_cast<int>(signature.size())) != 1 ||
      sk_PKCS7_SIGNER_INFO_push(body.signer_info, info.get()) <= 0)
    return false;
  info.release();
  // Each digest algorithm is listed once.
  Bytes algorithm = derOf(signer.digestAlgorithm.get(), ASN1_ITEM_rptr(X509_ALGOR));
  // Algorithms are matched by their DER. Two signers with the same OID and parameters add one
  // entry.
  for (int i = 0; i < sk_X509_ALGOR_num(body.md_algs); ++i)
    if (derOf(sk_X509_ALGOR_value(body.md_algs, i), ASN1_ITEM_rptr(X509_ALGOR)) == algorithm)
      return true;
  digestAlgorithm.reset(X509_ALGOR_dup(signer.digestAlgorithm.get()));
  if (!digestAlgorithm || sk_X509_ALGOR_push(body.md_algs, digestAlgorithm.get()) <= 0)
    return false;
  digestAlgorithm.release();
  return true;
}

// ContentInfo { signedData, [0] SignedData } with the given signatures (one per signer); empty
// when it cannot be made.
Bytes encodeMessage(const MsgObj& msg, const std::vector<Bytes>& signatures, bool withContent) {
  Pkcs7Ptr p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
    return Bytes();
  PKCS7_SIGNED& body = *p7->d.sign;
  if (withContent) {
    if (ASN1_OCTET_STRING_set(body.contents->d.data, msg.content.data(),
                              static_cast<int>(msg.content.size())) != 1)
      return Bytes();
  } else {
    // The content is left out, and only the signatures and digest remain.
    PKCS7_set_detached(p7.get(), 1);
  }
  for (const auto& cert : msg.certificates)
    if (PKCS7_add_certificate(p7.get(), cert.get()) != 1) return Bytes();
  for (const auto& crl : msg.crls)
    if (PKCS7_add_crl(p7.get(), crl.get()) != 1) return Bytes();
  for (size_t i = 0; i < msg.signers.size(); ++i)
    if (!addSigner(body, msg.signers[i], signatures[i])) return Bytes();
  return derOf(p7.get(), ASN1_ITEM_rptr(PKCS7));
}

bool finishMessage(MsgObj& msg, DWORD& error) {
  // The GOST R 34.11-94 digest is 32 bytes. Any other length is treated as failure.
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(msg.md.get(), digest.data(), &len) <= 0 || len != 32) {
    ERR_clear_error();
    error = NTE_FAIL;
    return false;
  }
  std::vector<Bytes> signatures;
  // Every signer signs the same digest. The first failure aborts with no message, and privateKey
  // sets its own error.
  for (const Signer& s : msg.signers) {
    PkeyPtr key = privateKey(*s.prov, s.keySpec, error);
    if (!key) return false;
    Bytes signature;
    if (!signDigest(key.get(), digest.data(), digest.size(), signature)) {
      error = NTE_FAIL;
      return false;
    }
    signatures.push_back(signature);
  }
  msg.encoded = encodeMessage(msg, signatures, !msg.detached);
  // Content is dropped whether or not encoding worked, since the handle cannot be finished again.
  msg.content.clear();
  if (msg.encoded.empty()) {
    error = NTE_FAIL;
    return false;
  }
  return true;
}

}  // namespace
}  // namespace dovel::capi

using namespace dovel::capi;

DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                     const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                                     DWORD cbData) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgCalculateEncodedLength")) return 0;
  MsgObj msg;
  DWORD error = 0;
  if (!readEncodeInfo(dwMsgEncodingType, dwFlags, dwMsgType, pvMsgEncodeInfo, pszInnerContentObjID,
                      msg, error))
    return fail<DWORD>(error);
  // Each signer gets a 64-byte zero placeholder, the size of a GOST R 34.10-2001 signature, and
  // the message is measured without content.
  std::vector<Bytes> placeholders(msg.signers.size(), Bytes(64, 0));
  size_t bare = encodeMessage(msg, placeholders, false).size();
  if (bare == 0) return fail<DWORD>(NTE_FAIL);
  // With the content attached: the content, its OCTET STRING and [0] headers, and longer
  // length fields of the four enclosing headers.
  size_t total = bare + cbData + 6 + 6 + 4 * 4;
  // The result must fit a DWORD, and 0 is reserved for failure.
  if (total > UINT32_MAX) return fail<DWORD>(NTE_BAD_LEN);
  return static_cast<DWORD>(total);
}

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgOpenToEncode")) return nullptr;
  // Streaming is not supported.
  if (pStreamInfo != nullptr) return fail<HCRYPTMSG>(NTE_BAD_FLAGS);
  auto msg = std::make_unique<MsgObj>();
  DWORD error = 0;
  if (!readEncodeInfo(dwMsgEncodingType, dwFlags, dwMsgType, pvMsgEncodeInfo, pszInnerContentObjID,
                      *msg, error))
    return fail<HCRYPTMSG>(error);
  // The digest starts at open, and each CryptMsgUpdate feeds it.
  msg->md = startDigest94();
  if (!msg->md) return fail<HCRYPTMSG>(NTE_FAIL);
  return messages().add(std::move(msg));
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgUpdate")) return FALSE;
  MsgObj* found = findMessage(hCryptMsg);
  if (found == nullptr) return FALSE;
  MsgObj& msg = *found;
  if (msg.finished) return fail(CRYPT_E_MSG_ERROR);
  // A null pbData is accepted only with zero bytes.
  if (pbData == nullptr && cbData > 0) return fail(E_INVALIDARG);
  if (cbData > 0) {
    if (EVP_DigestUpdate(msg.md.get(), pbData, cbData) <= 0) {
      ERR_clear_error();
      return fail(NTE_FAIL);
    }
    if (!msg.detached) msg.content.insert(msg.content.end(), pbData, pbData + cbData);
  }
  if (!fFinal) return TRUE;
  // Set before signing, so a failed final update cannot be retried.
  msg.finished = true;
  DWORD error = 0;
  if (!finishMessage(msg, error)) {
    msg.failed = true;
    return fail(error);
  }
  return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgGetParam")) return FALSE;
  MsgObj* found = findMessage(hCryptMsg);
  if (found == nullptr) return FALSE;
  if (dwParamType != CMSG_CONTENT_PARAM) return fail(NTE_BAD_TYPE);
  if (dwIndex != 0 || pcbData == nullptr) return fail(E_INVALIDARG);
  MsgObj& msg = *found;
  // The content exists only after a final update that succeeded.
  if (!msg.finished || msg.failed) return fail(CRYPT_E_MSG_ERROR);
  return copyOut(msg.encoded.data(), msg.encoded.size(), static_cast<BYTE*>(pvData), pcbData);
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  // A null handle closes successfully, even before the fault check.
  if (hCryptMsg == nullptr) return TRUE;
  if (faultHit("CryptMsgClose")) return FALSE;
  std::unique_ptr<MsgObj>* msg = messages().find(hCryptMsg);
  if (msg == nullptr) return fail(ERROR_INVALID_HANDLE);
  // One whose signer's context is gone went with it: the close fails and is counted, and the
  // handle is gone all the same.
  bool orphan = orphaned(**msg);
  messages().release(hCryptMsg);
  if (!orphan) return TRUE;
  countMisuse(MisuseKind::Orphan);
  return fail(NTE_BAD_UID);
}
