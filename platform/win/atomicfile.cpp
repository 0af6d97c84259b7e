#include "atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace dovel::win {
namespace {

// "<file>.tmp-<pid>-<16 hex digits>": the writer's process id tells a file still being written
// from one that a killed process left behind.
std::string temporaryName(const std::string& path) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r ^= static_cast<uint64_t>(::getpid());
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(r));
  return path + suffix;
}

// The writer's process id of a temporary file name made above; 0 for any other name.
pid_t writerOf(const char* name) {
  const char* mark = std::strstr(name, ".tmp-");
  while (mark != nullptr && std::strstr(mark + 1, ".tmp-") != nullptr)
    mark = std::strstr(mark + 1, ".tmp-");
  if (mark == nullptr) return 0;
  const char* p = mark + 5;
  long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != '-' || pid <= 0) return 0;
  ++p;
  for (int i = 0; i < 16; ++i, ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return 0;
  return *p == '\0' ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files in `dir` whose writer no longer runs: a process killed between
// creating one and renaming it leaves a full copy of a state file (a token's PIN records, say)
// that no later change of the state would ever touch.
void removeLeftovers(const std::string& dir) {
  UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return;
  const int dirFd = directory.get();
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) return;
  directory.release();  // the listing owns it now
  const uid_t me = ::geteuid();
  while (dirent* entry = ::readdir(listing)) {
    const pid_t writer = writerOf(entry->d_name);
    if (writer == 0 || writer == ::getpid()) continue;
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(listing);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
  const std::string dir = directoryOf(path);
  removeLeftovers(dir);
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
    temp = temporaryName(path);
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0 && errno != EEXIST) return false;
  }
  if (file.get() < 0) return false;
  bool ok = (mode == 0600 || ::fchmod(file.get(), static_cast<mode_t>(mode)) == 0) &&
            writeAll(file.get(), content) && ::fsync(file.get()) == 0;
  ok = (::close(file.release()) == 0) && ok;  // a failed close can mean lost data
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  // Make the rename itself durable.
  UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return true;
}

UniqueFd openStateFile(const std::string& path, int flags, std::string& why) {
  why.clear();
  // O_NONBLOCK: opening a FIFO (for reading without a writer, or for writing without a reader)
  // or a device would otherwise wait; what is opened is then checked to be a regular file.
  UniqueFd file(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ELOOP) why = "it is a symbolic link";
    else if (error == ENXIO || error == EISDIR) why = "it is not a regular file";
    else if (error != ENOENT || (flags & O_CREAT) != 0) why = std::strerror(error);
    errno = error;
    return file;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  // Back to ordinary reads and writes (a regular file never blocks either way).
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

void appendLine(const std::string& path, const std::string& line) {
  std::string why;
  UniqueFd file = openStateFile(path, O_WRONLY | O_APPEND | O_CREAT, why);
  if (file.get() < 0) return;
  std::string text = line + "\n";
  ssize_t written = ::write(file.get(), text.data(), text.size());
  (void)written;
}

UniqueFd createPrivateFile(const std::string& path, std::string& why) {
  why.clear();
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    why = "it names no file";
    return UniqueFd();
  }
  const std::string dir = directoryOf(path);
  std::string folderWhy;
  UniqueFd folder = openPrivateFolder(dir, folderWhy);
  if (folder.get() < 0) {
    why = "its folder " + dir + " is refused: " + folderWhy;
    return folder;
  }
  // Made new (O_EXCL): what is there is looked at first and only the user's own regular file
  // is removed; nobody else can put anything in a private folder meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd file(::openat(
        folder.get(), name.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.get() >= 0) {
      if (::fchmod(file.get(), 0600) != 0) {
        why = std::strerror(errno);
        return UniqueFd();
      }
      ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
      return file;
    }
    if (errno != EEXIST) break;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) why = "it is a symbolic link";
    else if (!S_ISREG(st.st_mode)) why = "it is not a regular file";
    else if (st.st_uid != ::geteuid()) why = "it belongs to another user";
    else if (::unlinkat(folder.get(), name.c_str(), 0) != 0) break;
    if (!why.empty()) return UniqueFd();
  }
  why = std::strerror(errno);
  return UniqueFd();
}

std::string defaultStateRoot() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.dovel";
  // Never a folder that all users share: the home directory the user database gives.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::string();
  return std::string(found->pw_dir) + "/.dovel";
}

UniqueFd openPrivateFolder(const std::string& path, std::string& why) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) why = "it is a symbolic link";
    else if (error == ENOTDIR) why = "it is not a directory";
    else why = std::string("it cannot be opened: ") + std::strerror(error);
    return folder;
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "it is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    why = "it is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "it is writable by group or others";
  } else {
    return folder;
  }
  return UniqueFd();
}

bool writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readAll(int fd, std::size_t limit) {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

FolderState walkPrivateFolders(const std::string& root, const std::string& below, bool create) {
  if (root.empty()) {
    std::cerr << "dovel: no folder for the state (no home directory known)" << std::endl;
    return FolderState::Refused;
  }
  // The folders above root are the user's choice (or the home directory) and are only made
  // when missing; root and everything below it hold the state and are checked.
  for (size_t pos = 1; create && pos < root.size(); ++pos) {
    if (root[pos] != '/') continue;
    if (::mkdir(root.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST)
      break;  // the check below reports it
  }
  std::vector<std::string> levels{root};
  size_t start = 0;
  while (start < below.size()) {
    size_t end = below.find('/', start);
    if (end == std::string::npos) end = below.size();
    if (end > start) levels.push_back(levels.back() + "/" + below.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& folder : levels) {
    struct stat st {};
    if (!create && ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT)
      return FolderState::Missing;
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      std::cerr << "dovel: cannot make the folder " << folder << ": " << std::strerror(errno)
                << std::endl;
      return FolderState::Refused;
    }
    std::string why;
    if (openPrivateFolder(folder, why).get() < 0) {
      std::cerr << "dovel: refusing the folder " << folder << ": " << why << std::endl;
      return FolderState::Refused;
    }
  }
  return FolderState::Private;
}

}  // namespace

bool makePrivateFolders(const std::string& root, const std::string& below, bool create) {
  return walkPrivateFolders(root, below, create) == FolderState::Private;
}

FolderState checkPrivateFolders(const std::string& root, const std::string& below) {
  return walkPrivateFolders(root, below, false);
}

std::string temporaryDirectory() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string dir = value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  // As on Windows, each user has a temporary directory of their own.
  std::string dir = "/tmp/dovel-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  return makePrivateFolders(dir) ? dir : std::string();
}

}  // namespace dovel::win
