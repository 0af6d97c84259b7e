// What the soft token's PKCS#11 entry points share across their families (pkcs11_general.cpp,
// pkcs11_sessions.cpp, pkcs11_objects.cpp, pkcs11_crypto.cpp): the steps every entry point opens
// with, the helpers on sessions, templates and objects that more than one family uses, and the
// entry points themselves, for the function list. Nothing here is exported from the libraries.
#pragma once

#include "state.h"

#include <map>

namespace dovel::softtoken {

constexpr CK_ULONG kMinPin = 1;
constexpr CK_ULONG kMaxPin = 256;

// Counts the call and answers an armed failure before anything else happens.
#define SOFTTOKEN_ENTRY(name)                               \
  do {                                                      \
    CK_RV injected_ = CKR_OK;                               \
    if (injectedFailure(name, injected_)) return injected_; \
  } while (0)

#define SOFTTOKEN_LOCK()                                    \
  State& st = state();                                      \
  std::lock_guard<std::mutex> guard_(st.lock);              \
  if (!st.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED; \
  DirectoryLock directoryLock_(st.dir);                     \
  if (!directoryLock_.ok()) return CKR_DEVICE_ERROR

inline Session* sessionOf(State& st, CK_SESSION_HANDLE handle, CK_RV& rv) {
  auto it = st.sessions.find(handle);
  if (it == st.sessions.end()) {
    rv = CKR_SESSION_HANDLE_INVALID;
    return nullptr;
  }
  rv = CKR_OK;
  return &it->second;
}

#define SOFTTOKEN_SESSION(handle)                              \
  CK_RV rv_ = CKR_OK;                                          \
  Session* session = sessionOf(st, handle, rv_);               \
  if (!session) return rv_;                                    \
  refreshSlot(st, session->slot);                              \
  if (!st.slots[session->slot].token) return CKR_DEVICE_ERROR; \
  [[maybe_unused]] SlotState& slot = st.slots[session->slot];  \
  [[maybe_unused]] Token& token = *slot.token

// How an entry point on a session opens: the three steps above, in their order.
#define SOFTTOKEN_SESSION_ENTRY(name, handle) \
  SOFTTOKEN_ENTRY(name);                      \
  SOFTTOKEN_LOCK();                           \
  SOFTTOKEN_SESSION(handle)

inline bool readWrite(const Session& s) { return (s.flags & CKF_RW_SESSION) != 0; }

inline size_t sessionCount(const State& st, CK_SLOT_ID slot, bool rwOnly) {
  return rwOnly ? st.slots[slot].openRwSessions : st.slots[slot].openSessions;
}

// ---- templates and objects (pkcs11_objects.cpp), also used by key pair generation

Bytes ulongBytes(CK_ULONG value);

// Copies a template into a map, checking the sizes of the values whose size is fixed.
CK_RV readTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                   std::map<CK_ATTRIBUTE_TYPE, Bytes>& out);

// An object of the session's slot that the session may see; private ones are reported as not
// logged in rather than missing when `loginError` is set.
Object* objectOf(SlotState& slot, CK_OBJECT_HANDLE handle, CK_RV& rv, bool loginError = false);

// Builds a stored object from a template and the class's defaults; checks what the token
// can hold. `generated` marks key pairs made on the token.
CK_RV completeObject(std::map<CK_ATTRIBUTE_TYPE, Bytes>& a, bool generated);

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
                  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes, CK_OBJECT_HANDLE& handle);

// ---- the entry points, by family; the function list (pkcs11_general.cpp) gathers them

// General functions, slots and tokens (pkcs11_general.cpp)
CK_RV Initialize(void* args);
CK_RV Finalize(void* reserved);
CK_RV GetInfo(CK_INFO* info);
CK_RV GetFunctionList(CK_FUNCTION_LIST** out);
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count);
CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info);
CK_RV GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info);
CK_RV GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* list, CK_ULONG* count);
CK_RV GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
CK_RV GetFunctionStatus(CK_SESSION_HANDLE h);
CK_RV CancelFunction(CK_SESSION_HANDLE h);

// Token initialisation, PINs, sessions and login (pkcs11_sessions.cpp)
CK_RV InitToken(CK_SLOT_ID slotId, unsigned char* pin, CK_ULONG pinLen, unsigned char* label);
CK_RV InitPIN(CK_SESSION_HANDLE h, unsigned char* pin, CK_ULONG pinLen);
CK_RV SetPIN(CK_SESSION_HANDLE h, unsigned char* oldPin, CK_ULONG oldLen, unsigned char* newPin,
             CK_ULONG newLen);
CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE* out);
CK_RV CloseSession(CK_SESSION_HANDLE h);
CK_RV CloseAllSessions(CK_SLOT_ID slotId);
CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info);
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, unsigned char* pin, CK_ULONG pinLen);
CK_RV Logout(CK_SESSION_HANDLE h);

// Objects (pkcs11_objects.cpp)
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out);
CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle);
CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ULONG* size);
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl,
                        CK_ULONG count);
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl,
                        CK_ULONG count);
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);

// Digest, signature, key pair generation and random numbers (pkcs11_crypto.cpp)
CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism);
CK_RV Digest_(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* out,
              CK_ULONG* outLen);
CK_RV DigestUpdate(CK_SESSION_HANDLE h, unsigned char* part, CK_ULONG len);
CK_RV DigestFinal(CK_SESSION_HANDLE h, unsigned char* out, CK_ULONG* outLen);
CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE keyHandle);
CK_RV Sign(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* signature,
           CK_ULONG* signatureLen);
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut);
CK_RV GenerateRandom(CK_SESSION_HANDLE h, unsigned char* out, CK_ULONG len);

}  // namespace dovel::softtoken
