// CMS SignedData messages: GOST R 34.11-94 digest, GOST R 34.10-2001 signatures, no signed
// attributes, the content attached or detached.
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "internal.h"

namespace dovel::capi {
namespace {

constexpr const char* kGost94 = "1.2.643.2.2.9";
constexpr const char* kGost2001 = "1.2.643.2.2.19";
constexpr const char* kData = "1.2.840.113549.1.7.1";
constexpr const char* kSignedData = "1.2.840.113549.1.7.2";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Signer {
  std::shared_ptr<ProvState> prov;
  DWORD keySpec = 0;
  Bytes issuer;
  Bytes serial;  // INTEGER content, big-endian
  Bytes digestAlgorithm;
};

struct MsgObj {
  bool detached = false;
  std::vector<Signer> signers;
  std::vector<Bytes> certificates;
  std::vector<Bytes> crls;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
  Bytes content;
  bool finished = false;
  bool failed = false;
  Bytes encoded;
};

std::map<HCRYPTMSG, std::unique_ptr<MsgObj>>& messages() {
  static std::map<HCRYPTMSG, std::unique_ptr<MsgObj>> m;
  return m;
}

Bytes blob(const CRYPTOAPI_BLOB& b) {
  return b.pbData == nullptr || b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

// Checks the caller's message description and copies what the message needs from it.
bool readEncodeInfo(DWORD encoding, DWORD flags, DWORD type, const void* info, LPSTR inner, MsgObj& msg,
                    DWORD& error) {
  error = 0;
  if ((encoding & PKCS_7_ASN_ENCODING) == 0 || (encoding & ~(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING)) != 0 ||
      type != CMSG_SIGNED || inner != nullptr)
    error = NTE_BAD_TYPE;
  else if (flags != 0 && flags != CMSG_DETACHED_FLAG)
    error = NTE_BAD_FLAGS;
  if (error != 0) return false;
  const auto* signedInfo = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(info);
  error = E_INVALIDARG;
  if (signedInfo == nullptr || signedInfo->cbSize != sizeof(CMSG_SIGNED_ENCODE_INFO)) return false;
  if ((signedInfo->cSigners > 0 && signedInfo->rgSigners == nullptr) ||
      (signedInfo->cCertEncoded > 0 && signedInfo->rgCertEncoded == nullptr) ||
      (signedInfo->cCrlEncoded > 0 && signedInfo->rgCrlEncoded == nullptr))
    return false;
  msg.detached = flags == CMSG_DETACHED_FLAG;
  for (DWORD i = 0; i < signedInfo->cSigners; ++i) {
    const CMSG_SIGNER_ENCODE_INFO& s = signedInfo->rgSigners[i];
    if (s.cbSize != sizeof(CMSG_SIGNER_ENCODE_INFO) || s.pCertInfo == nullptr || s.pvHashAuxInfo != nullptr) return false;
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
    if (s.HashAlgorithm.pszObjId == nullptr || std::strcmp(s.HashAlgorithm.pszObjId, kGost94) != 0) {
      error = NTE_BAD_ALGID;
      return false;
    }
    Bytes params = blob(s.HashAlgorithm.Parameters);
    if (params.empty()) params = {0x05, 0x00};
    bool ok = false;
    signer.digestAlgorithm = derAlgorithm(kGost94, params, ok);
    signer.issuer = blob(s.pCertInfo->Issuer);
    signer.serial = blob(s.pCertInfo->SerialNumber);
    std::reverse(signer.serial.begin(), signer.serial.end());
    if (!ok || signer.issuer.empty() || signer.serial.empty()) return false;
    msg.signers.push_back(std::move(signer));
  }
  for (DWORD i = 0; i < signedInfo->cCertEncoded; ++i) {
    Bytes cert = blob(signedInfo->rgCertEncoded[i]);
    if (cert.empty()) return false;
    msg.certificates.push_back(cert);
  }
  for (DWORD i = 0; i < signedInfo->cCrlEncoded; ++i) {
    Bytes crl = blob(signedInfo->rgCrlEncoded[i]);
    if (crl.empty()) return false;
    msg.crls.push_back(crl);
  }
  error = 0;
  return true;
}

// ContentInfo { signedData, [0] SignedData } with the given signatures (one per signer).
Bytes encodeMessage(const MsgObj& msg, const std::vector<Bytes>& signatures, bool withContent) {
  Bytes dataOid, signedOid, sigAlg;
  bool ok = false;
  derOid(kData, dataOid);
  derOid(kSignedData, signedOid);
  sigAlg = derAlgorithm(kGost2001, Bytes{0x05, 0x00}, ok);
  std::vector<Bytes> digestAlgorithms;
  std::vector<Bytes> signerInfos;
  for (size_t i = 0; i < msg.signers.size(); ++i) {
    const Signer& s = msg.signers[i];
    if (std::find(digestAlgorithms.begin(), digestAlgorithms.end(), s.digestAlgorithm) == digestAlgorithms.end())
      digestAlgorithms.push_back(s.digestAlgorithm);
    Bytes sid = derSeq({s.issuer, derInteger(s.serial, true)});
    signerInfos.push_back(derSeq({derIntegerU32(1), sid, s.digestAlgorithm, sigAlg, derTlv(0x04, signatures[i])}));
  }
  std::vector<Bytes> encap{dataOid};
  if (withContent) encap.push_back(derTlv(0xA0, derTlv(0x04, msg.content)));
  std::vector<Bytes> body{derIntegerU32(1), derSetOf(digestAlgorithms), derSeq(encap)};
  if (!msg.certificates.empty()) {
    Bytes set = derSetOf(msg.certificates);
    set[0] = 0xA0;
    body.push_back(set);
  }
  if (!msg.crls.empty()) {
    Bytes set = derSetOf(msg.crls);
    set[0] = 0xA1;
    body.push_back(set);
  }
  body.push_back(derSetOf(signerInfos));
  return derSeq({signedOid, derTlv(0xA0, derSeq(body))});
}

bool finishMessage(MsgObj& msg, DWORD& error) {
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(msg.md.get(), digest.data(), &len) <= 0 || len != 32) {
    ERR_clear_error();
    error = NTE_FAIL;
    return false;
  }
  std::vector<Bytes> signatures;
  for (const Signer& s : msg.signers) {
    Pkey key = privateKey(*s.prov, s.keySpec, error);
    if (!key) return false;
    Bytes signature;
    if (!signDigest(key.get(), digest.data(), digest.size(), signature)) {
      error = NTE_FAIL;
      return false;
    }
    signatures.push_back(signature);
  }
  msg.encoded = encodeMessage(msg, signatures, !msg.detached);
  msg.content.clear();
  return true;
}

uintptr_t nextMsgHandle() {
  static uintptr_t next = 0x9000;
  return next += 0x10;
}

}  // namespace
}  // namespace dovel::capi

using namespace dovel::capi;

DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                     const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID, DWORD cbData) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgCalculateEncodedLength")) return 0;
  MsgObj msg;
  DWORD error = 0;
  if (!readEncodeInfo(dwMsgEncodingType, dwFlags, dwMsgType, pvMsgEncodeInfo, pszInnerContentObjID, msg, error)) {
    SetLastError(error);
    return 0;
  }
  std::vector<Bytes> placeholders(msg.signers.size(), Bytes(64, 0));
  size_t bare = encodeMessage(msg, placeholders, false).size();
  // With the content attached: the content, its OCTET STRING and [0] headers, and longer
  // length fields of the four enclosing headers.
  size_t total = bare + cbData + 6 + 6 + 4 * 4;
  if (total > UINT32_MAX) {
    SetLastError(NTE_BAD_LEN);
    return 0;
  }
  return static_cast<DWORD>(total);
}

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, const void* pvMsgEncodeInfo,
                               LPSTR pszInnerContentObjID, PCMSG_STREAM_INFO pStreamInfo) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgOpenToEncode")) return nullptr;
  if (pStreamInfo != nullptr) {
    SetLastError(NTE_BAD_FLAGS);
    return nullptr;
  }
  auto msg = std::make_unique<MsgObj>();
  DWORD error = 0;
  if (!readEncodeInfo(dwMsgEncodingType, dwFlags, dwMsgType, pvMsgEncodeInfo, pszInnerContentObjID, *msg, error)) {
    SetLastError(error);
    return nullptr;
  }
  msg->md.reset(EVP_MD_CTX_new());
  const EVP_MD* md = gost94();
  if (!msg->md || md == nullptr || EVP_DigestInit_ex(msg->md.get(), md, gostEngine()) <= 0) {
    ERR_clear_error();
    SetLastError(NTE_FAIL);
    return nullptr;
  }
  auto handle = reinterpret_cast<HCRYPTMSG>(nextMsgHandle());
  messages()[handle] = std::move(msg);
  liveUp(Live::Message);
  return handle;
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgUpdate")) return FALSE;
  auto it = messages().find(hCryptMsg);
  if (it == messages().end()) return fail(ERROR_INVALID_HANDLE);
  MsgObj& msg = *it->second;
  if (msg.finished) return fail(CRYPT_E_MSG_ERROR);
  if (pbData == nullptr && cbData > 0) return fail(E_INVALIDARG);
  if (cbData > 0) {
    if (EVP_DigestUpdate(msg.md.get(), pbData, cbData) <= 0) {
      ERR_clear_error();
      return fail(NTE_FAIL);
    }
    if (!msg.detached) msg.content.insert(msg.content.end(), pbData, pbData + cbData);
  }
  if (!fFinal) return TRUE;
  msg.finished = true;
  DWORD error = 0;
  if (!finishMessage(msg, error)) {
    msg.failed = true;
    return fail(error);
  }
  return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptMsgGetParam")) return FALSE;
  auto it = messages().find(hCryptMsg);
  if (it == messages().end()) return fail(ERROR_INVALID_HANDLE);
  if (dwParamType != CMSG_CONTENT_PARAM) return fail(NTE_BAD_TYPE);
  if (dwIndex != 0 || pcbData == nullptr) return fail(E_INVALIDARG);
  MsgObj& msg = *it->second;
  if (!msg.finished || msg.failed) return fail(CRYPT_E_MSG_ERROR);
  return copyOut(msg.encoded.data(), msg.encoded.size(), static_cast<BYTE*>(pvData), pcbData);
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (hCryptMsg == nullptr) return TRUE;
  if (faultHit("CryptMsgClose")) return FALSE;
  if (messages().erase(hCryptMsg) == 0) return fail(ERROR_INVALID_HANDLE);
  liveDown(Live::Message);
  return TRUE;
}
