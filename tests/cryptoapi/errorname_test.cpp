// Names of Windows and CryptoAPI error values in the tools' and the administration's messages.
#include <gtest/gtest.h>

#include "capi_admin.h"
#include "cryptoapi.h"

namespace {

TEST(ErrorName, NamesAndNumbersOfTheRest) {
  const struct {
    DWORD code;
    const char* name;
  } cases[] = {
      {ERROR_SUCCESS, "ERROR_SUCCESS"},  // the first
      {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {NTE_BAD_KEYSET, "NTE_BAD_KEYSET"},
      {SCARD_W_WRONG_CHV, "SCARD_W_WRONG_CHV"},
      {E_INVALIDARG, "E_INVALIDARG"},  // the last
      {NTE_BAD_UID, "NTE_BAD_UID"},
      {0x8009FFFFu, "0x8009FFFF"},
      {7, "0x00000007"},
      {0xFFFFFFFFu, "0xFFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(dovel::capi::errorName(c.code), c.name) << std::hex << c.code;
}

}  // namespace
