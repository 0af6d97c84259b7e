// The live state of one soft token library: slots, loaded tokens, sessions and logins.
#pragma once

#include "dovel_token_control.h"
#include "filelock.h"
#include "softtoken.h"

#include <mutex>

namespace dovel::softtoken {

constexpr CK_USER_TYPE kNobody = ~CK_USER_TYPE(0);
constexpr CK_OBJECT_HANDLE kFirstSessionObject = 0x80000000UL;

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundPos = 0;
  std::unique_ptr<Digest> digest;
  bool signing = false;
  CK_OBJECT_HANDLE signKey = 0;
};

// Which version of a token file was read or written last (every write makes a new file).
struct FileStamp {
  unsigned long long inode = 0, size = 0, seconds = 0, nanoseconds = 0;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && size == o.size && seconds == o.seconds &&
           nanoseconds == o.nanoseconds;
  }
};
// The stamp of the file at `path`; false (and `stamp` as it was) when there is none.
bool stampOf(const std::string& path, FileStamp& stamp);

struct SlotState {
  std::optional<Token> token;  // set when the slot holds a token that could be read
  bool unreadable = false;     // holds a token whose file is damaged
  FileStamp stamp;
  CK_USER_TYPE login = kNobody;
  Secret tokenKey;  // while someone is logged in
  std::vector<Object> sessionObjects;
  CK_OBJECT_HANDLE nextSessionObject = kFirstSessionObject;
  // Sessions open on the slot, all and read-write ones: counted as they open and close, so that
  // no close has to walk every session.
  size_t openSessions = 0, openRwSessions = 0;
};

struct State {
  std::mutex lock;
  bool initialized = false;
  std::string dir;
  Layout layout;
  SlotState slots[DOVEL_TOKEN_MAX_SLOTS];
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE nextSession = 1;
};

State& state();

// Holds the library's state directory for one call against other processes: a call reads the
// token files afresh and writes them back whole, so the calls of two processes must not interleave.
// Taken after State::lock, always in that order. A call whose lock is not had (ok() false: the
// lock file cannot be opened or locked) is refused with CKR_DEVICE_ERROR, never run unlocked.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir);
  bool ok() const { return lock_.ok(); }

 private:
  dovel::win::FileLock lock_;
};

bool slotHoldsToken(const Layout& layout, CK_SLOT_ID slot);
// Closes every session of a slot at once, with their session objects and the slot's login.
void closeSlotSessions(State& st, CK_SLOT_ID slot);
// With the lock held and the library initialised: take a new layout, closing the sessions of
// slots that lose their token and reading the tokens of slots that gain one.
void applyLayout(State& st, const Layout& layout);
// Reads the token of a slot that holds one into the slot state.
void loadSlot(State& st, CK_SLOT_ID slot);
// Reads the slot's token again when another process has written its file since.
void refreshSlot(State& st, CK_SLOT_ID slot);
// With the lock held and the library initialised: the state of a slot that holds a readable
// token, read again if another process changed it; else null with the reason in `rv`.
SlotState* slotOf(State& st, CK_SLOT_ID slot, CK_RV& rv);
// Writes the slot's token; false when the file could not be written.
bool persist(State& st, CK_SLOT_ID slot);
// Applies `change` (returning a CK_RV) to the slot's token and writes the token; when either
// fails the token is left as it was.
template <typename Change>
CK_RV changeToken(State& st, CK_SLOT_ID slot, Change change) {
  Token& token = *st.slots[slot].token;
  Token saved = token;
  CK_RV rv = change(token);
  if (rv == CKR_OK && !persist(st, slot)) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) token = std::move(saved);
  return rv;
}

// A token made ready as C_InitToken + C_InitPIN do: objects gone, PINs set, tries full.
void resetToken(Token& token, const unsigned char* label32, const Pin& so, const Pin& user);

}  // namespace dovel::softtoken
