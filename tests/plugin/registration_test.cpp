// Registration of npDovel.so against the registry stand-in, through its exports called by a
// registration program: per user and machine-wide ("heat.exe"), DllInstall's command, and
// unregistration leaving the NoRemove keys. Every key written is compared with the expected
// tables, key by key and value by value.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "registry.h"
#include "winapi.h"
#include "test_env.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kClsid = "{4d7e1a90-3b62-5c18-9f04-a6e2c7d15b38}";
const std::string kAppId = "{E6A1F0C3-52D8-4F7B-9C24-8B3D07A5E961}";
const std::string kLibId = "{1f9a6c27-84be-5d03-b2e1-0c7d49f8a615}";
const std::string kDescription = "User version of plugin for Orvenna";
const std::string kCurrentVersion = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion";

// A value as the test expects it: REG_SZ text, or REG_DWORD when `dword` is set.
struct Expected {
  std::string text;
  bool dword = false;
  DWORD number = 0;
};
using Values = std::map<std::string, Expected>;  // "" is the default value
using Keys = std::map<std::string, Values>;      // full key path -> values

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DOVEL_REGISTRY", (dir + "/registry").c_str(), 1);
    tmpdir.set(dir.c_str());
    library = fs::canonical(dovel::testpaths::outDir() + "/npDovel.so").string();
    const std::string driver = dovel::testpaths::programDir() + "/regsvr_driver";
    fs::copy_file(driver, dir + "/regsvr");
    fs::create_directory(dir + "/tools");
    fs::copy_file(driver, dir + "/tools/heat.exe");
    // Same ending, other letter case: not the machine-wide registration program.
    fs::copy_file(driver, dir + "/tools/HEAT.EXE");
  }

  // Runs a registration program; its exit status (0: the export succeeded).
  int run(const std::string& program, std::vector<std::string> args, const std::string& lib = {}) {
    args.insert(args.begin(), lib.empty() ? library : lib);
    args.insert(args.begin(), program);
    dovel::testprocess::Options options;
    options.outputFile = "/dev/null";
    options.stderrTo = dovel::testprocess::Stderr::inherited;
    return dovel::testprocess::run(args, options).status;
  }

  // The keys a registration writes, with the class keys under `classes`.
  Keys registeredKeys(const std::string& classes, const std::string& lib) const {
    const std::string c = classes + "\\";
    const std::string dirOfLib = lib.substr(0, lib.rfind('/') + 1);
    Keys keys = remainingKeys(classes);
    auto add = [&](const std::string& path, Values values = {}) { keys[path] = std::move(values); };
    // REGISTRY 101
    add(c + "AppID\\" + kAppId, {{"", {"FireBreathWin"}}});
    add(c + "AppID\\npDovel.dll", {{"AppID", {kAppId}}});
    // REGISTRY 103, class keys
    add(c + "Korvane.Dovel.1", {{"", {kDescription}}});
    add(c + "Korvane.Dovel.1\\CLSID", {{"", {kClsid}}});
    add(c + "Korvane.Dovel", {{"", {kDescription}}});
    add(c + "Korvane.Dovel\\CLSID", {{"", {kClsid}}});
    add(c + "Korvane.Dovel\\CurVer", {{"", {"Korvane.Dovel.1"}}});
    const std::string k = c + "CLSID\\" + kClsid;
    add(k, {{"", {kDescription}}, {"AppID", {kAppId}}});
    add(k + "\\ProgID", {{"", {"Korvane.Dovel.1"}}});
    add(k + "\\VersionIndependentProgID", {{"", {"Korvane.Dovel"}}});
    add(k + "\\Programmable");
    add(k + "\\InprocServer32", {{"", {lib}}, {"ThreadingModel", {"Apartment"}}});
    add(k + "\\Control");
    add(k + "\\MiscStatus", {{"", {"0"}}});
    add(k + "\\MiscStatus\\1", {{"", {"131473"}}});
    add(k + "\\TypeLib", {{"", {kLibId}}});
    add(k + "\\Version", {{"", {"1"}}});
    add(c + "MIME\\Database\\Content Type\\application/x-dovel",
        {{"", {kDescription}}, {"Extension", {""}}, {"CLSID", {kClsid}}});
    // TYPELIB 1
    const std::string t = c + "TypeLib\\" + kLibId;
    add(t);
    add(t + "\\1.0", {{"", {"Dovel 1.0 Type Library"}}});
    add(t + "\\1.0\\FLAGS", {{"", {"0"}}});
    add(t + "\\1.0\\409");
    add(t + "\\1.0\\409\\win32", {{"", {lib}}});
    add(t + "\\1.0\\HELPDIR", {{"", {dirOfLib}}});
    const std::pair<const char*, const char*> interfaces[] = {
        {"{a3c85e12-6f40-5b9d-8e27-d41b90c6f27a}", "IFBControl"},
        {"{c0e4b871-9d25-5a6f-b3c8-2f17e05a94d6}", "IFBComJavascriptObject"},
        {"{7b2f9d04-e1a6-5c83-a45d-93e0f8b2c71e}", "IFBComEventSource"}};
    for (const auto& [iid, name] : interfaces) {
      const std::string i = c + "Interface\\" + iid;
      const std::string proxy = std::string(name) == "IFBComEventSource"
                                    ? "{00020420-0000-0000-C000-000000000046}"
                                    : "{00020424-0000-0000-C000-000000000046}";
      add(i, {{"", {name}}});
      add(i + "\\ProxyStubClsid", {{"", {proxy}}});
      add(i + "\\ProxyStubClsid32", {{"", {proxy}}});
      add(i + "\\TypeLib", {{"", {kLibId}}, {"Version", {"1.0"}}});
    }
    // REGISTRY 103, the current user's keys
    add(kCurrentVersion + "\\Ext\\PreApproved\\" + kClsid);
    const std::string s = kCurrentVersion + "\\Ext\\Stats\\" + kClsid;
    add(s);
    add(s + "\\iexplore", {{"Count", {"", true, 0}}});
    add(s + "\\iexplore\\AllowedDomains");
    add(s + "\\iexplore\\AllowedDomains\\orvenna.example");
    add("HKCU\\Software\\MozillaPlugins\\velmora.example/Dovel", {{"Path", {lib}}});
    return keys;
  }

  // What unregistration leaves: the NoRemove keys and the keys on the way to them.
  static Keys remainingKeys(const std::string& classes) {
    Keys keys;
    for (const std::string& path :
         {std::string("HKCU\\Software"), std::string("HKCU\\Software\\Microsoft"),
          std::string("HKCU\\Software\\Microsoft\\Windows"), kCurrentVersion,
          kCurrentVersion + "\\Ext", kCurrentVersion + "\\Ext\\PreApproved",
          kCurrentVersion + "\\Ext\\Stats", std::string("HKCU\\Software\\MozillaPlugins"),
          classes + "\\AppID", classes + "\\CLSID", classes + "\\MIME",
          classes + "\\MIME\\Database", classes + "\\MIME\\Database\\Content Type",
          classes + "\\TypeLib", classes + "\\Interface"}) {
      keys[path];
    }
    if (classes == "HKCU\\Software\\Classes") keys[classes];
    return keys;
  }

  // Every key of the registry below HKCR and HKCU, as full paths.
  static std::set<std::string> allKeys() {
    std::set<std::string> out;
    walk(HKEY_CLASSES_ROOT, "HKCR", out);
    walk(HKEY_CURRENT_USER, "HKCU", out);
    return out;
  }

  static void walk(HKEY key, const std::string& path, std::set<std::string>& out) {
    for (DWORD i = 0;; ++i) {
      char16_t name[512];
      DWORD size = 512;
      if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      std::string child = path + "\\" + dovel::win::toUtf8(std::u16string(name, size));
      out.insert(child);
      HKEY sub = nullptr;
      ASSERT_EQ(RegOpenKeyExW(key, std::u16string(name, size).c_str(), 0, KEY_READ, &sub),
                ERROR_SUCCESS);
      walk(sub, child, out);
      RegCloseKey(sub);
    }
  }

  static HKEY open(const std::string& path) {
    HKEY root = path.rfind("HKCR\\", 0) == 0 ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
    std::u16string sub = dovel::win::fromUtf8(path.substr(5));
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return key;
  }

  // The registry holds exactly these keys, each with (at least) these values.
  static void expectRegistry(const Keys& expected) {
    std::set<std::string> wanted;
    for (const auto& entry : expected) wanted.insert(entry.first);
    std::set<std::string> found = allKeys();
    for (const std::string& key : wanted) EXPECT_TRUE(found.count(key)) << "missing key " << key;
    for (const std::string& key : found) EXPECT_TRUE(wanted.count(key)) << "unexpected key " << key;
    for (const auto& [path, values] : expected) {
      HKEY key = open(path);
      if (key == nullptr) continue;
      for (const auto& [name, value] : values) {
        std::u16string valueName = dovel::win::fromUtf8(name);
        DWORD type = 0;
        BYTE data[2048];
        DWORD size = sizeof data;
        ASSERT_EQ(RegQueryValueExW(key, valueName.c_str(), nullptr, &type, data, &size),
                  ERROR_SUCCESS)
            << path << " value " << name;
        if (value.dword) {
          ASSERT_EQ(type, REG_DWORD) << path << " " << name;
          DWORD number = 0;
          std::memcpy(&number, data, sizeof number);
          EXPECT_EQ(number, value.number) << path << " " << name;
        } else {
          ASSERT_EQ(type, REG_SZ) << path << " " << name;
          std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
          if (!text.empty() && text.back() == 0) text.pop_back();
          EXPECT_EQ(dovel::win::toUtf8(text), value.text) << path << " " << name;
        }
      }
      RegCloseKey(key);
    }
  }

  dovel::testfiles::ScratchDir scratch{"dovel-registration"};
  const std::string dir = scratch.path();
  std::string library;
  dovel::testenv::SavedEnv tmpdir{"TMPDIR"};
};

constexpr const char* kPerUser = "HKCU\\Software\\Classes";
constexpr const char* kMachine = "HKCR";

TEST_F(Registration, PerUserFromAnyProgramThenUnregistered) {
  ASSERT_EQ(run(dir + "/regsvr", {"register"}), 0);
  expectRegistry(registeredKeys(kPerUser, library));
  // Registering again changes nothing.
  ASSERT_EQ(run(dir + "/regsvr", {"register"}), 0);
  expectRegistry(registeredKeys(kPerUser, library));
  ASSERT_EQ(run(dir + "/regsvr", {"unregister"}), 0);
  expectRegistry(remainingKeys(kPerUser));
}

TEST_F(Registration, MachineWideFromHeatThenUnregistered) {
  ASSERT_EQ(run(dir + "/tools/heat.exe", {"register"}), 0);
  expectRegistry(registeredKeys(kMachine, library));
  ASSERT_EQ(run(dir + "/tools/heat.exe", {"unregister"}), 0);
  expectRegistry(remainingKeys(kMachine));
}

TEST_F(Registration, HeatRuleComparesLetterCase) {
  ASSERT_EQ(run(dir + "/tools/HEAT.EXE", {"register"}), 0);
  expectRegistry(registeredKeys(kPerUser, library));
}

// DllInstall's command selects per-user registration only when it is "user" in any letter case;
// outside "heat.exe" registration is per user whatever the command.
TEST_F(Registration, InstallCommandSelectsMode) {
  struct Case {
    const char* program;
    const char* command;
    const char* classes;
  } cases[] = {
      {"/tools/heat.exe", "user", kPerUser},  {"/tools/heat.exe", "USER", kPerUser},
      {"/tools/heat.exe", "users", kMachine}, {"/tools/heat.exe", "", kMachine},
      {"/regsvr", "users", kPerUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.command);
    ASSERT_EQ(run(dir + c.program, {"install", c.command}), 0);
    expectRegistry(registeredKeys(c.classes, library));
    ASSERT_EQ(run(dir + c.program, {"uninstall", c.command}), 0);
    expectRegistry(remainingKeys(c.classes));
    fs::remove(dir + "/registry");
  }
}

// Keys that others keep under the NoRemove keys survive unregistration; a ForceRemove key is
// emptied before it is written.
TEST_F(Registration, OthersKeysStayAndForceRemoveKeysStartEmpty) {
  HKEY key = nullptr;
  const std::u16string other = u"Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, other.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::u16string stale =
      u"Software\\Classes\\CLSID\\" + dovel::win::fromUtf8(kClsid) + u"\\Stale";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, stale.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(run(dir + "/regsvr", {"register"}), 0);
  Keys expected = registeredKeys(kPerUser, library);
  expected[std::string(kPerUser) + "\\CLSID\\{00000000-0000-0000-0000-000000000001}"];
  expectRegistry(expected);

  ASSERT_EQ(run(dir + "/regsvr", {"unregister"}), 0);
  expected = remainingKeys(kPerUser);
  expected[std::string(kPerUser) + "\\CLSID\\{00000000-0000-0000-0000-000000000001}"];
  expectRegistry(expected);
}

// The library's path is data: a path holding a quote or a percent sign is written as it is and
// cannot change what the registry scripts do.
TEST_F(Registration, LibraryPathIsWrittenAsData) {
  const std::string odd = dir + "/it's 100%MODULE% here";
  fs::create_directory(odd);
  fs::copy_file(library, odd + "/npDovel.so");
  ASSERT_EQ(run(dir + "/regsvr", {"register"}, odd + "/npDovel.so"), 0);
  expectRegistry(registeredKeys(kPerUser, odd + "/npDovel.so"));
}

// Registrations that start at one moment on an empty registry each succeed, and the registry
// ends as one registration leaves it.
TEST_F(Registration, RegistrationsAtOnceAllSucceed) {
  const int programs = 8;
  const std::string program = dir + "/regsvr";
  std::vector<int> statuses = dovel::testprocess::runTogether(programs, [&](int i) {
    const std::string out = dir + "/answer" + std::to_string(i);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 126;
    ::execl(program.c_str(), program.c_str(), library.c_str(), "register",
            static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(statuses, std::vector<int>(programs, 0));
  for (int i = 0; i < programs; ++i)
    EXPECT_EQ(dovel::testfiles::readFile(dir + "/answer" + std::to_string(i)), "00000000\n") << i;
  expectRegistry(registeredKeys(kPerUser, library));
}

// A library whose path is not valid UTF-8 could only be registered under another name (its bytes
// replaced): registration fails and writes nothing.
TEST_F(Registration, LibraryPathThatIsNotUtf8IsRefused) {
  const std::string odd = dir + "/latin1 caf\xe9";
  fs::create_directory(odd);
  fs::copy_file(library, odd + "/npDovel.so");
  EXPECT_NE(run(dir + "/regsvr", {"register"}, odd + "/npDovel.so"), 0);
  EXPECT_EQ(allKeys(), std::set<std::string>());
}

TEST_F(Registration, UnregisteringWhatWasNeverRegisteredSucceeds) {
  ASSERT_EQ(run(dir + "/regsvr", {"unregister"}), 0);
  ASSERT_EQ(run(dir + "/tools/heat.exe", {"unregister"}), 0);
}

}  // namespace
