// Object identifiers, DER of OpenSSL objects, algorithm identifiers, key provider records and
// display names.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "internal.h"

namespace dovel::capi {

ObjectPtr oidObject(const char* dotted) {
  if (dotted == nullptr) return nullptr;
  ObjectPtr object(OBJ_txt2obj(dotted, 1));
  ERR_clear_error();
  // OpenSSL also reads forms such as leading zeros; only the text it would write back is taken.
  if (object && oidText(object.get()) != dotted) object.reset();
  return object;
}

std::string oidText(const ASN1_OBJECT* object) {
  int n = object == nullptr ? -1 : OBJ_obj2txt(nullptr, 0, object, 1);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, object, 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

Bytes derOf(const void* object, const ASN1_ITEM* item) {
  unsigned char* out = nullptr;
  int n = object == nullptr ? -1 : ASN1_item_i2d(static_cast<const ASN1_VALUE*>(object), &out, item);
  Bytes der;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  ERR_clear_error();
  return der;
}

void* decodeDer(const uint8_t* data, size_t size, const ASN1_ITEM* item) {
  if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = data;
  ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, static_cast<long>(size), item);
  ERR_clear_error();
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
  if (algorithm->parameter != nullptr) parts.parameters = derOf(algorithm->parameter, ASN1_ITEM_rptr(ASN1_ANY));
  return parts;
}

bool setAlgorithm(X509_ALGOR* algorithm, const char* oid, const Bytes& parameters) {
  ObjectPtr object = oidObject(oid);
  Asn1TypePtr value;
  if (!parameters.empty()) value.reset(static_cast<ASN1_TYPE*>(decodeDer(parameters, ASN1_ITEM_rptr(ASN1_ANY))));
  if (!object || (!parameters.empty() && !value) || X509_ALGOR_set0(algorithm, object.get(), V_ASN1_UNDEF, nullptr) != 1)
    return false;
  object.release();
  ASN1_TYPE_free(algorithm->parameter);
  algorithm->parameter = value.release();
  return true;
}

// ---- hand-made DER, on its way out ----

Bytes derTlv(uint8_t tag, const Bytes& content) {
  Bytes out;
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t len[8];
    int count = 0;
    while (n > 0) {
      len[count++] = static_cast<uint8_t>(n & 0xff);
      n >>= 8;
    }
    out.push_back(static_cast<uint8_t>(0x80 | count));
    while (count > 0) out.push_back(len[--count]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes derSeq(const std::vector<Bytes>& parts) { return derTlv(0x30, concat(parts)); }

Bytes derSetOf(std::vector<Bytes> parts) {
  std::sort(parts.begin(), parts.end());
  return derTlv(0x31, concat(parts));
}

Bytes derInteger(const Bytes& value, bool twosComplement) {
  Bytes v = value;
  if (!twosComplement) {
    // A magnitude: drop leading zeros, then add one where the top bit would read as a sign.
    size_t skip = 0;
    while (skip + 1 < v.size() && v[skip] == 0) ++skip;
    v.erase(v.begin(), v.begin() + static_cast<long>(skip));
    if (v.empty()) v.push_back(0);
    if (v[0] & 0x80) v.insert(v.begin(), 0);
  }
  if (v.empty()) v.push_back(0);
  return derTlv(0x02, v);
}

Bytes derIntegerU32(uint32_t value) {
  Bytes v{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
  return derInteger(v, false);
}

bool derOid(const std::string& dotted, Bytes& out) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    std::string part = dotted.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 18 || !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    arcs.push_back(std::stoull(part));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return false;
  Bytes content;
  auto put = [&content](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v > 0);
    while (n > 1) content.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    content.push_back(tmp[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  out = derTlv(0x06, content);
  return true;
}

std::optional<std::string> oidText(const uint8_t* content, size_t size) {
  if (size == 0) return std::nullopt;
  std::ostringstream out;
  uint64_t value = 0;
  bool first = true;
  for (size_t i = 0; i < size; ++i) {
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (content[i] & 0x7f);
    if (content[i] & 0x80) {
      if (i + 1 == size) return std::nullopt;
      continue;
    }
    if (first) {
      uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out << top << "." << (value - top * 40);
      first = false;
    } else {
      out << "." << value;
    }
    value = 0;
  }
  return out.str();
}

Bytes derAlgorithm(const std::string& oid, const Bytes& params, bool& ok) {
  Bytes id;
  ok = derOid(oid, id);
  if (!ok) return Bytes();
  return derSeq({id, params});
}

bool derRead(const uint8_t*& p, const uint8_t* end, DerItem& item) {
  if (p == nullptr || end - p < 2) return false;
  item.start = p;
  item.tag = p[0];
  if ((item.tag & 0x1f) == 0x1f) return false;  // multi-byte tags are not used here
  size_t len = p[1];
  const uint8_t* q = p + 2;
  if (len & 0x80) {
    int count = static_cast<int>(len & 0x7f);
    if (count == 0 || count > 4 || end - q < count) return false;
    len = 0;
    for (int i = 0; i < count; ++i) len = (len << 8) | *q++;
  }
  if (static_cast<size_t>(end - q) < len) return false;
  item.content = q;
  item.length = len;
  item.total = static_cast<size_t>(q - p) + len;
  p = q + len;
  return true;
}

// ---- key provider records as kept in the store ----
// "prov <container hex or -> <provider hex or -> <type> <flags> <keyspec>"

std::string serializeProvInfo(const KeyProvInfo& info) {
  auto field = [](const std::optional<std::u16string>& text) {
    if (!text) return std::string("-");
    std::string utf8 = toUtf8(*text);
    return "x" + toHex(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  };
  std::ostringstream out;
  out << "prov " << field(info.container) << " " << field(info.provider) << " " << info.provType << " " << info.flags
      << " " << info.keySpec;
  return out.str();
}

std::optional<KeyProvInfo> parseProvInfo(const std::string& text) {
  std::istringstream in(text);
  std::string tag, container, provider;
  KeyProvInfo info;
  if (!(in >> tag >> container >> provider >> info.provType >> info.flags >> info.keySpec) || tag != "prov")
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
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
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
