#include "certnames.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <climits>
#include <memory>

#include "ossl_ptr.h"
#include "textconv.h"

using dovel::ossl::BioPtr;
using dovel::ossl::X509Ptr;

namespace {

// A value as RFC 2253 text, its UTF-8 kept as it is.
constexpr unsigned long kValueFlags = ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
// "#" and the hexadecimal digits of the value's DER.
constexpr unsigned long kDumpFlags = ASN1_STRFLGS_DUMP_ALL | ASN1_STRFLGS_DUMP_DER;

struct OpensslFree {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// UTF-8 text as UTF-16; nothing when it is not UTF-8 (or holds a NUL).
std::optional<std::u16string> wideText(const std::string& utf8) {
  if (utf8.find('\0') != std::string::npos) return std::nullopt;
  try {
    return utf8ToWideString(utf8.c_str());
  } catch (const TextConversionError&) {
    return std::nullopt;
  }
}

// The value as OpenSSL prints it with these flags; nothing when it cannot print it whole.
std::optional<std::u16string> printed(const ASN1_STRING* value, unsigned long flags) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || ASN1_STRING_print_ex(out.get(), value, flags) < 0) return std::nullopt;
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return wideText(std::string(data, length > 0 ? size_t(length) : 0));
}

// A value that is no valid string (a BMPString of an odd length, a UTF8String that is not UTF-8)
// still shows, as its DER.
std::u16string printedOrDumped(const ASN1_STRING* value, unsigned long flags) {
  if (auto text = printed(value, flags)) return *text;
  return printed(value, kDumpFlags).value_or(std::u16string());
}

std::u16string attributeName(const ASN1_OBJECT* object, int nid) {
  const char* shortName = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  if (shortName != nullptr) return utf8ToWideString(shortName);
  char number[128] = {};
  const int length = OBJ_obj2txt(number, sizeof number, object, 1);
  if (length >= int(sizeof number)) {
    std::string longer(size_t(length) + 1, '\0');
    OBJ_obj2txt(longer.data(), length + 1, object, 1);
    return utf8ToWideString(longer.c_str());
  }
  return utf8ToWideString(number);
}

}  // namespace

std::u16string distinguishedName(const X509_NAME* name) {
  std::u16string text;
  int previousSet = -1;
  for (int at = X509_NAME_entry_count(name) - 1; at >= 0; --at) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, at);
    const int set = X509_NAME_ENTRY_set(entry);
    if (previousSet != -1) text += set == previousSet ? u"+" : u",";
    previousSet = set;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    text += attributeName(object, nid) + u"=";
    // An attribute unknown to OpenSSL shows its DER, as RFC 2253 has it, unless it is a
    // PrintableString: that text reads as well in any program.
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    unsigned long flags = kValueFlags;
    if (nid == NID_undef && ASN1_STRING_type(value) != V_ASN1_PRINTABLESTRING)
      flags |= ASN1_STRFLGS_DUMP_ALL;
    text += printedOrDumped(value, flags);
  }
  return text;
}

std::u16string commonName(const X509_NAME* name) {
  int last = -1;
  for (int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(name, NID_commonName, at))
    last = at;
  if (last < 0) return std::u16string();
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* bytes = nullptr;
  const int length = ASN1_STRING_to_UTF8(&bytes, value);
  std::unique_ptr<unsigned char, OpensslFree> owner(bytes);
  if (length >= 0) {
    std::string utf8;
    for (int i = 0; i < length; ++i) {
      if (bytes[i] == 0) utf8 += "\\00";
      else utf8.push_back(char(bytes[i]));
    }
    if (auto text = wideText(utf8)) return *text;
  }
  return printedOrDumped(value, kDumpFlags);
}

std::optional<CertificateNames> readCertificateNames(const uint8_t* der, size_t length) {
  if (der == nullptr || length > size_t(LONG_MAX)) return std::nullopt;
  const unsigned char* at = der;
  X509Ptr certificate(d2i_X509(nullptr, &at, long(length)));
  if (!certificate) return std::nullopt;
  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  return CertificateNames{distinguishedName(subject), commonName(subject), commonName(issuer)};
}
