// Object identifiers, DER of OpenSSL objects, algorithm identifiers, key provider records and
// display names.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <sstream>

#include "internal.h"

namespace dovel::capi {

// Returns null for null text, for text OpenSSL cannot parse, and for text that parses but is not
// canonical, for example "1.02.3" (it reads back as "1.2.3"); the error queue is cleared so a
// failed parse leaves nothing behind for later OpenSSL calls.
ObjectPtr oidObject(const char* dotted) {
  if (dotted == nullptr) return nullptr;
  ObjectPtr object(OBJ_txt2obj(dotted, 1));
  ERR_clear_error();
  // OpenSSL also reads forms such as leading zeros; only the text it would write back is taken.
  if (object && oidText(object.get()) != dotted) object.reset();
  return object;
}

std::string oidText(const ASN1_OBJECT* object) {
  // The first call only measures. The buffer gets one more byte for the terminator written by the
  // second call, and the resize then drops that byte. A null object or a failed measure gives an
  // empty string.
  int n = object == nullptr ? -1 : OBJ_obj2txt(nullptr, 0, object, 1);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, object, 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

Bytes derOf(const void* object, const ASN1_ITEM* item) {
  // A null object or a failed encoding gives empty bytes. The buffer OpenSSL allocated is always
  // freed after copying.
  unsigned char* out = nullptr;
  int n =
      object == nullptr ? -1 : ASN1_item_i2d(static_cast<const ASN1_VALUE*>(object), &out, item);
  Bytes der;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  ERR_clear_error();
  return der;
}

void* decodeDer(const uint8_t* data, size_t size, const ASN1_ITEM* item) {
  // The length limit exists because OpenSSL takes the size as a long.
  if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = data;
  ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, static_cast<long>(size), item);
  ERR_clear_error();
  // Bytes left over after a complete value count as a failure, so a DER value followed by trailing
  // data is rejected. On success the caller owns the result and frees it with the same item.
  if (value != nullptr && p != data + size) {
    ASN1_item_free(value, item);
    value = nullptr;
  }
  return value;
}

AlgorithmParts algorithmParts(const X509_ALGOR* algorithm) {
  AlgorithmParts parts;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  parts.oid = oidText(oid);
  // An absent parameter leaves the parameters empty. A present one, even an ASN.1 NULL, is kept as
  // its full DER.
  if (algorithm->parameter != nullptr)
    parts.parameters = derOf(algorithm->parameter, ASN1_ITEM_rptr(ASN1_ANY));
  return parts;
}

bool setAlgorithm(X509_ALGOR* algorithm, const char* oid, const Bytes& parameters) {
  ObjectPtr object = oidObject(oid);
  Asn1TypePtr value;
  if (!parameters.empty())
    value.reset(static_cast<ASN1_TYPE*>(decodeDer(parameters, ASN1_ITEM_rptr(ASN1_ANY))));
  // Empty parameters mean the parameter is left absent. Until X509_ALGOR_set0 succeeds, the new
  // object is still owned here and is freed on return.
  if (!object || (!parameters.empty() && !value) ||
      X509_ALGOR_set0(algorithm, object.get(), V_ASN1_UNDEF, nullptr) != 1)
    return false;
  object.release();
  // The old parameter is freed and replaced after the call, so it never leaks and is never shared.
  ASN1_TYPE_free(algorithm->parameter);
  algorithm->parameter = value.release();
  return true;
}

bool setPublicKeyInfo(X509_PUBKEY* key, const CERT_PUBLIC_KEY_INFO& info) {
  // The public key's bytes are taken whole: the keys made here are never a partial byte.
  const CRYPT_BIT_BLOB& bits = info.PublicKey;
  if (bits.pbData == nullptr || bits.cbData == 0 || bits.cbData > INT_MAX || bits.cUnusedBits != 0)
    return false;
  auto* keyBytes = static_cast<unsigned char*>(OPENSSL_memdup(bits.pbData, bits.cbData));
  // On success set0 takes ownership of keyBytes. On failure the copy is freed here. The algorithm
  // starts undefined and is filled in by setAlgorithm below.
  if (keyBytes == nullptr ||
      X509_PUBKEY_set0_param(key, OBJ_nid2obj(NID_undef), V_ASN1_UNDEF, nullptr, keyBytes,
                             static_cast<int>(bits.cbData)) != 1) {
    OPENSSL_free(keyBytes);
    return false;
  }
  const CRYPT_OBJID_BLOB& given = info.Algorithm.Parameters;
  Bytes parameters;
  if (given.pbData != nullptr) parameters.assign(given.pbData, given.pbData + given.cbData);
  X509_ALGOR* algorithm = nullptr;
  return X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, key) == 1 &&
         setAlgorithm(algorithm, info.Algorithm.pszObjId, parameters);
}

// ---- key provider records as kept in the store ----
// "prov <container hex or -> <provider hex or -> <type> <flags> <keyspec>"

std::string serializeProvInfo(const KeyProvInfo& info) {
  // Names are written as "x" plus the hex of their UTF-8 so that spaces cannot split the fields.
  // For example, the container "ab" is written as "x6162"; an absent name is written as "-".
  auto field = [](const std::optional<std::u16string>& text) {
    if (!text) return std::string("-");
    std::string utf8 = toUtf8(*text);
    return "x" + toHex(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  };
  std::ostringstream out;
  out << "prov " << field(info.container) << " " << field(info.provider) << " " << info.provType
      << " " << info.flags << " " << info.keySpec;
  return out.str();
}

std::optional<KeyProvInfo> parseProvInfo(const std::string& text) {
  std::istringstream in(text);
  std::string tag, container, provider;
  KeyProvInfo info;
  // Fails on a wrong tag, a missing or non-numeric field, or a name that is not "-" or "x"
  // followed by valid hex. Text after the key spec is ignored.
  if (!(in >> tag >> container >> provider >> info.provType >> info.flags >> info.keySpec) ||
      tag != "prov")
    return std::nullopt;
  auto field = [](const std::string& f, std::optional<std::u16string>& out) {
    if (f == "-") return true;
    Bytes b;
    if (f.empty() || f[0] != 'x' || !fromHex(f.substr(1), b)) return false;
    out = fromUtf8(std::string(b.begin(), b.end()));
    return true;
  };
  if (!field(container, info.container) || !field(provider, info.provider)) return std::nullopt;
  return info;
}

// ---- names ----

std::u16string simpleDisplayName(const X509* cert, bool issuer) {
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  std::u16string result;
  // Uses only the first of these attributes present, and only its first entry. For example, a name
  // with O and email but no CN gives the O value. If that value cannot be converted, the result is
  // empty and the later attributes are not tried.
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      result = fromUtf8(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
      OPENSSL_free(utf8);
    }
    break;
  }
  ERR_clear_error();
  return result;
}

}  // namespace dovel::capi
