/*
 * Sets up each CspTest in a fixed order. It installs the numbered providers, then creates a
 * self-signed test CA on a provider 1 signature key and writes it to ca.pem. Only then does it
 * open Dovel.log and build a TokenCSP wired to the Logger and the error code. Teardown destroys
 * the TokenCSP before closing the log. makeContainer builds containers and can add their
 * certificates to the current user's MY store. newLog keeps an offset into Dovel.log so that each
 * call returns only new text, and verifyCms checks messages with openssl against ca.pem.
 */
#include "csp_fixture.h"

#include <fstream>
#include <iterator>

#include "base64_text.h"
#include "internal.h"

namespace csptest {

// Converts the provider's UTF-16 name from cspProviderName into the UTF-8 form that
// installProvider and KeyRef take.
std::string providerUtf8(int number) { return dovel::capi::toUtf8(cspProviderName(number)); }

std::string narrow(const std::u16string& text) { return dovel::capi::toUtf8(text); }

std::u16string wide(const std::string& text) { return dovel::capi::fromUtf8(text); }

Bytes unbase64(const std::u16string& text) { return dovel::testbase64::decode<Bytes>(text); }

void CspTest::installProviders() {
  // Numbers run from 1 to CSP_PROVIDER_COUNT inclusive, the same range that cspProviderName
  // accepts.
  for (int number = 1; number <= CSP_PROVIDER_COUNT; ++number)
    installProvider(providerUtf8(number));
}

void CspTest::SetUp() {
  // The base fixture runs first because it provides the per-test directory that file() and the
  // providers rely on.
  CapiTest::SetUp();
  installProviders();

  // The test CA: a self-signed CA certificate on a signature key of provider 1.
  {
    // The inner block releases the context and key handles before issueCertificate opens the CA
    // container by name.
    capitest::Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"test-ca", cspProviderName(1), PROV_GOST_2001_DH,
                                     CRYPT_NEWKEYSET));
    capitest::Key key;
    ASSERT_TRUE(CryptGenKey(prov.h, AT_SIGNATURE, 0, &key.h));
  }
  // The CA container was made without a PIN, so the KeyRef carries an empty one.
  dovel::capi::admin::KeyRef ca{providerUtf8(1), "test-ca", "", AT_SIGNATURE};
  Bytes der;
  std::string error;
  ASSERT_TRUE(dovel::capi::admin::issueCertificate(ca, u"CN=Dovel Test CA, O=Dovel Test, C=RU", {},
                                                   30, true, der, error))
      << error;
  std::ofstream(caPem()) << capitest::pem(der, "CERTIFICATE");

  // The log is opened before TokenCSP is constructed, so the constructor's "errorCode [0]" line
  // lands in Dovel.log.
  wiring_.openLog();
  csp_ = std::make_unique<TokenCSP>(&wiring_.loggerPtr, nullptr, &wiring_.errorCodePtr);
}

void CspTest::TearDown() {
  // TokenCSP holds pointers into wiring_, so it is destroyed before the log is closed.
  csp_.reset();
  wiring_.closeLog();
  CapiTest::TearDown();
}

std::string CspTest::logText() const {
  std::ifstream in(file("Dovel.log"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CspTest::newLog() {
  std::string all = logText();
  // The offset is clamped to the current size, because substr throws if its start is past the end,
  // for example when the log is shorter than the text already seen.
  std::string fresh = all.substr(std::min(logSeen_, all.size()));
  logSeen_ = all.size();
  return fresh;
}

Bytes CspTest::makeContainer(const ContainerSpec& spec) {
  const char16_t* provider = cspProviderName(spec.provider);
  {
    capitest::Prov prov;
    EXPECT_TRUE(CryptAcquireContextW(&prov.h, spec.name.c_str(), provider, PROV_GOST_2001_DH,
                                     CRYPT_NEWKEYSET));
    // If the container could not be created, an empty DER is returned and no keys or certificates
    // are made.
    if (!prov.h) return Bytes();
    if (!spec.pin.empty()) {
      // PIN_CHANGE_RECORD takes a non-const char pointer, so a local copy of the PIN is passed
      // rather than spec.pin itself.
      std::string copy = spec.pin;
      PIN_CHANGE_RECORD record{0, copy.data()};
      EXPECT_TRUE(
          CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0));
    }
    for (DWORD keySpec : spec.keySpecs) {
      capitest::Key key;
      EXPECT_TRUE(CryptGenKey(prov.h, keySpec, 0, &key.h));
    }
  }
  Bytes der;
  if (!spec.certificate) return der;
  std::u16string subject =
      spec.subject.empty() ? u"CN=" + spec.name + u", O=Dovel Test, C=RU" : spec.subject;
  dovel::capi::admin::KeyRef ca{providerUtf8(1), "test-ca", "", AT_SIGNATURE};
  // Every key gets its own certificate, and der is cleared each time, so the DER returned is the
  // one for the last entry in keySpecs.
  for (DWORD keySpec : spec.keySpecs) {
    dovel::capi::admin::KeyRef ref{providerUtf8(spec.provider), narrow(spec.name),
                                   dovel::capi::utf8ToAcp(spec.pin), keySpec};
    std::string error;
    der.clear();
    EXPECT_TRUE(dovel::capi::admin::issueCertificate(ref, subject, ca, 30, false, der, error))
        << error;
    if (!spec.inStore) continue;
    capitest::Store store;
    store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    capitest::Cert made, stored;
    made.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()));
    EXPECT_TRUE(store.h && made.c &&
                CertAddCertificateContextToStore(store.h, made.c, CERT_STORE_ADD_REPLACE_EXISTING,
                                                 &stored.c));
    // The key provider record names the container, the provider and keySpec, which ties the stored
    // certificate to its private key.
    if (spec.provInfo && stored.c) {
      std::u16string container = spec.name, name = provider;
      CRYPT_KEY_PROV_INFO info{container.data(), name.data(), PROV_GOST_2001_DH, 0, 0,
                               nullptr,          keySpec};
      EXPECT_TRUE(
          CertSetCertificateContextProperty(stored.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
  }
  return der;
}

bool CspTest::verifyCms(const Bytes& message, const std::optional<Bytes>& detachedContent,
                        Bytes* content, std::string* output) {
  writeFile("message.der", message);
  std::vector<std::string> argv = {
      "openssl", "cms", "-verify",           "-engine", "gost",  "-binary", "-inform",
      "DER",     "-in", file("message.der"), "-CAfile", caPem(), "-out",    file("verified.bin")};
  if (detachedContent) {
    writeFile("content.bin", *detachedContent);
    argv.push_back("-content");
    argv.push_back(file("content.bin"));
  }
  std::string text;
  int status = capitest::run(argv, &text);
  if (output != nullptr) *output = text;
  // verified.bin is read even when verification failed, so content can be stale or empty in that
  // case.
  if (content != nullptr) *content = readFile(file("verified.bin"));
  return status == 0;
}

}  // namespace csptest
