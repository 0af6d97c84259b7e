/*
 * Checks ckrName, which maps a CK_RV code to its "CKR_" name and falls back to "Unknown function"
 * for codes it does not list, first against a table of named and unnamed codes and then by
 * scanning every code from 0 to 0x300, where exactly 82 must have names.
 */
#include "ckrname.h"

#include <gtest/gtest.h>

#include <string>

#include "case_table.h"

namespace {

TEST(CkrName, NamesAndUnknownCodes) {
  const dovel::testcases::Table<CK_RV, std::string> cases = {
      {0x001, "CKR_CANCEL"},
      {0x0A0, "CKR_PIN_INCORRECT"},
      {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
      {0x101, "CKR_USER_NOT_LOGGED_IN"},
      {0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
      {0x000, "Unknown function"},
      {0x004, "Unknown function"},
      {0x130, "Unknown function"},
      {0x140, "Unknown function"},  // added after v2.20
      {0x1A2, "Unknown function"},
      {0x200, "Unknown function"},
      {0x80000000UL, "Unknown function"},
      {0x80000001UL, "Unknown function"},
      {0x1000000A0UL, "Unknown function"},  // the whole value is compared
  };
  dovel::testcases::expectEach(cases, ckrName);
}

TEST(CkrName, EightyTwoNamedCodes) {
  int named = 0;
  // Every code in 0..0x300 is tried, so a name added or lost in this range changes the count
  // checked below.
  for (CK_RV code = 0; code <= 0x300; ++code) {
    std::string name = ckrName(code);
    if (name == "Unknown function") continue;
    ++named;
    // rfind with a start position of 0 only matches at the front, so this checks the "CKR_"
    // prefix.
    EXPECT_EQ(name.rfind("CKR_", 0), 0u) << name;
  }
  EXPECT_EQ(named, 82);
}

}  // namespace
