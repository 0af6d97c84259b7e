#include "cspapi.h"

#include <atomic>
#include <string_view>

#include "cspapi_testing.h"

namespace {

std::atomic<bool> countsAsUnloaded{false};

const char16_t* const providerNames[CSP_PROVIDER_COUNT] = {
    u"Halvark GOST R 34.10-2001 Cryptographic Service Provider",
    u"GOST R 34.10-2001 Rutoken CSP",
    u"GOST R 34.10-2001 Zeltak CSP",
    u"GOST R 34.10-2001 Magistra CSP",
    u"Halvark GOST R 34.10-2001 KC2 CSP",
    u"Infotecs Cryptographic Service Provider",
};

}  // namespace

namespace dovel::csp::testing {

void setTableCountsAsUnloaded(bool unloaded) { countsAsUnloaded = unloaded; }

}  // namespace dovel::csp::testing

CspApi* CspApi::instance() {
  // Made once, on first use, and destroyed when the library unloads (a table left on the heap
  // would outlive the library that unloads it).
  static CspApi table;
  static const bool loadedOnce = (table.load(), true);
  (void)loadedOnce;
  return &table;
}

void CspApi::load() {
  CertAddCertificateContextToStore = &::CertAddCertificateContextToStore;
  CertCloseStore = &::CertCloseStore;
  CertCreateCertificateContext = &::CertCreateCertificateContext;
  CertDeleteCertificateFromStore = &::CertDeleteCertificateFromStore;
  CertDuplicateCertificateContext = &::CertDuplicateCertificateContext;
  CertEnumCertificateContextProperties = &::CertEnumCertificateContextProperties;
  CertEnumCertificatesInStore = &::CertEnumCertificatesInStore;
  CertFreeCertificateContext = &::CertFreeCertificateContext;
  CertGetCertificateContextProperty = &::CertGetCertificateContextProperty;
  CertSetCertificateContextProperty = &::CertSetCertificateContextProperty;
  CertOpenStore = &::CertOpenStore;
  CryptCreateHash = &::CryptCreateHash;
  CryptDestroyHash = &::CryptDestroyHash;
  CryptDestroyKey = &::CryptDestroyKey;
  CryptEncodeObject = &::CryptEncodeObject;
  CryptExportPublicKeyInfo = &::CryptExportPublicKeyInfo;
  CryptGenKey = &::CryptGenKey;
  CryptGetHashParam = &::CryptGetHashParam;
  CryptGetKeyParam = &::CryptGetKeyParam;
  CryptGetProvParam = &::CryptGetProvParam;
  CryptGetUserKey = &::CryptGetUserKey;
  CryptHashData = &::CryptHashData;
  CryptMsgCalculateEncodedLength = &::CryptMsgCalculateEncodedLength;
  CryptMsgClose = &::CryptMsgClose;
  CryptMsgGetParam = &::CryptMsgGetParam;
  CryptMsgOpenToEncode = &::CryptMsgOpenToEncode;
  CryptMsgUpdate = &::CryptMsgUpdate;
  CryptReleaseContext = &::CryptReleaseContext;
  CryptSetKeyParam = &::CryptSetKeyParam;
  CryptSetProvParam = &::CryptSetProvParam;
  CryptSignAndEncodeCertificate = &::CryptSignAndEncodeCertificate;
  CertGetNameStringW = &::CertGetNameStringW;
  CertStrToNameW = &::CertStrToNameW;
  CryptAcquireContextW = &::CryptAcquireContextW;
  CryptSignHashW = &::CryptSignHashW;
  CryptEnumProvidersA = &::CryptEnumProvidersA;
  CryptUIDlgSelectCertificateFromStore = &::CryptUIDlgSelectCertificateFromStore;
  CryptEnumProvidersW = &::CryptEnumProvidersW;
  loaded = true;
}

bool CspApi::isLoaded() const { return loaded && !countsAsUnloaded; }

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
