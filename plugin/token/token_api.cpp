// TokenApi: construction, the two vendor libraries, slot selection, sessions, the error code and
// the argument checks.
#include "token_api.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "base64.h"
#include "logger.h"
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

std::u16string fromAnsi(const std::string& text) {
  auto wide = ansiToWide(text.c_str());
  return wide ? std::u16string(wide.get()) : std::u16string();
}

SecretBytes secretUtf8(const std::u16string& text) {
  // Converted straight into the wiping buffer, so that no other copy of the PIN is made on the
  // way (the platform's conversion wipes its own working copy).
  const size_t length = std::char_traits<char16_t>::length(text.c_str());
  if (length == 0) return SecretBytes();
  if (length > size_t(INT32_MAX) / 4) throw TextConversionError("text is too long");
  const int wideLength = static_cast<int>(length);
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), wideLength, nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw TextConversionError("text is not valid UTF-16");
  SecretBytes secret{size_t(size)};
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), wideLength,
                          reinterpret_cast<char*>(secret.data()), size, nullptr, nullptr) != size)
    throw TextConversionError("text is not valid UTF-16");
  return secret;
}

std::string toUtf8(const std::u16string& text) {
  auto utf8 = wideToUtf8(text.c_str());
  return utf8 ? std::string(utf8.get()) : std::string();
}

std::u16string fromUtf8(const std::string& text) {
  auto wide = utf8ToWide(text.c_str());
  return wide ? std::u16string(wide.get()) : std::u16string();
}

ModuleBuffer::~ModuleBuffer() {
  if (data != nullptr && release != nullptr) release(data);
}

}  // namespace dovel::token

namespace {

// Anchor for dladdr: internal linkage, so its address is always the one inside the module that
// holds this code, never an equally named symbol of another module.
void moduleAnchor() {}

CK_RV unblockNotSupported(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

template <typename T>
bool lookUp(void* handle, const char* name, T& out) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<T>(symbol);
  return true;
}

}  // namespace

TokenApi::TokenApi(Logger** logger, UuidGenerator* uuidGenerator, int32_t** errorCode)
    : logger_(logger), uuidGenerator_(uuidGenerator), errorCode_(errorCode) {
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
// Logging and timing

Logger* TokenApi::currentLogger() const { return logger_ != nullptr ? *logger_ : nullptr; }

void TokenApi::log(int level, const char* format, ...) {
  Logger* logger = currentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->writeFormattedList(level, format, args);
  va_end(args);
}

void TokenApi::logText(int level, const std::string& text) {
  if (Logger* logger = currentLogger()) logger->write(level, text.c_str());
}

void TokenApi::startTiming(const char* label) {
  if (Logger* logger = currentLogger()) logger->profiler.start(label);
}

void TokenApi::stopTiming() {
  if (Logger* logger = currentLogger()) logger->profiler.stop();
}

// The code line comes first, then the library's return code, then the session is closed.
bool TokenApi::failCall(const char* name, CK_RV rv, int32_t errorCode) {
  return failCalls({{name, rv, errorCode}});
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
  if (errorCode_ != nullptr && *errorCode_ != nullptr) **errorCode_ = value;
  return true;
}

bool TokenApi::resetErrorCode() { return setErrorCode(code::ok); }

int32_t TokenApi::getErrorCode() const {
  return errorCode_ != nullptr && *errorCode_ != nullptr ? **errorCode_ : 0;
}

// ---------------------------------------------------------------------------------------------
// Argument checks

namespace dovel::token {

struct TextLimit {
  size_t limit;
  int32_t code;
  const char* emptyMessage;
  const char* limitMessage;  // with the limit as its number; null: the code line only
};

}  // namespace dovel::token

namespace {

constexpr TextLimit idLimit{limits::maxIdChars, code::badId, "VALIDATOR: id is empty", nullptr};
constexpr TextLimit adminPinLimit{limits::maxPinChars, code::badAdminPin,
                                  "VALIDATOR: adminPinW is empty",
                                  "VALIDATOR: Admin PIN size limited by %d chars"};
constexpr TextLimit userPinLimit{limits::maxPinChars, code::badUserPin,
                                 "VALIDATOR: userPinW is empty",
                                 "VALIDATOR: User PIN size limited by %d chars"};
constexpr TextLimit labelLimit{limits::maxLabelChars, code::badLabel, "VALIDATOR: labelW is empty",
                               "VALIDATOR: Token label size limited by %d chars"};
constexpr TextLimit certificateLimit{limits::maxCertificateChars, code::badCertificate,
                                     "VALIDATOR: Certificate is empty",
                                     "VALIDATOR: Certificate size limited by %d chars"};
constexpr TextLimit fioLimit{limits::maxFioChars, code::badSubject, "VALIDATOR: FIO is empty",
                             "VALIDATOR: FIO size limited by %d chars"};
constexpr TextLimit subjectLimit{limits::maxSubjectDnChars, code::badSubject,
                                 "VALIDATOR: subjectDN is empty",
                                 "VALIDATOR: subjectDN size limited by %d chars"};
constexpr TextLimit dataLimit{limits::maxDataBytes, code::badData, "VALIDATOR: Data is empty",
                              "VALIDATOR: Data size limited by %d bytes"};
constexpr TextLimit fileNameLimit{limits::maxFileNameBytes, code::badFileName,
                                  "VALIDATOR: File name is empty",
                                  "VALIDATOR: File name limited by %d chars"};

}  // namespace

bool TokenApi::checkLength(size_t length, const TextLimit& rule) {
  if (length == 0) {
    log(Logger::LEVEL_ERROR, "%s", rule.emptyMessage);
    return false;
  }
  if (length > rule.limit) {
    setErrorCode(rule.code);
    if (rule.limitMessage != nullptr) {
      char text[128];
      std::snprintf(text, sizeof text, rule.limitMessage, int(rule.limit));
      log(Logger::LEVEL_ERROR, "%s", text);
    }
    return false;
  }
  return true;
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
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    bool convertible = unit != u'\0';
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      convertible = i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      convertible = false;
    }
    if (!convertible) {
      log(Logger::LEVEL_ERROR, "VALIDATOR: text cannot be converted");
      return false;
    }
  }
  return true;
}

bool TokenApi::validateId(const std::u16string& id) { return checkText(id, idLimit); }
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
  size_t bytes = data.size() > limits::maxDataBytes / 2 ? limits::maxDataBytes + 1 : data.size() * 2;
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

// ---------------------------------------------------------------------------------------------
// Libraries

std::u16string TokenApi::pluginDirectory(const std::u16string& modulePath) {
  size_t cut = modulePath.rfind(u'/');
  if (cut == std::u16string::npos) cut = modulePath.rfind(u'\\');
  if (cut == std::u16string::npos) return std::u16string();
  return modulePath.substr(0, cut + 1);
}

bool TokenApi::loadModule(bool rutoken) {
  Library& library = rutoken ? rutoken_ : zeltak_;
  Dl_info info{};
  std::string directoryBytes;
  if (dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) != 0 && info.dli_fname != nullptr) {
    try {
      directoryBytes = toUtf8(pluginDirectory(fromUtf8(info.dli_fname)));
    } catch (const TextConversionError&) {
      // A path that is not UTF-8 still names the plug-in's directory: cut it at its last "/".
      std::string path = info.dli_fname;
      size_t cut = path.rfind('/');
      if (cut != std::string::npos) directoryBytes = path.substr(0, cut + 1);
    }
  }
  // Only the plug-in's own directory is searched: without one, nothing is loaded.
  if (!directoryBytes.empty()) {
    std::string path = directoryBytes + library.fileName;
    library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (library.handle == nullptr) {
    log(Logger::LEVEL_INFO, "Failed to load PKCS#11 module");
    return false;
  }
  log(Logger::LEVEL_INFO, "PKCS#11 module loaded OK");

  CK_C_GetFunctionList getFunctionList = nullptr;
  if (!lookUp(library.handle, "C_GetFunctionList", getFunctionList)) {
    log(Logger::LEVEL_INFO, "GetProcAddress(C_GetFunctionList) failed");
    unloadModule(library);
    return false;
  }
  CK_FUNCTION_LIST_PTR functions = nullptr;
  CK_RV rv = getFunctionList(&functions);
  if (rv != CKR_OK || functions == nullptr) {
    log(Logger::LEVEL_INFO, "C_GetFunctionList failed");
    if (Logger* logger = currentLogger()) logger->logPkcs11Error("C_GetFunctionList", rv);
    unloadModule(library);
    return false;
  }
  library.functions = functions;

  Entries entries;
  const bool found[] = {
      lookUp(library.handle, rutoken ? "C_EX_CreateCSR" : "createCSR", entries.createCSR),
      lookUp(library.handle, rutoken ? "C_EX_PKCS7Sign" : "pkcs7Sign", entries.pkcs7Sign),
      lookUp(library.handle, rutoken ? "C_EX_GetCertificateInfoText" : "getCertificateInfo",
             entries.getCertificateInfo),
      lookUp(library.handle, rutoken ? "C_EX_FreeBuffer" : "freeBuffer", entries.freeBuffer)};
  const char* const missing[] = {
      "GetProcAddress(createCSR) failed", "GetProcAddress(pkcs7Sign) failed",
      "GetProcAddress(getCertificateInfo) failed", "GetProcAddress(freeBuffer) failed"};
  for (size_t i = 0; i < 4; ++i) {
    if (!found[i]) {
      log(Logger::LEVEL_INFO, "%s", missing[i]);
      unloadModule(library);
      return false;
    }
  }
  if (rutoken) {
    if (!lookUp(library.handle, "C_EX_UnblockUserPIN", entries.unblock)) {
      log(Logger::LEVEL_INFO, "GetProcAddress(C_EX_UnblockUserPIN) failed");
      unloadModule(library);
      return false;
    }
  } else {
    // The qvpkcs11 library cannot unblock a PIN; say so instead of pretending it did.
    entries.unblock = &unblockNotSupported;
  }
  library.entries = entries;
  return true;
}

void TokenApi::unloadModule(Library& library) {
  if (library.handle != nullptr) dlclose(library.handle);
  library.handle = nullptr;
  library.functions = nullptr;
  library.entries = Entries();
  library.initialized = false;
  if (functions_ != nullptr && functions_ != rutoken_.functions && functions_ != zeltak_.functions) {
    functions_ = nullptr;
    entries_ = Entries();
  }
}

bool TokenApi::initializeModules() {
  if (zeltak_.handle == nullptr) {
    log(Logger::LEVEL_INFO, "Error: Module Zeltak PKCS#11 hasn't been loaded !");
    return false;
  }
  if (rutoken_.handle == nullptr) {
    log(Logger::LEVEL_INFO, "Error: Module Rutoken ECP PKCS#11 hasn't been loaded !");
    return false;
  }
  for (Library* library : {&rutoken_, &zeltak_}) {
    if (library->initialized) {
      if (library->rutoken) log(Logger::LEVEL_INFO, "Rutoken ECP module has already been initialized");
      continue;
    }
    log(Logger::LEVEL_INFO, "Try initializing %s module", library->displayName);
    startTiming("C_Initialize");
    CK_RV rv = library->functions->C_Initialize(nullptr);
    stopTiming();
    lastRv_ = rv;
    library->initialized = rv == CKR_OK;
    if (rv != CKR_OK) {
      setErrorCode(code::notInitialized);
      if (Logger* logger = currentLogger()) logger->logPkcs11Error("C_Initialize", rv);
    }
  }
  return rutoken_.initialized || zeltak_.initialized;
}

void TokenApi::finalizeModules() {
  closeSession();
  for (Library* library : {&rutoken_, &zeltak_}) {
    if (!library->initialized) continue;
    log(Logger::LEVEL_INFO, "Finalizing %s module", library->displayName);
    startTiming("C_Finalize");
    library->functions->C_Finalize(nullptr);
    stopTiming();
    library->initialized = false;
  }
  unloadModule(zeltak_);
  unloadModule(rutoken_);
  functions_ = nullptr;
  entries_ = Entries();
}

void TokenApi::selectModule(Library& library) {
  functions_ = library.functions;
  entries_ = library.entries;
}

// ---------------------------------------------------------------------------------------------
// Slots and sessions

bool TokenApi::selectSlot(int32_t slot) {
  if (!initializeModules()) {
    log(Logger::LEVEL_ERROR, "Modules has not been initialized");
    return fail(code::notInitialized);
  }
  // Slot n is the n-th slot with a token of the rtPKCS11ZMR library when it has that many,
  // else the n-th of the qvpkcs11 library.
  for (Library* library : {&rutoken_, &zeltak_}) {
    if (library->functions == nullptr) continue;
    bool slotListed = false;
    if (!openSlotSession(slot, *library, slotListed)) {
      // rtPKCS11ZMR has the n-th token but it cannot be opened: the n-th token of qvpkcs11 is
      // another token than the one the page addressed, so the operation ends here (code 5).
      if (slotListed && library == &rutoken_) {
        closeSession();
        return false;
      }
      continue;
    }
    selectModule(*library);
    if (getErrorCode() != code::ok) {
      // An earlier attempt failed (its lines are in the log), but this library serves the slot.
      log(Logger::LEVEL_INFO, "Slot [%d] served by the %s module after an earlier failure", slot,
          library->displayName);
      resetErrorCode();
    }
    return true;
  }
  return failNotFound(code::slotNotFound, "Slot with token not found");
}

bool TokenApi::readSlotList(CK_FUNCTION_LIST_PTR functions, const char* countLabel) {
  log(Logger::LEVEL_INFO, "Getting count of slots with connected tokens");
  CK_ULONG count = 0;
  startTiming(countLabel);
  CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
  stopTiming();
  lastRv_ = rv;
  if (rv != CKR_OK) {
    setErrorCode(code::slotCountFailed);
    if (Logger* logger = currentLogger()) logger->logPkcs11Error("C_GetSlotList", rv);
    return false;
  }
  log(Logger::LEVEL_INFO, "Allocating memory for slots");
  try {
    slots_.assign(count, 0);
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    setErrorCode(code::noMemory);
    return false;
  }
  log(Logger::LEVEL_INFO, "Getting list of slots with connected tokens");
  startTiming("C_GetSlotList");
  rv = functions->C_GetSlotList(CK_TRUE, slots_.empty() ? nullptr : slots_.data(), &count);
  stopTiming();
  lastRv_ = rv;
  if (rv == CKR_OK && count > slots_.size()) rv = CKR_BUFFER_TOO_SMALL;
  if (rv != CKR_OK) {
    setErrorCode(code::slotListFailed);
    if (Logger* logger = currentLogger()) logger->logPkcs11Error("C_GetSlotList", rv);
    return false;
  }
  slots_.resize(count);
  slotCount_ = count;
  return true;
}

bool TokenApi::openSlotSession(int32_t slot, Library& library, bool& slotListed) {
  slotListed = false;
  log(Logger::LEVEL_INFO, "--- Slot [%d] ---", slot);
  // A failed attempt releases only its own session and slot list: the operation's id, PINs
  // and buffers are still needed by the attempt on the other library.
  if (!readSlotList(library.functions, "C_GetSlotList count")) {
    closeOwnSession();
    return false;
  }
  if (slot <= 0 || CK_ULONG(slot) > slotCount_) return false;
  slotListed = true;
  log(Logger::LEVEL_INFO, "Accessing slot number [%d]", slot);
  slotId_ = slots_[size_t(slot) - 1];
  log(Logger::LEVEL_INFO, "Opening session with current slot");
  CK_SESSION_HANDLE session = 0;
  startTiming("C_OpenSession");
  CK_RV rv = library.functions->C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                              nullptr, nullptr, &session);
  stopTiming();
  lastRv_ = rv;
  if (rv != CKR_OK) {
    setErrorCode(code::openSessionFailed);
    if (Logger* logger = currentLogger()) logger->logPkcs11Error("C_OpenSession", rv);
    closeOwnSession();
    return false;
  }
  session_ = session;
  sessionFunctions_ = library.functions;
  return true;
}

bool TokenApi::accessSlot(int32_t slot, Library& library, const char* countLabel) {
  if (!readSlotList(library.functions, countLabel)) {
    closeSession();
    return false;
  }
  // Slot numbers count from 1; 0 and below name no slot whatever the caller checked.
  if (slot <= 0 || CK_ULONG(slot) > slotCount_) return failNotFound(code::slotNotFound, "Slot not found");
  log(Logger::LEVEL_INFO, "Accessing slot number [%d]", slot);
  slotId_ = slots_[size_t(slot) - 1];
  return true;
}

void TokenApi::initVariables(const std::u16string* id) {
  log(Logger::LEVEL_DEBUG, "Init variables");
  resetErrorCode();
  closeOwnSession();
  id_.reset();
  if (id != nullptr && id->size() <= limits::maxIdChars) id_ = toAnsi(*id);
  lastRv_ = CKR_OK;
  slotCount_ = 0;
  slotId_ = 0;
  ckTrue_ = CK_TRUE;
  certificates_.clear();
  privateKeys_.clear();
  publicKeys_.clear();
  adminPinU_.clear();
  adminPinNewU_.clear();
  userPinU_.clear();
  userPinNewU_.clear();
  operationOpen_ = true;
}

void TokenApi::closeOwnSession() {
  if (session_ != 0) {
    // Only the library that opened the session is asked to close it.
    log(Logger::LEVEL_INFO, "Closing session");
    if (sessionFunctions_ != nullptr) {
      sessionFunctions_->C_Logout(session_);
      sessionFunctions_->C_CloseSession(session_);
    }
    session_ = 0;
    sessionFunctions_ = nullptr;
  }
  if (!slots_.empty()) log(Logger::LEVEL_DEBUG, "Reallocating memory for %s", "slots");
  slots_.clear();
  slots_.shrink_to_fit();
  slotCount_ = 0;
}

void TokenApi::closeSession() {
  closeOwnSession();
  if (id_) {
    log(Logger::LEVEL_DEBUG, "Reallocating memory for %s", "id");
    id_.reset();
  }
  struct NamedPin {
    SecretBytes& pin;
    const char* name;
  };
  for (NamedPin item : {NamedPin{adminPinU_, "adminPinU"}, NamedPin{adminPinNewU_, "adminPinNewU"},
                        NamedPin{userPinU_, "userPinU"}, NamedPin{userPinNewU_, "userPinNewU"}}) {
    if (item.pin.empty()) continue;
    log(Logger::LEVEL_DEBUG, "Reallocating memory for %s", item.name);
    item.pin.clear();
  }
  certificates_.clear();
  privateKeys_.clear();
  publicKeys_.clear();
  // The subject name texts of a request are released with the operation's other buffers.
  if (operationOpen_) log(Logger::LEVEL_INFO, "Freeing dn array");
  operationOpen_ = false;
}

// ---------------------------------------------------------------------------------------------
// Steps shared by the operations

bool TokenApi::login(CK_USER_TYPE user, SecretBytes& pin) {
  startTiming("C_Login");
  CK_RV rv = functions_->C_Login(session_, user, pin.data(), pin.size());
  stopTiming();
  lastRv_ = rv;
  if (rv != CKR_OK) return failCall("C_Login", rv, code::loginFailed);
  return true;
}

bool TokenApi::loginUser(const std::u16string& userPin) {
  log(Logger::LEVEL_INFO, "Login to token with user PIN");
  userPinU_ = secretUtf8(userPin);
  return login(CKU_USER, userPinU_);
}

bool TokenApi::findObjects(CK_ATTRIBUTE* attributes, CK_ULONG count,
                           std::vector<CK_OBJECT_HANDLE>& found, const char* findingLine) {
  found.clear();
  log(Logger::LEVEL_INFO, "Initializing find");
  startTiming("C_FindObjectsInit");
  CK_RV rv = functions_->C_FindObjectsInit(session_, attributes, count);
  stopTiming();
  lastRv_ = rv;
  if (rv != CKR_OK) return failCall("C_FindObjectsInit", rv, code::findInitFailed);

  logText(Logger::LEVEL_INFO, findingLine);
  found.assign(limits::maxFoundObjects, 0);
  CK_ULONG foundCount = 0;
  startTiming("C_FindObjects");
  rv = functions_->C_FindObjects(session_, found.data(), found.size(), &foundCount);
  stopTiming();
  lastRv_ = rv;
  if (rv != CKR_OK) {
    found.clear();
    return failCall("C_FindObjects", rv, code::findFailed);
  }
  found.resize(std::min<CK_ULONG>(foundCount, limits::maxFoundObjects));

  log(Logger::LEVEL_INFO, "Finalizing find");
  startTiming("C_FindObjectsFinal");
  rv = functions_->C_FindObjectsFinal(session_);
  stopTiming();
  lastRv_ = rv;
  if (rv != CKR_OK) {
    found.clear();
    return failCall("C_FindObjectsFinal", rv, code::findFinalFailed);
  }
  return true;
}

bool TokenApi::destroyObject(CK_OBJECT_HANDLE object) {
  startTiming("C_DestroyObject");
  CK_RV rv = functions_->C_DestroyObject(session_, object);
  stopTiming();
  lastRv_ = rv;
  return rv == CKR_OK || failCall("C_DestroyObject", rv, code::destroyObjectFailed);
}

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
  std::u16string result = fromAnsi(*base64);
  closeSession();
  return result;
}

std::optional<std::vector<uint8_t>> TokenApi::decodeBase64(const std::string& text,
                                                           const char* allocatingLine) {
  uint64_t size = base64DecodedSize(text.size());
  log(Logger::LEVEL_INFO, allocatingLine, static_cast<unsigned long long>(size));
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
