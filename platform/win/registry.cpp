// The registry stand-in: see registry.h.
#include "registry.h"

#include "atomicfile.h"
#include "filelock.h"
#include "hex.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "winsys.h"

// An open key is a heap object holding its path and view; resolve accepts it only while
// liveHandles contains it.
struct HKEY__ {
  std::u16string path;  // "HKCU\Software\..." with the letter case it was created with
  int view;             // 32 or 64
};

namespace {

// REG_SZ data is kept as regSzData makes it: UTF-16LE units and a zero terminator.
struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// path keeps the letter case the key was created with, while its id in the Tree is folded.
struct Key {
  std::u16string path;
  std::vector<Value> values;
};

// Keys by "<view>:<folded path>"; the view is 0 for keys that both views share.
using Tree = std::map<std::string, Key>;

// Guards liveHandles, the handles given out and not yet closed.
std::mutex handleLock;
std::set<HKEY>& liveHandles() {
  static std::set<HKEY> handles;
  return handles;
}

// The cap handed to readAll when the registry file is read.
constexpr size_t kMaxRegistryFile = 64u * 1024u * 1024u;

// The registry file; empty when its folder is refused (not the user's private folder).
std::string registryFile() {
  // The folder of DOVEL_REGISTRY must pass makePrivateFolders: "/a/reg" checks "/a", "/reg" checks
  // "/", "reg" checks ".".
  const char* path = std::getenv("DOVEL_REGISTRY");
  if (path != nullptr && path[0] != '\0') {
    std::string file = path;
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    return dovel::win::makePrivateFolders(dir) ? file : std::string();
  }
  // Otherwise the file is "registry" in defaultStateRoot.
  std::string dir = dovel::win::defaultStateRoot();
  return dovel::win::makePrivateFolders(dir) ? dir + "/registry" : std::string();
}

bool isWow64Process() {
  const char* wow = std::getenv("DOVEL_WIN_WOW64");
  // Unset counts as WOW64; only exactly "0" turns it off.
  return wow == nullptr || std::strcmp(wow, "0") != 0;
}
bool is32BitSystem() {
  const char* wow = std::getenv("DOVEL_WIN_WOW64");
  // Only "absent" means a 32-bit system; viewFor tests this before anything else.
  return wow != nullptr && std::strcmp(wow, "absent") == 0;
}

// The order decides: a 32-bit system always gives 32, then KEY_WOW64_32KEY wins over
// KEY_WOW64_64KEY when both are set, then the process's own view.
int viewFor(REGSAM access) {
  if (is32BitSystem()) return 32;
  if (access & KEY_WOW64_32KEY) return 32;
  if (access & KEY_WOW64_64KEY) return 64;
  return isWow64Process() ? 32 : 64;
}

std::u16string fold(const std::u16string& text) {
  std::u16string out;
  // Folding each UTF-16 unit makes ids compare without regard to case.
  for (char16_t c : text) out.push_back(dovel::win::foldCase(c));
  return out;
}

// Whether a key lives separately in each view.
bool redirected(const std::u16string& path) {
  std::u16string f = fold(path);
  // A prefix test: only keys below the Software keys are redirected, not "HKCU\Software" itself.
  return f.rfind(u"hklm\\software\\", 0) == 0 || f.rfind(u"hkcu\\software\\", 0) == 0;
}

std::string treeKey(const std::u16string& path, int view) {
  // "HKCU\Software\X" in view 32 gives "32:hkcu\software\x"; "HKCU\Environment" gives
  // "0:hkcu\environment". On a 32-bit system every tag is 0.
  int tag = (redirected(path) && !is32BitSystem()) ? view : 0;
  return std::to_string(tag) + ":" + dovel::win::toUtf8(fold(path));
}

const char16_t* rootName(HKEY key) {
  // The predefined roots are fixed values, not objects; resolve and RegCloseKey check them here
  // before they treat a key as a pointer.
  if (key == HKEY_CLASSES_ROOT) return u"HKCR";
  if (key == HKEY_CURRENT_USER) return u"HKCU";
  if (key == HKEY_LOCAL_MACHINE) return u"HKLM";
  if (key == HKEY_USERS) return u"HKU";
  return nullptr;
}

// Path and view of an open key plus a sub-key; false for a bad handle or name.
bool resolve(HKEY key, LPCWSTR subKey, REGSAM access, std::u16string& path, int& view) {
  // A predefined root takes its view from the access flags; an open handle keeps its own view and
  // ignores them.
  if (const char16_t* root = rootName(key)) {
    path = root;
    view = viewFor(access);
  } else {
    // The path is read under the same lock RegCloseKey takes before it deletes a handle.
    std::lock_guard<std::mutex> lock(handleLock);
    if (liveHandles().count(key) == 0) return false;
    path = key->path;
    view = key->view;
  }
  if (subKey != nullptr) {
    std::u16string sub = subKey;
    // Empty components ("a\\b", leading or trailing "\") are not names.
    size_t start = 0;
    // An empty sub-key leaves the key itself; "<=" also visits the part after a trailing '\', so
    // "a\b\" fails on its empty last part.
    while (start <= sub.size() && !sub.empty()) {
      size_t end = sub.find(u'\\', start);
      if (end == std::u16string::npos) end = sub.size();
      if (end == start) return false;
      path += u"\\" + sub.substr(start, end - start);
      start = end + 1;
    }
  }
  return true;
}

// Tab and newlines would break the file's fields and lines; '\' is doubled so that a literal "\n"
// in a name survives unescape.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// An unknown escape yields its character ("\\" gives '\'), and a lone trailing '\' is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Little-endian units up to the first zero unit; a trailing odd byte is ignored.
std::u16string szOf(const std::vector<BYTE>& data) {
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// A key line's view: exactly "0" (both views), "32" or "64".
bool parseView(const std::string& text, int& view) {
  if (text == "0" || text == "32" || text == "64") {
    view = text == "0" ? 0 : text == "32" ? 32 : 64;
    return true;
  }
  return false;
}

// The file: "K <tab> view <tab> path" lines, each followed by its values as
// "V <tab> name <tab> type <tab> data" (REG_SZ as text, other types as hex bytes).
Tree parse(std::istream& in) {
  // A repeated key line reuses its entry through operator[], so its values are appended to the
  // earlier ones. A view of 0 is read as 64, which for a redirected path files the key in the
  // 64-bit view.
  Tree tree;
  Key* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    // Lines of another shape, and value lines before any valid key line, are skipped.
    std::vector<std::string> parts = dovel::win::split(line, '\t');
    if (parts.size() == 3 && parts[0] == "K") {
      std::u16string path = dovel::win::fromUtf8(unescape(parts[2]));
      int view = 0;
      if (!parseView(parts[1], view)) {
        current = nullptr;  // a damaged key line: the key and its values are dropped
        continue;
      }
      current = &tree[treeKey(path, view == 0 ? 64 : view)];
      current->path = path;
    } else if (parts.size() == 4 && parts[0] == "V" && current != nullptr) {
      Value value;
      value.name = dovel::win::fromUtf8(unescape(parts[1]));
      // A type that is no number becomes 0, REG_NONE.
      value.type = static_cast<DWORD>(std::strtoul(parts[2].c_str(), nullptr, 10));
      if (value.type == REG_SZ) {
        // REG_SZ is text in the file and becomes UTF-16LE bytes with a terminator again.
        value.data = dovel::win::regSzData(dovel::win::fromUtf8(unescape(parts[3])));
      } else if (!dovel::win::fromHex(parts[3], value.data)) {
        continue;  // a damaged line is dropped, the rest of the file still counts
      }
      current->values.push_back(std::move(value));
    }
  }
  return tree;
}

// The view written is the id's tag before ':', so parsing the output gives the same ids; the map's
// order puts each key before its sub-keys.
std::string serialize(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [id, key] : tree) {
    out << "K\t" << id.substr(0, id.find(':')) << "\t" << escape(dovel::win::toUtf8(key.path))
        << "\n";
    for (const Value& value : key.values) {
      out << "V\t" << escape(dovel::win::toUtf8(value.name)) << "\t" << value.type << "\t";
      if (value.type == REG_SZ) {
        // Going through szOf, anything after the first zero unit is not written.
        out << escape(dovel::win::toUtf8(szOf(value.data)));
      } else {
        out << dovel::win::toHex(value.data);
      }
      out << "\n";
    }
  }
  return out.str();
}

// The registry file whose lock this thread holds through a RegistryLock; null when none.
thread_local const std::string* heldRegistry = nullptr;

bool lockHeldFor(const std::string& path) {
  // Comparing the path means a lock held on another registry file does not count.
  return heldRegistry != nullptr && *heldRegistry == path;
}

// One transaction on the file: shared for reading, exclusive for a change, which is written
// to a temporary file and renamed over the old one. Inside a RegistryLock of this thread the
// lock is already held.
class Store {
 public:
  explicit Store(bool write) : path_(registryFile()), write_(write) {
    if (path_.empty()) return;  // a refused folder: an empty registry that takes no change
    if (!lockHeldFor(path_)) {
      lock_.emplace(
          path_ + ".lock", true,
          write ? dovel::win::FileLock::Mode::Exclusive : dovel::win::FileLock::Mode::Shared);
      // The tree is still read after a failed lock; commit then refuses to write.
      if (!lock_->ok()) refuse(path_ + ".lock", lock_->why());
    }
    // A file that is there but cannot be read whole (a link, a FIFO, a folder in its place)
    // gives an empty registry that takes no change, as a refused folder does.
    std::string why;
    // A failed open that leaves why empty gives an empty registry that still takes changes; any
    // other failure marks it unreadable.
    dovel::win::UniqueFd file = dovel::win::openStateFile(path_, O_RDONLY, why);
    std::optional<std::string> text;
    if (file.get() >= 0) text = dovel::win::readAll(file.get(), kMaxRegistryFile);
    if (text) {
      std::istringstream in(*text);
      tree = parse(in);
    } else if (file.get() >= 0 || !why.empty()) {
      readable_ = false;
      refuse(path_, file.get() >= 0 ? std::string("it cannot be read whole") : why);
    }
  }

  // All three conditions must hold: opened for writing, a lock held (its own or a RegistryLock's),
  // and the old file read whole, so an unread file is never overwritten. Every failure gives
  // ERROR_ACCESS_DENIED.
  LSTATUS commit() {
    const bool locked = lock_ ? lock_->ok() : lockHeldFor(path_);
    if (!write_ || !locked || !readable_) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    if (!dovel::win::writeFileAtomic(path_, serialize(tree)))
      return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    return ERROR_SUCCESS;
  }

  // Callers change the tree in place and then call commit.
  Tree tree;

 private:
  static void refuse(const std::string& path, const std::string& why) {
    std::cerr << "dovel: refusing the file " << path << ": " << why << std::endl;
  }

  std::string path_;
  bool write_;
  bool readable_ = true;
  std::optional<dovel::win::FileLock> lock_;
};

// The handle is allocated before the lock is taken; only its insertion needs the lock.
HKEY newHandle(const std::u16string& path, int view) {
  HKEY handle = new HKEY__{path, view};
  std::lock_guard<std::mutex> lock(handleLock);
  liveHandles().insert(handle);
  return handle;
}

// Ids sort their sub-keys right after "id\", so the first id not below that prefix is the only one
// to check: "0:hkcu\a\" matches "0:hkcu\a\b" but not "0:hkcu\ab".
bool hasSubKeys(const Tree& tree, const std::string& id) {
  std::string prefix = id + "\\";
  auto it = tree.lower_bound(prefix);
  return it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

constexpr LSTATUS status(DWORD code) { return static_cast<LSTATUS>(code); }

}  // namespace

// RegCreateKeyExW walks the path's prefixes at each '\': "HKCU\A\B" gives "HKCU", "HKCU\A" and
// "HKCU\A\B". A root alone never goes into the tree, and the file is only written when a key was
// added.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, void*,
                        PHKEY result, LPDWORD disposition) {
  std::u16string path;
  int view = 0;
  if (result == nullptr || subKey == nullptr || !resolve(key, subKey, access, path, view)) {
    return status(ERROR_INVALID_PARAMETER);
  }
  Store store(true);
  bool created = false;
  // Every missing key on the way is created too.
  size_t pos = path.find(u'\\');
  while (true) {
    std::u16string part = pos == std::u16string::npos ? path : path.substr(0, pos);
    std::string id = treeKey(part, view);
    // Each prefix gets its own id, so "HKCU\Software" lands under tag 0 while "HKCU\Software\X"
    // lands under the view's tag.
    if (part.find(u'\\') != std::u16string::npos && store.tree.count(id) == 0) {
      store.tree[id].path = part;
      created = true;
    }
    if (pos == std::u16string::npos) break;
    pos = path.find(u'\\', pos + 1);
  }
  if (created) {
    // A failed write gives no handle.
    LSTATUS rc = store.commit();
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = newHandle(path, view);
  return ERROR_SUCCESS;
}

// A root alone and the two Software keys open without reading the file; any other key must be in
// it. A null sub-key opens the same key again.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  std::u16string path;
  int view = 0;
  if (result == nullptr || !resolve(key, subKey, access, path, view)) {
    return status(ERROR_INVALID_PARAMETER);
  }
  // Every profile has the Software keys.
  const std::u16string folded = fold(path);
  const bool always = folded == u"hkcu\\software" || folded == u"hklm\\software";
  if (path.find(u'\\') != std::u16string::npos && !always) {
    Store store(false);
    if (store.tree.count(treeKey(path, view)) == 0) return status(ERROR_FILE_NOT_FOUND);
  }
  *result = newHandle(path, view);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (rootName(key) != nullptr) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(handleLock);
  // A second close of the same handle finds nothing to erase and returns ERROR_INVALID_HANDLE
  // instead of deleting again.
  if (liveHandles().erase(key) == 0) return status(ERROR_INVALID_HANDLE);
  delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD) {
  std::u16string path;
  int view = 0;
  // An empty sub-key is refused, so this call never deletes the key it is given.
  if (subKey == nullptr || subKey[0] == 0 || !resolve(key, subKey, access, path, view)) {
    return status(ERROR_INVALID_PARAMETER);
  }
  // The view of an open key is its own; the flags choose one only from a predefined root.
  Store store(true);
  std::string id = treeKey(path, view);
  if (store.tree.count(id) == 0) return status(ERROR_FILE_NOT_FOUND);
  // Only ids with the same tag count as sub-keys here.
  if (hasSubKeys(store.tree, id)) return status(ERROR_ACCESS_DENIED);
  store.tree.erase(id);
  return store.commit();
}

// Access 0: from a root the process's own view applies.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  std::u16string path;
  int view = 0;
  // Access 0 here too: from a root the process's own view applies.
  if (!resolve(key, subKey, 0, path, view)) return status(ERROR_INVALID_PARAMETER);
  Store store(true);
  std::string id = treeKey(path, view);
  // A root alone need not be in the tree to be emptied.
  if (store.tree.count(id) == 0 && path.find(u'\\') != std::u16string::npos) {
    return status(ERROR_FILE_NOT_FOUND);
  }
  // Removes every id below "id\", at any depth, within the same tag.
  std::string prefix = id + "\\";
  for (auto it = store.tree.lower_bound(prefix);
       it != store.tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = store.tree.erase(it);
  }
  // With a sub-key the key goes too; with a null sub-key only the key's values are cleared.
  if (subKey != nullptr) {
    store.tree.erase(id);
  } else if (store.tree.count(id) != 0) {
    store.tree[id].values.clear();
  }
  return store.commit();
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  std::u16string path;
  int view = 0;
  // A null value name below means the default value, named "".
  if (!resolve(key, nullptr, 0, path, view) || (data != nullptr && dataSize == nullptr)) {
    return status(ERROR_INVALID_PARAMETER);
  }
  Store store(false);
  auto it = store.tree.find(treeKey(path, view));
  if (it == store.tree.end()) return status(ERROR_FILE_NOT_FOUND);
  std::u16string name = valueName != nullptr ? valueName : u"";
  for (const Value& value : it->second.values) {
    if (!dovel::win::equalsNoCase(value.name, name)) continue;
    if (type != nullptr) *type = value.type;
    // With data null only the size is reported; with a buffer too small, say 4 bytes for a 6-byte
    // value, ERROR_MORE_DATA comes back with *dataSize = 6 and nothing copied.
    if (dataSize == nullptr) return ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(value.data.size());
    if (data == nullptr) {
      *dataSize = size;
      return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
      *dataSize = size;
      return status(ERROR_MORE_DATA);
    }
    std::copy(value.data.begin(), value.data.end(), data);
    *dataSize = size;
    return ERROR_SUCCESS;
  }
  return status(ERROR_FILE_NOT_FOUND);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  std::u16string path;
  int view = 0;
  if (!resolve(key, nullptr, 0, path, view) || (data == nullptr && dataSize != 0) ||
      (type == REG_DWORD && dataSize != 4) || path.find(u'\\') == std::u16string::npos) {
    return status(ERROR_INVALID_PARAMETER);
  }
  Value value;
  value.name = valueName != nullptr ? valueName : u"";
  value.type = type;
  if (type == REG_SZ) {
    std::u16string text;
    // The text is re-read up to its first zero unit and terminated again, so "hi" given as 4 bytes
    // without a terminator is stored as 6; a trailing odd byte is dropped.
    for (DWORD i = 0; i + 1 < dataSize; i += 2) {
      char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c == 0) break;
      text.push_back(c);
    }
    value.data = dovel::win::regSzData(text);
  } else {
    value.data.assign(data, data + dataSize);
  }
  Store store(true);
  auto it = store.tree.find(treeKey(path, view));
  if (it == store.tree.end()) return status(ERROR_FILE_NOT_FOUND);
  auto& values = it->second.values;
  auto same = std::find_if(values.begin(), values.end(), [&](const Value& v) {
    return dovel::win::equalsNoCase(v.name, value.name);
  });
  // A value of the same name keeps its place, and its name takes the new letter case.
  if (same != values.end()) {
    *same = std::move(value);
  } else {
    values.push_back(std::move(value));
  }
  return store.commit();
}

// RegDeleteValueW also finds the value without regard to case and reports ERROR_FILE_NOT_FOUND
// when the key or the value is missing.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::u16string path;
  int view = 0;
  if (!resolve(key, nullptr, 0, path, view)) return status(ERROR_INVALID_PARAMETER);
  Store store(true);
  auto it = store.tree.find(treeKey(path, view));
  if (it == store.tree.end()) return status(ERROR_FILE_NOT_FOUND);
  std::u16string name = valueName != nullptr ? valueName : u"";
  auto& values = it->second.values;
  auto same = std::find_if(values.begin(), values.end(),
                           [&](const Value& v) { return dovel::win::equalsNoCase(v.name, name); });
  if (same == values.end()) return status(ERROR_FILE_NOT_FOUND);
  values.erase(same);
  return store.commit();
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD, LPWSTR,
                      LPDWORD, void*) {
  std::u16string path;
  int view = 0;
  if (name == nullptr || nameSize == nullptr || !resolve(key, nullptr, 0, path, view)) {
    return status(ERROR_INVALID_PARAMETER);
  }
  Store store(false);
  std::string prefix = treeKey(path, view) + "\\";
  std::vector<std::u16string> children;
  // Direct children only: ids that start with the prefix and have no further '\' after it, named
  // by the last part of their stored path.
  for (const auto& [id, child] : store.tree) {
    if (id.compare(0, prefix.size(), prefix) != 0) continue;
    if (id.find('\\', prefix.size()) != std::string::npos) continue;
    children.push_back(child.path.substr(child.path.rfind(u'\\') + 1));
  }
  // Sub-keys below a redirected key sit under other ids than the key itself.
  if (!redirected(path)) {
    // Only the handle's own view is added: for "HKCU\Software" in view 64, the prefix
    // "0:hkcu\software\" turns into "64:hkcu\software\", which matches "64:hkcu\software\x".
    for (int v : {32, 64}) {
      std::string other = std::to_string(v) + prefix.substr(prefix.find(':'));
      for (const auto& [id, child] : store.tree) {
        if (v != view || id.compare(0, other.size(), other) != 0) continue;
        if (id.find('\\', other.size()) != std::string::npos) continue;
        children.push_back(child.path.substr(child.path.rfind(u'\\') + 1));
      }
    }
  }
  // The list is rebuilt from a fresh read at each call, so a change between calls shifts the
  // indexes.
  if (index >= children.size()) return status(ERROR_NO_MORE_ITEMS);
  const std::u16string& child = children[index];
  // *nameSize counts units with the terminator: "Run" needs at least 4 and leaves 3 on success; on
  // ERROR_MORE_DATA it is left unchanged.
  if (*nameSize <= child.size()) return status(ERROR_MORE_DATA);
  std::copy(child.begin(), child.end(), name);
  name[child.size()] = 0;
  *nameSize = static_cast<DWORD>(child.size());
  return ERROR_SUCCESS;
}

// Keeping the path next to the lock lets heldRegistry point at a string that lives exactly as long
// as the lock.
struct dovel::win::RegistryLock::Held {
  std::string path;
  FileLock lock;
};

// "ab" gives 61 00 62 00 00 00.
std::vector<BYTE> dovel::win::regSzData(const std::u16string& text) {
  std::vector<BYTE> data;
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

dovel::win::RegistryLock::RegistryLock() {
  // A nested RegistryLock on the same thread does nothing; the outer one keeps holding the lock.
  if (heldRegistry != nullptr) return;  // inside another one, which holds the lock already
  std::string path = registryFile();
  if (path.empty()) return;
  auto held = std::make_unique<Held>(Held{path, FileLock(path + ".lock", true)});
  // Without a lock held_ stays empty and heldRegistry null, so each Store then locks on its own.
  if (!held->lock.ok()) return;
  held_ = std::move(held);
  // The Held object is on the heap behind held_, so the pointer stays valid for the object's life.
  heldRegistry = &held_->path;
}

dovel::win::RegistryLock::~RegistryLock() {
  // Only the instance that took the lock clears the pointer; the lock itself is released
  // afterwards, when held_ is destroyed.
  if (held_) heldRegistry = nullptr;
}
