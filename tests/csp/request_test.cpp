// TokenCSP's certificate requests, certificate import and container PIN change, checked with
// openssl: requests verified and read back, certificates issued by an openssl CA, imported and
// then used for CMS signatures that openssl verifies.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "base64_text.h"
#include "capi_control.h"
#include "container_test.h"
#include "csp_keyvalue.h"
#include "test_files.h"

namespace csptest {
namespace {

using dovel::capi::control::failCall;
using dovel::capi::control::liveHandles;

// OBJ_obj2txt is called with no_name set to 1, so the result is always the dotted numeric form and
// never a short name. This lets the tests compare against literal identifiers. The zeroed 128-byte
// buffer yields an empty string if the call writes nothing.
std::string oidText(const ASN1_OBJECT* object) {
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, object, 1);
  return text;
}

// What a request carries, read with OpenSSL.
struct RequestView {
  // Stays false when the DER does not decode or has bytes after the request. All other fields then
  // keep their defaults, and a version of -1 marks a request that was never read.
  bool parsed = false;
  long version = -1;
  std::vector<std::string> attributes;  // identifiers, with the number of values after a "/"
  std::string signatureAlgorithm;
  bool signatureParameters = false;     // any parameters, even NULL
  std::vector<std::string> extensions;  // in order, "!" appended to a critical one
  // Stays empty when the request has no key-usage extension, so a nine-element comparison then
  // fails instead of passing on absent bits.
  std::vector<bool> keyUsageBits;       // bits 0 to 8
  std::vector<std::string> usages;
  std::vector<std::string> policies;
  // Set when any policy in the certificate-policies extension carries qualifiers. The policy
  // identifiers alone go to policies.
  bool qualifiers = false;
};

// Decodes the request, then lists its attributes, signature algorithm and requested extensions in
// order. Known extensions are decoded further into key-usage bits, usage identifiers and policy
// identifiers.
RequestView readRequest(const Bytes& der) {
  RequestView view;
  const unsigned char* p = der.data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  // d2i advances p past what it consumed, so a 300-byte request followed by one extra byte leaves
  // p at offset 300, not 301, and is rejected. X509_REQ_free accepts null, so both failures share
  // this path.
  if (request == nullptr || p != der.data() + der.size()) {
    X509_REQ_free(request);
    return view;
  }
  view.parsed = true;
  // This is the raw version field, so a version 1 request reads as 0, which is what the test
  // expects.
  view.version = X509_REQ_get_version(request);
  for (int i = 0; i < X509_REQ_get_attr_count(request); ++i) {
    X509_ATTRIBUTE* attribute = X509_REQ_get_attr(request, i);
    // An attribute with one value is recorded as its dotted identifier followed by "/1". This
    // checks both which attributes appear and how many values each holds.
    view.attributes.push_back(oidText(X509_ATTRIBUTE_get0_object(attribute)) + "/" +
                              std::to_string(X509_ATTRIBUTE_count(attribute)));
  }
  const X509_ALGOR* algorithm = nullptr;
  // Only the algorithm is wanted, so the signature bit string is not requested.
  X509_REQ_get0_signature(request, nullptr, &algorithm);
  const ASN1_OBJECT* algorithmOid = nullptr;
  // X509_ALGOR_get0 reports V_ASN1_UNDEF only when the parameters are absent, so an explicit NULL
  // parameter still counts as present.
  int parameterType = V_ASN1_UNDEF;
  X509_ALGOR_get0(&algorithmOid, &parameterType, nullptr, algorithm);
  view.signatureAlgorithm = oidText(algorithmOid);
  view.signatureParameters = parameterType != V_ASN1_UNDEF;
  // Reads the extension request under either identifier: the attribute itself is checked above.
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  // sk_X509_EXTENSION_num returns -1 for a null stack, so a request without an extension request
  // skips the loop and leaves every list empty.
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    std::string oid = oidText(X509_EXTENSION_get_object(extension));
    // Critical extensions get a "!" suffix, so comparing against plain identifiers also checks
    // that none is critical.
    view.extensions.push_back(oid + (X509_EXTENSION_get_critical(extension) ? "!" : ""));
    // This yields null for an extension OpenSSL cannot decode. Such an extension is still listed
    // by identifier but adds nothing to the decoded fields.
    void* value = X509V3_EXT_d2i(extension);
    if (oid == "2.5.29.15" && value != nullptr) {
      auto* bits = static_cast<ASN1_BIT_STRING*>(value);
      // ASN1_BIT_STRING_get_bit returns 0 for bits past the end of the string, so a short
      // key-usage string still gives nine entries, with the missing bits false.
      for (int bit = 0; bit <= 8; ++bit)
        view.keyUsageBits.push_back(ASN1_BIT_STRING_get_bit(bits, bit) == 1);
      ASN1_BIT_STRING_free(bits);
    } else if (oid == "2.5.29.37" && value != nullptr) {
      auto* usages = static_cast<EXTENDED_KEY_USAGE*>(value);
      for (int u = 0; u < sk_ASN1_OBJECT_num(usages); ++u)
        view.usages.push_back(oidText(sk_ASN1_OBJECT_value(usages, u)));
      EXTENDED_KEY_USAGE_free(usages);
    } else if (oid == "2.5.29.32" && value != nullptr) {
      auto* policies = static_cast<CERTIFICATEPOLICIES*>(value);
      for (int u = 0; u < sk_POLICYINFO_num(policies); ++u) {
        POLICYINFO* info = sk_POLICYINFO_value(policies, u);
        view.policies.push_back(oidText(info->policyid));
        if (info->qualifiers != nullptr) view.qualifiers = true;
      }
      CERTIFICATEPOLICIES_free(policies);
    }
  }
  // X509_REQ_get_extensions returns a new stack, so the stack and each extension in it are freed
  // here along with the request.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
  return view;
}

// Adds helpers that run the openssl command line with the gost engine, passing DER through files
// named by file(). This lets requests be verified and certificates be issued by a CA outside the
// provider.
class CspRequestTest : public CspContainerTest {
 protected:
  // `openssl req -verify` of a request; its text output goes to *output.
  bool opensslVerifies(const Bytes& der, std::string* output = nullptr) {
    // The request always goes to the same file, so each call replaces the previous one.
    writeFile("request.der", der);
    std::string text;
    // The RFC2253 name option without esc_msb prints non-ASCII subject text unescaped, which lets
    // the test find the Cyrillic name in the output.
    int status = capitest::run(
        {"openssl", "req", "-engine", "gost", "-verify", "-noout", "-text", "-nameopt",
         "RFC2253,-esc_msb", "-inform", "DER", "-in", file("request.der")},
        &text);
    if (output != nullptr) *output = text;
    // Both a zero exit status and the "verify OK" line are required, so a nonzero exit that still
    // prints text counts as a failure.
    return status == 0 && text.find("verify OK") != std::string::npos;
  }

  // A CA of openssl's own: issues a certificate from a request, as a real CA would.
  Bytes issueFromRequest(const Bytes& request) {
    std::string output;
    // The CA is created only if its certificate file is missing, so every call after the first
    // reuses the same key and certificate. The key is written without a passphrase so that later
    // openssl runs need none.
    if (!std::ifstream(file("ca2.pem"))) {
      EXPECT_EQ(capitest::run(
                    {"openssl", "req", "-engine", "gost", "-x509", "-newkey", "gost2001",
                     "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("ca2.key"), "-out",
                     file("ca2.pem"), "-subj", "/CN=Request Test CA/O=Dovel Test", "-days", "30"},
                    &output),
                0)
          << output;
    }
    writeFile("issue.der", request);
    // The serial is fixed at 7 and the output file is overwritten on each call. EXPECT lets a
    // failed run go on to read the file, and the caller's check for an empty result catches that
    // case.
    EXPECT_EQ(capitest::run({"openssl",
                             "x509",
                             "-engine",
                             "gost",
                             "-req",
                             "-inform",
                             "DER",
                             "-in",
                             file("issue.der"),
                             "-CA",
                             file("ca2.pem"),
                             "-CAkey",
                             file("ca2.key"),
                             "-set_serial",
                             "7",
                             "-days",
                             "30",
                             "-outform",
                             "DER",
                             "-out",
                             file("issued.der")},
                            &output),
              0)
        << output;
    return readFile(file("issued.der"));
  }

  // Only certificates chained to ca2.pem pass, so success shows that the signature's certificate
  // is one issued by issueFromRequest. The extracted content goes to content.bin.
  bool verifiesAgainstRequestCa(const Bytes& message, std::string* output) {
    writeFile("signed.der", message);
    return capitest::run(
               {"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
                file("signed.der"), "-CAfile", file("ca2.pem"), "-out", file("content.bin")},
               output) == 0;
  }

  static std::u16string base64(const Bytes& der) { return wide(dovel::testbase64::encode(der)); }
};

TEST(CspKeyValueList, KeysAreMatchedWholeAndSplitOnCommas) {
  using dovel::csp::parseKeyValueList;
  struct Row {
    std::optional<std::u16string> text;
    std::u16string key;
    std::vector<std::string> values;
  };
  const Row rows[] = {
      {u"2.5.29.37=1.2.3.4,2.5.29.32=1.2.3.5", u"2.5.29.37", {"1.2.3.4"}},
      {u"2.5.29.37=1.2.3.4,2.5.29.32=1.2.3.5", u"2.5.29.32", {"1.2.3.5"}},
      {u"2.5.29.37=,2.5.29.37=1.2.3", u"2.5.29.37", {"1.2.3"}},  // an empty value adds nothing
      {u"12.5.29.37=9.9,2.5.29.37x=8.8,x2.5.29.37=7.7", u"2.5.29.37", {}},
      {u"no-equals,2.5.29.37=1.2,,2.5.29.37", u"2.5.29.37", {"1.2"}},
      {u" 2.5.29.37 = 1.2.3 , 2.5.29.37=1.2.4", u"2.5.29.37", {"1.2.3", "1.2.4"}},
      {u"2.5.29.37=1.2=3", u"2.5.29.37", {"1.2=3"}},
      {std::nullopt, u"2.5.29.37", {}},
      {u"2.5.29.37=1.2.3", u"", {}},
  };
  for (const Row& row : rows) {
    // A missing text has no characters to show, so its trace is labeled "(missing)".
    SCOPED_TRACE(row.text ? narrow(*row.text) : "(missing)");
    EXPECT_EQ(parseKeyValueList(row.text, row.key), row.values);
  }
}

TEST_F(CspRequestTest, RequestsCarryTheUsagesAndPoliciesOfTheirProviderAndUsageType) {
  struct Row {
    int provider;
    int32_t usageType;
    std::optional<std::u16string> custom;
    std::vector<std::string> usages;
    std::vector<std::string> policies;  // empty: no certificate-policies extension
  };
  const Row rows[] = {
      {1,
       1,
       std::nullopt,
       {"1.2.643.2.2.34.6", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.643.3.205.110.2"},
       {"1.2.643.100.113.1"}},
      {2, 0, u"", {"1.2.643.2.2.34.5", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}, {}},
      {3, 1, std::nullopt, {"1.2.643.2.2.34.6", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}, {}},
      {4,
       2,
       u"2.5.29.37=1.2.3",
       {"1.2.643.2.2.34.5", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.3"},
       {}},
      {5,
       1,
       std::nullopt,
       {"1.2.643.2.2.34.6", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.643.3.205.110.3"},
       {"1.2.643.100.113.1", "1.2.643.100.113.2"}},
      {6,
       7,
       u"2.5.29.37=,2.5.29.37=1.2.3,12.5.29.37=9.9.9,2.5.29.32=1.2.3.5,junk,2.5.29.37=1.2.4",
       {"1.2.643.2.2.34.5", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.3", "1.2.4"},
       {"1.2.643.100.113.1", "1.2.3.5"}},
      {2,
       1,
       u"2.5.29.32=1.2.3.6",
       {"1.2.643.2.2.34.6", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"},
       {"1.2.3.6"}},
  };
  int made = 0;
  for (const Row& row : rows) {
    std::u16string container = u"request-" + wide(std::to_string(++made));
    SCOPED_TRACE("provider " + std::to_string(row.provider) + ", " + narrow(container));
    auto request =
        csp().generateCsr(row.provider, container, made == 1 ? u"1234" : u"",
                          u"CN=Пётр Сидоров, O=Dovel Test, C=RU", row.custom, row.usageType);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(code(), 0);
    // A zero count shows that every handle the request opened was released.
    EXPECT_EQ(liveHandles().total(), 0);
    Bytes der = unbase64(*request);
    std::string text;
    EXPECT_TRUE(opensslVerifies(der, &text)) << text;

    RequestView view = readRequest(der);
    ASSERT_TRUE(view.parsed);
    EXPECT_EQ(view.version, 0);
    EXPECT_EQ(view.attributes, std::vector<std::string>{"1.3.6.1.4.1.311.2.1.14/1"});
    EXPECT_EQ(view.signatureAlgorithm, "1.2.643.2.2.3");
    EXPECT_FALSE(view.signatureParameters);
    std::vector<std::string> extensions = {"2.5.29.15", "2.5.29.37"};
    // The policies extension is expected only when the row lists policies, and then between key
    // usage and extended key usage, so the order of extensions is checked too.
    if (!row.policies.empty()) extensions.insert(extensions.begin() + 1, "2.5.29.32");
    EXPECT_EQ(view.extensions, extensions);
    // Bits 0 to 3 are set and bits 4 to 8 are clear.
    EXPECT_EQ(view.keyUsageBits,
              (std::vector<bool>{true, true, true, true, false, false, false, false, false}));
    EXPECT_EQ(view.usages, row.usages);
    EXPECT_EQ(view.policies, row.policies);
    EXPECT_FALSE(view.qualifiers);
    // The subject is given with spaces after its commas but is printed in RFC2253 form without
    // them.
    EXPECT_NE(text.find("CN=Пётр Сидоров,O=Dovel Test,C=RU"), std::string::npos) << text;
    EXPECT_TRUE(containerExists(row.provider, container));
  }
  // The key went into a new container: asking again for the same one is refused.
  EXPECT_FALSE(
      csp().generateCsr(1, u"request-1", u"1234", u"CN=Again", std::nullopt, 1).has_value());
  // The refused retry must not remove request-1, which was made by the earlier call.
  EXPECT_EQ(code(), 6);
  EXPECT_TRUE(containerExists(1, u"request-1"));
  EXPECT_EQ(newLog().find("1234"), std::string::npos);
}

TEST_F(CspRequestTest, AFailedRequestTakesItsNewContainerAwaySoThatARetrySucceeds) {
  // This container exists before any request, for the checks after the loop.
  makeContainer(spec(1, u"taken", "", {AT_SIGNATURE}));
  struct Row {
    const char* entry;  // null: no fault, the subject below fails
    unsigned nth;
    int32_t code;
    unsigned calls = 1;  // calls that fail from the nth on
  };
  // Each row makes the nth call to one entry point fail with NTE_FAIL, and the request must fail
  // with the row's code.
  const Row rows[] = {
      {"CryptSetProvParam", 1, 47, 2},  // neither PIN taken
      {"CryptGenKey", 1, 32},
      {"CryptGetUserKey", 1, 12},
      {"CryptExportPublicKeyInfo", 1, 36},
      {"CryptExportPublicKeyInfo", 2, 36},
      {"CryptEncodeObject", 1, 34},  // key usage
      {"CryptEncodeObject", 4, 34},  // extended key usage
      {"CryptEncodeObject", 5, 34},  // policies
      {"CryptEncodeObject", 8, 34},  // the extension list
      {"CertStrToNameW", 1, 38},
      {"CertStrToNameW", 2, 38},
      {"CryptSignAndEncodeCertificate", 1, 35},
      {"CryptSignAndEncodeCertificate", 2, 35},
      {nullptr, 0, 38},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry ? std::string(row.entry) + " #" + std::to_string(row.nth)
                           : "bad subject");
    // Faults are registered before the call so that they hit calls made inside generateCsr.
    if (row.entry != nullptr) failCall(row.entry, row.nth, NTE_FAIL, row.calls);
    // One container with a PIN is enough to show that it goes as well.
    const char16_t* pin = row.code == 32 || row.code == 47 ? u"1234" : u"";
    auto request =
        csp().generateCsr(1, u"retry", pin, row.entry ? u"CN=Retry" : u"CN", std::nullopt, 1);
    EXPECT_FALSE(request.has_value());
    EXPECT_EQ(code(), row.code);
    // The container made by the failed request is gone, and the log records its deletion.
    EXPECT_FALSE(containerExists(1, u"retry"));
    EXPECT_NE(newLog().find("Deleting the container made for the request"), std::string::npos);
    EXPECT_EQ(liveHandles().total(), 0);
    // Faults are cleared so that an unused fault from one row cannot hit the next.
    dovel::capi::control::clearFaults();
  }
  // Once every fault row has run, the same container name can still be created, so no failure left
  // a container behind.
  EXPECT_TRUE(csp().generateCsr(1, u"retry", u"1234", u"CN=Retry", std::nullopt, 1).has_value());
  EXPECT_EQ(code(), 0);

  // A container that was there before is never taken away.
  EXPECT_FALSE(csp().generateCsr(1, u"taken", u"", u"CN=Taken", std::nullopt, 1).has_value());
  EXPECT_EQ(code(), 6);
  EXPECT_TRUE(csp().getCertificate(1, u"taken").has_value());
  // Checks come first: nothing is made.
  EXPECT_FALSE(csp()
                   .generateCsr(1, u"checked", u"", u"CN=Checked", std::u16string(513, u'x'), 1)
                   .has_value());
  EXPECT_EQ(code(), 33);
  EXPECT_FALSE(containerExists(1, u"checked"));
  EXPECT_EQ(liveHandles().total(), 0);
}

TEST_F(CspRequestTest, AnIssuedCertificateIsImportedAndSignsForItsCa) {
  auto request = csp().generateCsr(1, u"imported", u"1234", u"CN=Imported User, O=Dovel Test, C=RU",
                                   std::nullopt, 1);
  ASSERT_TRUE(request.has_value());
  // The request goes to the openssl CA, and the certificate it issues is imported further down.
  Bytes certificate = issueFromRequest(unbase64(*request));
  ASSERT_FALSE(certificate.empty());

  // Dropping the last byte and appending a zero byte both break exact DER length, and the PEM file
  // is text, not DER.
  Bytes truncated(certificate.begin(), certificate.end() - 1);
  Bytes trailing = certificate;
  trailing.push_back(0x00);
  Bytes otherKey = readFile(file("ca2.pem"));  // PEM: not even DER
  // This container is made with an empty key list, so importing a certificate into it has no key
  // to attach to.
  makeContainer(spec(1, u"keyless", "", {}, u"", false));
  struct Row {
    const char* what;
    std::u16string text;
    const char16_t* pin;
    int32_t code;
    // Rows that name no container target the one whose request was issued.
    const char16_t* container = u"imported";
  };
  const Row refused[] = {
      {"truncated", base64(truncated), u"1234", 13},
      {"trailing bytes", base64(trailing), u"1234", 13},
      {"one byte", u"MA==", u"1234", 13},
      {"not DER", base64(otherKey), u"1234", 13},
      {"wrong PIN", base64(certificate), u"9999", 47},
      {"no such container", base64(certificate), u"1234", 6, u"missing"},
      {"no key", base64(certificate), u"", 12, u"keyless"},
  };
  // Every refused import must leave no open handles.
  for (const Row& row : refused) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(csp().importCertificate(1, row.container, row.pin, row.text));
    EXPECT_EQ(code(), row.code);
    EXPECT_EQ(liveHandles().total(), 0);
  }
  // None of the refused imports stored anything, so reading the certificate still fails.
  EXPECT_FALSE(csp().getCertificate(1, u"imported").has_value());
  EXPECT_EQ(code(), 13);

  // The certificate of another key is refused by the provider.
  Bytes caDer = unbase64(*csp().getCertificate(1, u"test-ca"));
  EXPECT_FALSE(csp().importCertificate(1, u"imported", u"1234", base64(caDer)));
  EXPECT_EQ(code(), 13);

  failCall("CryptSetKeyParam", 1, NTE_FAIL);
  EXPECT_FALSE(csp().importCertificate(1, u"imported", u"1234", base64(certificate)));
  EXPECT_EQ(code(), 13);
  EXPECT_EQ(liveHandles().total(), 0);

  EXPECT_TRUE(csp().importCertificate(1, u"imported", u"1234", base64(certificate)));
  EXPECT_EQ(code(), 0);
  auto stored = csp().getCertificate(1, u"imported");
  ASSERT_TRUE(stored.has_value());
  // The stored certificate is byte-for-byte the one openssl issued.
  EXPECT_EQ(unbase64(*stored), certificate);

  auto signedData = csp().signDataW(1, u"imported", u"1234", u"Подписанный текст", 0);
  ASSERT_TRUE(signedData.has_value());
  std::string output;
  // Verification against ca2.pem shows that the signature carries the imported certificate and was
  // made with its key.
  EXPECT_TRUE(verifiesAgainstRequestCa(unbase64(*signedData), &output)) << output;
  EXPECT_EQ(liveHandles().total(), 0);
  EXPECT_EQ(newLog().find("1234"), std::string::npos);
}

TEST_F(CspRequestTest, ChangedPinSignsAndTheOldOneIsRefused) {
  makeContainer(spec(2, u"pinned", "1234", {AT_SIGNATURE}));
  // A wrong old PIN gives code 47 and changes nothing.
  EXPECT_FALSE(csp().changeContainerPin(2, u"pinned", u"0000", u"5678"));
  EXPECT_EQ(code(), 47);
  EXPECT_FALSE(
      csp().changeContainerPin(2, u"pinned", u"", u"5678"));  // the silent context cannot ask
  EXPECT_EQ(code(), 6);
  // Nor does it open the PIN window when an answer is waiting for one.
  answer("pin 1234");
  EXPECT_FALSE(csp().changeContainerPin(2, u"pinned", u"", u"5678"));
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(dovel::testfiles::readFile(file("answers")), "pin 1234\n");
  dovel::testfiles::writeFile(file("answers"), "");
  // Calls: the exchange PIN (this container has no exchange key), the signature PIN, the change.
  failCall("CryptSetProvParam", 3, NTE_FAIL);
  EXPECT_FALSE(csp().changeContainerPin(2, u"pinned", u"1234", u"5678"));
  EXPECT_EQ(code(), 6);
  EXPECT_FALSE(csp().changeContainerPin(2, u"missing", u"1234", u"5678"));
  EXPECT_EQ(code(), 6);
  // A 65-character new PIN is refused with code 33.
  EXPECT_FALSE(csp().changeContainerPin(2, u"pinned", u"1234", std::u16string(65, u'5')));
  EXPECT_EQ(code(), 33);
  EXPECT_EQ(liveHandles().total(), 0);

  EXPECT_TRUE(csp().changeContainerPin(2, u"pinned", u"1234", u"5678"));
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(liveHandles().total(), 0);

  auto signedData = csp().signDataW(2, u"pinned", u"5678", u"text", 0);
  ASSERT_TRUE(signedData.has_value());
  std::string output;
  EXPECT_TRUE(verifyCms(unbase64(*signedData), std::nullopt, nullptr, &output)) << output;
  EXPECT_FALSE(csp().signDataW(2, u"pinned", u"1234", u"text", 0).has_value());
  EXPECT_EQ(code(), 47);

  // An empty new PIN removes it: signing then needs none.
  EXPECT_TRUE(csp().changeContainerPin(2, u"pinned", u"5678", u""));
  // Once the PIN is removed, signing with an empty PIN succeeds without the PIN window.
  EXPECT_TRUE(csp().signDataW(2, u"pinned", u"", u"text", 0).has_value());
  EXPECT_EQ(liveHandles().total(), 0);
  std::string log = newLog();
  // Neither PIN used in this test appears anywhere in the log.
  for (const char* pin : {"1234", "5678"}) EXPECT_EQ(log.find(pin), std::string::npos) << pin;
}

}  // namespace
}  // namespace csptest
