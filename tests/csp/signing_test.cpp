// CMS signatures and hash-and-sign from every input form, by container name and by selection,
// checked by OpenSSL against the test CA.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>

#include "csp_fixture.h"

namespace csptest {
namespace {

using namespace std::string_literals;

// Each code unit becomes its low byte and then its high byte, so 'П' (0x041F) gives 0x1F, 0x04. A
// text of n units gives 2n bytes, and zero units are kept.
Bytes utf16le(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(uint8_t(unit & 0xFF));
    bytes.push_back(uint8_t(unit >> 8));
  }
  return bytes;
}

// Returns whether the needle's bytes appear in order and unbroken in the haystack. An empty needle
// counts as found in any non-empty haystack.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// What a SignedData carries besides its content, read with OpenSSL.
struct CmsView {
  std::vector<Bytes> certificates;
  // -1 remains in every count when the DER is not a SignedData.
  int signers = -1;
  int signedAttributes = -1;  // of the first signer; 0 when it has none
  int unsignedAttributes = -1;
};

// Unlike readRequest, this does not check for trailing bytes after the message.
CmsView readCms(const Bytes& der) {
  CmsView view;
  const unsigned char* p = der.data();
  PKCS7* message = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (message == nullptr || !PKCS7_type_is_signed(message)) {
    PKCS7_free(message);
    return view;
  }
  // sk_X509_num returns -1 for a message without certificates, so the loop does not run and the
  // list stays empty.
  STACK_OF(X509)* certificates = message->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    unsigned char* out = nullptr;
    // i2d_X509 allocates the output itself. A negative size on failure is raised to 0 and gives an
    // empty entry.
    int size = i2d_X509(sk_X509_value(certificates, i), &out);
    view.certificates.emplace_back(out, out + std::max(size, 0));
    OPENSSL_free(out);
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message);
  view.signers = sk_PKCS7_SIGNER_INFO_num(signers);
  if (view.signers > 0) {
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    // A signer without signed attributes has a null stack, whose count of -1 is raised to 0.
    view.signedAttributes = std::max(sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(signer)), 0);
    view.unsignedAttributes = std::max(sk_X509_ATTRIBUTE_num(PKCS7_get_attributes(signer)), 0);
  }
  PKCS7_free(message);
  return view;
}

class CspSigningTest : public CspTest {
 protected:
  // The two containers differ in provider, key type and PIN, so the same rows run against both.
  void SetUp() override {
    CspTest::SetUp();
    // By name: provider 2, exchange key, PIN. By selection: provider 6, signature key, no PIN.
    makeContainer({2, u"named-container", "1234", {AT_KEYEXCHANGE}});
    makeContainer(
        {6, u"chosen-container", "", {AT_SIGNATURE}, u"CN=Chosen Signer, C=RU", true, true});
  }

  // Signer of a row: by name with its PIN, or by the selection with an empty PIN.
  struct Signer {
    int32_t number;
    std::u16string container;
    std::u16string pin;
  };
  // Each call by selection runs the dialog again with a fresh answer, so every row selects anew.
  // The signer is what getSelectedCspNumber and getSelectedContainer report.
  Signer signer(bool bySelection) {
    if (!bySelection) return {2, u"named-container", u"1234"};
    answer("certificate subject:Chosen Signer");
    auto chosen = csp().selectCertificate();
    EXPECT_EQ(chosen, (std::vector<std::u16string>{u"6", u"chosen-container"}));
    return {csp().getSelectedCspNumber(), csp().getSelectedContainer(), u""};
  }
};

TEST_F(CspSigningTest, EveryInputFormAttachedAndDetachedVerifiesAgainstTheCa) {
  // The s suffix keeps the text past its zero unit: 7 + 1 + 6 = 14 units, which sign as the 28
  // bytes the log check after the loops looks for.
  const std::u16string wideData = u"Подпись\u0000данных"s;  // a zero code unit inside
  // The length is given explicitly because the literal stops at its zero byte otherwise.
  const std::string narrowData("8-bit\0with zero", 15);
  const Bytes fileData = {'f', 'i', 'l', 'e', 0, 0xFF, 0x10, 'x'};
  writeFile("data.bin", fileData);
  for (bool bySelection : {false, true}) {
    for (int32_t detached : {0, 1}) {
      for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(testing::Message() << "selection " << bySelection << " detached " << detached
                                        << " form " << form);
        Signer s = signer(bySelection);
        std::optional<std::u16string> signature;
        Bytes expected;
        if (form == 0) {
          signature = csp().signDataW(s.number, s.container, s.pin, wideData, detached);
          expected = utf16le(wideData);
        } else if (form == 1) {
          signature = csp().signDataA(s.number, s.container, s.pin, narrowData, detached);
          expected = Bytes(narrowData.begin(), narrowData.end());
        } else {
          signature = csp().signFile(s.number, s.container, s.pin, file("data.bin"), detached);
          expected = fileData;
        }
        ASSERT_TRUE(signature.has_value()) << logText();
        EXPECT_EQ(code(), 0);
        Bytes message = unbase64(*signature);
        Bytes content;
        std::string output;
        // For a detached signature openssl needs the content beside the message. For an attached
        // one it reads the content from the message.
        EXPECT_TRUE(verifyCms(message, detached ? std::optional<Bytes>(expected) : std::nullopt,
                              &content, &output))
            << output;
        EXPECT_EQ(content, expected);
        // An attached signature carries the content bytes verbatim, and a detached one must not.
        EXPECT_EQ(contains(message, expected), detached == 0);
        // The signer's certificate alone, and the signature over the content alone.
        CmsView view = readCms(message);
        EXPECT_EQ(view.certificates,
                  std::vector<Bytes>{unbase64(*csp().getCertificate(s.number, s.container))});
        EXPECT_EQ(view.signers, 1);
        // No signed attributes means the signature covers the content itself.
        EXPECT_EQ(view.signedAttributes, 0);
        EXPECT_EQ(view.unsignedAttributes, 0);
      }
    }
  }
  // A text of n characters signs 2n bytes.
  EXPECT_NE(logText().find("String length (bytes): 28"), std::string::npos);
}

// The road of the methods without a container: the chosen certificate's container and an empty
// PIN. On a container with a PIN none is set: the provider asks for it in its own window (answered
// here from the answers file), which it cannot do for a silent context.
TEST_F(CspSigningTest, EmptyPinLeavesThePinToTheProvidersWindow) {
  // This container has a PIN, unlike the chosen-container made in SetUp.
  makeContainer(
      {3, u"guarded-chosen", "4321", {AT_SIGNATURE}, u"CN=Guarded Signer, C=RU", true, true});
  answer("certificate subject:Guarded Signer");
  ASSERT_EQ(csp().selectCertificate(), (std::vector<std::u16string>{u"3", u"guarded-chosen"}));
  // Two PIN answers are queued before the two signing calls below.
  answer("pin 4321");
  answer("pin 4321");
  newLog();
  auto signature =
      csp().signDataW(csp().getSelectedCspNumber(), csp().getSelectedContainer(), u"", u"text", 0);
  ASSERT_TRUE(signature.has_value()) << logText();
  EXPECT_EQ(code(), 0);
  std::string output;
  EXPECT_TRUE(verifyCms(unbase64(*signature), std::nullopt, nullptr, &output)) << output;
  EXPECT_EQ(
      csp()
          .hashSignDataW(csp().getSelectedCspNumber(), csp().getSelectedContainer(), u"", u"text")
          .size(),
      3u)
      << logText();
  EXPECT_EQ(code(), 0);
  // No attempt to set a PIN appears in the log, so the PIN came from the provider's window.
  EXPECT_EQ(newLog().find("Trying to set"), std::string::npos);
}

TEST_F(CspSigningTest, EmptyFileIsSignedAsEmptyData) {
  writeFile("empty.bin", {});
  auto signature = csp().signFile(2, u"named-container", u"1234", file("empty.bin"), 1);
  ASSERT_TRUE(signature.has_value()) << logText();
  std::string output;
  // An empty Bytes is passed as the detached content, so a zero-length file must verify against
  // zero bytes.
  EXPECT_TRUE(verifyCms(unbase64(*signature), Bytes(), nullptr, &output)) << output;
}

TEST_F(CspSigningTest, HashSignMatchesOpenSslAndVerifiesWithTheCertificateKey) {
  const std::u16string wideData = u"Хэш\u0000и подпись"s;
  const std::string narrowData("bytes\0after zero", 16);
  const Bytes fileData = {0, 1, 2, 3, 'G', 'O', 'S', 'T', 0};
  writeFile("data.bin", fileData);
  Bytes certificate = unbase64(*csp().getCertificate(2, u"named-container"));
  auto key = capitest::publicKeyOfCertificate(certificate);
  ASSERT_TRUE(key);
  for (bool bySelection : {false, true}) {
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(testing::Message() << "selection " << bySelection << " form " << form);
      Signer s = signer(bySelection);
      std::vector<std::u16string> result;
      Bytes signedBytes;
      if (form == 0) {
        result = csp().hashSignDataW(s.number, s.container, s.pin, wideData);
        signedBytes = utf16le(wideData);
      } else if (form == 1) {
        result = csp().hashSignDataA(s.number, s.container, s.pin, narrowData);
        signedBytes = Bytes(narrowData.begin(), narrowData.end());
      } else {
        result = csp().hashSignFile(s.number, s.container, s.pin, file("data.bin"));
        signedBytes = fileData;
      }
      ASSERT_EQ(result.size(), 3u) << logText();
      EXPECT_EQ(code(), 0);
      writeFile("signed.bin", signedBytes);
      std::string output;
      ASSERT_EQ(capitest::run(
                    {"openssl", "dgst", "-engine", "gost", "-md_gost94", "-r", file("signed.bin")},
                    &output),
                0)
          << output;
      // The three results are the hash, the signature, and the signature with its bytes reversed.
      Bytes hash = unbase64(result[0]), signature = unbase64(result[1]),
            mirrored = unbase64(result[2]);
      // The hash is 32 bytes and the signature 64 bytes.
      ASSERT_EQ(hash.size(), 32u);
      ASSERT_EQ(signature.size(), 64u);
      EXPECT_NE(output.find(capitest::hex(hash) + " *"), std::string::npos) << output;
      EXPECT_EQ(mirrored, Bytes(signature.rbegin(), signature.rend()));
      // A selected signer uses its own container's certificate, while a named signer uses the
      // certificate read before the loop.
      Bytes der =
          bySelection ? unbase64(*csp().getCertificate(s.number, s.container)) : certificate;
      auto signerKey = capitest::publicKeyOfCertificate(der);
      // The provider's byte order is the reverse of the one OpenSSL checks.
      EXPECT_TRUE(capitest::verifyDigest(signerKey.get(), hash, mirrored));
    }
  }
}

}  // namespace
}  // namespace csptest
