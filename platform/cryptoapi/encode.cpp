// Encoding of the structures a certificate request is made of, X.500 names and the signed
// request itself.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"

namespace dovel::capi {
namespace {

bool isX509Encoding(DWORD encoding) { return (encoding & ~PKCS_7_ASN_ENCODING) == X509_ASN_ENCODING; }

bool oidOf(LPCSTR text, Bytes& out) { return text != nullptr && derOid(text, out); }

Bytes blob(const CRYPTOAPI_BLOB& b) {
  return b.pbData == nullptr || b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

// KeyUsage is a named bit list: DER drops trailing zero bits.
Bytes encodeKeyUsage(const CRYPT_BIT_BLOB& bits) {
  Bytes data = bits.pbData == nullptr ? Bytes() : Bytes(bits.pbData, bits.pbData + bits.cbData);
  if (!data.empty() && bits.cUnusedBits < 8) data.back() &= static_cast<uint8_t>(0xff << bits.cUnusedBits);
  while (!data.empty() && data.back() == 0) data.pop_back();
  uint8_t unused = 0;
  if (!data.empty())
    while (((data.back() >> unused) & 1) == 0) ++unused;
  Bytes content{unused};
  content.insert(content.end(), data.begin(), data.end());
  return derTlv(0x03, content);
}

bool encodeUsage(const CERT_ENHKEY_USAGE& usage, Bytes& out) {
  std::vector<Bytes> oids;
  for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
    Bytes oid;
    if (usage.rgpszUsageIdentifier == nullptr || !oidOf(usage.rgpszUsageIdentifier[i], oid)) return false;
    oids.push_back(oid);
  }
  out = derSeq(oids);
  return true;
}

bool encodePolicies(const CERT_POLICIES_INFO& policies, Bytes& out) {
  std::vector<Bytes> items;
  for (DWORD i = 0; i < policies.cPolicyInfo; ++i) {
    if (policies.rgPolicyInfo == nullptr) return false;
    const CERT_POLICY_INFO& info = policies.rgPolicyInfo[i];
    Bytes oid;
    if (!oidOf(info.pszPolicyIdentifier, oid)) return false;
    std::vector<Bytes> parts{oid};
    if (info.cPolicyQualifier > 0) {
      std::vector<Bytes> qualifiers;
      for (DWORD q = 0; q < info.cPolicyQualifier; ++q) {
        if (info.rgPolicyQualifier == nullptr) return false;
        Bytes qoid;
        if (!oidOf(info.rgPolicyQualifier[q].pszPolicyQualifierId, qoid)) return false;
        qualifiers.push_back(derSeq({qoid, blob(info.rgPolicyQualifier[q].Qualifier)}));
      }
      parts.push_back(derSeq(qualifiers));
    }
    items.push_back(derSeq(parts));
  }
  out = derSeq(items);
  return true;
}

bool encodeExtensions(const CERT_EXTENSIONS& extensions, Bytes& out) {
  std::vector<Bytes> items;
  for (DWORD i = 0; i < extensions.cExtension; ++i) {
    if (extensions.rgExtension == nullptr) return false;
    const CERT_EXTENSION& ext = extensions.rgExtension[i];
    Bytes oid;
    if (!oidOf(ext.pszObjId, oid)) return false;
    std::vector<Bytes> parts{oid};
    if (ext.fCritical) parts.push_back(Bytes{0x01, 0x01, 0xff});
    parts.push_back(derTlv(0x04, blob(ext.Value)));
    items.push_back(derSeq(parts));
  }
  out = derSeq(items);
  return true;
}

bool encodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, Bytes& out) {
  if (alg.pszObjId == nullptr) return false;
  bool ok = false;
  out = derAlgorithm(alg.pszObjId, blob(alg.Parameters), ok);
  return ok;
}

bool encodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& out) {
  Bytes alg;
  if (!encodeAlgorithm(info.Algorithm, alg) || info.PublicKey.cUnusedBits > 7) return false;
  Bytes bits{static_cast<uint8_t>(info.PublicKey.cUnusedBits)};
  Bytes key = blob(CRYPTOAPI_BLOB{info.PublicKey.cbData, info.PublicKey.pbData});
  bits.insert(bits.end(), key.begin(), key.end());
  out = derSeq({alg, derTlv(0x03, bits)});
  return true;
}

// CertificationRequestInfo ::= SEQUENCE { version, subject, subjectPKInfo, [0] attributes }
bool encodeRequestInfo(const CERT_REQUEST_INFO& request, Bytes& out) {
  Bytes subject = blob(request.Subject);
  Bytes spki;
  if (subject.empty() || !encodePublicKeyInfo(request.SubjectPublicKeyInfo, spki)) return false;
  std::vector<Bytes> attributes;
  for (DWORD i = 0; i < request.cAttribute; ++i) {
    if (request.rgAttribute == nullptr) return false;
    const CRYPT_ATTRIBUTE& attr = request.rgAttribute[i];
    Bytes oid;
    if (!oidOf(attr.pszObjId, oid)) return false;
    std::vector<Bytes> values;
    for (DWORD v = 0; v < attr.cValue; ++v) {
      if (attr.rgValue == nullptr) return false;
      Bytes value = blob(attr.rgValue[v]);
      if (value.empty()) return false;
      values.push_back(value);
    }
    attributes.push_back(derSeq({oid, derSetOf(values)}));
  }
  Bytes attrSet = derSetOf(attributes);
  attrSet[0] = 0xA0;  // [0] IMPLICIT SET OF
  out = derSeq({derIntegerU32(request.dwVersion), subject, spki, attrSet});
  return true;
}

// ---- X.500 names ----

struct NameKey {
  const char* name;
  const char* oid;
};
const NameKey kNameKeys[] = {
    {"CN", "2.5.4.3"},      {"SN", "2.5.4.4"},      {"SERIALNUMBER", "2.5.4.5"},
    {"C", "2.5.4.6"},       {"L", "2.5.4.7"},       {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},      {"STREET", "2.5.4.9"},  {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},     {"T", "2.5.4.12"},      {"TITLE", "2.5.4.12"},
    {"G", "2.5.4.42"},      {"GN", "2.5.4.42"},     {"GIVENNAME", "2.5.4.42"},
    {"I", "2.5.4.43"},      {"INITIALS", "2.5.4.43"}, {"E", "1.2.840.113549.1.9.1"},
    {"EMAIL", "1.2.840.113549.1.9.1"}, {"DC", "0.9.2342.19200300.100.1.25"},
};

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool isPrintable(const std::u16string& v) {
  for (char16_t c : v) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              std::u16string(u" '()+,-./:=?").find(c) != std::u16string::npos;
    if (!ok) return false;
  }
  return true;
}

bool isAscii(const std::u16string& v) {
  for (char16_t c : v)
    if (c > 0x7f) return false;
  return true;
}

std::optional<std::string> keyOid(const std::u16string& key) {
  std::string upper;
  for (char16_t c : key) {
    if (c > 0x7f) return std::nullopt;
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (upper.rfind("OID.", 0) == 0) upper = upper.substr(4);
  for (const auto& k : kNameKeys)
    if (upper == k.name) return std::string(k.oid);
  Bytes probe;
  if (derOid(upper, probe)) return upper;
  return std::nullopt;
}

// One attribute value: PrintableString where it fits, IA5String for e-mail and domain parts,
// UTF8String otherwise.
std::optional<Bytes> encodeValue(const std::string& oid, const std::u16string& value) {
  std::string utf8 = toUtf8(value);
  Bytes bytes(utf8.begin(), utf8.end());
  if (oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25") {
    if (!isAscii(value)) return std::nullopt;
    return derTlv(0x16, bytes);
  }
  if (oid == "2.5.4.6") {
    if (value.size() != 2 || !isPrintable(value)) return std::nullopt;
    return derTlv(0x13, bytes);
  }
  if (isPrintable(value)) return derTlv(0x13, bytes);
  return derTlv(0x0C, bytes);
}

// Parses "KEY=value, KEY=\"quoted, value\"; ..." into RDNs; `errorAt` gets the failing position.
// "," and ";" end an RDN; "+" joins the next attribute to the same (multi-valued) RDN.
bool parseX500(const std::u16string& text, bool reverse, Bytes& out, size_t& errorAt) {
  std::vector<std::vector<Bytes>> rdns;
  bool joinNext = false;
  size_t i = 0;
  const size_t n = text.size();
  auto isSeparator = [](char16_t c) { return c == u',' || c == u';' || c == u'+'; };
  while (i < n) {
    while (i < n && isSpace(text[i])) ++i;
    if (i == n) break;
    size_t start = i;
    errorAt = start;
    size_t eq = text.find(u'=', i);
    if (eq == std::u16string::npos) return false;
    std::u16string key = text.substr(i, eq - i);
    while (!key.empty() && isSpace(key.back())) key.pop_back();
    auto oid = keyOid(key);
    if (!oid) return false;
    i = eq + 1;
    while (i < n && isSpace(text[i])) ++i;
    std::u16string value;
    if (i < n && text[i] == u'"') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == u'"') {
          if (i + 1 < n && text[i + 1] == u'"') {
            value.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value.push_back(text[i++]);
      }
      if (!closed) return false;
      while (i < n && isSpace(text[i])) ++i;
      if (i < n && !isSeparator(text[i])) return false;
    } else {
      while (i < n && !isSeparator(text[i])) value.push_back(text[i++]);
      while (!value.empty() && isSpace(value.back())) value.pop_back();
    }
    Bytes oidDer;
    derOid(*oid, oidDer);
    auto encoded = encodeValue(*oid, value);
    if (!encoded) return false;
    Bytes attribute = derSeq({oidDer, *encoded});
    if (joinNext)
      rdns.back().push_back(attribute);
    else
      rdns.push_back({attribute});
    joinNext = i < n && text[i] == u'+';
    if (i < n) ++i;  // the separator
  }
  if (joinNext) {  // a "+" with no attribute after it
    errorAt = n;
    return false;
  }
  if (reverse) std::reverse(rdns.begin(), rdns.end());
  std::vector<Bytes> sets;
  for (auto& rdn : rdns) sets.push_back(derSetOf(rdn));
  out = derSeq(sets);
  return true;
}

}  // namespace

}  // namespace dovel::capi

using namespace dovel::capi;

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptEncodeObject")) return FALSE;
  if (!isX509Encoding(dwCertEncodingType)) return fail(NTE_BAD_TYPE);
  if (pvStructInfo == nullptr || pcbEncoded == nullptr) return fail(E_INVALIDARG);
  Bytes out;
  bool ok = false;
  if (lpszStructType == X509_KEY_USAGE) {
    out = encodeKeyUsage(*static_cast<const CRYPT_BIT_BLOB*>(pvStructInfo));
    ok = true;
  } else if (lpszStructType == X509_ENHANCED_KEY_USAGE) {
    ok = encodeUsage(*static_cast<const CERT_ENHKEY_USAGE*>(pvStructInfo), out);
  } else if (lpszStructType == X509_CERT_POLICIES) {
    ok = encodePolicies(*static_cast<const CERT_POLICIES_INFO*>(pvStructInfo), out);
  } else if (lpszStructType == X509_EXTENSIONS) {
    ok = encodeExtensions(*static_cast<const CERT_EXTENSIONS*>(pvStructInfo), out);
  } else {
    return fail(NTE_BAD_TYPE);
  }
  if (!ok) return fail(CRYPT_E_BAD_ENCODE);
  return copyOut(out.data(), out.size(), pbEncoded, pcbEncoded);
}

BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved, BYTE* pbEncoded,
                    DWORD* pcbEncoded, LPCWSTR* ppszError) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (ppszError != nullptr) *ppszError = nullptr;
  if (faultHit("CertStrToNameW")) return FALSE;
  if (!isX509Encoding(dwCertEncodingType)) return fail(NTE_BAD_TYPE);
  if ((dwStrType & ~CERT_NAME_STR_REVERSE_FLAG) != CERT_OID_NAME_STR) return fail(NTE_BAD_FLAGS);
  if (pszX500 == nullptr || pvReserved != nullptr || pcbEncoded == nullptr) return fail(E_INVALIDARG);
  std::u16string text(pszX500);
  Bytes out;
  size_t errorAt = 0;
  if (!parseX500(text, (dwStrType & CERT_NAME_STR_REVERSE_FLAG) != 0, out, errorAt)) {
    if (ppszError != nullptr) *ppszError = pszX500 + errorAt;
    *pcbEncoded = 0;
    return fail(CRYPT_E_INVALID_X500_STRING);
  }
  return copyOut(out.data(), out.size(), pbEncoded, pcbEncoded);
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                   DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                                   PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,
                                   BYTE* pbEncoded, DWORD* pcbEncoded) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptSignAndEncodeCertificate")) return FALSE;
  auto prov = findProv(hCryptProvOrNCryptKey);
  if (!prov) return fail(NTE_BAD_UID);
  if (!isX509Encoding(dwCertEncodingType) || lpszStructType != X509_CERT_REQUEST_TO_BE_SIGNED)
    return fail(NTE_BAD_TYPE);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  if (pvStructInfo == nullptr || pSignatureAlgorithm == nullptr || pvHashAuxInfo != nullptr || pcbEncoded == nullptr)
    return fail(E_INVALIDARG);
  // GOST R 34.11-94 with GOST R 34.10-2001 is the one signature these keys make.
  if (pSignatureAlgorithm->pszObjId == nullptr || std::strcmp(pSignatureAlgorithm->pszObjId, "1.2.643.2.2.3") != 0)
    return fail(NTE_BAD_ALGID);
  Bytes info, algorithm;
  if (!encodeRequestInfo(*static_cast<const CERT_REQUEST_INFO*>(pvStructInfo), info) ||
      !encodeAlgorithm(*pSignatureAlgorithm, algorithm))
    return fail(CRYPT_E_BAD_ENCODE);
  DWORD error = 0;
  auto c = containerOf(*prov, error);
  if (!c) return fail(error);
  if (c->key(dwKeySpec) == nullptr) return fail(NTE_NO_KEY);

  auto encode = [&](const Bytes& signature) {
    Bytes bits(1 + signature.size(), 0);  // no unused bits
    std::copy(signature.begin(), signature.end(), bits.begin() + 1);
    return derSeq({info, algorithm, derTlv(0x03, bits)});
  };
  Bytes request = encode(Bytes(64, 0));
  // The signature has a fixed size: a size query or a short buffer needs no private key (and no PIN).
  if (pbEncoded == nullptr || *pcbEncoded < request.size())
    return copyOut(request.data(), request.size(), pbEncoded, pcbEncoded);
  Pkey key = privateKey(*prov, dwKeySpec, error);
  if (!key) return fail(error);
  Bytes digest = digest94(info.data(), info.size());
  Bytes signature;
  if (digest.empty() || !signDigest(key.get(), digest.data(), digest.size(), signature)) return fail(NTE_FAIL);
  request = encode(signature);
  return copyOut(request.data(), request.size(), pbEncoded, pcbEncoded);
}
