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

  // Looked up and called under its own name, untimed.
  auto getFunctionList = functionListExport();
  if (!lookUp(library.handle, getFunctionList.name, getFunctionList.entry)) {
    log(Logger::LEVEL_INFO, "GetProcAddress(%s) failed", getFunctionList.name);
    unloadModule(library);
    return false;
  }
  CK_FUNCTION_LIST_PTR functions = nullptr;
  CK_RV rv = callQuietly(getFunctionList, &functions);
  if (rv != CKR_OK || functions == nullptr) {
    log(Logger::LEVEL_INFO, "%s failed", getFunctionList.name);
    if (Logger* logger = currentLogger()) logger->logPkcs11Error(getFunctionList.name, rv);
    unloadModule(library);
    return false;
  }
  library.functions = Pkcs11Functions(functions);

  // Each extension is exported under the vendor's symbol and known to the log by its own name.
  Entries entries;
  const char* missing = nullptr;
  forEachExtensionExport(entries, [&](auto& function, const ExtensionExport& symbols) {
    const char* symbol = rutoken ? symbols.rtPKCS11ZMR : symbols.qvpkcs11;
    if (missing == nullptr && symbol != nullptr && !lookUp(library.handle, symbol, function.entry))
      missing = symbols.reportedAs();
  });
  if (missing != nullptr) {
    log(Logger::LEVEL_INFO, "GetProcAddress(%s) failed", missing);
    unloadModule(library);
    return false;
  }
  // The qvpkcs11 library cannot unblock a PIN; say so instead of pretending it did.
  if (!rutoken) entries.unblock.entry = &unblockNotSupported;
  library.entries = entries;
  return true;
}

void TokenApi::unloadModule(Library& library) {
  if (library.handle != nullptr) dlclose(library.handle);
  library.handle = nullptr;
  library.functions = Pkcs11Functions();
  library.entries = Entries();
  library.initialized = false;
  const CK_FUNCTION_LIST_PTR selected = functions_.list;
  if (selected != nullptr && selected != rutoken_.functions.list &&
      selected != zeltak_.functions.list) {
    functions_ = Pkcs11Functions();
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
      if (library->rutoken)
        log(Logger::LEVEL_INFO, "Rutoken ECP module has already been initialized");
      continue;
    }
    log(Logger::LEVEL_INFO, "Try initializing %s module", library->displayName);
    library->initialized =
        callOrReport(library->functions.initialize(), code::notInitialized, nullptr);
  }
  return rutoken_.initialized || zeltak_.initialized;
}

void TokenApi::finalizeModules() {
  closeSession();
  for (Library* library : {&rutoken_, &zeltak_}) {
    if (!library->initialized) continue;
    log(Logger::LEVEL_INFO, "Finalizing %s module", library->displayName);
    callQuietly(library->functions.finalize(), nullptr);
    library->initialized = false;
  }
  unloadModule(zeltak_);
  unloadModule(rutoken_);
  functions_ = Pkcs11Functions();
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
    if (library->functions.list == nullptr) continue;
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

bool TokenApi::readSlotList(const Pkcs11Functions& functions, const char* countLabel) {
  log(Logger::LEVEL_INFO, "Getting count of slots with connected tokens");
  CK_ULONG count = 0;
  if (!callOrReport(functions.getSlotList().timedAs(countLabel), code::slotCountFailed, CK_TRUE,
                    nullptr, &count))
    return false;
  log(Logger::LEVEL_INFO, "Allocating memory for slots");
  try {
    slots_.assign(count, 0);
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    setErrorCode(code::noMemory);
    return false;
  }
  log(Logger::LEVEL_INFO, "Getting list of slots with connected tokens");
  auto listFits = [&] { return count <= slots_.size(); };
  if (!callOrReport(functions.getSlotList().checked(CKR_BUFFER_TOO_SMALL, listFits),
                    code::slotListFailed, CK_TRUE, slots_.empty() ? nullptr : slots_.data(),
                    &count))
    return false;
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
  if (!callOrReport(library.functions.openSession(), code::openSessionFailed, slotId_,
                    CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) {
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
  if (slot <= 0 || CK_ULONG(slot) > slotCount_)
    return failNotFound(code::slotNotFound, "Slot not found");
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
    if (sessionFunctions_.list != nullptr) {
      callQuietly(sessionFunctions_.logout().untimed(), session_);
      callQuietly(sessionFunctions_.closeSession().untimed(), session_);
    }
    session_ = 0;
    sessionFunctions_ = Pkcs11Functions();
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
  return callOrEnd(functions_.login(), code::loginFailed, session_, user, pin.data(), pin.size());
}

bool TokenApi::loginUser(const std::u16string& userPin) {
  log(Logger::LEVEL_INFO, "Login to token with user PIN");
  userPinU_ = secretUtf8(userPin);
  return login(CKU_USER, userPinU_);
}
