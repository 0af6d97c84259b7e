// General PKCS#11 functions of the soft GOST token: the library's start and end, its slots,
// tokens and mechanisms, and the function list that gathers every entry point, with the
// functions the token does not offer.
#include "extensions.h"
#include "pkcs11_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace dovel::softtoken {
namespace {

// PKCS#11 text fields are blank-padded without a terminator. Example: size 32 with "abc" gives
// "abc" followed by 29 spaces, and longer text is cut at `size`.
void pad(unsigned char* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Maps a PIN's remaining tries to the token's flags. No PIN set gives no flags and 0 tries gives
// only `locked`. One try gives `last`, plus `low` when DOVEL_TOKEN_PIN_TRIES is above 1.
CK_FLAGS pinFlags(const Pin& pin, CK_FLAGS low, CK_FLAGS last, CK_FLAGS locked) {
  if (!pin.set) return 0;
  if (pin.triesLeft == 0) return locked;
  CK_FLAGS f = 0;
  if (pin.triesLeft < DOVEL_TOKEN_PIN_TRIES) f |= low;
  if (pin.triesLeft == 1) f |= last;
  return f;
}

// The mechanisms every slot offers, in the order GetMechanismList reports them.
const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_GOSTR3411};

// Every standard function's name, as the function list orders them.
// clang-format off
constexpr const char* kFunctionNames[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken",
    "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions",
    "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState", "C_Login", "C_Logout",
    "C_CreateObject", "C_CopyObject", "C_DestroyObject", "C_GetObjectSize",
    "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal",
    "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit",
    "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign",
    "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit",
    "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey",
    "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction",
    "C_WaitForSlotEvent"};
// clang-format on
static_assert(std::size(kFunctionNames) ==
                  (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) /
                      sizeof(CK_C_Initialize),
              "one name for every slot of the function list");

// The place of a function's name in kFunctionNames; a name not there does not compile.
constexpr size_t functionIndex(std::string_view name) {
  // A linear search, run at compile time when the macro below uses it.
  for (size_t i = 0; i < std::size(kFunctionNames); ++i)
    if (name == kFunctionNames[i]) return i;
  // Throwing during constant evaluation stops compilation, so a misspelt name cannot reach the
  // list.
  throw std::invalid_argument("not a PKCS#11 function");
}

// A function the token does not offer: counted and failable like the others.
template <size_t N, typename F>
struct Unsupported;
// Matching the slot's own function pointer type gives `call` exactly the parameters that slot
// expects.
template <size_t N, typename... A>
struct Unsupported<N, CK_RV (*)(A...)> {
  static CK_RV call(A...) {
    // Goes through the same entry step as the real functions, so calls are counted and armed
    // failures are answered by name.
    SOFTTOKEN_ENTRY(kFunctionNames[N]);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
};

}  // namespace

CK_RV Initialize(void* args) {
  // Runs before the entry step and before any argument check or lock.
  lookForArmedControls();
  SOFTTOKEN_ENTRY("C_Initialize");
  if (args) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    // pReserved must be null.
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    bool any = a->CreateMutex || a->DestroyMutex || a->LockMutex || a->UnlockMutex;
    bool all = a->CreateMutex && a->DestroyMutex && a->LockMutex && a->UnlockMutex;
    // The four mutex callbacks must be given all together or not at all.
    if (any && !all) return CKR_ARGUMENTS_BAD;
    // Callbacks are accepted only together with CKF_OS_LOCKING_OK, since locking here uses
    // std::mutex alone.
    if (any && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  // A second initialisation fails without touching the state already loaded.
  if (st.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  st.dir = stateDirectory();
  if (st.dir.empty()) return CKR_GENERAL_ERROR;  // no private folder for the tokens
  // The directory lock is held while the layout and every slot are read.
  DirectoryLock directoryLock(st.dir);
  if (!directoryLock.ok()) return CKR_DEVICE_ERROR;
  st.layout = loadLayout(st.dir);
  for (CK_SLOT_ID i = 0; i < DOVEL_TOKEN_MAX_SLOTS; ++i) {
    // Every slot is reset first, and then only the slots that hold a token are loaded.
    st.slots[i] = SlotState{};
    if (slotHoldsToken(st.layout, i)) loadSlot(st, i);
  }
  st.sessions.clear();
  // Session handles start again from the vendor's first value on each initialisation.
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
  // Only memory is reset: open sessions are dropped and every slot is emptied.
  for (SlotState& s : st.slots) s = SlotState{};
  st.initialized = false;
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  SOFTTOKEN_ENTRY("C_GetInfo");
  // Locks before the argument check, so a library that is not initialised reports that even when
  // `info` is null.
  SOFTTOKEN_LOCK();
  if (!info) return CKR_ARGUMENTS_BAD;
  // Zeroing first clears the fields that are not set below.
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
  // Example: with `tokenPresent` set and a layout of 3 slots where only slot 1 holds a token, the
  // list is {1}.
  for (CK_SLOT_ID i = 0; i < st.layout.count; ++i)
    if (!tokenPresent || slotHoldsToken(st.layout, i)) slots.push_back(i);
  // A null list is a count query.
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
  // Valid slot ids run from 0 up to the layout's count, whether or not the slot holds a token.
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
  // Both PINs contribute their low, final-try and locked flags through pinFlags. The user PIN also
  // sets the initialised flag.
  info->flags =
      CKF_LOGIN_REQUIRED | (t.initialized ? CKF_TOKEN_INITIALIZED : 0) |
      (t.user.set ? CKF_USER_PIN_INITIALIZED : 0) |
      pinFlags(t.user, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED) |
      pinFlags(t.so, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
  // The token sets no limit on sessions.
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
  // An empty string leaves the time field all spaces.
  pad(info->utcTime, sizeof info->utcTime, "");
  return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  SOFTTOKEN_ENTRY("C_GetMechanismList");
  SOFTTOKEN_LOCK();
  if (!count) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  if (!slotOf(st, slotId, rv)) return rv;
  const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
  // Example: with 3 mechanisms and *count 2, the result is CKR_BUFFER_TOO_SMALL with *count set to
  // 3. A null list only reports the 3.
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
    // clang-format off
    case CKM_GOSTR3410_KEY_PAIR_GEN: *info = {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR}; break;
    case CKM_GOSTR3410: *info = {256, 256, CKF_HW | CKF_SIGN}; break;
    // A digest uses no key, so both sizes are 0.
    case CKM_GOSTR3411: *info = {0, 0, CKF_HW | CKF_DIGEST}; break;
    default: return CKR_MECHANISM_INVALID;
      // clang-format on
  }
  return CKR_OK;
}

CK_RV GetFunctionStatus(CK_SESSION_HANDLE) {
  SOFTTOKEN_ENTRY("C_GetFunctionStatus");
  // Functions never run in parallel, so there is nothing to report status on or to cancel.
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV CancelFunction(CK_SESSION_HANDLE) {
  SOFTTOKEN_ENTRY("C_CancelFunction");
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST** out) {
  SOFTTOKEN_ENTRY("C_GetFunctionList");
  // Needs no lock or initialisation, because the list is static and fixed.
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = softtokenFunctionList();
  return CKR_OK;
}

bool standardFunctionName(const std::string& name) {
  // Checks a name against the standard entry-point names above.
  return std::find(std::begin(kFunctionNames), std::end(kFunctionNames), name) !=
         std::end(kFunctionNames);
}

// The function's name, written once, gives both its slot and the name its calls are counted by.
#define SOFTTOKEN_UNSUPPORTED(name) \
  l.C_##name = Unsupported<functionIndex("C_" #name), CK_C_##name>::call

CK_FUNCTION_LIST* softtokenFunctionList() {
  // The list is built once on first use and stays the same for the life of the process.
  static CK_FUNCTION_LIST list = [] {
    // Value-initialised, so any slot not assigned below stays null.
    CK_FUNCTION_LIST l{};
    // Reports PKCS#11 interface version 2.40, the same version GetInfo gives.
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
    // Each use fills its slot with an Unsupported stub typed for that slot, and the name is
    // checked when compiling.
    SOFTTOKEN_UNSUPPORTED(GetOperationState);
    SOFTTOKEN_UNSUPPORTED(SetOperationState);
    l.C_Login = Login;
    l.C_Logout = Logout;
    l.C_CreateObject = CreateObject;
    SOFTTOKEN_UNSUPPORTED(CopyObject);
    l.C_DestroyObject = DestroyObject;
    l.C_GetObjectSize = GetObjectSize;
    l.C_GetAttributeValue = GetAttributeValue;
    l.C_SetAttributeValue = SetAttributeValue;
    l.C_FindObjectsInit = FindObjectsInit;
    l.C_FindObjects = FindObjects;
    l.C_FindObjectsFinal = FindObjectsFinal;
    SOFTTOKEN_UNSUPPORTED(EncryptInit);
    SOFTTOKEN_UNSUPPORTED(Encrypt);
    SOFTTOKEN_UNSUPPORTED(EncryptUpdate);
    SOFTTOKEN_UNSUPPORTED(EncryptFinal);
    SOFTTOKEN_UNSUPPORTED(DecryptInit);
    SOFTTOKEN_UNSUPPORTED(Decrypt);
    SOFTTOKEN_UNSUPPORTED(DecryptUpdate);
    SOFTTOKEN_UNSUPPORTED(DecryptFinal);
    l.C_DigestInit = DigestInit;
    l.C_Digest = Digest_;
    l.C_DigestUpdate = DigestUpdate;
    SOFTTOKEN_UNSUPPORTED(DigestKey);
    l.C_DigestFinal = DigestFinal;
    l.C_SignInit = SignInit;
    l.C_Sign = Sign;
    SOFTTOKEN_UNSUPPORTED(SignUpdate);
    SOFTTOKEN_UNSUPPORTED(SignFinal);
    SOFTTOKEN_UNSUPPORTED(SignRecoverInit);
    SOFTTOKEN_UNSUPPORTED(SignRecover);
    SOFTTOKEN_UNSUPPORTED(VerifyInit);
    SOFTTOKEN_UNSUPPORTED(Verify);
    SOFTTOKEN_UNSUPPORTED(VerifyUpdate);
    SOFTTOKEN_UNSUPPORTED(VerifyFinal);
    SOFTTOKEN_UNSUPPORTED(VerifyRecoverInit);
    SOFTTOKEN_UNSUPPORTED(VerifyRecover);
    SOFTTOKEN_UNSUPPORTED(DigestEncryptUpdate);
    SOFTTOKEN_UNSUPPORTED(DecryptDigestUpdate);
    SOFTTOKEN_UNSUPPORTED(SignEncryptUpdate);
    SOFTTOKEN_UNSUPPORTED(DecryptVerifyUpdate);
    SOFTTOKEN_UNSUPPORTED(GenerateKey);
    l.C_GenerateKeyPair = GenerateKeyPair;
    SOFTTOKEN_UNSUPPORTED(WrapKey);
    SOFTTOKEN_UNSUPPORTED(UnwrapKey);
    SOFTTOKEN_UNSUPPORTED(DeriveKey);
    SOFTTOKEN_UNSUPPORTED(SeedRandom);
    l.C_GenerateRandom = GenerateRandom;
    l.C_GetFunctionStatus = GetFunctionStatus;
    l.C_CancelFunction = CancelFunction;
    SOFTTOKEN_UNSUPPORTED(WaitForSlotEvent);
    return l;
  }();
#undef SOFTTOKEN_UNSUPPORTED
  // Every call returns the same address.
  return &list;
}

}  // namespace dovel::softtoken
