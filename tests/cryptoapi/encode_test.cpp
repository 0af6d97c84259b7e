// Encodings of request parts and X.500 names, checked byte for byte or through OpenSSL.
#include <openssl/x509.h>

#include "fixture.h"

namespace capitest {
namespace {

// Uses the two-call size protocol: a null buffer first to learn the size, then the real call.
// After it, size holds the bytes actually written, which can be fewer, hence the resize. Any
// failure gives an empty Bytes, which no expected encoding equals.
Bytes encode(LPCSTR type, const void* info) {
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &size)) return Bytes();
  Bytes out(size);
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, out.data(), &size)) return Bytes();
  out.resize(size);
  return out;
}

TEST(CapiEncodeTest, RequestParts) {
  // Each bit blob is one byte with no unused bits declared. For key usage the encoder drops
  // trailing zero bits itself, so 0xF0 goes out with four unused bits (030204f0) and 0 becomes an
  // empty bit string (030100).
  BYTE f0 = 0xF0, full = 0xFF, none = 0;
  CRYPT_BIT_BLOB usage{1, &f0, 0}, all{1, &full, 0}, empty{1, &none, 0};
  char a[] = "1.3.6.1.5.5.7.3.2", b[] = "1.2.643.2.2.34.6";
  LPSTR oids[] = {a, b};
  CERT_ENHKEY_USAGE eku{2, oids};
  CERT_POLICY_INFO policy{b, 0, nullptr};
  CERT_POLICIES_INFO policies{1, &policy};
  CERT_POLICIES_INFO noPolicies{0, nullptr};
  BYTE value[] = {0x04, 0x00};
  // The first extension is critical with a two-byte value. The second is not critical and empty,
  // so its encoding omits the critical flag and carries an empty octet string (0400).
  CERT_EXTENSION ext[] = {{a, TRUE, {2, value}}, {b, FALSE, {0, nullptr}}};
  CERT_EXTENSIONS extensions{2, ext};
  struct Case {
    const char* what;
    LPCSTR type;
    const void* info;
    std::string der;
  } cases[] = {
      {"key usage, trailing zero bits dropped", X509_KEY_USAGE, &usage, "030204f0"},
      {"key usage, all bits", X509_KEY_USAGE, &all, "030200ff"},
      {"key usage, none", X509_KEY_USAGE, &empty, "030100"},
      {"extended key usage", X509_ENHANCED_KEY_USAGE, &eku,
       "3013"
       "06082b06010505070302"
       "06072a850302022206"},
      {"policies", X509_CERT_POLICIES, &policies,
       "300b"
       "3009"
       "06072a850302022206"},
      {"no policies", X509_CERT_POLICIES, &noPolicies, "3000"},
      {"extensions", X509_EXTENSIONS, &extensions,
       "3020"
       "3011"
       "06082b06010505070302"
       "0101ff"
       "04020400"
       "300b"
       "06072a850302022206"
       "0400"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode(c.type, c.info)), c.der) << c.what;

  // One byte is too small for the four-byte key usage. The call fails with ERROR_MORE_DATA and
  // sets size to the four bytes needed.
  DWORD size = 1;
  Bytes out(1);
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, &usage, out.data(), &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  // A type that names none of the known structures fails with NTE_BAD_TYPE.
  EXPECT_FALSE(
      CryptEncodeObject(X509_ASN_ENCODING, DOVEL_CAPI_INT_TEXT(15), &usage, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  // An OID arc that is not a number cannot be encoded, so the call fails with CRYPT_E_BAD_ENCODE.
  char bad[] = "1.x.3";
  LPSTR badOids[] = {bad};
  CERT_ENHKEY_USAGE badUsage{1, badOids};
  EXPECT_FALSE(
      CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &badUsage, nullptr, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
}

// Decodes the DER with OpenSSL and prints it RFC 2253 style. Escaping of bytes with the high bit
// set is turned off, so Cyrillic values print as UTF-8 text. DER that does not decode gives
// "(invalid)".
std::string nameText(const Bytes& der) {
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name == nullptr) return "(invalid)";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_NAME_free(name);
  return out;
}

// OpenSSL prints RDNs last first. Without CERT_NAME_STR_REVERSE_FLAG the text order is stored as
// given and prints reversed; with it, the printed order matches the input.
TEST(CapiEncodeTest, NamesFromText) {
  // The inputs also show that quoted values may hold commas, that a doubled quote inside stands
  // for one, that ';' separates RDNs as ',' does, and that bare or "OID."-prefixed dotted numbers
  // name attributes.
  struct Case {
    const char16_t* text;
    DWORD flags;
    std::string expected;  // RFC 2253 text, most significant part last
  } cases[] = {
      {u"CN=Ivan, O=Org, C=RU", CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
       "CN=Ivan,O=Org,C=RU"},
      {u"CN=Ivan, O=Org, C=RU", CERT_OID_NAME_STR, "C=RU,O=Org,CN=Ivan"},
      {u"CN = \"Smith, \"\"J\"\"\" ; OU=Unit", CERT_OID_NAME_STR, "OU=Unit,CN=Smith\\, \\\"J\\\""},
      {u"2.5.4.3=By OID, OID.2.5.4.10=Org", CERT_OID_NAME_STR, "O=Org,CN=By OID"},
      {u"CN=Иван, E=ivan@example.ru", CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
       "CN=Иван,emailAddress=ivan@example.ru"},
      // "+" joins two attributes into one RDN (OpenSSL prints them last first); quoted, it is
      // part of the value.
      {u"CN=Ivan + SN=Petrov, O=Org", CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
       "SN=Petrov+CN=Ivan,O=Org"},
      {u"O=\"A+B\", C=RU", CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, "O=A\\+B,C=RU"},
  };
  for (const auto& c : cases) {
    DWORD size = 0;
    ASSERT_TRUE(
        CertStrToNameW(X509_ASN_ENCODING, c.text, c.flags, nullptr, nullptr, &size, nullptr))
        << c.expected;
    Bytes der(size);
    ASSERT_TRUE(
        CertStrToNameW(X509_ASN_ENCODING, c.text, c.flags, nullptr, der.data(), &size, nullptr));
    EXPECT_EQ(nameText(der), c.expected);
  }

  // errorAt is where the failing attribute begins. That is the start of "XX", of "E" whose value
  // is not ASCII, or of "B" after "+" (which has no "="). For a trailing "+" it is the end of the
  // text, and it is 0 when the first attribute already fails.
  struct Bad {
    const char16_t* text;
    size_t errorAt;
  } bad[] = {
      {u"CN=Ivan, XX=1", 9}, {u"CN=\"open", 0},
      {u"C=RUS", 0},         {u"CN=Ivan, E=почта@example.ru", 9},
      {u"novalue", 0},       {u"O=A+B, C=RU", 4},
      {u"CN=Ivan+", 8},
  };
  for (const auto& b : bad) {
    DWORD size = 0;
    LPCWSTR error = nullptr;
    EXPECT_FALSE(CertStrToNameW(X509_ASN_ENCODING, b.text, CERT_OID_NAME_STR, nullptr, nullptr,
                                &size, &error));
    EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_X500_STRING);
    EXPECT_EQ(error, b.text + b.errorAt);
  }
  DWORD size = 0;
  // A flag value outside the accepted ones fails with NTE_BAD_FLAGS even for well-formed text.
  EXPECT_FALSE(CertStrToNameW(X509_ASN_ENCODING, u"CN=x", 3, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

}  // namespace
}  // namespace capitest
