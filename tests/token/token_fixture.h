// Test fixture for TokenApi against the two soft token libraries in the plug-in's directory.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend_wiring.h"
#include "dovel_token_control.h"
#include "logger.h"
#include "token_api.h"
#include "test_files.h"
#include "test_process.h"

namespace tokentest {

inline const char* const kSoPin = "87654321";
inline const char* const kUserPin = "12345678";

// One soft token library as the test sees it: its control table and its PKCS#11 functions
// (the same instance that TokenApi loads).
struct SoftLibrary {
  void* handle = nullptr;
  DovelTokenControl* control = nullptr;
  CK_FUNCTION_LIST_PTR functions = nullptr;
};

using dovel::testfiles::readFile;
using dovel::testfiles::writeFile;
using dovel::testprocess::run;
std::string base64Of(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> unbase64(const std::u16string& text);
std::string narrow(const std::u16string& text);
std::u16string wide(const std::string& text);
// The log line just before the first line that contains `text`; empty when there is none.
std::string lineBefore(const std::string& log, const std::string& text);

class TokenApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The back end under test, created on first use (after the slot layout is set).
  TokenApi& api();
  void dropApi();

  // Slot layouts per library: `count` slots, `present` bit mask; every present token is
  // initialised with kSoPin / kUserPin.
  void layout(CK_ULONG rutokenCount, CK_ULONG rutokenPresent, CK_ULONG zeltakCount,
              CK_ULONG zeltakPresent);
  SoftLibrary& rutoken() { return rutoken_; }
  SoftLibrary& zeltak() { return zeltak_; }

  int32_t code() const { return wiring_.errorCode; }
  Logger& logger() { return *wiring_.logger; }
  std::string logText() const;
  // Lines of the log written since the last call.
  std::string newLog();
  CK_ULONG openSessions();

  // Makes a GOST key pair with `id` on the token in `slot` (PKCS#11 directly), its halves labelled
  // "Private Key" and "Public Key" unless `label` names another label for both; returns the public
  // key's 64-byte CKA_VALUE.
  std::vector<uint8_t> makeKeyPair(SoftLibrary& library, CK_SLOT_ID slot, const std::string& id,
                                   const std::string& label = "");
  // The token's keys by CKA_ID (read through PKCS#11 directly): how many private keys hold each
  // id, and the 64-byte CKA_VALUE of every public key with it.
  struct KeysOfId {
    size_t privateKeys = 0;
    std::vector<std::vector<uint8_t>> publicValues;
  };
  std::map<std::string, KeysOfId> keysById(SoftLibrary& library, CK_SLOT_ID slot);
  // How many objects of any kind the token holds (seen logged in).
  size_t objectCount(SoftLibrary& library, CK_SLOT_ID slot);
  // Makes a GOST key pair with `id` on the token in `slot` of a library (through PKCS#11 directly)
  // and a certificate for it issued by the test CA; returns the certificate's DER.
  std::vector<uint8_t> makeKeyAndCertificate(SoftLibrary& library, CK_SLOT_ID slot,
                                             const std::string& id, const std::string& subject);
  // Issues a certificate for the GOST public key given as the token's 64-byte CKA_VALUE.
  std::vector<uint8_t> issueCertificate(const std::vector<uint8_t>& publicValue,
                                        const std::string& subject);
  std::string caPath();  // PEM of the test CA certificate (made on first use)

  dovel::testfiles::ScratchDir scratch_{"dovel-token-test"};
  const std::string dir_ = scratch_.path();

 private:
  SoftLibrary rutoken_, zeltak_;
  dovel::testbackend::Wiring wiring_;
  std::unique_ptr<TokenApi> api_;
  size_t logSeen_ = 0;
  int serial_ = 1;
};

}  // namespace tokentest
