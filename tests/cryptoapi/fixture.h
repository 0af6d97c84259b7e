// Test fixture for the CryptoAPI stand-in: a home directory and an answers file of its own per
// test, containers made through the interface, and a check that no handle is left behind and no
// handle was misused.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi_control.h"
#include "capi_handles.h"
#include "cryptoapi.h"
#include "internal.h"

namespace capitest {

using Bytes = std::vector<uint8_t>;

extern const char16_t kProvider[];
extern const char kProviderUtf8[];

// Handles released by scope, so that a failed assertion leaves nothing behind.
using Prov = dovel::capi::ProvHandle;
using Key = dovel::capi::KeyHandle;
using Hash = dovel::capi::HashHandle;
using Cert = dovel::capi::CertHandle;
using Store = dovel::capi::StoreHandle;
using Msg = dovel::capi::MsgHandle;

class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void installProvider(const std::string& name = kProviderUtf8);
  // A container with the given keys (AT_SIGNATURE and/or AT_KEYEXCHANGE), an optional PIN and a
  // self-signed certificate on each key with the subject "CN=<container>".
  void makeContainer(const std::u16string& name, const std::string& pin,
                     const std::vector<DWORD>& keySpecs, bool withCertificates = true);
  void answer(const std::string& line);  // appends a line to the answers file
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  void writeFile(const std::string& name, const Bytes& data) const;
  Bytes readFile(const std::string& path) const;

  std::string dir_;
  // Misuse counted before the test; a test that misuses on purpose moves it past its own.
  dovel::capi::control::Misuse misuseAtStart_;
};

Bytes keyCertificate(HCRYPTPROV prov, DWORD keySpec);
// Runs a program (dovel::testprocess::run); stdout and stderr go to `output`. Returns the exit
// status.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
std::string pem(const Bytes& der, const std::string& label);
std::string hex(const Bytes& data);
dovel::capi::PkeyPtr publicKeyOfCertificate(const Bytes& der);
bool verifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& signature);

}  // namespace capitest
