// Folder listings kept current from the kernel's change notices, so that a walk through the "MY"
// store reads its folder once instead of at every step (see FolderListing in internal.h).
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "internal.h"

namespace dovel::capi {
namespace {

constexpr uint32_t kFolderChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// After these the watch no longer tells the folder's changes, or some were lost.
constexpr uint32_t kWatchLost =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

}  // namespace

// One inotify instance for the process (a user has few of them), and the listings each watch
// serves: listings of one folder share its watch, as the kernel gives one watch a folder.
struct FolderNotices {
  dovel::win::UniqueFd fd{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  std::multimap<int, FolderListing*> listeners;

  // Hands every notice waiting to the listings it concerns.
  void read() {
    if (fd.get() < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // none left
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          for (auto& entry : listeners) entry.second->notice(event->mask, name);
          continue;
        }
        auto range = listeners.equal_range(event->wd);
        for (auto it = range.first; it != range.second; ++it) it->second->notice(event->mask, name);
      }
    }
  }
};

namespace {

std::shared_ptr<FolderNotices> processNotices() {
  static const std::shared_ptr<FolderNotices> shared = std::make_shared<FolderNotices>();
  return shared;
}

}  // namespace

FolderListing::FolderListing(std::string folder, std::string suffix)
    : notices_(processNotices()), folder_(std::move(folder)), suffix_(std::move(suffix)) {}

FolderListing::~FolderListing() { stopWatching(); }

void FolderListing::stopWatching() {
  current_ = false;
  if (watch_ < 0) return;
  FolderNotices& n = *notices_;
  bool shared = false;
  for (auto it = n.listeners.lower_bound(watch_); it != n.listeners.end() && it->first == watch_;) {
    if (it->second == this) {
      it = n.listeners.erase(it);
    } else {
      shared = true;
      ++it;
    }
  }
  if (!shared) ::inotify_rm_watch(n.fd.get(), watch_);
  watch_ = -1;
}

void FolderListing::notice(uint32_t mask, const std::string& name) {
  if ((mask & kWatchLost) != 0) {
    current_ = false;
    return;
  }
  if (!hasSuffix(name, suffix_)) return;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) names_.insert(name);
  if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) names_.erase(name);
}

void FolderListing::list() {
  stopWatching();
  names_.clear();
  // Watched before it is read: a change while it is being read comes as a notice too, and
  // notices applied in order to what was read give what the folder holds.
  FolderNotices& n = *notices_;
  if (n.fd.get() >= 0) {
    watch_ = ::inotify_add_watch(n.fd.get(), folder_.c_str(),
                                 kFolderChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch_ >= 0) n.listeners.emplace(watch_, this);
  }
  dovel::win::UniqueFd folder(
      ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  for (std::string& name : namesInFolder(std::move(folder), suffix_))
    names_.insert(std::move(name));
  current_ = watch_ >= 0;
}

bool FolderListing::update() {
  const dovel::win::FolderState state = folderState(folder_);
  struct stat st {};
  if (state != dovel::win::FolderState::Private || ::lstat(folder_.c_str(), &st) != 0) {
    stopWatching();
    names_.clear();
    return state != dovel::win::FolderState::Refused;
  }
  notices_->read();
  // Another folder in its place (it, or one above it, renamed or replaced) sends no notice here.
  if (!current_ || st.st_dev != device_ || st.st_ino != inode_) list();
  return true;
}

const std::string* FolderListing::nameAfter(const std::string& after) const {
  auto it = after.empty() ? names_.begin() : names_.upper_bound(after);
  return it == names_.end() ? nullptr : &*it;
}

}  // namespace dovel::capi
