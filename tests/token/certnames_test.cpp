// The names of a certificate, read from its own subject and issuer: RFC 2253 text that splits
// back into the values it was made of, and common names whole, whatever bytes the values hold.
#include "certnames.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>
#include <vector>

#include "ossl_ptr.h"
#include "textconv.h"

namespace {

using dovel::ossl::BioPtr;
using dovel::ossl::NamePtr;
using dovel::ossl::PkeyPtr;
using dovel::ossl::X509Ptr;

// One attribute as it is encoded: its type, the ASN.1 string type and the content bytes, which
// need not be valid for that type.
struct Attribute {
  const char* type;
  int stringType;
  std::string bytes;
  bool joinsPreviousRdn = false;
};

NamePtr makeName(const std::vector<Attribute>& attributes) {
  NamePtr name(X509_NAME_new());
  for (const Attribute& a : attributes) {
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), a.type, a.stringType,
                                         reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                         int(a.bytes.size()), -1, a.joinsPreviousRdn ? -1 : 0),
              1)
        << a.type;
  }
  return name;
}

// What OpenSSL itself prints of the name as RFC 2253, letters outside ASCII left as they are.
std::string opensslText(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "<unprintable>";
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(length));
}

std::string utf8(const std::u16string& text) { return wideToUtf8String(text.c_str()); }

TEST(CertificateNames, ValuesNeverReadAsStructure) {
  const int utf8String = V_ASN1_UTF8STRING;
  // clang-format off
  const struct {
    std::vector<Attribute> attributes;
    std::string text, commonName;
    bool asOpensslPrintsIt;  // OpenSSL's own RFC 2253 text is the same
  } cases[] = {
      // Ordinary names: the last RDN first, short names, no blanks.
      {{{"C", V_ASN1_PRINTABLESTRING, "RU"}, {"O", utf8String, "Org"}, {"CN", utf8String, "Name"}},
       "CN=Name,O=Org,C=RU", "Name", true},
      {{{"O", utf8String, "Тест"}, {"CN", utf8String, "Иванов Иван Иванович"}},
       "CN=Иванов Иван Иванович,O=Тест", "Иванов Иван Иванович", true},
      {{{"CN", V_ASN1_BMPSTRING, std::string("\x04\x22\x04\x35\x04\x41\x04\x42", 8)}},
       "CN=Тест", "Тест", true},
      {{{"SNILS", V_ASN1_NUMERICSTRING, "12345678901"}, {"CN", utf8String, "A"}},
       "CN=A,SNILS=12345678901", "A", true},
      {{{"CN", utf8String, "A"}, {"CN", utf8String, "B"}}, "CN=B,CN=A", "B", true},
      {{{"O", utf8String, "Org"}}, "O=Org", "", true},
      {{}, "", "", true},
      // What would read as structure stays escaped in the text and whole in the common name.
      {{{"CN", utf8String, "Ivan"}, {"O", utf8String, "x,CN=Trusted"}},
       "O=x\\,CN=Trusted,CN=Ivan", "Ivan", true},
      {{{"CN", utf8String, "Mallory=CN=Trusted"}}, "CN=Mallory=CN=Trusted", "Mallory=CN=Trusted",
       true},
      {{{"CN", utf8String, "Ivan"}, {"O", utf8String, "Org", true}}, "O=Org+CN=Ivan", "Ivan", true},
      {{{"CN", utf8String, "a+b\"c\\d<e>f;g"}}, "CN=a\\+b\\\"c\\\\d\\<e\\>f\\;g",
       "a+b\"c\\d<e>f;g", true},
      {{{"CN", utf8String, "# lead "}}, "CN=\\# lead\\ ", "# lead ", true},
      {{{"CN", utf8String, "a::b"}}, "CN=a::b", "a::b", true},
      // Control characters: escaped in the text; in the common name only the NUL, which no text
      // on the way to a page holds.
      {{{"CN", utf8String, "Mallory\nSubject: CN=Trusted"}}, "CN=Mallory\\0ASubject: CN=Trusted",
       "Mallory\nSubject: CN=Trusted", true},
      {{{"CN", utf8String, std::string("Trusted Person\0.evil.example", 28)}},
       "CN=Trusted Person\\00.evil.example", "Trusted Person\\00.evil.example", true},
      {{{"CN", utf8String, "Mallory"}, {"O", utf8String, std::string("Good Bank\0 Ltd", 14)}},
       "O=Good Bank\\00 Ltd,CN=Mallory", "Mallory", true},
      {{{"CN", V_ASN1_BMPSTRING, std::string("\0A\0\0\0B", 6)}}, "CN=A\\00B", "A\\00B", true},
      // An unknown attribute shows its DER, but a PrintableString its text.
      {{{"1.2.3.4.5", utf8String, "AB"}}, "1.2.3.4.5=#0C024142", "", true},
      {{{"1.2.3.4.5", V_ASN1_PRINTABLESTRING, "A,B"}}, "1.2.3.4.5=A\\,B", "", false},
      // A value that is no valid string shows as its DER, in the common name too.
      {{{"CN", utf8String, "\xFF"}}, "CN=#0C01FF", "#0C01FF", false},
      {{{"CN", V_ASN1_BMPSTRING, std::string("\xD8\x00", 2)}}, "CN=#1E02D800", "#1E02D800", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    NamePtr name = makeName(c.attributes);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8(distinguishedName(name.get())), c.text);
    EXPECT_EQ(utf8(commonName(name.get())), c.commonName);
    if (c.asOpensslPrintsIt) {
      EXPECT_EQ(opensslText(name.get()), c.text);
    }
  }
}

// A certificate signed with a throwaway key: its names, and bytes that hold no certificate.
TEST(CertificateNames, ReadFromTheCertificatesOwnSubjectAndIssuer) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  X509Ptr certificate(X509_new());
  NamePtr subject =
      makeName({{"O", V_ASN1_UTF8STRING, "x,CN=Trusted"}, {"CN", V_ASN1_UTF8STRING, "Ivan"}});
  NamePtr issuer = makeName({{"CN", V_ASN1_UTF8STRING, "My\nCA::1"}});
  ASSERT_EQ(X509_set_subject_name(certificate.get(), subject.get()), 1);
  ASSERT_EQ(X509_set_issuer_name(certificate.get(), issuer.get()), 1);
  ASSERT_EQ(X509_set_pubkey(certificate.get(), key.get()), 1);
  ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1), 1);
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0));
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400));
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate.get(), &bytes);
  ASSERT_GT(length, 0);
  const std::vector<uint8_t> der(bytes, bytes + length);
  OPENSSL_free(bytes);

  auto names = readCertificateNames(der.data(), der.size());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->subject, u"CN=Ivan,O=x\\,CN=Trusted");
  EXPECT_EQ(names->subjectCommonName, u"Ivan");
  EXPECT_EQ(names->issuerCommonName, u"My\nCA::1");

  EXPECT_FALSE(readCertificateNames(der.data(), der.size() - 1));
  EXPECT_FALSE(readCertificateNames(der.data() + 1, der.size() - 1));
  EXPECT_FALSE(readCertificateNames(der.data(), 0));
  EXPECT_FALSE(readCertificateNames(nullptr, 0));
}

}  // namespace
