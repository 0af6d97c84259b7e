// The registrar: reads registry scripts in the component library's format and applies them to
// the registry stand-in; writes and removes the registry keys of a type library from its data.
// Not here: the export functions that decide what to apply (registration_exports.cpp).
#include "registration.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "winsys.h"

namespace FB {

bool findResource(const char* type, int id, std::string_view& bytes) {
  for (std::size_t i = 0; i < moduleResourceCount; ++i) {
    const ModuleResource& resource = moduleResources[i];
    if (resource.id == id && std::strcmp(resource.type, type) == 0) {
      bytes = std::string_view(reinterpret_cast<const char*>(resource.data), resource.size);
      return true;
    }
  }
  return false;
}

namespace registration {
namespace {

bool perUserMode = false;
std::atomic<int> instanceCount{0};

// Anchor for dladdr: its address lies in the module that holds the kit.
void moduleAnchor() {}

// ---- Reading a script ----

enum class Mark { None, NoRemove, ForceRemove, Delete };

struct Value {
  std::string name;  // empty: the key's default value
  char type = 's';   // 's' (REG_SZ) or 'd' (REG_DWORD)
  std::string data;
};

struct KeyNode {
  Mark mark = Mark::None;
  std::string name;
  std::optional<Value> defaultValue;
  std::vector<Value> values;
  std::vector<KeyNode> children;
};

struct RootNode {
  std::string name;
  std::vector<KeyNode> keys;
};

class ScriptError {};

class Reader {
 public:
  Reader(std::string_view text, const Tokens& tokens) : text_(text), tokens_(tokens) {}

  std::vector<RootNode> roots() {
    std::vector<RootNode> out;
    while (true) {
      std::optional<Token> root = next();
      if (!root) break;
      static const char* const known[] = {"HKCR", "HKEY_CLASSES_ROOT",  "HKCU", "HKEY_CURRENT_USER",
                                          "HKLM", "HKEY_LOCAL_MACHINE", "HKU",  "HKEY_USERS"};
      bool isRoot = false;
      for (const char* name : known) isRoot = isRoot || (!root->quoted && root->text == name);
      if (!isRoot) throw ScriptError();
      RootNode node;
      node.name = root->text;
      expect("{");
      node.keys = keys();
      out.push_back(std::move(node));
    }
    return out;
  }

 private:
  struct Token {
    std::string text;
    bool quoted;
  };

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // A quoted text ('' inside stands for one quote) or a run of characters up to white space.
  std::optional<Token> next() {
    skipSpace();
    if (pos_ >= text_.size()) return std::nullopt;
    Token token{{}, false};
    if (text_[pos_] == '\'') {
      token.quoted = true;
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) throw ScriptError();
        char c = text_[pos_++];
        if (c == '\'') {
          if (pos_ < text_.size() && text_[pos_] == '\'') {
            token.text.push_back('\'');
            ++pos_;
            continue;
          }
          break;
        }
        token.text.push_back(c);
      }
    } else {
      while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != '\t' &&
             text_[pos_] != '\r' && text_[pos_] != '\n') {
        token.text.push_back(text_[pos_++]);
      }
    }
    token.text = replace(token.text);
    return token;
  }

  std::optional<Token> peek() {
    std::size_t saved = pos_;
    std::optional<Token> token = next();
    pos_ = saved;
    return token;
  }

  Token need() {
    std::optional<Token> token = next();
    if (!token) throw ScriptError();
    return *token;
  }

  void expect(const char* word) {
    Token token = need();
    if (token.quoted || token.text != word) throw ScriptError();
  }

  static bool isWord(const std::optional<Token>& token, const char* word) {
    return token && !token->quoted && token->text == word;
  }

  // %NAME% by its replacement, "%%" by "%"; an unknown token makes the script unreadable.
  std::string replace(const std::string& text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        out.push_back(text[i]);
        continue;
      }
      std::size_t end = text.find('%', i + 1);
      if (end == std::string::npos) throw ScriptError();
      std::string name = text.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out.push_back('%');
      } else {
        auto found = tokens_.find(name);
        if (found == tokens_.end()) throw ScriptError();
        out += found->second;
      }
      i = end;
    }
    return out;
  }

  Value valueAfterEquals(std::string name) {
    Token type = need();
    if (type.quoted || (type.text != "s" && type.text != "d")) throw ScriptError();
    Value value;
    value.name = std::move(name);
    value.type = type.text[0];
    value.data = need().text;
    return value;
  }

  // Keys up to the closing brace of the enclosing block.
  std::vector<KeyNode> keys() {
    std::vector<KeyNode> out;
    while (true) {
      Token token = need();
      if (!token.quoted && token.text == "}") return out;
      if (!token.quoted && token.text == "val") {
        throw ScriptError();  // values belong to keys, not to a root
      }
      out.push_back(key(token));
    }
  }

  KeyNode key(Token first) {
    KeyNode node;
    if (!first.quoted && first.text == "NoRemove") {
      node.mark = Mark::NoRemove;
    } else if (!first.quoted && first.text == "ForceRemove") {
      node.mark = Mark::ForceRemove;
    } else if (!first.quoted && first.text == "Delete") {
      node.mark = Mark::Delete;
    }
    Token name = node.mark == Mark::None ? first : need();
    if (!name.quoted && (name.text == "{" || name.text == "}" || name.text == "="))
      throw ScriptError();
    if (name.text.empty() || name.text.find('\\') != std::string::npos) throw ScriptError();
    node.name = name.text;
    if (isWord(peek(), "=")) {
      next();
      node.defaultValue = valueAfterEquals("");
    }
    if (isWord(peek(), "{")) {
      next();
      while (true) {
        Token token = need();
        if (!token.quoted && token.text == "}") break;
        if (!token.quoted && token.text == "val") {
          std::string valueName = need().text;
          expect("=");
          node.values.push_back(valueAfterEquals(valueName));
          continue;
        }
        node.children.push_back(key(token));
      }
    }
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  const Tokens& tokens_;
};

// ---- Writing to the registry ----

class OpenKey {
 public:
  OpenKey() = default;
  explicit OpenKey(HKEY key) : key_(key) {}
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

std::u16string wide(const std::string& text) { return dovel::win::fromUtf8(text); }

bool setValue(HKEY key, const Value& value) {
  std::u16string name = wide(value.name);
  if (value.type == 'd') {
    // Decimal, or hexadecimal after "0x"; empty data gives 0.
    char* end = nullptr;
    unsigned long long number = value.data.empty() ? 0 : std::strtoull(value.data.c_str(), &end, 0);
    if ((!value.data.empty() && *end != '\0') || number > 0xFFFFFFFFull) return false;
    DWORD data = static_cast<DWORD>(number);
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                          sizeof data) == ERROR_SUCCESS;
  }
  std::vector<BYTE> bytes = dovel::win::regSzData(wide(value.data));
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, bytes.data(),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool hasSubKeys(HKEY key) {
  char16_t name[256];
  DWORD size = 256;
  LSTATUS rc = RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
  return rc != static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
}

bool deleteTree(HKEY parent, const std::u16string& name) {
  LSTATUS rc = RegDeleteTreeW(parent, name.c_str());
  return rc == ERROR_SUCCESS || rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

bool registerKeys(HKEY parent, const std::vector<KeyNode>& keys) {
  for (const KeyNode& node : keys) {
    std::u16string name = wide(node.name);
    if (node.mark == Mark::Delete) {
      if (!deleteTree(parent, name)) return false;
      continue;
    }
    if (node.mark == Mark::ForceRemove && !deleteTree(parent, name)) return false;
    OpenKey key;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.out(), nullptr) != ERROR_SUCCESS) {
      return false;
    }
    if (node.defaultValue && !setValue(key.get(), *node.defaultValue)) return false;
    for (const Value& value : node.values) {
      if (!setValue(key.get(), value)) return false;
    }
    if (!registerKeys(key.get(), node.children)) return false;
  }
  return true;
}

// Undoing never stops at a key that is already gone.
bool unregisterKeys(HKEY parent, const std::vector<KeyNode>& keys) {
  bool ok = true;
  for (const KeyNode& node : keys) {
    std::u16string name = wide(node.name);
    if (node.mark == Mark::ForceRemove) {
      ok = deleteTree(parent, name) && ok;
      continue;
    }
    if (node.mark == Mark::Delete) continue;
    bool empty = false;
    {
      OpenKey key;
      LSTATUS rc = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.out());
      if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) continue;
      if (rc != ERROR_SUCCESS) {
        ok = false;
        continue;
      }
      for (const Value& value : node.values) RegDeleteValueW(key.get(), wide(value.name).c_str());
      ok = unregisterKeys(key.get(), node.children) && ok;
      empty = !hasSubKeys(key.get());
    }
    if (node.mark == Mark::None && empty) {
      LSTATUS rc = RegDeleteKeyW(parent, name.c_str());
      ok = (rc == ERROR_SUCCESS || rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) && ok;
    }
  }
  return ok;
}

// The key a script's root names; HKCR goes to the current user's classes in per-user mode.
// False when the per-user classes key cannot be made or (when undoing) does not exist.
bool rootKey(const std::string& name, bool install, OpenKey& owned, HKEY& key) {
  if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") {
    if (!perUserMode) {
      key = HKEY_CLASSES_ROOT;
      return true;
    }
    LSTATUS rc = install ? RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                           owned.out(), nullptr)
                         : RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, KEY_ALL_ACCESS,
                                         owned.out());
    key = owned.get();
    return rc == ERROR_SUCCESS;
  }
  if (name == "HKCU" || name == "HKEY_CURRENT_USER") {
    key = HKEY_CURRENT_USER;
  } else if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") {
    key = HKEY_LOCAL_MACHINE;
  } else {
    key = HKEY_USERS;
  }
  return true;
}

}  // namespace

void instanceCreated() { ++instanceCount; }
void instanceDestroyed() { --instanceCount; }
int liveInstances() { return instanceCount.load(); }

bool perUser() { return perUserMode; }
void setPerUser(bool on) { perUserMode = on; }

std::u16string modulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  const char* path = ::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  // Bytes that are no UTF-8 would come out as U+FFFD, naming another file.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0) <= 0) return {};
  return dovel::win::fromUtf8(path);
}

std::u16string processPath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return dovel::win::fromUtf8(std::string(buffer, static_cast<std::size_t>(n)));
}

HRESULT applyScript(std::string_view script, const Tokens& tokens, bool install) {
  std::vector<RootNode> roots;
  try {
    roots = Reader(script, tokens).roots();
  } catch (const ScriptError&) {
    return DISP_E_EXCEPTION;
  }
  bool ok = true;
  for (const RootNode& root : roots) {
    OpenKey owned;
    HKEY key = nullptr;
    if (!rootKey(root.name, install, owned, key)) {
      if (install) return DISP_E_EXCEPTION;
      continue;  // the per-user classes key is missing: nothing of the root was ever written
    }
    ok = (install ? registerKeys(key, root.keys) : unregisterKeys(key, root.keys)) && ok;
    if (!ok && install) return DISP_E_EXCEPTION;
  }
  return ok ? S_OK : DISP_E_EXCEPTION;
}

namespace {

// A text as a quoted script name or value: quotes doubled, "%" written as "%%".
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out + "'";
}

// Proxy/stub classes of the automation marshaller: dual and automation interfaces, dispinterfaces.
constexpr const char* kOleAutomationProxy = "{00020424-0000-0000-C000-000000000046}";
constexpr const char* kDispatchProxy = "{00020420-0000-0000-C000-000000000046}";

}  // namespace

// Type-library data: one entry per line, fields separated by tabs, "#" starts a comment line.
//   library        name  {libid}  version  lcid  platform  help text
//   interface      name  {iid}    dual|oleautomation  base  help text
//   dispinterface  name  {iid}    help text
//   coclass        name  {clsid}  flags  help text  interfaces...
// Registration writes what the platform's type-library registration writes for it: the library
// under TypeLib and each interface of its own under Interface; classes are the control's
// registry script's business.
HRESULT applyTypeLibrary(std::string_view data, const std::u16string& path, bool install) {
  std::string libraryKeys, interfaceKeys, libid, version;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string line(data.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = dovel::win::split(line, '\t');
    if (f[0] == "library" && f.size() == 7 && libid.empty()) {
      libid = f[2];
      version = f[3];
      char lcid[16];
      std::snprintf(lcid, sizeof lcid, "%x",
                    static_cast<unsigned>(std::strtoul(f[4].c_str(), nullptr, 10)));
      libraryKeys = "NoRemove TypeLib { " + quoted(libid) + " { ForceRemove " + quoted(version) +
                    " = s " + quoted(f[6]) + " { FLAGS = s '0' " + quoted(lcid) + " { " +
                    quoted(f[5]) + " = s '%PATH%' } HELPDIR = s '%DIR%' } } }\n";
    } else if ((f[0] == "interface" && f.size() == 6) ||
               (f[0] == "dispinterface" && f.size() == 4)) {
      const char* proxy = f[0] == "interface" ? kOleAutomationProxy : kDispatchProxy;
      interfaceKeys += "ForceRemove " + quoted(f[2]) + " = s " + quoted(f[1]) +
                       " { ProxyStubClsid = s " + quoted(proxy) + " ProxyStubClsid32 = s " +
                       quoted(proxy) + " TypeLib = s '%LIBID%' { val Version = s '%VERSION%' } }\n";
    } else if (f[0] != "coclass") {
      return DISP_E_EXCEPTION;
    }
  }
  if (libid.empty()) return DISP_E_EXCEPTION;
  std::string script =
      "HKCR {\n" + libraryKeys + "NoRemove Interface {\n" + interfaceKeys + "}\n}\n";
  std::string pathText = dovel::win::toUtf8(path);
  std::size_t cut = pathText.rfind('/');
  Tokens tokens{{"PATH", pathText},
                {"DIR", cut == std::string::npos ? std::string() : pathText.substr(0, cut + 1)},
                {"LIBID", libid},
                {"VERSION", version}};
  // Undoing removes the library's version key, then its own key once no other version is left.
  return applyScript(script, tokens, install);
}

}  // namespace registration
}  // namespace FB
