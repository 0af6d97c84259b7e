// The entry table and the provider table.
#include <gtest/gtest.h>

#include "cspapi.h"

namespace {

// instance() must return the same pointer on each call, and its entries must be the global
// functions themselves.
TEST(CspApiTest, TableIsLoadedOnceAndBoundToTheStandIn) {
  CspApi* first = CspApi::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isLoaded());
  EXPECT_EQ(CspApi::instance(), first);
  EXPECT_EQ(first->CryptAcquireContextW, &::CryptAcquireContextW);
  EXPECT_EQ(first->CryptEnumProvidersA, &::CryptEnumProvidersA);
  EXPECT_EQ(first->CryptEnumProvidersW, &::CryptEnumProvidersW);
}

TEST(CspApiTest, ProviderNamesAndNumbers) {
  // Numbers outside 1 to CSP_PROVIDER_COUNT give a null name.
  for (int32_t number : {0, 7, -1}) EXPECT_EQ(cspProviderName(number), nullptr) << number;
  for (int32_t number = 1; number <= CSP_PROVIDER_COUNT; ++number)
    EXPECT_EQ(cspProviderNumber(cspProviderName(number)), number);
  EXPECT_EQ(cspProviderNumber(u"GOST R 34.10-2001 Rutoken CSP"), 2);
  EXPECT_EQ(std::u16string(cspProviderName(6)), u"Infotecs Cryptographic Service Provider");
  // Only an exact match counts: a different case, a trailing space, a prefix or an empty name all
  // give 0.
  for (const char16_t* other : {u"gost r 34.10-2001 rutoken csp", u"GOST R 34.10-2001 Rutoken CSP ",
                                u"GOST R 34.10-2001 Rutoken", u""})
    EXPECT_EQ(cspProviderNumber(other), 0);
  EXPECT_EQ(cspProviderNumber(nullptr), 0);
  // Provider 5 is reached only by number, never by the walk over all providers.
  EXPECT_EQ(std::vector<int32_t>(std::begin(CSP_WALK_ORDER), std::end(CSP_WALK_ORDER)),
            (std::vector<int32_t>{1, 2, 3, 4, 6}));
}

}  // namespace
