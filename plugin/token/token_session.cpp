// TokenApi: the two vendor libraries (loading, initialising, finalising), slot selection, the
// session of an operation with its release, and the login. Not the operations themselves.
#include <dlfcn.h>

#include "logger.h"
#include "textconv.h"
#include "token_api.h"
#include "token_internal.h"

using namespace dovel::token;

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
    CK_RV rv = timedCall("C_Initialize", library->functions->C_Initialize, nullptr);
    library->initialized = rv == CKR_OK;
    if (rv != CKR_OK) reportCall("C_Initialize", rv, code::notInitialized);
  }
  return rutoken_.initialized || zeltak_.initialized;
}

void TokenApi::finalizeModules() {
  closeSession();
  for (Library* library : {&rutoken_, &zeltak_}) {
    if (!library->initialized) continue;
    log(Logger::LEVEL_INFO, "Finalizing %s module", library->displayName);
    timedCall("C_Finalize", library->functions->C_Finalize, nullptr);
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
  CK_RV rv = timedCall(countLabel, functions->C_GetSlotList, CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return reportCall("C_GetSlotList", rv, code::slotCountFailed);
  log(Logger::LEVEL_INFO, "Allocating memory for slots");
  try {
    slots_.assign(count, 0);
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    setErrorCode(code::noMemory);
    return false;
  }
  log(Logger::LEVEL_INFO, "Getting list of slots with connected tokens");
  rv = timedCall("C_GetSlotList", functions->C_GetSlotList, CK_TRUE,
                 slots_.empty() ? nullptr : slots_.data(), &count);
  if (rv == CKR_OK && count > slots_.size()) rv = CKR_BUFFER_TOO_SMALL;
  if (rv != CKR_OK) return reportCall("C_GetSlotList", rv, code::slotListFailed);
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
  CK_RV rv = timedCall("C_OpenSession", library.functions->C_OpenSession, slotId_,
                       CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    reportCall("C_OpenSession", rv, code::openSessionFailed);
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
// Login

bool TokenApi::login(CK_USER_TYPE user, SecretBytes& pin) {
  return call("C_Login", code::loginFailed, functions_->C_Login, session_, user, pin.data(),
              pin.size());
}

bool TokenApi::loginUser(const std::u16string& userPin) {
  log(Logger::LEVEL_INFO, "Login to token with user PIN");
  userPinU_ = secretUtf8(userPin);
  return login(CKU_USER, userPinU_);
}
