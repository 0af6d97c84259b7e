// TokenCSP: certificate selection through the dialog, and the certificate and subject name of a
// key container.
#include <algorithm>
#include <string>

#include "cspapi.h"
#include "logger.h"
#include "token_csp.h"

using namespace dovel::csp;

namespace {
// The acquire log line shared by getCertificate and getSubjectName.
const char* const kByUuid = "Acquiring CSP context for container by uuid";
}

// Opens the current user's MY system store into store_. A null store is reported as openStore.
bool TokenCSP::openMyStore() {
  log(Logger::LEVEL_DEBUG, "Opening store CU-MY");
  store_ = CspApi::instance()->CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (store_ == nullptr) return fail(code::openStore);
  return true;
}

// Shows the store's certificates in the system selection dialog. It returns the chosen context, or
// null when the user closes the dialog without choosing.
PCCERT_CONTEXT TokenCSP::showSelectCertificateDialog(HCERTSTORE store) {
  return CspApi::instance()->CryptUIDlgSelectCertificateFromStore(
      store, nullptr, u"Выбор сертификата",
      u"Выберите сертификат для авторизации или регистрации по ЭЦП", 0, 0, nullptr);
}

// Lets the user pick a certificate from MY and returns two texts: the provider number in decimal
// and the container name, both read from the certificate's key provider property. Any failure
// gives an empty list and sets the error code. The choice is kept in selectedContainer_,
// selectedCspNumber_ and selectedCertificate_ for later calls that use CertificateSource::Chosen.
std::vector<std::u16string> TokenCSP::selectCertificate() {
  resetState();
  resetErrorCode();
  CspApi* api = CspApi::instance();
  if (!openMyStore()) return {};

  log(Logger::LEVEL_DEBUG, "Selecting certificate from store");
  certificate_ = showSelectCertificateDialog(store_);
  if (certificate_ == nullptr) {
    fail(code::nothingChosen);
    return {};
  }

  log(Logger::LEVEL_DEBUG, "Getting provInfo size");
  DWORD size = 0;
  // The size check makes sure the fixed part of the record fits before its fields are read.
  if (!api->CertGetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                              &size) ||
      size < sizeof(CRYPT_KEY_PROV_INFO)) {
    fail(code::noKeyProvInfo);
    return {};
  }
  // The record's texts point into its own buffer; aligned for the record's pointers.
  std::vector<uint64_t> record;
  try {
    // The size is rounded up to whole words, so 100 bytes give (100 + 7) / 8 = 13 words. The try
    // turns a failed allocation into noMemory instead of an exception leaving the method.
    record.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  } catch (const std::exception&) {
    fail(code::noMemory);
    return {};
  }
  log(Logger::LEVEL_DEBUG, "Getting provInfo");
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(record.data());
  // Both names must be present: the provider name decides the number, and the container name is
  // returned.
  if (!api->CertGetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID,
                                              record.data(), &size) ||
      info->pwszProvName == nullptr || info->pwszContainerName == nullptr) {
    fail(code::noKeyProvInfo);
    return {};
  }
  // cspProviderNumber turns the provider name into the number that the other calls take as
  // cspNumber.
  int32_t number = cspProviderNumber(info->pwszProvName);
  // Copies, made while the record is still held.
  std::u16string container(info->pwszContainerName);
  std::string numberText = std::to_string(number);
  // Each character of the decimal text (digits and possibly a minus sign) is widened to one
  // char16_t.
  std::vector<std::u16string> result = {std::u16string(numberText.begin(), numberText.end()),
                                        container};
  log(Logger::LEVEL_DEBUG, "Provider Name: [%s]", toAnsiText(info->pwszProvName).c_str());
  log(Logger::LEVEL_DEBUG, "Provider Num: [%d]", number);
  log(Logger::LEVEL_DEBUG, "Container uuid: [%s]", toAnsiText(container).c_str());
  // info must not be read after this line, because its texts pointed into record.
  record.clear();

  selectedContainer_ = container;
  selectedCspNumber_ = number;
  // The certificate itself is kept: the container may hold another, and the chosen one is what
  // the user agreed to sign as.
  selectedCertificate_.assign(certificate_->pbCertEncoded,
                              certificate_->pbCertEncoded + certificate_->cbCertEncoded);
  // cleanup runs only after the certificate bytes have been copied out of certificate_.
  cleanup();
  return result;
}

// Opens the container with flags 0 and sets the PIN only when userPin is given. It then fetches
// the user key and the container's certificate into certificate_. With
// CertificateSource::Container, or when that certificate matches the chosen one byte for byte, it
// is kept. Otherwise a context built from selectedCertificate_ replaces it, and the container's
// context is freed.
bool TokenCSP::openContainerCertificate(int32_t cspNumber, const std::u16string& container,
                                        const char* acquiringLine, CertificateSource source,
                                        const std::u16string* userPin) {
  if (!acquireContainer(cspNumber, container, 0, code::acquireContainer, acquiringLine) ||
      (userPin != nullptr && !setContainerPin(*userPin)) || !getUserKey() ||
      !getContainerCertificate())
    return false;
  const std::vector<BYTE>& chosen = selectedCertificate_;
  // The four-iterator std::equal also compares lengths, so a certificate that merely starts with
  // the chosen bytes is not equal.
  if (source == CertificateSource::Container ||
      std::equal(chosen.begin(), chosen.end(), certificate_->pbCertEncoded,
                 certificate_->pbCertEncoded + certificate_->cbCertEncoded))
    return true;
  log(Logger::LEVEL_DEBUG, "Using the certificate chosen in the dialog");
  PCCERT_CONTEXT context = CspApi::instance()->CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, chosen.data(), static_cast<DWORD>(chosen.size()));
  if (context == nullptr) return fail(code::certificateContext);
  // The new context is created before the old one is freed, so a failed creation leaves
  // certificate_ as it was.
  freeCertificate(certificate_, "Freeing certificate context");
  certificate_ = context;
  return true;
}

// Opens the key and certificate with the PIN and checks that they match. A chosen certificate that
// belongs to the container's signature key fails against AT_KEYEXCHANGE. In that case the exchange
// key is destroyed and the AT_SIGNATURE key is fetched and compared, and keySpec_ stays
// AT_SIGNATURE for the signing that follows. Only foreignCertificate triggers this retry, and only
// once.
bool TokenCSP::openSigningKey(int32_t cspNumber, const std::u16string& container,
                              const char* acquiringLine, CertificateSource source,
                              const std::u16string& userPin) {
  if (!openContainerCertificate(cspNumber, container, acquiringLine, source, &userPin))
    return false;
  int32_t failed = compareKeyWithCertificate();
  if (failed == code::foreignCertificate && source == CertificateSource::Chosen &&
      keySpec_ == AT_KEYEXCHANGE) {
    // The chosen certificate may be that of the container's other key.
    destroyUserKey();
    keySpec_ = AT_SIGNATURE;
    log(Logger::LEVEL_INFO, "Getting AT_SIGNATURE user key");
    // If the signature key cannot be fetched, userKey_ goes back to 0 and the earlier
    // foreignCertificate code stands.
    if (CspApi::instance()->CryptGetUserKey(provider_, AT_SIGNATURE, &userKey_))
      failed = compareKeyWithCertificate();
    else userKey_ = 0;
  }
  if (failed == code::ok) return true;
  if (failed == code::foreignCertificate)
    log(Logger::LEVEL_ERROR, "The container's key and the certificate do not match");
  // Whatever code the comparison gave is reported, exportPublicKey included.
  return fail(failed);
}

// Exports the public key info for keySpec_ and compares it with the certificate's subject key. It
// returns a code instead of calling fail, so openSigningKey can retry with the other key.
int32_t TokenCSP::compareKeyWithCertificate() {
  CspApi* api = CspApi::instance();
  DWORD size = 0;
  if (!api->CryptExportPublicKeyInfo(provider_, keySpec_, X509_ASN_ENCODING, nullptr, &size))
    return code::exportPublicKey;
  // Words, so that the structure at the start of the block is aligned.
  std::vector<uint64_t> block(size / sizeof(uint64_t) + 1);
  // block holds size / 8 + 1 words: a size of 60 gives 8 words, 64 bytes.
  auto* exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  if (!api->CryptExportPublicKeyInfo(provider_, keySpec_, X509_ASN_ENCODING, exported, &size))
    return code::exportPublicKey;
  // Called directly, as the table of entries has no place for it.
  if (::CertComparePublicKeyInfo(X509_ASN_ENCODING, &certificate_->pCertInfo->SubjectPublicKeyInfo,
                                 exported))
    return code::ok;
  return code::foreignCertificate;
}

// Reads the container's certificate without a PIN, since no userPin reaches
// openContainerCertificate, and returns its encoded bytes as Base64. With
// CertificateSource::Chosen, the certificate chosen in the dialog is returned when it differs.
std::optional<std::u16string> TokenCSP::getCertificate(int32_t cspNumber,
                                                       const std::u16string& container,
                                                       CertificateSource source) {
  resetState();
  resetErrorCode();
  log(Logger::LEVEL_INFO, "Entered TokenCSP::getCertificate !!!! ");
  if (!validateCspNumber(cspNumber) || !validateUuid(cspNumber, container)) {
    log(Logger::LEVEL_INFO, "Failed Proverka Dannyh !!!! ");
    rejectArguments();
    return std::nullopt;
  }
  if (!openContainerCertificate(cspNumber, container, kByUuid, source)) return std::nullopt;

  log(Logger::LEVEL_DEBUG, "Getting certificate");
  // cert_ gets a copy of the encoded bytes and certLength_ their count, and encodeBase64 reads
  // both.
  cert_.assign(certificate_->pbCertEncoded, certificate_->cbCertEncoded);
  certLength_ = certificate_->cbCertEncoded;
  if (!encodeBase64(cert_.data(), certLength_, certBase64A_, Logger::LEVEL_INFO,
                    {"Allocating ", " bytes of memory for BASE64 encode"}, Logger::LEVEL_INFO,
                    "Encoding BASE64"))
    return std::nullopt;
  return base64Result(certBase64A_, "Certificate (BASE64):");
}

// Opens the certificate the same way as getCertificate, then returns its simple display name.
std::optional<std::u16string> TokenCSP::getSubjectName(int32_t cspNumber,
                                                       const std::u16string& container,
                                                       CertificateSource source) {
  resetState();
  resetErrorCode();
  if (!validateCspNumber(cspNumber) || !validateUuid(cspNumber, container)) {
    rejectArguments();
    return std::nullopt;
  }
  if (!openContainerCertificate(cspNumber, container, kByUuid, source)) return std::nullopt;

  subjectNameCapacity_ = 250;
  log(Logger::LEVEL_DEBUG, "Allocating %d bytes of memory for subjectCN",
      static_cast<int>(subjectNameCapacity_));
  // The buffer has one character more than the 250 passed as capacity.
  subjectName_.assign(subjectNameCapacity_ + 1, u'\0');
  log(Logger::LEVEL_DEBUG, "Getting subjectCN from certificate");
  // The returned count includes the terminating zero, so a 5-character name gives 6. A longer name
  // is cut to fit the capacity.
  const DWORD returned =
      CspApi::instance()->CertGetNameStringW(certificate_, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                             nullptr, subjectName_.data(), subjectNameCapacity_);
  if (returned == 0) {
    fail(code::nameString);
    return std::nullopt;
  }
  std::u16string result = nameFromBuffer(subjectName_, returned);
  log(Logger::LEVEL_DEBUG, "SubjectCN: %s", toAnsiText(result).c_str());
  cleanup();
  return result;
}
