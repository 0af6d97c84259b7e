// The test control entry: slot layout, token set-up, PIN counters, failure injection, twins of
// generated key pairs. Armed failures and twins are kept in the state directory with the process
// that armed them, so that they reach the library in other processes and end with that process.
#include "state.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dovel::softtoken {
namespace {

// Call counts of this process, and the armed controls as this process last read them from the
// state directory `dir` (or wrote them there), with the stamp of that file ({} for none).
struct Injection {
  std::mutex lock;
  std::map<std::string, CK_ULONG> counts;
  std::string dir;
  ArmedControls armed;
  FileStamp stamp;
};

Injection& injection() {
  static Injection* instance =
      new Injection;  // every call checks it: freed at unload, as the state is
  return *instance;
}

__attribute__((destructor)) void freeInjection() { delete &injection(); }

// A running process by its id and start time; false for one that has ended (a zombie too).
bool identityOf(unsigned long pid, Armer& who) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name in parentheses may hold anything: the fields that follow come after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state, field;
  if (!(fields >> state) || state == "Z" || state == "X") return false;
  for (int i = 4; i < 22; ++i) fields >> field;  // the start time is field 22
  who.pid = pid;
  return static_cast<bool>(fields >> who.started);
}

Armer thisProcess() {
  Armer me;
  identityOf(static_cast<unsigned long>(::getpid()), me);
  return me;
}

bool running(const Armer& who) {
  Armer now;
  return identityOf(who.pid, now) && now == who;
}

// Writes the armed controls to their folder and notes the file's new stamp.
bool writeArmed(Injection& inj) {
  bool saved = saveArmed(inj.dir, inj.armed);
  if (!stampOf(armedFile(inj.dir), inj.stamp)) inj.stamp = FileStamp{};
  return saved;
}

// With the folder's lock and the injection lock held: the controls armed in `dir` as the file
// has them now. A control whose process has ended ends with it, in the file too, so that a test
// that dies leaves nothing armed for the next program.
void syncArmed(Injection& inj, const std::string& dir) {
  FileStamp now;
  if (!stampOf(armedFile(dir), now)) now = FileStamp{};
  if (dir == inj.dir && now == inj.stamp) return;
  inj.dir = dir;
  inj.armed = loadArmed(dir);
  inj.stamp = now;
  // Asked once per process, which is its id and its start time together (an id is given out again).
  std::map<std::pair<unsigned long, unsigned long>, bool> alive;
  auto ended = [&](const Armer& who) {
    auto [it, fresh] = alive.emplace(std::make_pair(who.pid, who.started), false);
    if (fresh) it->second = running(who);
    return !it->second;
  };
  std::vector<ArmedFailure>& failures = inj.armed.failures;
  size_t before = failures.size();
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [&](const ArmedFailure& f) { return ended(f.by); }),
                 failures.end());
  bool changed = failures.size() != before;
  if (inj.armed.twins > 0 && ended(inj.armed.twinsBy)) {
    inj.armed.twins = 0;
    changed = true;
  }
  if (inj.armed.otherKey > 0 && ended(inj.armed.otherKeyBy)) {
    inj.armed.otherKey = 0;
    changed = true;
  }
  if (changed) writeArmed(inj);
}

// Changes the controls armed in the state directory, for this process and every other; a
// change that cannot be written is not made.
template <typename F>
CK_RV changeArmed(F change) {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  std::string dir = st.initialized ? st.dir : stateDirectory();
  if (dir.empty()) return CKR_DEVICE_ERROR;  // no private folder for the tokens
  DirectoryLock directoryLock(dir);
  if (!directoryLock.ok()) return CKR_DEVICE_ERROR;
  Injection& inj = injection();
  std::lock_guard<std::mutex> injectionGuard(inj.lock);
  syncArmed(inj, dir);
  ArmedControls saved = inj.armed;
  change(inj.armed, thisProcess());
  if (writeArmed(inj)) return CKR_OK;
  inj.armed = std::move(saved);
  return CKR_DEVICE_ERROR;
}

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
  Pin user =
      makePin(reinterpret_cast<const unsigned char*>(userPin), std::strlen(userPin), tokenKey);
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
  return changeArmed([&](ArmedControls& armed, const Armer& me) {
    armed.failures.push_back({me, function, nth - 1, rv});
  });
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
  return changeArmed([&](ArmedControls& armed, const Armer& me) {
    armed.twins = count;
    armed.twinsBy = me;
  });
}

CK_RV otherKeySignatures(CK_ULONG count) {
  return changeArmed([&](ArmedControls& armed, const Armer& me) {
    armed.otherKey = count;
    armed.otherKeyBy = me;
  });
}

CK_RV reset() {
  {
    Injection& inj = injection();
    std::lock_guard<std::mutex> guard(inj.lock);
    inj.counts.clear();
    inj.armed = ArmedControls{};  // forgotten here even when the folder cannot be written
  }
  CK_RV rv = setSlots(Layout{}.count, Layout{}.present);
  CK_RV armed = changeArmed([](ArmedControls& armed, const Armer&) { armed = ArmedControls{}; });
  return rv != CKR_OK ? rv : armed;
}

}  // namespace

bool knownFunctionName(const std::string& name) {
  if (standardFunctionName(name)) return true;
  for (const char* const* n = vendor().extensionNames; *n; ++n)
    if (name == *n) return true;
  return false;
}

void lookForArmedControls() {
  const std::string dir = stateDirectoryName();
  Injection& inj = injection();
  FileStamp now;
  if (dir.empty() || !stampOf(armedFile(dir), now)) {
    std::lock_guard<std::mutex> guard(inj.lock);
    inj.dir = dir;
    inj.armed = ArmedControls{};
    inj.stamp = FileStamp{};
    return;
  }
  DirectoryLock directoryLock(dir);
  if (!directoryLock.ok()) return;
  std::lock_guard<std::mutex> guard(inj.lock);
  syncArmed(inj, dir);
}

bool injectedFailure(const char* function, CK_RV& rv) {
  Injection& inj = injection();
  std::string dir;
  {
    std::lock_guard<std::mutex> guard(inj.lock);
    ++inj.counts[function];
    if (inj.armed.empty()) return false;  // nothing to read: the common case costs nothing
    dir = inj.dir;
  }
  // Everything armed was used up or disarmed elsewhere: the file is gone, nothing to lock.
  FileStamp now;
  if (!stampOf(armedFile(dir), now)) {
    std::lock_guard<std::mutex> guard(inj.lock);
    if (inj.dir == dir) inj.armed = ArmedControls{};
    return false;
  }
  // The folder's lock before the injection lock, as in key pair generation; one that cannot be
  // had leaves the controls as this process knows them.
  DirectoryLock directoryLock(dir);
  std::lock_guard<std::mutex> guard(inj.lock);
  if (directoryLock.ok() && inj.dir == dir) syncArmed(inj, dir);
  bool hit = false, changed = false;
  std::vector<ArmedFailure>& failures = inj.armed.failures;
  for (auto it = failures.begin(); it != failures.end();) {
    if (it->function != function) {
      ++it;
      continue;
    }
    changed = true;
    if (it->remaining == 0) {
      if (!hit) rv = it->rv;
      hit = true;
      it = failures.erase(it);
    } else {
      --it->remaining;
      ++it;
    }
  }
  if (changed && directoryLock.ok() && inj.dir == dir) writeArmed(inj);
  return hit;
}

namespace {

// Whether a counted control (twins, other-key signatures) is armed in `dir`, and the use of one.
using ArmedCount = CK_ULONG ArmedControls::*;

bool countArmed(const std::string& dir, ArmedCount count) {
  Injection& inj = injection();
  std::lock_guard<std::mutex> guard(inj.lock);
  if (inj.armed.empty() || inj.dir != dir) return false;
  syncArmed(inj, dir);
  return inj.armed.*count > 0;
}

void countUsed(const std::string& dir, ArmedCount count) {
  Injection& inj = injection();
  std::lock_guard<std::mutex> guard(inj.lock);
  if (inj.dir != dir || inj.armed.*count == 0) return;
  --(inj.armed.*count);
  writeArmed(inj);
}

}  // namespace

bool twinArmed(const std::string& dir) { return countArmed(dir, &ArmedControls::twins); }
void twinStored(const std::string& dir) { countUsed(dir, &ArmedControls::twins); }
bool otherKeySignatureArmed(const std::string& dir) {
  return countArmed(dir, &ArmedControls::otherKey);
}
void otherKeySignatureMade(const std::string& dir) { countUsed(dir, &ArmedControls::otherKey); }

DovelTokenControl* controlTable() {
  // clang-format off
  static DovelTokenControl table = {DOVEL_TOKEN_CONTROL_VERSION, setSlots, initToken, setPinTries,
                                    getPinTries, failCall, callCount, openSessionCount, reset,
                                    twinKeyPairs, otherKeySignatures};
  // clang-format on
  return &table;
}

}  // namespace dovel::softtoken
