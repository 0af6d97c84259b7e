// The standard PKCS#11 functions of the soft GOST token.
#include "state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace dovel::softtoken {
namespace {

constexpr CK_ULONG kMinPin = 1;
constexpr CK_ULONG kMaxPin = 256;

// Counts the call and answers an armed failure before anything else happens.
#define SOFTTOKEN_ENTRY(name)                         \
  do {                                                \
    CK_RV injected_ = CKR_OK;                         \
    if (injectedFailure(name, injected_)) return injected_; \
  } while (0)

#define SOFTTOKEN_LOCK()                                    \
  State& st = state();                                      \
  std::lock_guard<std::mutex> guard_(st.lock);              \
  if (!st.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED; \
  DirectoryLock directoryLock_(st.dir);                     \
  if (!directoryLock_.ok()) return CKR_DEVICE_ERROR

void pad(unsigned char* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

bool isBoolAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_SENSITIVE:
    case CKA_EXTRACTABLE: case CKA_SIGN: case CKA_VERIFY: case CKA_DERIVE: case CKA_ENCRYPT:
    case CKA_DECRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN_RECOVER:
    case CKA_VERIFY_RECOVER: case CKA_LOCAL: case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE: case CKA_TRUSTED: case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED: case CKA_COPYABLE: case CKA_DESTROYABLE:
      return true;
    default:
      return false;
  }
}

bool isUlongAttribute(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE ||
         type == CKA_CERTIFICATE_CATEGORY;
}

Bytes ulongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes boolBytes(bool value) { return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}; }

// Copies a template into a map, checking the sizes of the values whose size is fixed.
CK_RV readTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                   std::map<CK_ATTRIBUTE_TYPE, Bytes>& out) {
  if (count && !attrs) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attrs[i];
    if (a.ulValueLen && !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (a.ulValueLen > (1UL << 24)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isBoolAttribute(a.type) && a.ulValueLen != sizeof(CK_BBOOL))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isUlongAttribute(a.type) && a.ulValueLen != sizeof(CK_ULONG))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* p = static_cast<const unsigned char*>(a.pValue);
    Bytes value(p, p + a.ulValueLen);
    auto [it, inserted] = out.emplace(a.type, value);
    if (!inserted && it->second != value) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

Session* sessionOf(State& st, CK_SESSION_HANDLE handle, CK_RV& rv) {
  auto it = st.sessions.find(handle);
  if (it == st.sessions.end()) {
    rv = CKR_SESSION_HANDLE_INVALID;
    return nullptr;
  }
  rv = CKR_OK;
  return &it->second;
}

#define SOFTTOKEN_SESSION(handle)                   \
  CK_RV rv_ = CKR_OK;                               \
  Session* session = sessionOf(st, handle, rv_);    \
  if (!session) return rv_;                         \
  refreshSlot(st, session->slot);                   \
  if (!st.slots[session->slot].token) return CKR_DEVICE_ERROR; \
  [[maybe_unused]] SlotState& slot = st.slots[session->slot]; \
  [[maybe_unused]] Token& token = *slot.token

bool readWrite(const Session& s) { return (s.flags & CKF_RW_SESSION) != 0; }

bool visible(const SlotState& slot, const Object& object) {
  return !object.isPrivate() || slot.login == CKU_USER;
}

// An object of the session's slot that the session may see; private ones are reported as not
// logged in rather than missing when `loginError` is set.
Object* objectOf(SlotState& slot, CK_OBJECT_HANDLE handle, CK_RV& rv, bool loginError = false) {
  // The handle tells which list holds it, and both are in handle order: objects are added with
  // ever higher handles and keep their order (a token file in another order is sorted as read).
  std::vector<Object>& objects = handle < kFirstSessionObject ? slot.token->objects : slot.sessionObjects;
  auto it = std::lower_bound(objects.begin(), objects.end(), handle,
                             [](const Object& o, CK_OBJECT_HANDLE h) { return o.handle < h; });
  Object* found = it != objects.end() && it->handle == handle ? &*it : nullptr;
  if (!found) {
    rv = CKR_OBJECT_HANDLE_INVALID;
    return nullptr;
  }
  if (!visible(slot, *found)) {
    rv = loginError ? CKR_USER_NOT_LOGGED_IN : CKR_OBJECT_HANDLE_INVALID;
    return nullptr;
  }
  rv = CKR_OK;
  return found;
}

size_t sessionCount(const State& st, CK_SLOT_ID slot, bool rwOnly) {
  return rwOnly ? st.slots[slot].openRwSessions : st.slots[slot].openSessions;
}

// Counts a wrong PIN; the attempt that uses up the last try already reports the lock.
// `tokenKey` gets the token key that a right PIN opens.
CK_RV verifyPin(State& st, CK_SLOT_ID slotId, Pin& pin, const unsigned char* given, CK_ULONG len,
                Secret& tokenKey) {
  if (!pin.set) return CKR_USER_PIN_NOT_INITIALIZED;
  if (pin.triesLeft == 0) return CKR_PIN_LOCKED;
  if (checkPin(pin, given, len, tokenKey)) {
    if (pin.triesLeft != DOVEL_TOKEN_PIN_TRIES) {
      pin.triesLeft = DOVEL_TOKEN_PIN_TRIES;
      if (!persist(st, slotId)) return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  }
  --pin.triesLeft;
  if (!persist(st, slotId)) return CKR_DEVICE_ERROR;
  return pin.triesLeft == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

CK_RV checkPinLength(const unsigned char* pin, CK_ULONG len) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  return (len < kMinPin || len > kMaxPin) ? CKR_PIN_LEN_RANGE : CKR_OK;
}

CK_FLAGS pinFlags(const Pin& pin, CK_FLAGS low, CK_FLAGS last, CK_FLAGS locked) {
  if (!pin.set) return 0;
  if (pin.triesLeft == 0) return locked;
  CK_FLAGS f = 0;
  if (pin.triesLeft < DOVEL_TOKEN_PIN_TRIES) f |= low;
  if (pin.triesLeft == 1) f |= last;
  return f;
}

void endOperations(Session& s) {
  s.finding = false;
  s.found.clear();
  s.digest.reset();
  s.signing = false;
}

// ---------------------------------------------------------------- general

CK_RV Initialize(void* args) {
  SOFTTOKEN_ENTRY("C_Initialize");
  if (args) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    bool any = a->CreateMutex || a->DestroyMutex || a->LockMutex || a->UnlockMutex;
    bool all = a->CreateMutex && a->DestroyMutex && a->LockMutex && a->UnlockMutex;
    if (any && !all) return CKR_ARGUMENTS_BAD;
    if (any && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  if (st.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  st.dir = stateDirectory();
  if (st.dir.empty()) return CKR_GENERAL_ERROR;  // no private folder for the tokens
  DirectoryLock directoryLock(st.dir);
  if (!directoryLock.ok()) return CKR_DEVICE_ERROR;
  st.layout = loadLayout(st.dir);
  for (CK_SLOT_ID i = 0; i < DOVEL_TOKEN_MAX_SLOTS; ++i) {
    st.slots[i] = SlotState{};
    if (slotHoldsToken(st.layout, i)) loadSlot(st, i);
  }
  st.sessions.clear();
  st.nextSession = vendor().firstSession;
  st.initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void* reserved) {
  SOFTTOKEN_ENTRY("C_Finalize");
  if (reserved) return CKR_ARGUMENTS_BAD;
  // Ending the library touches no token file, so it needs no directory lock and works without.
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  if (!st.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  st.sessions.clear();
  for (SlotState& s : st.slots) s = SlotState{};
  st.initialized = false;
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  SOFTTOKEN_ENTRY("C_GetInfo");
  SOFTTOKEN_LOCK();
  if (!info) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  pad(info->manufacturerID, sizeof info->manufacturerID, vendor().manufacturer);
  pad(info->libraryDescription, sizeof info->libraryDescription,
      std::string("Soft GOST token ") + vendor().libraryName);
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  SOFTTOKEN_ENTRY("C_GetSlotList");
  SOFTTOKEN_LOCK();
  if (!count) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> slots;
  for (CK_SLOT_ID i = 0; i < st.layout.count; ++i)
    if (!tokenPresent || slotHoldsToken(st.layout, i)) slots.push_back(i);
  if (!list) {
    *count = slots.size();
    return CKR_OK;
  }
  if (*count < slots.size()) {
    *count = slots.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(slots.begin(), slots.end(), list);
  *count = slots.size();
  return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) {
  SOFTTOKEN_ENTRY("C_GetSlotInfo");
  SOFTTOKEN_LOCK();
  if (!info) return CKR_ARGUMENTS_BAD;
  if (slotId >= st.layout.count) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  pad(info->slotDescription, sizeof info->slotDescription,
      std::string(vendor().libraryName) + " soft slot " + std::to_string(slotId));
  pad(info->manufacturerID, sizeof info->manufacturerID, vendor().manufacturer);
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT |
                (slotHoldsToken(st.layout, slotId) ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info) {
  SOFTTOKEN_ENTRY("C_GetTokenInfo");
  SOFTTOKEN_LOCK();
  if (!info) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  SlotState* slot = slotOf(st, slotId, rv);
  if (!slot) return rv;
  const Token& t = *slot->token;
  std::memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, t.label);
  pad(info->manufacturerID, sizeof info->manufacturerID, vendor().manufacturer);
  pad(info->model, sizeof info->model, vendor().model);
  pad(info->serialNumber, sizeof info->serialNumber, t.serial);
  info->flags = CKF_LOGIN_REQUIRED | (t.initialized ? CKF_TOKEN_INITIALIZED : 0) |
                (t.user.set ? CKF_USER_PIN_INITIALIZED : 0) |
                pinFlags(t.user, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                         CKF_USER_PIN_LOCKED) |
                pinFlags(t.so, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = sessionCount(st, slotId, false);
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = sessionCount(st, slotId, true);
  info->ulMaxPinLen = kMaxPin;
  info->ulMinPinLen = kMinPin;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  pad(info->utcTime, sizeof info->utcTime, "");
  return CKR_OK;
}

const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_GOSTR3411};

CK_RV GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  SOFTTOKEN_ENTRY("C_GetMechanismList");
  SOFTTOKEN_LOCK();
  if (!count) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  if (!slotOf(st, slotId, rv)) return rv;
  const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
  if (list && *count < n) rv = CKR_BUFFER_TOO_SMALL;
  else if (list) std::copy(kMechanisms, kMechanisms + n, list);
  *count = n;
  return rv;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  SOFTTOKEN_ENTRY("C_GetMechanismInfo");
  SOFTTOKEN_LOCK();
  if (!info) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  if (!slotOf(st, slotId, rv)) return rv;
  switch (type) {
    case CKM_GOSTR3410_KEY_PAIR_GEN: *info = {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR}; break;
    case CKM_GOSTR3410: *info = {256, 256, CKF_HW | CKF_SIGN}; break;
    case CKM_GOSTR3411: *info = {0, 0, CKF_HW | CKF_DIGEST}; break;
    default: return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

// ---------------------------------------------------------------- token and PINs

CK_RV InitToken(CK_SLOT_ID slotId, unsigned char* pin, CK_ULONG pinLen, unsigned char* label) {
  SOFTTOKEN_ENTRY("C_InitToken");
  SOFTTOKEN_LOCK();
  if (!label) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = checkPinLength(pin, pinLen); rv != CKR_OK) return rv;
  CK_RV rv;
  SlotState* slot = slotOf(st, slotId, rv);
  if (!slot) return rv;
  if (sessionCount(st, slotId, false)) return CKR_SESSION_EXISTS;
  Token& t = *slot->token;
  if (t.initialized && t.so.set) {
    Secret old;
    if (CK_RV v = verifyPin(st, slotId, t.so, pin, pinLen, old); v != CKR_OK) return v;
  }
  // Every object goes, so the token starts over with a new token key.
  Pin so = makePin(pin, pinLen, newTokenKey());
  if (!so.set) return CKR_FUNCTION_FAILED;
  rv = changeToken(st, slotId, [&](Token& token) {
    resetToken(token, label, so, Pin{});
    return CKR_OK;
  });
  if (rv == CKR_OK) slot->sessionObjects.clear();
  return rv;
}

CK_RV InitPIN(CK_SESSION_HANDLE h, unsigned char* pin, CK_ULONG pinLen) {
  SOFTTOKEN_ENTRY("C_InitPIN");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (slot.login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
  if (!readWrite(*session)) return CKR_SESSION_READ_ONLY;
  if (CK_RV rv = checkPinLength(pin, pinLen); rv != CKR_OK) return rv;
  if (slot.tokenKey.empty()) return CKR_DEVICE_ERROR;
  Pin user = makePin(pin, pinLen, slot.tokenKey);
  if (!user.set) return CKR_FUNCTION_FAILED;
  return changeToken(st, session->slot, [&](Token& t) {
    t.user = user;
    return CKR_OK;
  });
}

CK_RV SetPIN(CK_SESSION_HANDLE h, unsigned char* oldPin, CK_ULONG oldLen, unsigned char* newPin,
             CK_ULONG newLen) {
  SOFTTOKEN_ENTRY("C_SetPIN");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!readWrite(*session)) return CKR_SESSION_READ_ONLY;
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  Pin& pin = slot.login == CKU_SO ? token.so : token.user;
  Secret tokenKey;
  if (CK_RV rv = verifyPin(st, session->slot, pin, oldPin, oldLen, tokenKey); rv != CKR_OK) return rv;
  if (CK_RV rv = checkPinLength(newPin, newLen); rv != CKR_OK) return rv;
  if (tokenKey.empty()) return CKR_DEVICE_ERROR;
  Pin fresh = makePin(newPin, newLen, tokenKey);
  if (!fresh.set) return CKR_FUNCTION_FAILED;
  bool so = slot.login == CKU_SO;
  return changeToken(st, session->slot, [&](Token& t) {
    (so ? t.so : t.user) = fresh;
    return CKR_OK;
  });
}

// ---------------------------------------------------------------- sessions and login

CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* out) {
  SOFTTOKEN_ENTRY("C_OpenSession");
  SOFTTOKEN_LOCK();
  if (!out) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  CK_RV rv;
  SlotState* slot = slotOf(st, slotId, rv);
  if (!slot) return rv;
  if (slot->login == CKU_SO && !(flags & CKF_RW_SESSION)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE h = st.nextSession++;
  Session& s = st.sessions[h];
  s.slot = slotId;
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ++slot->openSessions;
  if (readWrite(s)) ++slot->openRwSessions;
  *out = h;
  return CKR_OK;
}

void closeSessionLocked(State& st, CK_SESSION_HANDLE h) {
  auto it = st.sessions.find(h);
  if (it == st.sessions.end()) return;
  SlotState& slot = st.slots[it->second.slot];
  --slot.openSessions;
  if (readWrite(it->second)) --slot.openRwSessions;
  st.sessions.erase(it);
  auto& objects = slot.sessionObjects;
  objects.erase(std::remove_if(objects.begin(), objects.end(),
                               [h](const Object& o) { return o.session == h; }),
                objects.end());
  if (!slot.openSessions) {
    slot.login = kNobody;
    slot.tokenKey.clear();
  }
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
  SOFTTOKEN_ENTRY("C_CloseSession");
  SOFTTOKEN_LOCK();
  if (!st.sessions.count(h)) return CKR_SESSION_HANDLE_INVALID;
  closeSessionLocked(st, h);
  return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slotId) {
  SOFTTOKEN_ENTRY("C_CloseAllSessions");
  SOFTTOKEN_LOCK();
  if (slotId >= st.layout.count) return CKR_SLOT_ID_INVALID;
  closeSlotSessions(st, slotId);
  return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  SOFTTOKEN_ENTRY("C_GetSessionInfo");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!info) return CKR_ARGUMENTS_BAD;
  info->slotID = session->slot;
  info->flags = session->flags;
  info->ulDeviceError = 0;
  bool rw = readWrite(*session);
  if (slot.login == CKU_SO) info->state = CKS_RW_SO_FUNCTIONS;
  else if (slot.login == CKU_USER) info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, unsigned char* pin, CK_ULONG pinLen) {
  SOFTTOKEN_ENTRY("C_Login");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (user != CKU_USER && user != CKU_SO) {
    return user == CKU_CONTEXT_SPECIFIC ? CKR_OPERATION_NOT_INITIALIZED : CKR_USER_TYPE_INVALID;
  }
  if (slot.login == user) return CKR_USER_ALREADY_LOGGED_IN;
  if (slot.login != kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (user == CKU_SO && sessionCount(st, session->slot, false) !=
                            sessionCount(st, session->slot, true))
    return CKR_SESSION_READ_ONLY_EXISTS;
  if (user == CKU_SO && !token.so.set) return CKR_PIN_INCORRECT;
  Secret tokenKey;
  CK_RV rv = verifyPin(st, session->slot, user == CKU_SO ? token.so : token.user, pin, pinLen,
                       tokenKey);
  if (rv == CKR_OK) {
    slot.login = user;
    slot.tokenKey = std::move(tokenKey);
  }
  return rv;
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  SOFTTOKEN_ENTRY("C_Logout");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (slot.login == kNobody) return CKR_USER_NOT_LOGGED_IN;
  slot.login = kNobody;
  slot.tokenKey.clear();
  for (auto& [handle, s] : st.sessions)
    if (s.slot == session->slot) endOperations(s);
  return CKR_OK;
}

// ---------------------------------------------------------------- objects

// Builds a stored object from a template and the class's defaults; checks what the token
// can hold.  `generated` marks key pairs made on the token.
CK_RV completeObject(std::map<CK_ATTRIBUTE_TYPE, Bytes>& a, bool generated) {
  auto get = [&a](CK_ATTRIBUTE_TYPE t) -> const Bytes* {
    auto it = a.find(t);
    return it == a.end() ? nullptr : &it->second;
  };
  auto ulongOf = [&](CK_ATTRIBUTE_TYPE t) {
    CK_ULONG v = 0;
    std::memcpy(&v, get(t)->data(), sizeof v);
    return v;
  };
  auto setDefault = [&a](CK_ATTRIBUTE_TYPE t, Bytes v) { a.emplace(t, std::move(v)); };
  if (!get(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
  if (!generated)
    for (CK_ATTRIBUTE_TYPE ro : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
      if (get(ro)) return CKR_ATTRIBUTE_READ_ONLY;
  CK_OBJECT_CLASS cls = ulongOf(CKA_CLASS);
  setDefault(CKA_TOKEN, boolBytes(false));
  setDefault(CKA_MODIFIABLE, boolBytes(true));
  setDefault(CKA_LABEL, {});
  switch (cls) {
    case CKO_DATA:
      setDefault(CKA_PRIVATE, boolBytes(false));
      setDefault(CKA_APPLICATION, {});
      setDefault(CKA_VALUE, {});
      return CKR_OK;
    case CKO_CERTIFICATE:
      setDefault(CKA_PRIVATE, boolBytes(false));
      setDefault(CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509));
      if (ulongOf(CKA_CERTIFICATE_TYPE) != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (!get(CKA_VALUE) || get(CKA_VALUE)->empty()) return CKR_TEMPLATE_INCOMPLETE;
      setDefault(CKA_ID, {});
      setDefault(CKA_TRUSTED, boolBytes(false));
      // Names as the certificate gives them, for tools that list certificates by subject.
      if (Bytes subject, issuer, serial; certificateNames(*get(CKA_VALUE), subject, issuer, serial)) {
        setDefault(CKA_SUBJECT, subject);
        setDefault(CKA_ISSUER, issuer);
        setDefault(CKA_SERIAL_NUMBER, serial);
      }
      setDefault(CKA_CERTIFICATE_CATEGORY, ulongBytes(0));
      return CKR_OK;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
      bool priv = cls == CKO_PRIVATE_KEY;
      setDefault(CKA_KEY_TYPE, ulongBytes(CKK_GOSTR3410));
      if (ulongOf(CKA_KEY_TYPE) != CKK_GOSTR3410) return CKR_TEMPLATE_INCONSISTENT;
      const Bytes* params = get(CKA_GOSTR3410_PARAMS);
      if (!params) return CKR_TEMPLATE_INCOMPLETE;
      if (!knownParamSet(*params)) return CKR_ATTRIBUTE_VALUE_INVALID;
      setDefault(CKA_GOSTR3411_PARAMS, kDigestParams);
      const Bytes* value = get(CKA_VALUE);
      if (!value) return CKR_TEMPLATE_INCOMPLETE;
      if (value->size() != (priv ? 32u : 64u)) return CKR_ATTRIBUTE_VALUE_INVALID;
      setDefault(CKA_ID, {});
      setDefault(CKA_DERIVE, boolBytes(false));
      setDefault(CKA_LOCAL, boolBytes(generated));
      setDefault(CKA_PRIVATE, boolBytes(priv));
      if (!priv) {
        setDefault(CKA_VERIFY, boolBytes(true));
        setDefault(CKA_ENCRYPT, boolBytes(false));
        setDefault(CKA_WRAP, boolBytes(false));
        return CKR_OK;
      }
      setDefault(CKA_DECRYPT, boolBytes(false));
      setDefault(CKA_UNWRAP, boolBytes(false));
      setDefault(CKA_ALWAYS_AUTHENTICATE, boolBytes(false));
      // The private value never leaves the token.
      if (get(CKA_SENSITIVE) && !(*get(CKA_SENSITIVE))[0]) return CKR_TEMPLATE_INCONSISTENT;
      if (get(CKA_EXTRACTABLE) && (*get(CKA_EXTRACTABLE))[0]) return CKR_TEMPLATE_INCONSISTENT;
      setDefault(CKA_SENSITIVE, boolBytes(true));
      setDefault(CKA_EXTRACTABLE, boolBytes(false));
      setDefault(CKA_ALWAYS_SENSITIVE, boolBytes(generated));
      setDefault(CKA_NEVER_EXTRACTABLE, boolBytes(generated));
      setDefault(CKA_SIGN, boolBytes(true));
      return CKR_OK;
    }
    default:
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

// Wipes the value held in an attribute map when the scope ends, so that a plain private value
// never outlives the call that handled it, whichever way the call ends. A map whose contents
// were moved on (into the token) is empty by then.
class ValueWiper {
 public:
  explicit ValueWiper(std::map<CK_ATTRIBUTE_TYPE, Bytes>& attributes) : attributes_(attributes) {}
  ~ValueWiper() {
    auto it = attributes_.find(CKA_VALUE);
    if (it != attributes_.end()) Secret wiped(std::move(it->second));
  }
  ValueWiper(const ValueWiper&) = delete;
  ValueWiper& operator=(const ValueWiper&) = delete;

 private:
  std::map<CK_ATTRIBUTE_TYPE, Bytes>& attributes_;
};

// Checks that the session may make the object and adds it to the token (not yet written) or to
// the session objects; `handle` gets its handle.
CK_RV storeObject(State& st, CK_SESSION_HANDLE h, Session& session,
                  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes, CK_OBJECT_HANDLE& handle) {
  SlotState& slot = st.slots[session.slot];
  Object object;
  object.attributes = std::move(attributes);
  ValueWiper wipeObject(object.attributes);
  bool onToken = object.flag(CKA_TOKEN, false);
  if (onToken && !readWrite(session)) return CKR_SESSION_READ_ONLY;
  if (object.isPrivate() && slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  if (object.objectClass() == CKO_PRIVATE_KEY) {
    // Private values are only ever kept sealed under the token key.
    if (slot.login != CKU_USER || slot.tokenKey.empty()) return CKR_USER_NOT_LOGGED_IN;
    Bytes& value = object.attributes[CKA_VALUE];
    Bytes sealed;
    bool ok = seal(slot.tokenKey, value, sealed);
    Secret wiped(std::move(value));
    if (!ok) return CKR_FUNCTION_FAILED;
    value = std::move(sealed);
  }
  if (onToken) {
    object.handle = slot.token->nextHandle++;
    slot.token->objects.push_back(std::move(object));
  } else {
    object.handle = slot.nextSessionObject++;
    object.session = h;
    slot.sessionObjects.push_back(std::move(object));
  }
  handle = onToken ? slot.token->objects.back().handle : slot.sessionObjects.back().handle;
  return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) {
  SOFTTOKEN_ENTRY("C_CreateObject");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!out) return CKR_ARGUMENTS_BAD;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  ValueWiper wipeAttributes(attributes);
  if (CK_RV rv = readTemplate(tmpl, count, attributes); rv != CKR_OK) return rv;
  if (CK_RV rv = completeObject(attributes, false); rv != CKR_OK) return rv;
  size_t sessionObjects = slot.sessionObjects.size();
  CK_RV rv = changeToken(st, session->slot, [&](Token&) {
    return storeObject(st, h, *session, std::move(attributes), *out);
  });
  if (rv != CKR_OK) slot.sessionObjects.resize(sessionObjects);
  return rv;
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle) {
  SOFTTOKEN_ENTRY("C_DestroyObject");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  if (handle < kFirstSessionObject) {
    if (!readWrite(*session)) return CKR_SESSION_READ_ONLY;
    return changeToken(st, session->slot, [&](Token& t) {
      t.objects.erase(t.objects.begin() + (object - t.objects.data()));
      return CKR_OK;
    });
  }
  slot.sessionObjects.erase(slot.sessionObjects.begin() + (object - slot.sessionObjects.data()));
  return CKR_OK;
}

CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ULONG* size) {
  SOFTTOKEN_ENTRY("C_GetObjectSize");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!size) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  *size = 0;
  for (const auto& [type, value] : object->attributes) *size += sizeof type + value.size();
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl,
                        CK_ULONG count) {
  SOFTTOKEN_ENTRY("C_GetAttributeValue");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (count && !tmpl) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    const Bytes* value = object->find(a.type);
    if (object->isSensitive(a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (!value) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!a.pValue) {
      a.ulValueLen = value->size();
    } else if (a.ulValueLen < value->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!value->empty()) std::memcpy(a.pValue, value->data(), value->size());
      a.ulValueLen = value->size();
    }
  }
  return rv;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl,
                        CK_ULONG count) {
  SOFTTOKEN_ENTRY("C_SetAttributeValue");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> changes;
  if (CK_RV r = readTemplate(tmpl, count, changes); r != CKR_OK) return r;
  if (!object->flag(CKA_MODIFIABLE, true)) return CKR_ACTION_PROHIBITED;
  bool onToken = handle < kFirstSessionObject;
  if (onToken && !readWrite(*session)) return CKR_SESSION_READ_ONLY;
  for (const auto& [type, value] : changes)
    if (type != CKA_LABEL && type != CKA_ID && type != CKA_SUBJECT && type != CKA_APPLICATION)
      return CKR_ATTRIBUTE_READ_ONLY;
  auto apply = [&](Token&) {
    for (auto& [type, value] : changes) object->attributes[type] = value;
    return CKR_OK;
  };
  return onToken ? changeToken(st, session->slot, apply) : apply(token);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  SOFTTOKEN_ENTRY("C_FindObjectsInit");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (session->finding) return CKR_OPERATION_ACTIVE;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> wanted;
  if (CK_RV rv = readTemplate(tmpl, count, wanted); rv != CKR_OK) return rv;
  session->found.clear();
  auto consider = [&](const Object& o) {
    if (!visible(slot, o)) return;
    for (const auto& [type, value] : wanted) {
      const Bytes* have = o.find(type);
      if (!have || *have != value || o.isSensitive(type)) return;
    }
    session->found.push_back(o.handle);
  };
  for (const Object& o : token.objects) consider(o);
  for (const Object& o : slot.sessionObjects) consider(o);
  session->foundPos = 0;
  session->finding = true;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  SOFTTOKEN_ENTRY("C_FindObjects");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  while (n < max && session->foundPos < session->found.size())
    out[n++] = session->found[session->foundPos++];
  *count = n;
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  SOFTTOKEN_ENTRY("C_FindObjectsFinal");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  session->finding = false;
  session->found.clear();
  return CKR_OK;
}

// ---------------------------------------------------------------- digest and signature

// Single-part length convention: a null buffer or one too small reports the length and keeps
// the operation going.
CK_RV outputLength(unsigned char* out, CK_ULONG* outLen, CK_ULONG needed, bool& proceed) {
  proceed = false;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  proceed = true;
  return CKR_OK;
}

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism) {
  SOFTTOKEN_ENTRY("C_DigestInit");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  if (session->digest) return CKR_OPERATION_ACTIVE;
  if (mechanism->mechanism != CKM_GOSTR3411) return CKR_MECHANISM_INVALID;
  if (mechanism->ulParameterLen || mechanism->pParameter) {
    const auto* p = static_cast<const unsigned char*>(mechanism->pParameter);
    if (!p || Bytes(p, p + mechanism->ulParameterLen) != kDigestParams)
      return CKR_MECHANISM_PARAM_INVALID;
  }
  auto digest = std::make_unique<Digest>();
  if (!digest->ok()) return CKR_FUNCTION_FAILED;
  session->digest = std::move(digest);
  return CKR_OK;
}

// The last part of a digest (C_Digest with its data, C_DigestFinal with none): the operation
// ends unless only the length was asked for.
CK_RV finishDigest(Session& session, const unsigned char* data, CK_ULONG len, unsigned char* out,
                   CK_ULONG* outLen) {
  if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
  bool proceed = false;
  CK_RV rv = (!data && len) ? CKR_ARGUMENTS_BAD : outputLength(out, outLen, 32, proceed);
  if (rv == CKR_ARGUMENTS_BAD) session.digest.reset();
  if (!proceed) return rv;
  bool ok = session.digest->update(data, len) && session.digest->finish(out);
  session.digest.reset();
  if (!ok) return CKR_FUNCTION_FAILED;
  *outLen = 32;
  return CKR_OK;
}

CK_RV Digest_(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* out,
              CK_ULONG* outLen) {
  SOFTTOKEN_ENTRY("C_Digest");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  return finishDigest(*session, data, len, out, outLen);
}

CK_RV DigestUpdate(CK_SESSION_HANDLE h, unsigned char* part, CK_ULONG len) {
  SOFTTOKEN_ENTRY("C_DigestUpdate");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!session->digest) return CKR_OPERATION_NOT_INITIALIZED;
  if (!part && len) {
    session->digest.reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (!session->digest->update(part, len)) {
    session->digest.reset();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV DigestFinal(CK_SESSION_HANDLE h, unsigned char* out, CK_ULONG* outLen) {
  SOFTTOKEN_ENTRY("C_DigestFinal");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  return finishDigest(*session, nullptr, 0, out, outLen);
}

// The private key a signature uses; checked again at C_Sign, since a logout or a destroy may
// come between.
CK_RV signingKey(SlotState& slot, CK_OBJECT_HANDLE handle, Object*& key) {
  CK_RV rv;
  key = objectOf(slot, handle, rv, true);
  if (!key) return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
  if (key->objectClass() != CKO_PRIVATE_KEY ||
      key->ulong(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) != CKK_GOSTR3410)
    return CKR_KEY_TYPE_INCONSISTENT;
  if (!key->flag(CKA_SIGN, false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE keyHandle) {
  SOFTTOKEN_ENTRY("C_SignInit");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  if (session->signing) return CKR_OPERATION_ACTIVE;
  if (mechanism->mechanism != CKM_GOSTR3410) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  Object* key = nullptr;
  if (CK_RV rv = signingKey(slot, keyHandle, key); rv != CKR_OK) return rv;
  session->signing = true;
  session->signKey = keyHandle;
  return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* signature,
           CK_ULONG* signatureLen) {
  SOFTTOKEN_ENTRY("C_Sign");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!session->signing) return CKR_OPERATION_NOT_INITIALIZED;
  auto end = [session](CK_RV rv) {
    session->signing = false;
    return rv;
  };
  if (!data && len) return end(CKR_ARGUMENTS_BAD);
  if (len != 32) return end(CKR_DATA_LEN_RANGE);
  bool proceed = false;
  CK_RV rv = outputLength(signature, signatureLen, 64, proceed);
  if (rv == CKR_ARGUMENTS_BAD) return end(rv);
  if (!proceed) return rv;
  Object* key = nullptr;
  if (CK_RV krv = signingKey(slot, session->signKey, key); krv != CKR_OK) return end(krv);
  if (slot.tokenKey.empty()) return end(CKR_USER_NOT_LOGGED_IN);
  const Bytes* sealed = key->find(CKA_VALUE);
  const Bytes* params = key->find(CKA_GOSTR3410_PARAMS);
  Secret value;
  if (!sealed || !params || !unseal(slot.tokenKey, *sealed, value) ||
      !signHash(*params, value.bytes(), data, signature))
    return end(CKR_FUNCTION_FAILED);
  *signatureLen = 64;
  return end(CKR_OK);
}

// The test control's twin of a key pair just stored: another pair from the same templates, so
// under the same id, stored after it. The templates' copies of the first pair's values are wiped.
CK_RV storeTwinKeyPair(State& st, CK_SESSION_HANDLE h, Session& session, const Bytes& params,
                       std::map<CK_ATTRIBUTE_TYPE, Bytes> pub, std::map<CK_ATTRIBUTE_TYPE, Bytes> priv) {
  ValueWiper wipePrivate(priv);
  Secret first(std::move(priv[CKA_VALUE]));
  Bytes publicValue;
  if (!generateKeyPair(params, priv[CKA_VALUE], publicValue)) return CKR_FUNCTION_FAILED;
  pub[CKA_VALUE] = publicValue;
  CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
  CK_RV rv = storeObject(st, h, session, pub, pubHandle);
  return rv == CKR_OK ? storeObject(st, h, session, priv, privHandle) : rv;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut) {
  SOFTTOKEN_ENTRY("C_GenerateKeyPair");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!mechanism || !pubOut || !privOut) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> pub, priv;
  if (CK_RV rv = readTemplate(pubTmpl, pubCount, pub); rv != CKR_OK) return rv;
  if (CK_RV rv = readTemplate(privTmpl, privCount, priv); rv != CKR_OK) return rv;
  if (pub.count(CKA_VALUE) || priv.count(CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;
  auto requireClass = [](std::map<CK_ATTRIBUTE_TYPE, Bytes>& a, CK_OBJECT_CLASS cls) {
    Bytes want = ulongBytes(cls);
    auto [it, inserted] = a.emplace(CKA_CLASS, want);
    return inserted || it->second == want;
  };
  if (!requireClass(pub, CKO_PUBLIC_KEY) || !requireClass(priv, CKO_PRIVATE_KEY))
    return CKR_TEMPLATE_INCONSISTENT;
  // The parameter set may be named in either template; both must agree.
  auto pp = pub.find(CKA_GOSTR3410_PARAMS), qp = priv.find(CKA_GOSTR3410_PARAMS);
  if (pp == pub.end() && qp == priv.end()) return CKR_TEMPLATE_INCOMPLETE;
  Bytes params = pp != pub.end() ? pp->second : qp->second;
  if (pp != pub.end() && qp != priv.end() && pp->second != qp->second)
    return CKR_TEMPLATE_INCONSISTENT;
  if (!knownParamSet(params)) return CKR_ATTRIBUTE_VALUE_INVALID;
  pub[CKA_GOSTR3410_PARAMS] = priv[CKA_GOSTR3410_PARAMS] = params;
  auto hp = pub.find(CKA_GOSTR3411_PARAMS), hq = priv.find(CKA_GOSTR3411_PARAMS);
  if (hp != pub.end() && hq == priv.end()) priv[CKA_GOSTR3411_PARAMS] = hp->second;
  if (hq != priv.end() && hp == pub.end()) pub[CKA_GOSTR3411_PARAMS] = hq->second;

  ValueWiper wipePrivate(priv);
  Bytes publicValue;
  if (!generateKeyPair(params, priv[CKA_VALUE], publicValue)) return CKR_FUNCTION_FAILED;
  pub[CKA_VALUE] = publicValue;
  if (CK_RV rv = completeObject(pub, true); rv != CKR_OK) return rv;
  if (CK_RV rv = completeObject(priv, true); rv != CKR_OK) return rv;

  // Both objects are checked before either is stored, and the token is written once.
  Object check;
  ValueWiper wipeCheck(check.attributes);
  for (auto* a : {&pub, &priv}) {
    check.attributes = *a;
    if (check.flag(CKA_TOKEN, false) && !readWrite(*session)) return CKR_SESSION_READ_ONLY;
    if (check.isPrivate() && slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  }
  size_t sessionObjects = slot.sessionObjects.size();
  CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
  const CK_ULONG twins = loadTwinKeyPairs(st.dir);
  CK_RV rv = changeToken(st, session->slot, [&](Token&) {
    CK_RV r = storeObject(st, h, *session, pub, pubHandle);
    if (r == CKR_OK) r = storeObject(st, h, *session, priv, privHandle);
    if (r == CKR_OK && twins > 0) r = storeTwinKeyPair(st, h, *session, params, pub, priv);
    return r;
  });
  if (rv != CKR_OK) {
    slot.sessionObjects.resize(sessionObjects);
    return rv;
  }
  // A count that cannot be written down arms one twin more: the test that armed it sees that.
  if (twins > 0) saveTwinKeyPairs(st.dir, twins - 1);
  *pubOut = pubHandle;
  *privOut = privHandle;
  return CKR_OK;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE h, unsigned char* out, CK_ULONG len) {
  SOFTTOKEN_ENTRY("C_GenerateRandom");
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (!out && len) return CKR_ARGUMENTS_BAD;
  if (len > (1UL << 20)) return CKR_DATA_LEN_RANGE;
  return (len == 0 || RAND_bytes(out, static_cast<int>(len)) == 1) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV GetFunctionStatus(CK_SESSION_HANDLE) {
  SOFTTOKEN_ENTRY("C_GetFunctionStatus");
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV CancelFunction(CK_SESSION_HANDLE) {
  SOFTTOKEN_ENTRY("C_CancelFunction");
  return CKR_FUNCTION_NOT_PARALLEL;
}

// Functions the token does not offer: counted and failable like the others.
const char* const kUnsupported[] = {
    "C_GetOperationState", "C_SetOperationState", "C_CopyObject", "C_EncryptInit", "C_Encrypt",
    "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate",
    "C_DecryptFinal", "C_DigestKey", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit",
    "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_WrapKey", "C_UnwrapKey",
    "C_DeriveKey", "C_SeedRandom", "C_WaitForSlotEvent"};

template <size_t N, typename F>
struct Unsupported;
template <size_t N, typename... A>
struct Unsupported<N, CK_RV (*)(A...)> {
  static CK_RV call(A...) {
    SOFTTOKEN_ENTRY(kUnsupported[N]);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
};

CK_FUNCTION_LIST* functionList();

CK_RV GetFunctionList(CK_FUNCTION_LIST** out) {
  SOFTTOKEN_ENTRY("C_GetFunctionList");
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = functionList();
  return CKR_OK;
}

CK_FUNCTION_LIST* functionList() {
  static CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l{};
    l.version = {2, 40};
    l.C_Initialize = Initialize;
    l.C_Finalize = Finalize;
    l.C_GetInfo = GetInfo;
    l.C_GetFunctionList = GetFunctionList;
    l.C_GetSlotList = GetSlotList;
    l.C_GetSlotInfo = GetSlotInfo;
    l.C_GetTokenInfo = GetTokenInfo;
    l.C_GetMechanismList = GetMechanismList;
    l.C_GetMechanismInfo = GetMechanismInfo;
    l.C_InitToken = InitToken;
    l.C_InitPIN = InitPIN;
    l.C_SetPIN = SetPIN;
    l.C_OpenSession = OpenSession;
    l.C_CloseSession = CloseSession;
    l.C_CloseAllSessions = CloseAllSessions;
    l.C_GetSessionInfo = GetSessionInfo;
    l.C_GetOperationState = Unsupported<0, CK_C_GetOperationState>::call;
    l.C_SetOperationState = Unsupported<1, CK_C_SetOperationState>::call;
    l.C_Login = Login;
    l.C_Logout = Logout;
    l.C_CreateObject = CreateObject;
    l.C_CopyObject = Unsupported<2, CK_C_CopyObject>::call;
    l.C_DestroyObject = DestroyObject;
    l.C_GetObjectSize = GetObjectSize;
    l.C_GetAttributeValue = GetAttributeValue;
    l.C_SetAttributeValue = SetAttributeValue;
    l.C_FindObjectsInit = FindObjectsInit;
    l.C_FindObjects = FindObjects;
    l.C_FindObjectsFinal = FindObjectsFinal;
    l.C_EncryptInit = Unsupported<3, CK_C_EncryptInit>::call;
    l.C_Encrypt = Unsupported<4, CK_C_Encrypt>::call;
    l.C_EncryptUpdate = Unsupported<5, CK_C_EncryptUpdate>::call;
    l.C_EncryptFinal = Unsupported<6, CK_C_EncryptFinal>::call;
    l.C_DecryptInit = Unsupported<7, CK_C_DecryptInit>::call;
    l.C_Decrypt = Unsupported<8, CK_C_Decrypt>::call;
    l.C_DecryptUpdate = Unsupported<9, CK_C_DecryptUpdate>::call;
    l.C_DecryptFinal = Unsupported<10, CK_C_DecryptFinal>::call;
    l.C_DigestInit = DigestInit;
    l.C_Digest = Digest_;
    l.C_DigestUpdate = DigestUpdate;
    l.C_DigestKey = Unsupported<11, CK_C_DigestKey>::call;
    l.C_DigestFinal = DigestFinal;
    l.C_SignInit = SignInit;
    l.C_Sign = Sign;
    l.C_SignUpdate = Unsupported<12, CK_C_SignUpdate>::call;
    l.C_SignFinal = Unsupported<13, CK_C_SignFinal>::call;
    l.C_SignRecoverInit = Unsupported<14, CK_C_SignRecoverInit>::call;
    l.C_SignRecover = Unsupported<15, CK_C_SignRecover>::call;
    l.C_VerifyInit = Unsupported<16, CK_C_VerifyInit>::call;
    l.C_Verify = Unsupported<17, CK_C_Verify>::call;
    l.C_VerifyUpdate = Unsupported<18, CK_C_VerifyUpdate>::call;
    l.C_VerifyFinal = Unsupported<19, CK_C_VerifyFinal>::call;
    l.C_VerifyRecoverInit = Unsupported<20, CK_C_VerifyRecoverInit>::call;
    l.C_VerifyRecover = Unsupported<21, CK_C_VerifyRecover>::call;
    l.C_DigestEncryptUpdate = Unsupported<22, CK_C_DigestEncryptUpdate>::call;
    l.C_DecryptDigestUpdate = Unsupported<23, CK_C_DecryptDigestUpdate>::call;
    l.C_SignEncryptUpdate = Unsupported<24, CK_C_SignEncryptUpdate>::call;
    l.C_DecryptVerifyUpdate = Unsupported<25, CK_C_DecryptVerifyUpdate>::call;
    l.C_GenerateKey = Unsupported<26, CK_C_GenerateKey>::call;
    l.C_GenerateKeyPair = GenerateKeyPair;
    l.C_WrapKey = Unsupported<27, CK_C_WrapKey>::call;
    l.C_UnwrapKey = Unsupported<28, CK_C_UnwrapKey>::call;
    l.C_DeriveKey = Unsupported<29, CK_C_DeriveKey>::call;
    l.C_SeedRandom = Unsupported<30, CK_C_SeedRandom>::call;
    l.C_GenerateRandom = GenerateRandom;
    l.C_GetFunctionStatus = GetFunctionStatus;
    l.C_CancelFunction = CancelFunction;
    l.C_WaitForSlotEvent = Unsupported<31, CK_C_WaitForSlotEvent>::call;
    return l;
  }();
  return &list;
}

}  // namespace

CK_FUNCTION_LIST* softtokenFunctionList() { return functionList(); }

}  // namespace dovel::softtoken


namespace dovel::softtoken {

CK_RV unblockUserPin(CK_SESSION_HANDLE h) {
  SOFTTOKEN_LOCK();
  SOFTTOKEN_SESSION(h);
  if (slot.login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
  if (!token.user.set) return CKR_USER_PIN_NOT_INITIALIZED;
  return changeToken(st, session->slot, [](Token& t) {
    t.user.triesLeft = DOVEL_TOKEN_PIN_TRIES;
    return CKR_OK;
  });
}

}  // namespace dovel::softtoken
