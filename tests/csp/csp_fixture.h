// Test fixture for TokenCSP on the CryptoAPI stand-in: every test has its own home, answers file
// and temporary directory (from the stand-in's fixture, which also checks in teardown that no
// handle is left), the six providers installed, a test CA, and a TokenCSP wired to a Logger and
// an error code the way the general API object wires it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_wiring.h"
#include "capi_admin.h"
#include "cspapi.h"
#include "fixture.h"
#include "logger.h"
#include "token_csp.h"

namespace csptest {

using capitest::Bytes;

// The UTF-8 name of provider `number` (1 to 6).
std::string providerUtf8(int number);
std::string narrow(const std::u16string& text);  // UTF-8
std::u16string wide(const std::string& text);    // from UTF-8
Bytes unbase64(const std::u16string& text);

class CspTest : public capitest::CapiTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Installs the providers of the test: all six by default. Provider 1 holds the test CA.
  virtual void installProviders();

  TokenCSP& csp() { return *csp_; }
  int32_t code() const { return wiring_.errorCode; }
  std::string logText() const;
  // Lines written since the last call.
  std::string newLog();

  struct ContainerSpec {
    // Positional, with the defaults below for what a test leaves out.
    ContainerSpec(int provider = 1, std::u16string name = {}, std::string pin = {},
                  std::vector<DWORD> keySpecs = {AT_KEYEXCHANGE}, std::u16string subject = {},
                  bool certificate = true, bool inStore = false, bool provInfo = true)
        : provider(provider), name(std::move(name)), pin(std::move(pin)),
          keySpecs(std::move(keySpecs)), subject(std::move(subject)), certificate(certificate),
          inStore(inStore), provInfo(provInfo) {}
    int provider = 1;
    std::u16string name;
    std::string pin;  // empty: no PIN
    std::vector<DWORD> keySpecs = {AT_KEYEXCHANGE};
    std::u16string subject;   // default "CN=<name>, O=Dovel Test, C=RU"
    bool certificate = true;  // a certificate issued by the test CA on each key
    bool inStore = false;     // the certificate also in "MY" ...
    bool provInfo = true;     // ... with a key provider record
  };
  // Makes the container; returns the DER of the certificate of the last key.
  Bytes makeContainer(const ContainerSpec& spec);
  std::string caPem() const { return file("ca.pem"); }

  // `openssl cms -verify` of a DER SignedData against the test CA; the content verified goes to
  // *content. For a detached message `detachedContent` is the data.
  bool verifyCms(const Bytes& message, const std::optional<Bytes>& detachedContent,
                 Bytes* content = nullptr, std::string* output = nullptr);

 private:
  dovel::testbackend::Wiring wiring_;
  std::unique_ptr<TokenCSP> csp_;
  size_t logSeen_ = 0;
};

}  // namespace csptest
