// TokenApi: construction, the text conversions and the wiping buffer its files share, timing and
// the endings of a failed operation, the error code, the argument checks and the Base64 steps.
// The libraries, slots and sessions are in token_session.cpp.
#include "token_api.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "base64.h"
#include "logger.h"
#include "text_limit.h"
#include "textconv.h"
#include "token_internal.h"
#include "winapi.h"

using namespace dovel::token;

namespace dovel::token {

SecretBytes::SecretBytes(const char* data, size_t length) : bytes_(data, data + length) {}

SecretBytes::SecretBytes(size_t length) : bytes_(length, 0) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

std::string toAnsi(const std::u16string& text) { return wideToAnsiString(text.c_str()); }

std::u16string fromAnsi(const std::string& text) { return ansiToWideString(text.c_str()); }

SecretBytes secretUtf8(const std::u16string& text) {
  // Converted straight into the wiping buffer, so that no other copy of the PIN is made on the
  // way (the platform's conversion wipes its own working copy).
  const size_t length = std::char_traits<char16_t>::length(text.c_str());
  if (length == 0) return SecretBytes();
  if (length > size_t(INT32_MAX) / 4) throw TextConversionError("text is too long");
  const int wideLength = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), wideLength,
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw TextConversionError("text is not valid UTF-16");
  SecretBytes secret{size_t(size)};
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), wideLength,
                          reinterpret_cast<char*>(secret.data()), size, nullptr, nullptr) != size)
    throw TextConversionError("text is not valid UTF-16");
  return secret;
}

std::string toUtf8(const std::u16string& text) { return wideToUtf8String(text.c_str()); }

std::u16string fromUtf8(const std::string& text) { return utf8ToWideString(text.c_str()); }

}  // namespace dovel::token

TokenApi::TokenApi(Logger** logger, UuidGenerator* uuidGenerator, int32_t** errorCode)
    : OwnerLink(logger, errorCode), uuidGenerator_(uuidGenerator) {
  resetErrorCode();
  if (loadModule(true)) selectModule(rutoken_);
  loadModule(false);
  initializeModules();
}

TokenApi::~TokenApi() {
  closeSession();
  finalizeModules();
}

// ---------------------------------------------------------------------------------------------
// Timing and the endings of a failed operation

void TokenApi::startTiming(const char* label) {
  if (Logger* logger = currentLogger()) logger->profiler.start(label);
}

void TokenApi::stopTiming() {
  if (Logger* logger = currentLogger()) logger->profiler.stop();
}

bool TokenApi::reportCall(const char* name, CK_RV rv, int32_t errorCode) {
  setErrorCode(errorCode);
  if (Logger* logger = currentLogger()) logger->logPkcs11Error(name, rv);
  return false;
}

// The code line comes first, then the library's return code, then the session is closed.
bool TokenApi::failCall(const char* name, CK_RV rv, int32_t errorCode) {
  reportCall(name, rv, errorCode);
  closeSession();
  return false;
}

bool TokenApi::failCalls(const std::vector<CallFailure>& failures) {
  setErrorCode(failures.front().errorCode);
  if (Logger* logger = currentLogger())
    for (const CallFailure& failure : failures) logger->logPkcs11Error(failure.name, failure.rv);
  closeSession();
  return false;
}

bool TokenApi::fail(int32_t errorCode) {
  setErrorCode(errorCode);
  closeSession();
  return false;
}

bool TokenApi::failNotFound(int32_t errorCode, const char* message) {
  setErrorCode(errorCode);
  log(Logger::LEVEL_ERROR, "%s", message);
  closeSession();
  return false;
}

bool TokenApi::rejectArguments() { return fail(code::badArgument); }

// ---------------------------------------------------------------------------------------------
// Error code

bool TokenApi::setErrorCode(int32_t value) {
  log(Logger::LEVEL_ERROR, "### errorCode [%d] ###", value);
  keepErrorCode(value);
  return true;
}

bool TokenApi::resetErrorCode() { return setErrorCode(code::ok); }

// ---------------------------------------------------------------------------------------------
// Argument checks

namespace {

constexpr TextLimit idLimit{
    limits::maxIdChars, code::badId, "VALIDATOR: id is empty", {nullptr, nullptr}};
constexpr TextLimit adminPinLimit{limits::maxPinChars,
                                  code::badAdminPin,
                                  "VALIDATOR: adminPinW is empty",
                                  {"VALIDATOR: Admin PIN size limited by ", " chars"}};
constexpr TextLimit userPinLimit{limits::maxPinChars,
                                 code::badUserPin,
                                 "VALIDATOR: userPinW is empty",
                                 {"VALIDATOR: User PIN size limited by ", " chars"}};
constexpr TextLimit labelLimit{limits::maxLabelChars,
                               code::badLabel,
                               "VALIDATOR: labelW is empty",
                               {"VALIDATOR: Token label size limited by ", " chars"}};
constexpr TextLimit certificateLimit{limits::maxCertificateChars,
                                     code::badCertificate,
                                     "VALIDATOR: Certificate is empty",
                                     {"VALIDATOR: Certificate size limited by ", " chars"}};
constexpr TextLimit fioLimit{limits::maxFioChars,
                             code::badSubject,
                             "VALIDATOR: FIO is empty",
                             {"VALIDATOR: FIO size limited by ", " chars"}};
constexpr TextLimit subjectLimit{limits::maxSubjectDnChars,
                                 code::badSubject,
                                 "VALIDATOR: subjectDN is empty",
                                 {"VALIDATOR: subjectDN size limited by ", " chars"}};
constexpr TextLimit dataLimit{limits::maxDataBytes,
                              code::badData,
                              "VALIDATOR: Data is empty",
                              {"VALIDATOR: Data size limited by ", " bytes"}};
constexpr TextLimit fileNameLimit{limits::maxFileNameBytes,
                                  code::badFileName,
                                  "VALIDATOR: File name is empty",
                                  {"VALIDATOR: File name limited by ", " chars"}};

}  // namespace

bool TokenApi::checkLength(size_t length, const TextLimit& rule) {
  return dovel::common::checkLength(length, rule, currentLogger(),
                                    [this](int32_t code) { setErrorCode(code); });
}

bool TokenApi::validateSlotNumber(int32_t slot) {
  if (slot >= 1 && slot <= limits::maxSlotNumber) return true;
  setErrorCode(code::badSlotNumber);
  log(Logger::LEVEL_ERROR, "VALIDATOR: Slot number not in [1..%d] range", limits::maxSlotNumber);
  return false;
}

bool TokenApi::validateMethod(int32_t method) {
  if (method >= 1 && method <= limits::maxMethod) return true;
  setErrorCode(code::badId);
  log(Logger::LEVEL_ERROR, "VALIDATOR: method not in [1..%d] range", limits::maxMethod);
  return false;
}

// A text that is converted (to UTF-8 or the system code page) before use must convert whole:
// a zero code unit would cut it short of what was checked (a PIN of one U+0000 would log in as
// an empty PIN), and a lone surrogate has no conversion at all. Either refuses the argument.
bool TokenApi::checkText(const std::u16string& text, const TextLimit& rule) {
  if (!checkLength(text.size(), rule)) return false;
  if (isWholeText(text)) return true;
  log(Logger::LEVEL_ERROR, "VALIDATOR: text cannot be converted");
  return false;
}

// The id goes to the token in the system code page: a character the code page lacks would become
// "?" there, and ids that differ only in such characters would name one key.
bool TokenApi::validateId(const std::u16string& id) {
  if (!checkText(id, idLimit)) return false;
  if (isCodePageText(id)) return true;
  log(Logger::LEVEL_ERROR, "VALIDATOR: id holds a character outside the system code page");
  return false;
}
bool TokenApi::validateAdminPin(const std::u16string& pin) { return checkText(pin, adminPinLimit); }
bool TokenApi::validateUserPin(const std::u16string& pin) { return checkText(pin, userPinLimit); }
bool TokenApi::validateLabel(const std::u16string& label) { return checkText(label, labelLimit); }
bool TokenApi::validateCertificate(const std::u16string& certificate) {
  return checkText(certificate, certificateLimit);
}
bool TokenApi::validateFio(const std::u16string& fio) { return checkText(fio, fioLimit); }
bool TokenApi::validateSubjectDn(const std::u16string& subjectDn) {
  return checkText(subjectDn, subjectLimit);
}
// Wide data are signed as UTF-16LE, two bytes per code unit.
bool TokenApi::validateDataW(const std::u16string& data) {
  size_t bytes =
      data.size() > limits::maxDataBytes / 2 ? limits::maxDataBytes + 1 : data.size() * 2;
  return checkLength(bytes, dataLimit);
}
// 8-bit data are signed in full, zero bytes included, so their full length is checked.
bool TokenApi::validateData(const std::string& data) { return checkLength(data.size(), dataLimit); }
// A file name is opened as a C string: a zero byte inside would open another file.
bool TokenApi::validateFileName(const std::string& fileName) {
  if (!checkLength(fileName.size(), fileNameLimit)) return false;
  if (fileName.find('\0') == std::string::npos) return true;
  log(Logger::LEVEL_ERROR, "VALIDATOR: text cannot be converted");
  return false;
}

bool TokenApi::checkSlotIdPin(int32_t slot, const std::u16string& id,
                              const std::u16string& userPin) {
  return validateSlotNumber(slot) && validateId(id) && validateUserPin(userPin);
}

// ---------------------------------------------------------------------------------------------
// Base64 steps shared by the operations

std::optional<std::string> TokenApi::encodeBase64(const uint8_t* data, size_t length) {
  uint64_t size = base64EncodedSize(length);
  log(Logger::LEVEL_INFO, "Allocating %llu bytes of memory for BASE64 encode",
      static_cast<unsigned long long>(size));
  std::string text;
  try {
    if (size > UINT32_MAX || length > UINT32_MAX) throw std::bad_alloc();
    text.assign(size, '\0');
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    fail(code::noMemory);
    return std::nullopt;
  }
  log(Logger::LEVEL_INFO, "Encoding BASE64");
  if (base64Encode(data, uint32_t(length), text.data(), uint32_t(size)) == 0) {
    fail(code::base64EncodeFailed);
    return std::nullopt;
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::optional<std::u16string> TokenApi::base64Result(const uint8_t* data, size_t length,
                                                     const char* heading) {
  auto base64 = encodeBase64(data, length);
  if (!base64) return std::nullopt;
  log(Logger::LEVEL_DEBUG, "%s", heading);
  logText(Logger::LEVEL_DEBUG, *base64);
  // Base64 is ASCII: its wide copy is each byte widened.
  std::u16string result(base64->begin(), base64->end());
  closeSession();
  return result;
}

std::optional<std::vector<uint8_t>> TokenApi::decodeBase64(const std::string& text,
                                                           const NumberLine& allocatingLine) {
  uint64_t size = base64DecodedSize(text.size());
  log(Logger::LEVEL_INFO, allocatingLine, static_cast<long long>(size));
  std::vector<uint8_t> bytes;
  try {
    if (size > UINT32_MAX) throw std::bad_alloc();
    bytes.assign(size, 0);
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    fail(code::noMemory);
    return std::nullopt;
  }
  log(Logger::LEVEL_INFO, "Decoding BASE64");
  int32_t length = base64Decode(text.c_str(), bytes.data(), uint32_t(size));
  if (length < 0) {
    fail(code::base64DecodeFailed);
    return std::nullopt;
  }
  bytes.resize(size_t(length));
  return bytes;
}
