// PKCS#11 token initialisation, PINs, sessions and login of the soft GOST token, and the
// vendor extension that unblocks a locked user PIN.
#include "extensions.h"
#include "pkcs11_internal.h"

#include <algorithm>

namespace dovel::softtoken {
namespace {

// Counts a wrong PIN; the attempt that uses up the last try already reports the lock.
// `tokenKey` gets the token key that a right PIN opens.
CK_RV verifyPin(State& st, CK_SLOT_ID slotId, Pin& pin, const unsigned char* given, CK_ULONG len,
                Secret& tokenKey) {
  if (!pin.set) return CKR_USER_PIN_NOT_INITIALIZED;
  // A locked PIN is refused before it is checked, so no further try is counted.
  if (pin.triesLeft == 0) return CKR_PIN_LOCKED;
  if (checkPin(pin, given, len, tokenKey)) {
    // The counter is written back only when a right PIN follows earlier wrong ones; a right PIN at
    // full tries saves nothing.
    if (pin.triesLeft != DOVEL_TOKEN_PIN_TRIES) {
      pin.triesLeft = DOVEL_TOKEN_PIN_TRIES;
      if (!persist(st, slotId)) return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  }
  // The lowered counter is saved before the answer; if it cannot be saved the call fails with
  // CKR_DEVICE_ERROR. With one try left, a wrong PIN makes it 0 and reports CKR_PIN_LOCKED at
  // once.
  --pin.triesLeft;
  if (!persist(st, slotId)) return CKR_DEVICE_ERROR;
  return pin.triesLeft == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

// Null is CKR_ARGUMENTS_BAD; lengths from kMinPin to kMaxPin, both included, pass.
CK_RV checkPinLength(const unsigned char* pin, CK_ULONG len) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  return (len < kMinPin || len > kMaxPin) ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// Ends any search, digest and signing of the session; Logout calls it for each session of the
// slot.
void endOperations(Session& s) {
  s.finding = false;
  s.found.clear();
  s.digest.reset();
  s.signing = false;
}

// CloseSession takes the lock before calling this. Removes the session's objects and updates the
// slot counters; closing the last session of the slot logs it out and drops the token key.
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

}  // namespace

CK_RV InitToken(CK_SLOT_ID slotId, unsigned char* pin, CK_ULONG pinLen, unsigned char* label) {
  SOFTTOKEN_ENTRY("C_InitToken");
  SOFTTOKEN_LOCK();
  if (!label) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = checkPinLength(pin, pinLen); rv != CKR_OK) return rv;
  CK_RV rv;
  SlotState* slot = slotOf(st, slotId, rv);
  if (!slot) return rv;
  // Refused while any session is open on the slot.
  if (sessionCount(st, slotId, false)) return CKR_SESSION_EXISTS;
  Token& t = *slot->token;
  // A token that has an SO PIN needs it, and a wrong one costs an SO try; a token never
  // initialised takes any PIN of valid length.
  if (t.initialized && t.so.set) {
    Secret old;
    if (CK_RV v = verifyPin(st, slotId, t.so, pin, pinLen, old); v != CKR_OK) return v;
  }
  // Every object goes, so the token starts over with a new token key.
  Pin so = makePin(pin, pinLen, newTokenKey());
  if (!so.set) return CKR_FUNCTION_FAILED;
  rv = changeToken(st, slotId, [&](Token& token) {
    // The user PIN is left unset until the SO sets it with InitPIN.
    resetToken(token, label, so, Pin{});
    return CKR_OK;
  });
  // Session objects go only once the new token is stored.
  if (rv == CKR_OK) slot->sessionObjects.clear();
  return rv;
}

CK_RV InitPIN(CK_SESSION_HANDLE h, unsigned char* pin, CK_ULONG pinLen) {
  SOFTTOKEN_SESSION_ENTRY("C_InitPIN", h);
  if (slot.login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
  if (!readWrite(*session)) return CKR_SESSION_READ_ONLY;
  if (CK_RV rv = checkPinLength(pin, pinLen); rv != CKR_OK) return rv;
  if (slot.tokenKey.empty()) return CKR_DEVICE_ERROR;
  // The new user record holds the slot's current token key, opened by the SO login, so both PINs
  // keep opening the same key.
  Pin user = makePin(pin, pinLen, slot.tokenKey);
  if (!user.set) return CKR_FUNCTION_FAILED;
  return changeToken(st, session->slot, [&](Token& t) {
    t.user = user;
    return CKR_OK;
  });
}

CK_RV SetPIN(CK_SESSION_HANDLE h, unsigned char* oldPin, CK_ULONG oldLen, unsigned char* newPin,
             CK_ULONG newLen) {
  SOFTTOKEN_SESSION_ENTRY("C_SetPIN", h);
  if (!readWrite(*session)) return CKR_SESSION_READ_ONLY;
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  // Under an SO login the SO PIN changes; otherwise, logged in as user or not at all, the user PIN
  // does.
  Pin& pin = slot.login == CKU_SO ? token.so : token.user;
  Secret tokenKey;
  // The old PIN is checked first, so a wrong one costs a try even when the new PIN has a bad
  // length.
  if (CK_RV rv = verifyPin(st, session->slot, pin, oldPin, oldLen, tokenKey); rv != CKR_OK)
    return rv;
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

CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* out) {
  SOFTTOKEN_ENTRY("C_OpenSession");
  SOFTTOKEN_LOCK();
  if (!out) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  CK_RV rv;
  SlotState* slot = slotOf(st, slotId, rv);
  if (!slot) return rv;
  // While the SO is logged in on the slot, only read-write sessions may open.
  if (slot->login == CKU_SO && !(flags & CKF_RW_SESSION)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE h = st.nextSession++;
  Session& s = st.sessions[h];
  s.slot = slotId;
  // Only the serial and read-write bits are kept.
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ++slot->openSessions;
  if (readWrite(s)) ++slot->openRwSessions;
  *out = h;
  return CKR_OK;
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
  // Checks only the slot number, so a slot without a token is accepted too.
  if (slotId >= st.layout.count) return CKR_SLOT_ID_INVALID;
  closeSlotSessions(st, slotId);
  return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  SOFTTOKEN_SESSION_ENTRY("C_GetSessionInfo", h);
  if (!info) return CKR_ARGUMENTS_BAD;
  info->slotID = session->slot;
  info->flags = session->flags;
  info->ulDeviceError = 0;
  bool rw = readWrite(*session);
  // The state follows the slot's login, shared by all its sessions; an SO login always shows as
  // read-write, as Login and OpenSession allow it only alongside read-write sessions.
  if (slot.login == CKU_SO) info->state = CKS_RW_SO_FUNCTIONS;
  else if (slot.login == CKU_USER) info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, unsigned char* pin, CK_ULONG pinLen) {
  SOFTTOKEN_SESSION_ENTRY("C_Login", h);
  if (user != CKU_USER && user != CKU_SO) {
    return user == CKU_CONTEXT_SPECIFIC ? CKR_OPERATION_NOT_INITIALIZED : CKR_USER_TYPE_INVALID;
  }
  if (slot.login == user) return CKR_USER_ALREADY_LOGGED_IN;
  if (slot.login != kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  if (!pin) return CKR_ARGUMENTS_BAD;
  // An SO login is refused while the two counts differ, reported as read-only sessions existing.
  if (user == CKU_SO &&
      sessionCount(st, session->slot, false) != sessionCount(st, session->slot, true))
    return CKR_SESSION_READ_ONLY_EXISTS;
  // A missing SO PIN reads as wrong, without counting a try.
  if (user == CKU_SO && !token.so.set) return CKR_PIN_INCORRECT;
  Secret tokenKey;
  CK_RV rv =
      verifyPin(st, session->slot, user == CKU_SO ? token.so : token.user, pin, pinLen, tokenKey);
  // The login and token key belong to the slot, so every session on it gains them.
  if (rv == CKR_OK) {
    slot.login = user;
    slot.tokenKey = std::move(tokenKey);
  }
  return rv;
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  SOFTTOKEN_SESSION_ENTRY("C_Logout", h);
  if (slot.login == kNobody) return CKR_USER_NOT_LOGGED_IN;
  // Logging out from any session logs out the slot and ends the operations of all its sessions.
  slot.login = kNobody;
  slot.tokenKey.clear();
  for (auto& [handle, s] : st.sessions)
    if (s.slot == session->slot) endOperations(s);
  return CKR_OK;
}

// Resets the user PIN's tries so that a locked user PIN works again, keeping the PIN itself; only
// an SO login may do it.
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
