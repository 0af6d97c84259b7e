// TokenCSP's construction, error code and argument checks.
#include "csp_fixture.h"

namespace csptest {
namespace {

TEST_F(CspTest, ConstructionResetsTheCodeAndStartsWithoutSelection) {
  EXPECT_EQ(code(), 0);
  EXPECT_NE(logText().find("[INFO ] ### errorCode [0] ###"), std::string::npos) << logText();
  EXPECT_EQ(csp().getSelectedCspNumber(), -1);
  EXPECT_EQ(csp().getSelectedContainer(), u"");
}

}  // namespace
}  // namespace csptest
