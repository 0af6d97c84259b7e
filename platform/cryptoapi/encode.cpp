// Encoding of the structures a certificate request is made of, X.500 names and the signed
// request itself, through OpenSSL's encoders. Only the text form of names is read by hand: it is
// CryptoAPI's own syntax.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"

namespace dovel::capi {
namespace {

// Accepts the X.509 ASN.1 encoding with or without the PKCS #7 bit beside it. X509_ASN_ENCODING |
// PKCS_7_ASN_ENCODING masks down to X509_ASN_ENCODING and passes, while PKCS_7_ASN_ENCODING alone
// masks to zero and is refused.
bool isX509Encoding(DWORD encoding) {
  return (encoding & ~PKCS_7_ASN_ENCODING) == X509_ASN_ENCODING;
}

// A null pointer and a zero length both give an empty vector, so an absent blob can go straight to
// the decoders and encoders.
Bytes blob(const CRYPTOAPI_BLOB& b) {
  return b.pbData == nullptr || b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

// KeyUsage is a named bit list: DER drops trailing zero bits, as OpenSSL does when it is not told
// how many bits are unused.
Bytes encodeKeyUsage(const CRYPT_BIT_BLOB& bits) {
  Bytes data = bits.pbData == nullptr ? Bytes() : Bytes(bits.pbData, bits.pbData + bits.cbData);
  // Clears the bits the caller marks unused in the last byte: with cUnusedBits 3 the mask 0xff <<
  // 3 truncates to 0xf8. The string gets no explicit unused-bit count, so stray set bits there
  // would be written as used bits. A count of 8 or more leaves the byte as given.
  if (!data.empty() && bits.cUnusedBits < 8)
    data.back() &= static_cast<uint8_t>(0xff << bits.cUnusedBits);
  OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> value(ASN1_BIT_STRING_new());
  if (!value || ASN1_BIT_STRING_set(value.get(), data.data(), static_cast<int>(data.size())) != 1)
    return Bytes();
  return derOf(value.get(), ASN1_ITEM_rptr(ASN1_BIT_STRING));
}

bool encodeUsage(const CERT_ENHKEY_USAGE& usage, Bytes& out) {
  OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> list(EXTENDED_KEY_USAGE_new());
  // A positive count with a null array is refused before any element is read; a zero count goes
  // straight to encoding the empty list.
  if (!list || (usage.cUsageIdentifier > 0 && usage.rgpszUsageIdentifier == nullptr)) return false;
  for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
    ObjectPtr oid = oidObject(usage.rgpszUsageIdentifier[i]);
    if (!oid || sk_ASN1_OBJECT_push(list.get(), oid.get()) <= 0) return false;
    // The stack owns the object once the push succeeds, so the holder lets go of it only then;
    // after a failed push the holder still frees it.
    oid.release();
  }
  out = derOf(list.get(), ASN1_ITEM_rptr(EXTENDED_KEY_USAGE));
  return !out.empty();
}

// A policy qualifier's value is read as the type its identifier gives it, so that OpenSSL can
// write it back.
bool addQualifier(POLICYINFO& policy, const CERT_POLICY_QUALIFIER_INFO& given) {
  OsslPtr<POLICYQUALINFO, POLICYQUALINFO_free> qualifier(POLICYQUALINFO_new());
  ObjectPtr oid = oidObject(given.pszPolicyQualifierId);
  if (!qualifier || !oid) return false;
  Bytes value = blob(given.Qualifier);
  int nid = OBJ_obj2nid(oid.get());
  // Whatever identifier object the new qualifier holds is freed before the caller's takes its
  // place, the holder giving up ownership to the qualifier.
  ASN1_OBJECT_free(qualifier->pqualid);
  qualifier->pqualid = oid.release();
  // The value must decode completely as the type its identifier selects: CPS pointers as
  // IA5String, user notices as UserNotice, any other qualifier as ANY. A value of the wrong shape
  // for a known identifier fails the whole encoding.
  void* decoded = decodeDer(value, nid == NID_id_qt_cps       ? ASN1_ITEM_rptr(ASN1_IA5STRING)
                                   : nid == NID_id_qt_unotice ? ASN1_ITEM_rptr(USERNOTICE)
                                                              : ASN1_ITEM_rptr(ASN1_ANY));
  if (decoded == nullptr) return false;
  // The decoded object goes into the union member that matches the identifier just stored, so the
  // qualifier is written back with the same type it was read as.
  if (nid == NID_id_qt_cps) qualifier->d.cpsuri = static_cast<ASN1_IA5STRING*>(decoded);
  else if (nid == NID_id_qt_unotice) qualifier->d.usernotice = static_cast<USERNOTICE*>(decoded);
  else qualifier->d.other = static_cast<ASN1_TYPE*>(decoded);
  // The qualifier list is created on the first qualifier only, so a policy without qualifiers
  // carries none.
  if (policy.qualifiers == nullptr) policy.qualifiers = sk_POLICYQUALINFO_new_null();
  if (policy.qualifiers == nullptr ||
      sk_POLICYQUALINFO_push(policy.qualifiers, qualifier.get()) <= 0)
    return false;
  qualifier.release();
  return true;
}

bool encodePolicies(const CERT_POLICIES_INFO& policies, Bytes& out) {
  OsslPtr<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free> list(CERTIFICATEPOLICIES_new());
  if (!list || (policies.cPolicyInfo > 0 && policies.rgPolicyInfo == nullptr)) return false;
  for (DWORD i = 0; i < policies.cPolicyInfo; ++i) {
    const CERT_POLICY_INFO& info = policies.rgPolicyInfo[i];
    OsslPtr<POLICYINFO, POLICYINFO_free> policy(POLICYINFO_new());
    ObjectPtr oid = oidObject(info.pszPolicyIdentifier);
    // Any missing piece abandons the whole list, which the holders free: a failed allocation, an
    // identifier oidObject rejects, or qualifiers counted but not given.
    if (!policy || !oid || (info.cPolicyQualifier > 0 && info.rgPolicyQualifier == nullptr))
      return false;
    ASN1_OBJECT_free(policy->policyid);
    policy->policyid = oid.release();
    for (DWORD q = 0; q < info.cPolicyQualifier; ++q)
      if (!addQualifier(*policy, info.rgPolicyQualifier[q])) return false;
    if (sk_POLICYINFO_push(list.get(), policy.get()) <= 0) return false;
    policy.release();
  }
  out = derOf(list.get(), ASN1_ITEM_rptr(CERTIFICATEPOLICIES));
  return !out.empty();
}

bool encodeExtensions(const CERT_EXTENSIONS& extensions, Bytes& out) {
  dovel::ossl::ExtensionListPtr list(sk_X509_EXTENSION_new_null());
  if (!list || (extensions.cExtension > 0 && extensions.rgExtension == nullptr)) return false;
  for (DWORD i = 0; i < extensions.cExtension; ++i) {
    const CERT_EXTENSION& given = extensions.rgExtension[i];
    ObjectPtr oid = oidObject(given.pszObjId);
    OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
    Bytes data = blob(given.Value);
    // Each extension's value is the caller's already-encoded bytes, wrapped unchanged in the OCTET
    // STRING; fCritical maps to 1 or 0.
    if (!oid || !value ||
        ASN1_OCTET_STRING_set(value.get(), data.data(), static_cast<int>(data.size())) != 1)
      return false;
    OsslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), given.fCritical ? 1 : 0, value.get()));
    // The OID and value holders still free their objects at the end of the iteration; only the
    // created extension is handed to the list after a successful push.
    if (!extension || sk_X509_EXTENSION_push(list.get(), extension.get()) <= 0) return false;
    extension.release();
  }
  out = derOf(list.get(), ASN1_ITEM_rptr(X509_EXTENSIONS));
  return !out.empty();
}

// The signature in a BIT STRING with no unused bits (its trailing zero bytes kept).
bool setSignature(X509_REQ* request, Bytes signature) {
  // A raw pointer rather than a holder, because on success X509_REQ_set0_signature takes the
  // string over; on failure it is freed here by hand.
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr ||
      ASN1_BIT_STRING_set(bits, signature.data(), static_cast<int>(signature.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return false;
  }
  // Clearing the low three flag bits sets the unused-bit count to zero, and
  // ASN1_STRING_FLAG_BITS_LEFT makes OpenSSL use that count instead of deriving one from trailing
  // zeros.
  bits->flags = (bits->flags & ~0x07) | ASN1_STRING_FLAG_BITS_LEFT;
  X509_REQ_set0_signature(request, bits);
  return true;
}

// The request with its signature algorithm and a signature of zeros in place, to be signed.
ReqPtr buildRequest(const CERT_REQUEST_INFO& given,
                    const CRYPT_ALGORITHM_IDENTIFIER& signatureAlgorithm) {
  ReqPtr request(X509_REQ_new());
  // The subject arrives as DER and must decode as one complete Name with nothing after it, or no
  // request is built.
  NamePtr subject(
      static_cast<X509_NAME*>(decodeDer(blob(given.Subject), ASN1_ITEM_rptr(X509_NAME))));
  // dwVersion is written as given. An OpenSSL refusal here, as at every later step, returns null
  // and the holders free everything made so far.
  if (!request || !subject || X509_REQ_set_version(request.get(), given.dwVersion) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1)
    return nullptr;
  if (!setPublicKeyInfo(X509_REQ_get_X509_PUBKEY(request.get()), given.SubjectPublicKeyInfo))
    return nullptr;
  // A positive attribute count with no array is refused, like the other lists in this file.
  if (given.cAttribute > 0 && given.rgAttribute == nullptr) return nullptr;
  for (DWORD i = 0; i < given.cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& attr = given.rgAttribute[i];
    ObjectPtr oid = oidObject(attr.pszObjId);
    OsslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> attribute(X509_ATTRIBUTE_new());
    // The OID is set on the attribute first. Each value, the DER of any ASN.1 type, is then
    // decoded and added with its own tag, so one attribute may carry several values.
    if (!oid || !attribute || X509_ATTRIBUTE_set1_object(attribute.get(), oid.get()) != 1 ||
        (attr.cValue > 0 && attr.rgValue == nullptr))
      return nullptr;
    for (DWORD v = 0; v < attr.cValue; ++v) {
      Asn1TypePtr value(
          static_cast<ASN1_TYPE*>(decodeDer(blob(attr.rgValue[v]), ASN1_ITEM_rptr(ASN1_ANY))));
      if (!value ||
          X509_ATTRIBUTE_set1_data(attribute.get(), value->type, value->value.ptr, -1) != 1)
        return nullptr;
    }
    if (X509_REQ_add1_attr(request.get(), attribute.get()) != 1) return nullptr;
  }
  OsslPtr<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
  if (!algorithm ||
      !setAlgorithm(algorithm.get(), signatureAlgorithm.pszObjId,
                    blob(signatureAlgorithm.Parameters)) ||
      X509_REQ_set1_signature_algo(request.get(), algorithm.get()) != 1)
    return nullptr;
  // The placeholder is 64 zero bytes, the signature size CryptSignHashW also reports. The request
  // encoded before signing therefore has the length of the signed one, and a size query can be
  // answered from it.
  return setSignature(request.get(), Bytes(64, 0)) ? std::move(request) : nullptr;
}

// ---- X.500 names ----

struct NameKey {
  const char* name;
  const char* oid;
};
// clang-format off
const NameKey kNameKeys[] = {
    {"CN", "2.5.4.3"},      {"SN", "2.5.4.4"},      {"SERIALNUMBER", "2.5.4.5"},
    {"C", "2.5.4.6"},       {"L", "2.5.4.7"},       {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},      {"STREET", "2.5.4.9"},  {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},     {"T", "2.5.4.12"},      {"TITLE", "2.5.4.12"},
    {"G", "2.5.4.42"},      {"GN", "2.5.4.42"},     {"GIVENNAME", "2.5.4.42"},
    {"I", "2.5.4.43"},      {"INITIALS", "2.5.4.43"}, {"E", "1.2.840.113549.1.9.1"},
    {"EMAIL", "1.2.840.113549.1.9.1"}, {"DC", "0.9.2342.19200300.100.1.25"},
};
// clang-format on

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Letters, digits and the listed punctuation form the PrintableString set. One other character,
// such as '@', '&' or anything non-ASCII, makes the value need another type.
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
  if (oidObject(upper.c_str())) return upper;
  return std::nullopt;
}

// One attribute value's string type: PrintableString where it fits, IA5String for e-mail and
// domain parts, UTF8String otherwise; none when the value does not fit the attribute.
std::optional<int> valueType(const std::string& oid, const std::u16string& value) {
  // The e-mail and domain-component OIDs (E/EMAIL and DC in kNameKeys) take IA5String, which holds
  // only ASCII, so any character above 0x7f refuses the value.
  if (oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25") {
    if (!isAscii(value)) return std::nullopt;
    return V_ASN1_IA5STRING;
  }
  if (oid == "2.5.4.6" && (value.size() != 2 || !isPrintable(value))) return std::nullopt;
  // Every other attribute takes PrintableString when the whole value fits it and UTF8String
  // otherwise, so "Test Org" stays printable while "Test & Co" becomes UTF-8.
  return isPrintable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
}

// One attribute ready for encoding: its dotted OID, the V_ASN1_ string type from valueType, and
// its value in UTF-8, as X509_NAME_add_entry_by_OBJ receives it.
struct NameAttribute {
  std::string oid;
  int type = 0;
  std::string value;  // UTF-8
};

// The DER of a name made of `rdns` in order, each RDN a set of attributes.
bool encodeName(const std::vector<std::vector<NameAttribute>>& rdns, Bytes& out) {
  NamePtr name(X509_NAME_new());
  if (!name) return false;
  for (const auto& rdn : rdns) {
    int set = 0;  // a new RDN, then the others join it
    for (const auto& attribute : rdn) {
      ObjectPtr oid = oidObject(attribute.oid.c_str());
      const auto* bytes = reinterpret_cast<const unsigned char*>(attribute.value.data());
      if (!oid ||
          X509_NAME_add_entry_by_OBJ(name.get(), oid.get(), attribute.type, bytes,
                                     static_cast<int>(attribute.value.size()), -1, set) != 1)
        return false;
      // After an RDN's first attribute, set -1 with location -1 appends each later one to the RDN
      // of the entry before it, making a multi-valued RDN; the next RDN starts again at 0.
      set = -1;
    }
  }
  out = derOf(name.get(), ASN1_ITEM_rptr(X509_NAME));
  return !out.empty();
}

// Parses "KEY=value, KEY=\"quoted, value\"; ..." into RDNs; `errorAt` gets the failing position.
// "," and ";" end an RDN; "+" joins the next attribute to the same (multi-valued) RDN.
bool parseX500(const std::u16string& text, bool reverse, Bytes& out, size_t& errorAt) {
  std::vector<std::vector<NameAttribute>> rdns;
  bool joinNext = false;
  size_t i = 0;
  const size_t n = text.size();
  auto isSeparator = [](char16_t c) { return c == u',' || c == u';' || c == u'+'; };
  while (i < n) {
    while (i < n && isSpace(text[i])) ++i;
    if (i == n) break;
    size_t start = i;
    // Every failure while reading this attribute points at its first non-space character, whether
    // the key, the quoting or the value was at fault.
    errorAt = start;
    // The key runs to the first '=' after it, so a key cannot hold '='; text with no '=' left is
    // refused.
    size_t eq = text.find(u'=', i);
    if (eq == std::u16string::npos) return false;
    std::u16string key = text.substr(i, eq - i);
    while (!key.empty() && isSpace(key.back())) key.pop_back();
    auto oid = keyOid(key);
    if (!oid) return false;
    i = eq + 1;
    while (i < n && isSpace(text[i])) ++i;
    // A bare value runs to the next ',', ';' or '+', with its leading spaces skipped above and
    // trailing ones trimmed, so it cannot hold a separator.
    std::u16string value;
    // A quoted value may hold separators, and a doubled quote stands for one: CN="a ""b"", c"
    // gives the value a "b", c.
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
      // A quote that never closes is refused, and so is anything but spaces between the closing
      // quote and the next separator.
      if (!closed) return false;
      while (i < n && isSpace(text[i])) ++i;
      if (i < n && !isSeparator(text[i])) return false;
    } else {
      while (i < n && !isSeparator(text[i])) value.push_back(text[i++]);
      while (!value.empty() && isSpace(value.back())) value.pop_back();
    }
    auto type = valueType(*oid, value);
    if (!type) return false;
    NameAttribute attribute{*oid, *type, toUtf8(value)};
    // A '+' before this attribute puts it in the last RDN; otherwise it opens a new one.
    // "CN=a+SN=b, O=c" thus gives two RDNs, the first with two attributes.
    if (joinNext) rdns.back().push_back(attribute);
    else rdns.push_back({attribute});
    // Only '+' carries over to the next attribute, while ',' and ';' just end the RDN. The step
    // past the separator keeps it out of the next key.
    joinNext = i < n && text[i] == u'+';
    if (i < n) ++i;  // the separator
  }
  if (joinNext) {  // a "+" with no attribute after it
    errorAt = n;
    return false;
  }
  // Reversing changes the order of the RDNs only; the attributes inside a multi-valued RDN keep
  // the order given. An empty or all-space text reaches encodeName with no RDNs.
  if (reverse) std::reverse(rdns.begin(), rdns.end());
  return encodeName(rdns, out);
}

}  // namespace

}  // namespace dovel::capi

using namespace dovel::capi;

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptEncodeObject")) return FALSE;
  if (!isX509Encoding(dwCertEncodingType)) return fail(NTE_BAD_TYPE);
  if (pvStructInfo == nullptr || pcbEncoded == nullptr) return fail(E_INVALIDARG);
  Bytes out;
  bool ok = false;
  // The struct type is compared by pointer value against the X509_ constants, not as a string;
  // anything that matches none of them is NTE_BAD_TYPE.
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
  // Any encoder failure, including a bad OID or a value that does not decode, is reported as
  // CRYPT_E_BAD_ENCODE.
  if (!ok) return fail(CRYPT_E_BAD_ENCODE);
  return copyOut(out.data(), out.size(), pbEncoded, pcbEncoded);
}

BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved,
                    BYTE* pbEncoded, DWORD* pcbEncoded, LPCWSTR* ppszError) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  // The error pointer is cleared before any check, so only a parse failure leaves it set.
  if (ppszError != nullptr) *ppszError = nullptr;
  if (faultHit("CertStrToNameW")) return FALSE;
  if (!isX509Encoding(dwCertEncodingType)) return fail(NTE_BAD_TYPE);
  // Only CERT_OID_NAME_STR is accepted, with CERT_NAME_STR_REVERSE_FLAG as the one optional bit;
  // any other string type or flag is NTE_BAD_FLAGS.
  if ((dwStrType & ~CERT_NAME_STR_REVERSE_FLAG) != CERT_OID_NAME_STR) return fail(NTE_BAD_FLAGS);
  if (pszX500 == nullptr || pvReserved != nullptr || pcbEncoded == nullptr)
    return fail(E_INVALIDARG);
  std::u16string text(pszX500);
  Bytes out;
  size_t errorAt = 0;
  if (!parseX500(text, (dwStrType & CERT_NAME_STR_REVERSE_FLAG) != 0, out, errorAt)) {
    // The error pointer lands inside the caller's own string, errorAt characters in: at the
    // attribute that failed, or at the end for a trailing '+'. The size is zeroed as well.
    if (ppszError != nullptr) *ppszError = pszX500 + errorAt;
    *pcbEncoded = 0;
    return fail(CRYPT_E_INVALID_X500_STRING);
  }
  return copyOut(out.data(), out.size(), pbEncoded, pcbEncoded);
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                   DWORD dwKeySpec, DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const void* pvStructInfo,
                                   PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                   const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptSignAndEncodeCertificate")) return FALSE;
  // The context is checked first, so a bad handle is NTE_BAD_UID whatever the other arguments.
  auto prov = findProv(hCryptProvOrNCryptKey);
  if (!prov) return fail(NTE_BAD_UID);
  if (!isX509Encoding(dwCertEncodingType) || lpszStructType != X509_CERT_REQUEST_TO_BE_SIGNED)
    return fail(NTE_BAD_TYPE);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  if (pvStructInfo == nullptr || pSignatureAlgorithm == nullptr || pvHashAuxInfo != nullptr ||
      pcbEncoded == nullptr)
    return fail(E_INVALIDARG);
  // GOST R 34.11-94 with GOST R 34.10-2001 is the one signature these keys make.
  if (pSignatureAlgorithm->pszObjId == nullptr ||
      std::strcmp(pSignatureAlgorithm->pszObjId, "1.2.643.2.2.3") != 0)
    return fail(NTE_BAD_ALGID);
  // The request is built before the container is loaded, so a malformed request fails with
  // CRYPT_E_BAD_ENCODE without reading any container.
  ReqPtr request =
      buildRequest(*static_cast<const CERT_REQUEST_INFO*>(pvStructInfo), *pSignatureAlgorithm);
  if (!request) return fail(CRYPT_E_BAD_ENCODE);
  DWORD error = 0;
  auto c = containerOf(*prov, error);
  if (!c) return fail(error);
  // The key must exist even for a size query, so asking the size for a container without that kind
  // of key fails with NTE_NO_KEY.
  if (c->key(dwKeySpec) == nullptr) return fail(NTE_NO_KEY);

  // This encoding holds the zero placeholder signature; it is what a size query or a short buffer
  // is answered with.
  Bytes encoded = derOf(request.get(), ASN1_ITEM_rptr(X509_REQ));
  if (encoded.empty()) return fail(CRYPT_E_BAD_ENCODE);
  // The signature has a fixed size: a size query or a short buffer needs no private key (and no
  // PIN).
  if (pbEncoded == nullptr || *pcbEncoded < encoded.size())
    return copyOut(encoded.data(), encoded.size(), pbEncoded, pcbEncoded);
  // From here on the PIN may be needed, through privateKey's authorization.
  PkeyPtr key = privateKey(*prov, dwKeySpec, error);
  if (!key) return fail(error);
  unsigned char* info = nullptr;
  // The request info, which holds no signature fields, is encoded afresh, and the GOST R 34.11-94
  // digest is taken over those bytes.
  int infoSize = i2d_re_X509_REQ_tbs(request.get(), &info);
  Bytes digest = infoSize > 0 ? digest94(info, static_cast<size_t>(infoSize)) : Bytes();
  OPENSSL_free(info);
  Bytes signature;
  // The signature stays in the engine's byte order, as the request's BIT STRING takes it; unlike
  // CryptSignHashW it is not reversed.
  if (digest.empty() || !signDigest(key.get(), digest.data(), digest.size(), signature) ||
      !setSignature(request.get(), signature))
    return fail(NTE_FAIL);
  // Encoded again with the real signature, at the length measured above, so the buffer already
  // checked holds it.
  encoded = derOf(request.get(), ASN1_ITEM_rptr(X509_REQ));
  return copyOut(encoded.data(), encoded.size(), pbEncoded, pcbEncoded);
}
