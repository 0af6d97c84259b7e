// What the certificate and verification tests share: the module's main table
// with the fake token lent to it, a directory of their own and the openssl tool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_process.h"
#include "testhost.h"

namespace gostx509test {

using gosttest::Bytes;

constexpr CK_SESSION_HANDLE kSession = gosttest::FakeToken::kSession;

// Runs the openssl tool (with the GOST engine unless the command has no use
// for it); true when it exits with 0, a test failure with its output otherwise.
inline bool openssl(std::vector<std::string> args, std::string* output = nullptr,
                    bool engine = true) {
  args.insert(args.begin(), "openssl");
  if (engine) args.insert(args.begin() + 2, {"-engine", "gost"});
  dovel::testprocess::Result result = dovel::testprocess::run(args);
  if (output != nullptr) *output = result.output;
  if (result.status != 0)
    ADD_FAILURE() << "openssl " << args[1] << " failed (" << result.status
                  << "): " << result.output;
  return result.status == 0;
}

inline Bytes classValue(CK_OBJECT_CLASS objectClass) {
  Bytes bytes(sizeof objectClass);
  std::memcpy(bytes.data(), &objectClass, sizeof objectClass);
  return bytes;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gosttest::ModuleHost::instance().initialize();
    lm_ = gosttest::ModuleHost::instance().main();
    ASSERT_NE(lm_, nullptr);
    lm_->lmSetHashOnToken(CK_FALSE);
  }

  // A certificate object on the token.
  CK_OBJECT_HANDLE tokenCertificate(const Bytes& der) {
    return token_.addObject({{CKA_CLASS, classValue(CKO_CERTIFICATE)}, {CKA_VALUE, der}});
  }

  LM_FUNCTION_LIST* lm_ = nullptr;
  gosttest::FakeToken token_;
  gosttest::TempDir dir_;
};

}  // namespace gostx509test
