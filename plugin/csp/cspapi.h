// CspApi: the one process-wide table of the CryptoAPI, certificate and certificate-dialog entry
// points that the provider back end calls, and the fixed table of the six GOST R 34.10-2001
// providers that every provider operation addresses by number.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cryptoapi.h"

// A failure to load the entry table, reported to the scripting object's constructor. The table
// is bound when the library is linked, so nothing raises it; the stubs it leads to are the
// designed fallback only.
class DynamicLoadingException : public std::runtime_error {
 public:
  explicit DynamicLoadingException(const std::string& text) : std::runtime_error(text) {}
};

class CspApiInterface {
 public:
  virtual ~CspApiInterface() = default;
};

class CspApi : public CspApiInterface {
 public:
  // The process-wide table, made and loaded on the first call; destroyed when the library unloads.
  static CspApi* instance();
  // Stores the entry points bound at link time; cannot fail.
  void load();
  bool isLoaded() const;

  decltype(&::CertAddCertificateContextToStore) CertAddCertificateContextToStore = nullptr;
  decltype(&::CertCloseStore) CertCloseStore = nullptr;
  decltype(&::CertCreateCertificateContext) CertCreateCertificateContext = nullptr;
  decltype(&::CertDeleteCertificateFromStore) CertDeleteCertificateFromStore = nullptr;
  decltype(&::CertDuplicateCertificateContext) CertDuplicateCertificateContext = nullptr;
  decltype(&::CertEnumCertificateContextProperties) CertEnumCertificateContextProperties = nullptr;
  decltype(&::CertEnumCertificatesInStore) CertEnumCertificatesInStore = nullptr;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
  decltype(&::CertGetCertificateContextProperty) CertGetCertificateContextProperty = nullptr;
  decltype(&::CertSetCertificateContextProperty) CertSetCertificateContextProperty = nullptr;
  decltype(&::CertOpenStore) CertOpenStore = nullptr;
  decltype(&::CryptCreateHash) CryptCreateHash = nullptr;
  decltype(&::CryptDestroyHash) CryptDestroyHash = nullptr;
  decltype(&::CryptDestroyKey) CryptDestroyKey = nullptr;
  decltype(&::CryptEncodeObject) CryptEncodeObject = nullptr;
  decltype(&::CryptExportPublicKeyInfo) CryptExportPublicKeyInfo = nullptr;
  decltype(&::CryptGenKey) CryptGenKey = nullptr;
  decltype(&::CryptGetHashParam) CryptGetHashParam = nullptr;
  decltype(&::CryptGetKeyParam) CryptGetKeyParam = nullptr;
  decltype(&::CryptGetProvParam) CryptGetProvParam = nullptr;
  decltype(&::CryptGetUserKey) CryptGetUserKey = nullptr;
  decltype(&::CryptHashData) CryptHashData = nullptr;
  decltype(&::CryptMsgCalculateEncodedLength) CryptMsgCalculateEncodedLength = nullptr;
  decltype(&::CryptMsgClose) CryptMsgClose = nullptr;
  decltype(&::CryptMsgGetParam) CryptMsgGetParam = nullptr;
  decltype(&::CryptMsgOpenToEncode) CryptMsgOpenToEncode = nullptr;
  decltype(&::CryptMsgUpdate) CryptMsgUpdate = nullptr;
  decltype(&::CryptReleaseContext) CryptReleaseContext = nullptr;
  decltype(&::CryptSetKeyParam) CryptSetKeyParam = nullptr;
  decltype(&::CryptSetProvParam) CryptSetProvParam = nullptr;
  decltype(&::CryptSignAndEncodeCertificate) CryptSignAndEncodeCertificate = nullptr;
  decltype(&::CertGetNameStringW) CertGetNameStringW = nullptr;
  decltype(&::CertStrToNameW) CertStrToNameW = nullptr;
  decltype(&::CryptAcquireContextW) CryptAcquireContextW = nullptr;
  decltype(&::CryptSignHashW) CryptSignHashW = nullptr;
  decltype(&::CryptEnumProvidersA) CryptEnumProvidersA = nullptr;  // filled, never called
  decltype(&::CryptUIDlgSelectCertificateFromStore) CryptUIDlgSelectCertificateFromStore = nullptr;
  decltype(&::CryptEnumProvidersW) CryptEnumProvidersW = nullptr;

 private:
  CspApi() = default;
  bool loaded = false;
};

// The provider table: numbers 1 to 6.
constexpr int32_t CSP_PROVIDER_COUNT = 6;
// Walk order of the operations that cover all providers; provider 5 is reached only by number.
constexpr int32_t CSP_WALK_ORDER[] = {1, 2, 3, 4, 6};

// The provider name of a number from 1 to 6; null for any other number.
const char16_t* cspProviderName(int32_t number);
// The number whose name equals `name` exactly (code unit by code unit, whole text); 0 for none.
int32_t cspProviderNumber(const char16_t* name);
