#include "cspapi.h"

#include <string_view>

namespace {

const char16_t* const providerNames[CSP_PROVIDER_COUNT] = {
    u"Halvark GOST R 34.10-2001 Cryptographic Service Provider",
    u"GOST R 34.10-2001 Rutoken CSP",
    u"GOST R 34.10-2001 Zeltak CSP",
    u"GOST R 34.10-2001 Magistra CSP",
    u"Halvark GOST R 34.10-2001 KC2 CSP",
    u"Infotecs Cryptographic Service Provider",
};

}  // namespace

CspApi* CspApi::instance() {
  // Made once, on first use, and destroyed when the library unloads (a table left on the heap
  // would outlive the library that unloads it).
  static CspApi table;
  static const bool loadedOnce = (table.load(), true);
  (void)loadedOnce;
  return &table;
}

bool CspApi::isLoaded() const { return loaded; }

const char16_t* cspProviderName(int32_t number) {
  if (number < 1 || number > CSP_PROVIDER_COUNT) return nullptr;
  return providerNames[number - 1];
}

int32_t cspProviderNumber(const char16_t* name) {
  if (name == nullptr) return 0;
  for (int32_t number = 1; number <= CSP_PROVIDER_COUNT; ++number) {
    if (std::u16string_view(providerNames[number - 1]) == std::u16string_view(name)) return number;
  }
  return 0;
}
