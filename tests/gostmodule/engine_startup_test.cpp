// Engine start-up in a process where the GOST engine cannot be found at first.
// Its own program: the engine must not have been loaded before the test runs.
#include "testhost.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

namespace gosttest {
namespace {

// OpenSSL's engine directory, from the build information it reports.
std::string enginesDir() {
  std::string info = OpenSSL_version(OPENSSL_ENGINES_DIR);  // ENGINESDIR: "..."
  size_t first = info.find('"');
  size_t last = info.rfind('"');
  return first == std::string::npos || last <= first ? std::string()
                                                     : info.substr(first + 1, last - first - 1);
}

TEST(EngineStartup, AFailedStartIsTriedAgainAndSlotsReportTheMissingEngine) {
  TempDir empty;
  ASSERT_EQ(setenv("OPENSSL_ENGINES", empty.path().c_str(), 1), 0);
  LM_FUNCTION_LIST* lm = ModuleHost::instance().main();
  LM_LOW_LEVEL_FUNCTION_LIST* low = ModuleHost::instance().lowLevel();

  low->lmLowInitialize();
  EXPECT_EQ(EVP_get_digestbyname("md_gost94"), nullptr);
  const CK_BYTE data[] = {1};
  const CK_BYTE der[] = {0x30, 0x00};
  CK_BYTE* out = nullptr;
  CK_ULONG length = 0;
  EXPECT_EQ(lm->lmSignPkcs7WithCertificate(FakeToken::kSession, data, 1, der, sizeof der, &out,
                                           &length, 1, nullptr, 0, 0),
            static_cast<CK_RV>(CKR_FUNCTION_FAILED));

  // Once the engine can be found, the next start-up loads it.
  ASSERT_EQ(setenv("OPENSSL_ENGINES", enginesDir().c_str(), 1), 0);
  low->lmLowInitialize();
  EXPECT_NE(EVP_get_digestbyname("md_gost94"), nullptr);
  EXPECT_EQ(lm->lmSignPkcs7WithCertificate(FakeToken::kSession, data, 1, der, sizeof der, &out,
                                           &length, 1, nullptr, 0, 0),
            static_cast<CK_RV>(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace gosttest
