// The test control entry: slot layout, token set-up, PIN counters, failure injection, twins of
// generated key pairs.
#include "state.h"

#include <cstring>

namespace dovel::softtoken {
namespace {

struct Armed {
  std::string function;
  CK_ULONG remaining;  // calls to let pass before this one fails
  CK_RV rv;
};

struct Injection {
  std::mutex lock;
  std::map<std::string, CK_ULONG> counts;
  std::vector<Armed> armed;
};

Injection& injection() {
  static Injection* instance = new Injection;  // every call checks it: freed at unload, as the state is
  return *instance;
}

__attribute__((destructor)) void freeInjection() { delete &injection(); }

// Runs `change` on the slot's token: in memory when the library is initialised, else on the
// token file; the token is written either way.
template <typename F>
CK_RV withToken(CK_SLOT_ID slot, F change) {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  if (slot >= DOVEL_TOKEN_MAX_SLOTS) return CKR_SLOT_ID_INVALID;
  std::string dir = st.initialized ? st.dir : stateDirectory();
  if (dir.empty()) return CKR_DEVICE_ERROR;  // no private folder for the tokens
  DirectoryLock directoryLock(dir);
  if (!directoryLock.ok()) return CKR_DEVICE_ERROR;
  if (st.initialized) {
    CK_RV rv;
    SlotState* live = slotOf(st, slot, rv);
    if (!live) return rv;
    return changeToken(st, slot, [&](Token& token) { return change(token, live); });
  }
  Layout layout = loadLayout(dir);
  if (slot >= layout.count) return CKR_SLOT_ID_INVALID;
  if (!slotHoldsToken(layout, slot)) return CKR_TOKEN_NOT_PRESENT;
  std::optional<Token> token = loadToken(dir, slot);
  if (!token) return CKR_DEVICE_ERROR;
  if (CK_RV rv = change(*token, static_cast<SlotState*>(nullptr)); rv != CKR_OK) return rv;
  return saveToken(dir, slot, *token) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV setSlots(CK_ULONG count, CK_ULONG present) {
  if (count < 1 || count > DOVEL_TOKEN_MAX_SLOTS) return CKR_ARGUMENTS_BAD;
  Layout layout{count, present & ((1UL << count) - 1)};
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  std::string dir = st.initialized ? st.dir : stateDirectory();
  if (dir.empty() || !saveLayout(dir, layout)) return CKR_DEVICE_ERROR;
  if (st.initialized) applyLayout(st, layout);
  return CKR_OK;
}

CK_RV initToken(CK_SLOT_ID slot, const char* label, const char* soPin, const char* userPin) {
  if (!label || !soPin || !userPin || std::strlen(label) > 32 || !*soPin || !*userPin)
    return CKR_ARGUMENTS_BAD;
  unsigned char field[32];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, label, std::strlen(label));
  Secret tokenKey = newTokenKey();
  Pin so = makePin(reinterpret_cast<const unsigned char*>(soPin), std::strlen(soPin), tokenKey);
  Pin user = makePin(reinterpret_cast<const unsigned char*>(userPin), std::strlen(userPin), tokenKey);
  if (!so.set || !user.set) return CKR_FUNCTION_FAILED;
  return withToken(slot, [&](Token& token, SlotState* live) {
    resetToken(token, field, so, user);
    if (live) {
      // Whoever was logged in held the old token key.
      live->sessionObjects.clear();
      live->login = kNobody;
      live->tokenKey.clear();
    }
    return CKR_OK;
  });
}

Pin* pinOf(Token& token, CK_USER_TYPE user) {
  if (user == CKU_USER) return &token.user;
  if (user == CKU_SO) return &token.so;
  return nullptr;
}

CK_RV setPinTries(CK_SLOT_ID slot, CK_USER_TYPE user, CK_ULONG tries) {
  if (tries > DOVEL_TOKEN_PIN_TRIES) return CKR_ARGUMENTS_BAD;
  return withToken(slot, [&](Token& token, SlotState*) {
    Pin* pin = pinOf(token, user);
    if (!pin) return CKR_USER_TYPE_INVALID;
    if (!pin->set) return CKR_USER_PIN_NOT_INITIALIZED;
    pin->triesLeft = tries;
    return CKR_OK;
  });
}

CK_RV getPinTries(CK_SLOT_ID slot, CK_USER_TYPE user, CK_ULONG* tries) {
  if (!tries) return CKR_ARGUMENTS_BAD;
  return withToken(slot, [&](Token& token, SlotState*) {
    Pin* pin = pinOf(token, user);
    if (!pin) return CKR_USER_TYPE_INVALID;
    if (!pin->set) return CKR_USER_PIN_NOT_INITIALIZED;
    *tries = pin->triesLeft;
    return CKR_OK;
  });
}

CK_RV failCall(const char* function, CK_ULONG nth, CK_RV rv) {
  if (!function || nth == 0 || !knownFunctionName(function)) return CKR_ARGUMENTS_BAD;
  Injection& inj = injection();
  std::lock_guard<std::mutex> guard(inj.lock);
  inj.armed.push_back({function, nth - 1, rv});
  return CKR_OK;
}

CK_RV callCount(const char* function, CK_ULONG* count) {
  if (!function || !count || !knownFunctionName(function)) return CKR_ARGUMENTS_BAD;
  Injection& inj = injection();
  std::lock_guard<std::mutex> guard(inj.lock);
  auto it = inj.counts.find(function);
  *count = it == inj.counts.end() ? 0 : it->second;
  return CKR_OK;
}

CK_RV openSessionCount(CK_ULONG* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  *count = st.initialized ? st.sessions.size() : 0;
  return CKR_OK;
}

CK_RV twinKeyPairs(CK_ULONG count) {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  std::string dir = st.initialized ? st.dir : stateDirectory();
  if (dir.empty()) return CKR_DEVICE_ERROR;
  // C_GenerateKeyPair counts the twins down under this lock, in whichever process it runs.
  DirectoryLock directoryLock(dir);
  if (!directoryLock.ok()) return CKR_DEVICE_ERROR;
  return saveTwinKeyPairs(dir, count) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV reset() {
  {
    Injection& inj = injection();
    std::lock_guard<std::mutex> guard(inj.lock);
    inj.armed.clear();
    inj.counts.clear();
  }
  CK_RV rv = setSlots(Layout{}.count, Layout{}.present);
  CK_RV twins = twinKeyPairs(0);
  return rv != CKR_OK ? rv : twins;
}

}  // namespace

bool knownFunctionName(const std::string& name) {
  if (standardFunctionName(name)) return true;
  for (const char* const* n = vendor().extensionNames; *n; ++n)
    if (name == *n) return true;
  return false;
}

bool injectedFailure(const char* function, CK_RV& rv) {
  Injection& inj = injection();
  std::lock_guard<std::mutex> guard(inj.lock);
  ++inj.counts[function];
  bool hit = false;
  for (auto it = inj.armed.begin(); it != inj.armed.end();) {
    if (it->function != function) {
      ++it;
    } else if (it->remaining == 0) {
      if (!hit) rv = it->rv;
      hit = true;
      it = inj.armed.erase(it);
    } else {
      --it->remaining;
      ++it;
    }
  }
  return hit;
}

DovelTokenControl* controlTable() {
  static DovelTokenControl table = {DOVEL_TOKEN_CONTROL_VERSION, setSlots, initToken, setPinTries,
                                    getPinTries, failCall, callCount, openSessionCount, reset,
                                    twinKeyPairs};
  return &table;
}

}  // namespace dovel::softtoken
