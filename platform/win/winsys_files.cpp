// Handles, environment, current directory and file search of the system stand-ins.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "atomicfile.h"
#include "kernelobject.h"

namespace dovel::win {
namespace {

std::mutex handlesLock;
// The table is a function-local static, so it is built on first call and exists whenever
// addHandle, findHandle or CloseHandle reaches it.
std::map<HANDLE, std::unique_ptr<KernelObject>>& handles() {
  static std::map<HANDLE, std::unique_ptr<KernelObject>> table;
  return table;
}

// Maps an errno from stat, opendir or getcwd to the nearest Windows error; any value not listed
// becomes ERROR_INVALID_DATA.
DWORD errorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_INVALID_DATA;
  }
}

// One matched directory entry, captured when the search starts, so later changes to the directory
// do not show up in FindNextFileW.
struct FindEntry {
  std::u16string name;
  DWORD attributes;
  uint64_t size;
};

// The object behind a search handle: the sorted matches and the index of the next one to hand out.
// FindFirstFileW has already returned entry 0, so next starts at 1.
class FindObject : public KernelObject {
 public:
  std::vector<FindEntry> entries;
  size_t next = 0;
};

// stat and fstatat with flags 0 follow symbolic links, so a link reports its target's kind.
// Anything that is neither a directory nor a regular file, such as a pipe or socket, counts as a
// device.
DWORD attributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_NORMAL;
  return FILE_ATTRIBUTE_DEVICE;
}

// Clears the whole record first, so times and cAlternateFileName read as zero. The 64-bit size is
// split: 5 GiB (0x140000000) gives high 1 and low 0x40000000. A name longer than 259 units is cut
// so the terminator still fits.
bool fill(const FindEntry& entry, WIN32_FIND_DATAW* data) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = entry.attributes;
  data->nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(entry.size);
  size_t n = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
  std::copy_n(entry.name.data(), n, data->cFileName);
  data->cFileName[n] = 0;
  return true;
}

}  // namespace

// The object's own address serves as the handle, so each live object gets a distinct value. The
// table owns the object until CloseHandle.
HANDLE addHandle(std::unique_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(handlesLock);
  HANDLE handle = object.get();
  handles().emplace(handle, std::move(object));
  return handle;
}

// Returns null for a handle that is not in the table, such as one already closed. The pointer is
// used after the lock is released, so it stays valid only until that handle is closed.
KernelObject* findHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(handlesLock);
  auto it = handles().find(handle);
  return it == handles().end() ? nullptr : it->second.get();
}

void recordEvent(const std::string& line) {
  const char* path = std::getenv("DOVEL_WIN_RECORD");
  if (path == nullptr || path[0] == '\0') return;
  appendLine(path, line);
}

}  // namespace dovel::win

using namespace dovel::win;

// The object is moved out under the lock and destroyed when the function returns, after the lock
// is released. So a destructor, such as a ProcessObject closing its pipe, never runs while holding
// handlesLock. A second close of the same handle fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle) {
  std::unique_ptr<KernelObject> object;
  {
    std::lock_guard<std::mutex> lock(handlesLock);
    auto it = handles().find(handle);
    if (it == handles().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    handles().erase(it);
  }
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(toUtf8(name).c_str());
  std::string temporary;
  if (value == nullptr && (equalsNoCase(name, u"TMP") || equalsNoCase(name, u"TEMP"))) {
    // Windows always sets these two to the user's temporary directory; a Linux shell may not.
    temporary = temporaryDirectory();
    if (!temporary.empty()) value = temporary.c_str();
  }
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::u16string text = fromUtf8(value);
  SetLastError(ERROR_SUCCESS);
  if (text.empty()) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  // A buffer that is too small gets nothing. For the value "abc", size 3 returns 4 (the size with
  // the terminator); size 4 copies the text and returns 3.
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    SetLastError(errorFromErrno(errno));
    return 0;
  }
  std::u16string text = fromUtf8(cwd);
  std::free(cwd);
  // getcwd with a null buffer allocates exactly enough. The sizing then follows
  // GetEnvironmentVariableW's rule.
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (::stat(nativePath(path).c_str(), &st) != 0) {
    SetLastError(errorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributesOf(st);
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string full = pattern;
  // "logs\*.txt" lists "logs" with pattern "*.txt". "/x*" lists "/". A bare "*.txt" lists the
  // current directory.
  size_t slash = full.find_last_of(u"\\/");
  std::u16string namePattern = slash == std::u16string::npos ? full : full.substr(slash + 1);
  std::string nativeDir = slash == std::u16string::npos ? std::string(".")
                          : slash == 0                  ? std::string("/")
                                                        : nativePath(full.substr(0, slash));

  // The deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(nativeDir.c_str()), ::closedir);
  if (!listing) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto found = std::make_unique<FindObject>();
  while (dirent* entry = ::readdir(listing.get())) {
    std::u16string name = fromUtf8(entry->d_name);
    if (!wildcardMatch(namePattern, name)) continue;
    struct stat st {};
    // An entry that vanished or cannot be stat'ed between readdir and fstatat is left out, not
    // reported.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, 0) != 0) continue;
    found->entries.push_back({name, attributesOf(st), static_cast<uint64_t>(st.st_size)});
  }
  // Sorted like an NTFS directory: by name without regard to case.
  std::sort(found->entries.begin(), found->entries.end(),
            [](const FindEntry& a, const FindEntry& b) {
              int order = CompareStringOrdinal(a.name.c_str(), -1, b.name.c_str(), -1, TRUE);
              // Names equal except for case fall back to code-unit order, so "A" comes before "a"
              // and the order is fully determined.
              return order != CSTR_EQUAL ? order == CSTR_LESS_THAN : a.name < b.name;
            });
  // No match makes no handle, so the caller has nothing to close.
  if (found->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  fill(found->entries[0], data);
  found->next = 1;
  return addHandle(std::move(found));
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto* found = handleAs<FindObject>(find);
  // A null from handleAs or a null data pointer fails without setting the last error.
  if (found == nullptr || data == nullptr) return FALSE;
  if (found->next >= found->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(found->entries[found->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // When handleAs finds no search object here, the handle is left open and FALSE is returned.
  if (handleAs<FindObject>(find) == nullptr) return FALSE;
  return CloseHandle(find);
}
