// TokenCSP: construction, the error code, the argument checks, and the steps every operation
// shares (reset, cleanup, acquiring a context, the container PIN, the user key and its
// certificate).
#include "token_csp.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base64.h"
#include "cspapi.h"
#include "logger.h"
#include "text_limit.h"
#include "textconv.h"

using namespace dovel::csp;
using dovel::common::TextLimit;

namespace dovel::csp {

bool Buffer::allocate(size_t size) {
  release();
  try {
    bytes_.assign(size, 0);
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    return false;
  }
  held_ = true;
  return true;
}

void Buffer::assign(const void* data, size_t size) {
  release();
  const BYTE* first = static_cast<const BYTE*>(data);
  bytes_.assign(first, first + size);
  held_ = true;
}

void Buffer::release() {
  if (secret_ && !bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
  held_ = false;
}

std::u16string nameFromBuffer(const std::u16string& buffer, DWORD returned) {
  const size_t length = std::min<size_t>(returned > 0 ? returned - 1 : 0, buffer.size());
  std::u16string name;
  for (size_t at = 0; at < length; ++at) {
    if (buffer[at] == u'\0') name += u"\\00";
    else name.push_back(buffer[at]);
  }
  if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
  return name;
}

std::string toAnsiText(const std::u16string& text) { return wideToAnsiString(text.c_str()); }

std::u16string fromAnsiText(const std::string& text) { return ansiToWideString(text.c_str()); }

}  // namespace dovel::csp

TokenCSP::TokenCSP(Logger** logger, UuidGenerator* uuidGenerator, int32_t** errorCode)
    : OwnerLink(logger, errorCode), uuidGenerator_(uuidGenerator) {
  resetErrorCode();
  selectedCspNumber_ = -1;
}

TokenCSP::~TokenCSP() {
  // The last operation's cleanup has released every handle; this only guards a path that missed
  // it, without logging (the owner's logger may already be gone).
  dropLogger();
  cleanup();
}

// ---- error code -----------------------------------------------------------------------------

bool TokenCSP::setErrorCode(int32_t code) {
  Logger* logger = currentLogger();
  if (code != code::ok && logger != nullptr) logger->logLastError();
  log(code != code::ok ? Logger::LEVEL_ERROR : Logger::LEVEL_INFO, "### errorCode [%d] ###", code);
  keepErrorCode(code);
  return true;
}

bool TokenCSP::resetErrorCode() {
  log(Logger::LEVEL_INFO, "### errorCode [%d] ###", 0);
  keepErrorCode(0);
  return true;
}

int32_t TokenCSP::getSelectedCspNumber() const { return selectedCspNumber_; }

std::u16string TokenCSP::getSelectedContainer() const { return selectedContainer_; }

bool TokenCSP::rejectArguments() {
  setErrorCode(code::invalidParameters);
  return false;
}

bool TokenCSP::fail(int32_t code) {
  setErrorCode(code);
  cleanup();
  return false;
}

// ---- argument checks ------------------------------------------------------------------------

bool TokenCSP::checkWholeText(const std::u16string& text, const char* name, bool inCodePage) {
  if (inCodePage ? isCodePageText(text) : isWholeText(text)) return true;
  // A zero inside would cut the text where it is passed on, and a lone surrogate has no
  // conversion: refused whole rather than used in part. A text that goes to the provider in the
  // code page must have every character there: one put in as "?" would name another container,
  // or open one with another PIN.
  log(Logger::LEVEL_ERROR, "VALIDATOR: %s cannot be converted", name);
  return false;
}

namespace {

constexpr TextLimit uuidLimit{limits::maxUuidBytes,
                              code::tooLong,
                              "VALIDATOR: uuid is empty",
                              {"VALIDATOR: uuid size limited by ", " bytes"}};
// A PIN always arrives (an absent one is the caller's empty text); empty means "set no PIN".
constexpr TextLimit userPinLimit{limits::maxPinChars,
                                 code::pinTooLong,
                                 nullptr,
                                 {"VALIDATOR: User PIN size limited by ", " chars"}};
constexpr TextLimit dataWLimit{limits::maxDataBytes,
                               code::tooLong,
                               "VALIDATOR: DataW is empty",
                               {"VALIDATOR: DataW size limited by ", " bytes"}};
constexpr TextLimit dataLimit{limits::maxDataBytes,
                              code::tooLong,
                              "VALIDATOR: Data is empty",
                              {"VALIDATOR: Data size limited by ", " bytes"}};
constexpr TextLimit fileNameLimit{limits::maxFileNameChars,
                                  code::fileNameTooLong,
                                  "VALIDATOR: File name is empty",
                                  {"VALIDATOR: File name limited by ", " chars"}};
constexpr TextLimit subjectLimit{limits::maxSubjectDnChars,
                                 code::subjectTooLong,
                                 "VALIDATOR: subjectDN is empty",
                                 {"VALIDATOR: subjectDN size limited by ", " chars"}};
constexpr TextLimit certificateLimit{limits::maxCertificateChars,
                                     code::messageLength,
                                     "VALIDATOR: Certificate is empty",
                                     {"VALIDATOR: Certificate size limited by ", " chars"}};
constexpr TextLimit fioLimit{limits::maxFioChars,
                             code::subjectTooLong,
                             "VALIDATOR: FIO is empty",
                             {"VALIDATOR: FIO size limited by ", " chars"}};

}  // namespace

bool TokenCSP::checkLength(size_t size, const TextLimit& rule) {
  return dovel::common::checkLength(size, rule, currentLogger(),
                                    [this](int32_t code) { setErrorCode(code); });
}

bool TokenCSP::checkText(const std::u16string& text, size_t size, const TextLimit& rule,
                         const char* name, bool inCodePage) {
  return checkLength(size, rule) && checkWholeText(text, name, inCodePage);
}

bool TokenCSP::validateCspNumber(int32_t cspNumber) {
  if (cspNumber >= 1 && cspNumber <= CSP_PROVIDER_COUNT) return true;
  setErrorCode(code::badCspNumber);
  log(Logger::LEVEL_ERROR, "VALIDATOR: CSP number not in [1..%d] range", CSP_PROVIDER_COUNT);
  return false;
}

bool TokenCSP::validateUuid(int32_t cspNumber, const std::u16string& container) {
  // Provider 6 names may hold 255 characters; the others count four bytes a character.
  return checkText(container, cspNumber == 6 ? container.size() : container.size() * 4, uuidLimit,
                   "uuid", true);
}

bool TokenCSP::validateUserPin(const std::u16string& userPin) {
  return checkText(userPin, userPin.size(), userPinLimit, "userPinW", true);
}

// Signed as its UTF-16LE bytes, whole: no conversion, so any code unit is accepted.
bool TokenCSP::validateDataW(const std::u16string& data) {
  return checkLength(data.size() * 4, dataWLimit);
}

bool TokenCSP::validateData(const std::string& data) { return checkLength(data.size(), dataLimit); }

bool TokenCSP::validateFileName(const std::string& fileName) {
  if (!checkLength(fileName.size(), fileNameLimit)) return false;
  if (fileName.find('\0') != std::string::npos) {
    log(Logger::LEVEL_ERROR, "VALIDATOR: %s cannot be converted", "File name");
    return false;
  }
  return true;
}

bool TokenCSP::validateSubjectDn(const std::u16string& subjectDn) {
  return checkText(subjectDn, subjectDn.size(), subjectLimit, "subjectDN");
}

// Over its limit it sets no code and logs no line of its own (the caller's 33 and its line
// follow), so it has no rule: a rule's refusal always sets its code.
bool TokenCSP::validateCustomOids(const std::optional<std::u16string>& customOids) {
  if (!customOids) return true;
  if (customOids->size() > limits::maxCustomOidsChars) return false;
  return checkWholeText(*customOids, "customOids");
}

bool TokenCSP::validateCertificate(const std::u16string& certificateBase64) {
  return checkText(certificateBase64, certificateBase64.size(), certificateLimit, "Certificate");
}

bool TokenCSP::validateFio(const std::u16string& fio) {
  return checkText(fio, fio.size(), fioLimit, "FIO");
}

bool TokenCSP::checkContainerArguments(int32_t cspNumber, const std::u16string& container,
                                       const std::u16string& userPin) {
  return validateCspNumber(cspNumber) && validateUuid(cspNumber, container) &&
         validateUserPin(userPin);
}

// ---- reset and cleanup ----------------------------------------------------------------------

void TokenCSP::resetState() {
  resetErrorCode();
  // The previous operation's cleanup released everything; these only forget.
  store_ = nullptr;
  provider_ = 0;
  containerProvider_ = 0;
  userKey_ = 0;
  hashObject_ = 0;
  certificate_ = nullptr;
  lastCertificate_ = nullptr;
  currentCertificate_ = nullptr;
  for (Buffer* buffer :
       {&pubKeyInfo_, &pbHashVal_, &pbKeyAttr_, &pbKeyUsage_, &pbEnhKeyUsage_, &pbCertExtensions_,
        &pbSubjectName_, &containerNameW_, &userPinA_, &userPinNewA_, &cert_, &certBase64A_, &csr_,
        &csrBase64A_, &signedData_, &signedDataBase64A_, &hashBase64A_, &signatureBase64A_,
        &signatureMirrorBase64A_})
    buffer->release();
  providerName_ = nullptr;
  subjectName_.clear();
  issuerName_.clear();
  subjectNameCapacity_ = 250;
  issuerNameCapacity_ = 250;
  certLength_ = 0;
  csrLength_ = 0;
  signedDataLength_ = 0;
  hashLength_ = sizeof hashValue_;
  signatureLength_ = sizeof signature_;
}

void TokenCSP::cleanup() {
  CspApi* api = CspApi::instance();
  // Certificate contexts first: a forced close of the store frees the contexts taken from it,
  // so freeing them after the close would touch freed contexts.
  freeCertificate(certificate_, "Freeing certificate context");
  freeCertificate(currentCertificate_, "Freeing current certificate context");
  freeCertificate(lastCertificate_, "Freeing last certificate context");
  if (store_ != nullptr) {
    log(Logger::LEVEL_DEBUG, "Closing store CU-MY");
    api->CertCloseStore(store_, CERT_CLOSE_STORE_FORCE_FLAG);
    store_ = nullptr;
  }
  // The hash and the key before the contexts they were made with: releasing a context
  // invalidates its keys and hashes.
  if (hashObject_ != 0) {
    log(Logger::LEVEL_DEBUG, "Destroying hash");
    api->CryptDestroyHash(hashObject_);
    hashObject_ = 0;
  }
  destroyUserKey();
  releaseContext(provider_, "Releasing CSP context");
  releaseContext(containerProvider_, "Releasing CSP context for container");
  releaseBuffer(pubKeyInfo_, "pubKeyInfo");
  releaseBuffer(pbHashVal_, "pbHashVal");
  releaseBuffer(pbKeyAttr_, "pbKeyAttr");
  releaseBuffer(pbKeyUsage_, "pbKeyUsage");
  releaseBuffer(pbEnhKeyUsage_, "pbEnhKeyUsage");
  releaseBuffer(pbCertExtensions_, "pbCertExtensions");
  releaseBuffer(pbSubjectName_, "pbSubjectName");
  releaseBuffer(containerNameW_, "containerNameW");
  releaseBuffer(userPinA_, "userPinA");
  releaseBuffer(userPinNewA_, "userPinNewA");
  releaseBuffer(cert_, "cert");
  releaseBuffer(csr_, "csr");
  releaseBuffer(certBase64A_, "certBase64A");
  releaseBuffer(csrBase64A_, "csrBase64A");
  releaseBuffer(signedData_, "signedData");
  releaseBuffer(signedDataBase64A_, "signedDataBase64A");
  releaseBuffer(hashBase64A_, "hashBase64A");
  releaseBuffer(signatureBase64A_, "signatureBase64A");
  releaseBuffer(signatureMirrorBase64A_, "signatureMirrorBase64A");
  // The name texts are not results once the operation is over (a result is a copy of them).
  subjectName_.clear();
  issuerName_.clear();
}

void TokenCSP::releaseCertAndKey() {
  // Each field is emptied as it is released, so that the cleanup after the walk does not
  // release the last key and certificate a second time.
  destroyUserKey();
  freeCertificate(certificate_, "Freeing certificate context");
  releaseBuffer(cert_, "cert");
}

void TokenCSP::freeCertificate(PCCERT_CONTEXT& context, const char* line) {
  if (context == nullptr) return;
  log(Logger::LEVEL_DEBUG, "%s", line);
  CspApi::instance()->CertFreeCertificateContext(context);
  context = nullptr;
}

void TokenCSP::destroyUserKey() {
  if (userKey_ == 0) return;
  log(Logger::LEVEL_DEBUG, "Destroying key");
  CspApi::instance()->CryptDestroyKey(userKey_);
  userKey_ = 0;
}

void TokenCSP::releaseContext(HCRYPTPROV& provider, const char* line) {
  if (provider == 0) return;
  log(Logger::LEVEL_DEBUG, "%s", line);
  CspApi::instance()->CryptReleaseContext(provider, 0);
  provider = 0;
}

void TokenCSP::forgetCertAndKey() {
  certificate_ = nullptr;
  userKey_ = 0;
  cert_.forget();
  certLength_ = 0;
}

void TokenCSP::releaseBuffer(Buffer& buffer, const char* name) {
  if (!buffer.held()) return;
  log(Logger::LEVEL_DEBUG, "Reallocating memory for %s", name);
  buffer.release();
}

// ---- common steps ---------------------------------------------------------------------------

bool TokenCSP::acquireContext(HCRYPTPROV* into, const char16_t* container, DWORD flags,
                              int32_t failureCode) {
  HCRYPTPROV acquired = 0;
  if (!CspApi::instance()->CryptAcquireContextW(&acquired, container, providerName_, providerType_,
                                                flags)) {
    *into = 0;
    return fail(failureCode);
  }
  *into = acquired;
  return true;
}

bool TokenCSP::acquireContainer(int32_t cspNumber, const std::u16string& container, DWORD flags,
                                int32_t failureCode, const char* acquiringLine) {
  log(Logger::LEVEL_INFO, "%s", acquiringLine);
  providerType_ = PROV_GOST_2001_DH;
  providerName_ = cspProviderName(cspNumber);
  return acquireContext(&provider_, container.c_str(), flags, failureCode);
}

bool TokenCSP::putAnsiSecret(const std::u16string& text, Buffer& into) {
  auto ansi = wideToAnsi(text.c_str());
  if (!ansi || !isCodePageText(text)) return false;
  size_t length = std::strlen(ansi.get());
  into.assign(ansi.get(), length + 1);
  OPENSSL_cleanse(ansi.get(), length);
  return true;
}

bool TokenCSP::setContainerPin(const std::u16string& userPin) {
  if (!userPin.empty() && !putAnsiSecret(userPin, userPinA_)) {
    // Never an empty PIN in place of one that could not be converted.
    log(Logger::LEVEL_ERROR, "VALIDATOR: %s cannot be converted", "userPinW");
    return fail(code::invalidParameters);
  }
  if (!userPinA_.held() || userPinA_.size() <= 1) return true;
  log(Logger::LEVEL_INFO, "Trying to set KEYEXCHANGE PIN for container");
  // Called directly, as the table of entries leaves it out of this step.
  if (::CryptSetProvParam(provider_, PP_KEYEXCHANGE_PIN, userPinA_.data(), 0)) return true;
  log(Logger::LEVEL_INFO, "Trying to set SIGNATURE PIN for container");
  if (::CryptSetProvParam(provider_, PP_SIGNATURE_PIN, userPinA_.data(), 0)) return true;
  if (Logger* logger = currentLogger()) logger->logLastError();
  return fail(code::setPin);
}

bool TokenCSP::getUserKey() {
  CspApi* api = CspApi::instance();
  keySpec_ = AT_KEYEXCHANGE;
  log(Logger::LEVEL_INFO, "Getting AT_KEYEXCHANGE user key");
  if (api->CryptGetUserKey(provider_, AT_KEYEXCHANGE, &userKey_)) return true;
  userKey_ = 0;
  keySpec_ = AT_SIGNATURE;
  log(Logger::LEVEL_INFO, "Getting AT_SIGNATURE user key");
  if (api->CryptGetUserKey(provider_, AT_SIGNATURE, &userKey_)) return true;
  userKey_ = 0;
  return fail(code::noUserKey);
}

bool TokenCSP::getContainerCertificate() {
  int32_t failed = readKeyCertificate();
  return failed == code::ok || fail(failed);
}

int32_t TokenCSP::readKeyCertificate() {
  CspApi* api = CspApi::instance();
  log(Logger::LEVEL_DEBUG, "Getting certificate size from container");
  certLength_ = 0;
  if (!api->CryptGetKeyParam(userKey_, KP_CERTIFICATE, nullptr, &certLength_, 0))
    return code::certificateSize;
  log(Logger::LEVEL_DEBUG, "Allocating memory for certificate buffer");
  if (!cert_.allocate(certLength_)) return code::certificateBuffer;
  log(Logger::LEVEL_DEBUG, "Getting certificate from container");
  if (!api->CryptGetKeyParam(userKey_, KP_CERTIFICATE, cert_.data(), &certLength_, 0)) {
    log(Logger::LEVEL_ERROR, "Certificate buffer need [%d] bytes", static_cast<int>(certLength_));
    return code::certificateData;
  }
  log(Logger::LEVEL_DEBUG, "Creating certificate context");
  certificate_ = api->CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   cert_.data(), certLength_);
  return certificate_ == nullptr ? code::certificateContext : code::ok;
}

bool TokenCSP::encodeBase64(const BYTE* data, size_t length, Buffer& out, int allocLevel,
                            const NumberLine& allocLine, int encodeLevel, const char* encodeLine) {
  uint64_t size = base64EncodedSize(length);
  log(allocLevel, allocLine, static_cast<int>(size));
  if (length > UINT32_MAX || size > UINT32_MAX || !out.allocate(size_t(size)))
    return fail(code::noMemory);
  log(encodeLevel, "%s", encodeLine);
  if (!base64Encode(data, static_cast<uint32_t>(length), reinterpret_cast<char*>(out.data()),
                    static_cast<uint32_t>(out.size())))
    return fail(code::encodeBase64);
  return true;
}

std::u16string TokenCSP::base64Text(const Buffer& buffer) {
  // Base64 is ASCII: each character widens to one code unit.
  const char* text = reinterpret_cast<const char*>(buffer.data());
  return std::u16string(text, text + strnlen(text, buffer.size()));
}

std::u16string TokenCSP::base64Result(const Buffer& base64, const char* heading) {
  log(Logger::LEVEL_DEBUG, "%s", heading);
  logText(Logger::LEVEL_DEBUG, reinterpret_cast<const char*>(base64.data()));
  std::u16string result = base64Text(base64);  // before the cleanup releases the buffer
  cleanup();
  return result;
}
