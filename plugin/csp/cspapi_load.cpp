// CspApi::load: binds the entries of the CryptoAPI entry table to the functions linked into the
// library. It is a file of its own, so that a test program can link a load of its own ahead of
// this library and get a table that is not loaded; nothing else may join it here.
#include "cspapi.h"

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
