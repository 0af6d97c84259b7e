// Slot and token state shared by the PKCS#11 functions and the test control entry.
#include "state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

namespace dovel::softtoken {

const Bytes* Object::find(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : &it->second;
}

CK_ULONG Object::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG otherwise) const {
  const Bytes* v = find(type);
  if (!v || v->size() != sizeof(CK_ULONG)) return otherwise;
  CK_ULONG out = 0;
  std::memcpy(&out, v->data(), sizeof out);
  return out;
}

bool Object::flag(CK_ATTRIBUTE_TYPE type, bool otherwise) const {
  const Bytes* v = find(type);
  if (!v || v->size() != 1) return otherwise;
  return (*v)[0] != CK_FALSE;
}

bool Object::isSensitive(CK_ATTRIBUTE_TYPE type) const {
  return type == CKA_VALUE && objectClass() == CKO_PRIVATE_KEY;
}

State& state() {
  static State* instance = new State;  // outlives every static destructor that may call in
  return *instance;
}

namespace {

// Runs when the library is unloaded, and at exit after every static destructor, so nothing
// calls in any more. Sessions still open (the host never finalised) may hold OpenSSL objects,
// which at exit can no longer be freed (OpenSSL has shut down by then): the state is then left.
__attribute__((destructor)) void freeState() {
  State* st = &state();
  if (st->sessions.empty()) delete st;
}

}  // namespace

namespace {

// The folder is made when it is missing. A lock that cannot be had is said on stderr, as the
// stand-ins say a refused folder: the caller refuses its call, and the user needs to know why.
dovel::win::FileLock lockStateDirectory(const std::string& dir) {
  const std::string path = dir + "/lock";
  dovel::win::FileLock lock(path, true);
  if (!lock.ok() && errno == ENOENT && makeStateDirectory(dir))
    lock = dovel::win::FileLock(path, true);
  if (!lock.ok()) {
    std::cerr << "dovel: cannot take the lock " << path << ": " << lock.why() << std::endl;
  }
  return lock;
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string& dir) : lock_(lockStateDirectory(dir)) {}

bool slotHoldsToken(const Layout& layout, CK_SLOT_ID slot) {
  return slot < layout.count && slot < DOVEL_TOKEN_MAX_SLOTS && ((layout.present >> slot) & 1);
}

bool stampOf(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = {static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec),
           static_cast<unsigned long long>(st.st_mtim.tv_nsec)};
  return true;
}

void loadSlot(State& st, CK_SLOT_ID slot) {
  SlotState& s = st.slots[slot];
  s = SlotState{};
  s.token = loadToken(st.dir, slot);
  s.unreadable = !s.token;
  stampOf(tokenFile(st.dir, slot), s.stamp);
}

void refreshSlot(State& st, CK_SLOT_ID slot) {
  if (!slotHoldsToken(st.layout, slot)) return;
  SlotState& s = st.slots[slot];
  FileStamp now;
  if (!stampOf(tokenFile(st.dir, slot), now) || now == s.stamp) return;
  // Logins and session objects stay: the token is the same device, changed from outside.
  s.token = loadToken(st.dir, slot);
  s.unreadable = !s.token;
  s.stamp = now;
}

bool persist(State& st, CK_SLOT_ID slot) {
  SlotState& s = st.slots[slot];
  if (!s.token || !saveToken(st.dir, slot, *s.token)) return false;
  stampOf(tokenFile(st.dir, slot), s.stamp);
  return true;
}

SlotState* slotOf(State& st, CK_SLOT_ID slot, CK_RV& rv) {
  if (slot >= st.layout.count) {
    rv = CKR_SLOT_ID_INVALID;
    return nullptr;
  }
  if (!slotHoldsToken(st.layout, slot)) {
    rv = CKR_TOKEN_NOT_PRESENT;
    return nullptr;
  }
  refreshSlot(st, slot);
  SlotState& s = st.slots[slot];
  if (!s.token) {
    rv = CKR_DEVICE_ERROR;
    return nullptr;
  }
  rv = CKR_OK;
  return &s;
}

void closeSlotSessions(State& st, CK_SLOT_ID slot) {
  for (auto it = st.sessions.begin(); it != st.sessions.end();)
    it = it->second.slot == slot ? st.sessions.erase(it) : std::next(it);
  SlotState& s = st.slots[slot];
  // Every session object of the slot belonged to one of its sessions.
  s.sessionObjects.clear();
  s.openSessions = s.openRwSessions = 0;
  s.login = kNobody;
  s.tokenKey.clear();
}

void applyLayout(State& st, const Layout& layout) {
  Layout old = st.layout;
  st.layout = layout;
  for (CK_SLOT_ID i = 0; i < DOVEL_TOKEN_MAX_SLOTS; ++i) {
    bool had = slotHoldsToken(old, i), has = slotHoldsToken(layout, i);
    if (had && !has) {
      // The token was taken out: its sessions and login end with it.
      closeSlotSessions(st, i);
      st.slots[i] = SlotState{};
    } else if (!had && has) {
      loadSlot(st, i);
    }
  }
}

void resetToken(Token& token, const unsigned char* label32, const Pin& so, const Pin& user) {
  token.initialized = true;
  token.label.assign(reinterpret_cast<const char*>(label32), 32);
  token.so = so;
  token.user = user;
  token.objects.clear();
}

}  // namespace dovel::softtoken
