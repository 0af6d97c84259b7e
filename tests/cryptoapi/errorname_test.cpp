// Names of Windows and CryptoAPI error values in the tools' and the administration's messages.
#include <gtest/gtest.h>

#include "capi_admin.h"
#include "case_table.h"
#include "cryptoapi.h"

namespace {

TEST(ErrorName, NamesAndNumbersOfTheRest) {
  const dovel::testcases::Table<DWORD, std::string> cases = {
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
  dovel::testcases::expectEach(cases, dovel::capi::errorName);
}

}  // namespace
