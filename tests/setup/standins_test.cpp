// The system stand-ins the setup program stands on: command-line splitting, processes and
// their 32-bit exit codes, the registry views, file search, the reboot marker, timestamps.
#include <sys/wait.h>

#include "fifo_guard.h"
#include "fixture.h"

namespace setuptest {
namespace {

TEST(CommandLineSplit, FollowsTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a  b\tc", {u"prog", u"a", u"b", u"c"}},
      {u"\"C:\\Program Files\\x.exe\" \"a b\" c", {u"C:\\Program Files\\x.exe", u"a b", u"c"}},
      {u"prog a\\\\b \\\"q\\\" x\\\\\\\"y", {u"prog", u"a\\\\b", u"\"q\"", u"x\\\"y"}},
      {u"prog \"a\\\\\" b", {u"prog", u"a\\", u"b"}},
      {u"prog \"a\"\"b\" c", {u"prog", u"a\"b", u"c"}},
      {u"prog PROP=\"x y\" ", {u"prog", u"PROP=x y"}},
      {u"prog \"\" x", {u"prog", u"", u"x"}},
      // The provider setup line: the log path keeps its quotes inside the -args value.
      {u"csp\\Setup.exe -args \"/qb /Lv! \"\"\"C:\\t\\csp.log\"\"\" a b \" -noreboot",
       {u"csp\\Setup.exe", u"-args", u"/qb /Lv! \"C:\\t\\csp.log\" a b ", u"-noreboot"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.args, CommandLineToArgs(c.line)) << toUtf8(c.line);
  }
}

TEST(CommandLineSplit, QuotingGivesEveryArgumentBack) {
  const std::vector<std::u16string> args = {u"plain",  u"two words", u"",       u"q\"uote",
                                            u"tail\\", u"tail\\ x",  u"\\\\\"", u"tab\there"};
  std::u16string line = u"prog";
  for (const auto& arg : args) line += u" " + dovel::win::quoteArgument(arg);
  std::vector<std::u16string> back = CommandLineToArgs(line);
  back.erase(back.begin());
  EXPECT_EQ(args, back);
}

class StandIns : public SetupTest {};

TEST_F(StandIns, ProcessExitCodesKeepAll32Bits) {
  std::string script = work + "/exit.sh";
  std::ofstream(script) << "#!/bin/bash\necho \"$1\" >&\"$DOVEL_EXIT_CODE_FD\"\nexit $1\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string plain = work + "/plain.sh";
  std::ofstream(plain) << "#!/bin/bash\nexit $1\n";
  fs::permissions(plain, fs::perms::owner_all);
  for (DWORD code : {0u, 3u, 1602u, 1641u, 3010u, 3011u, 0xC0000005u}) {
    EXPECT_EQ(code, dovel::setup::runProcessAndWait(u"exit.sh " + fromUtf8(std::to_string(code))))
        << "code " << code;
  }
  // A program the child started wrote to the same pipe first: the child's own code counts.
  std::string nested = work + "/nested.sh";
  std::ofstream(nested) << "#!/bin/bash\n'" << script
                        << "' 1603\necho 3010 >&\"$DOVEL_EXIT_CODE_FD\"\nexit 3010\n";
  fs::permissions(nested, fs::perms::owner_all);
  EXPECT_EQ(3010u, dovel::setup::runProcessAndWait(u"nested.sh"));
  // A program that does not report its code gives its exit status.
  EXPECT_EQ(7u, dovel::setup::runProcessAndWait(u".\\plain.sh 7"));
  // A program that exits with 255 for any code above 255 (as signsetup does) keeps its full code;
  // a reported code that fits neither form of the status does not count.
  std::string capped = work + "/capped.sh";
  std::ofstream(capped) << "#!/bin/bash\necho \"$1\" >&\"$DOVEL_EXIT_CODE_FD\"\nexit $2\n";
  fs::permissions(capped, fs::perms::owner_all);
  EXPECT_EQ(1603u, dovel::setup::runProcessAndWait(u"capped.sh 1603 255"));
  EXPECT_EQ(0u, dovel::setup::runProcessAndWait(u"capped.sh 1603 0"));
  EXPECT_EQ(255u, dovel::setup::runProcessAndWait(u"capped.sh 200 255"));
  // Not there: the system error code.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, dovel::setup::runProcessAndWait(u"missing\\Setup.exe -x"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, dovel::setup::runProcessAndWait(u"no-such-program-here"));
}

TEST_F(StandIns, ChildSeesTheExactCommandLineAndNoShell) {
  std::string script = work + "/show.sh";
  std::ofstream(script) << "#!/bin/bash\nprintf '%s\\n' \"$DOVEL_COMMAND_LINE\" \"$#\" \"$1\" > '"
                        << dir << "/shown'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::u16string line = u"show.sh  \"a;b $(touch injected)\"  ";
  EXPECT_EQ(0u, dovel::setup::runProcessAndWait(line));
  EXPECT_EQ(toUtf8(line) + "\n1\na;b $(touch injected)\n", readFile(dir + "/shown"));
  EXPECT_FALSE(fs::exists(work + "/injected"));
}

TEST_F(StandIns, RegistryViewsAreSeparateBelowSoftware) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Deep", 0, nullptr,
                                           0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr));
  DWORD one = 1;
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
  const char16_t text[] = u"значение\tс табуляцией";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Text", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(text), sizeof(text)));
  RegCloseKey(key);

  // The 64-bit view has no such key; the 32-bit view (this process's own) has both values.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND),
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Deep", 0, KEY_READ | KEY_WOW64_64KEY,
                          &key));
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\test\\deep", 0, KEY_READ, &key));
  DWORD type = 0, value = 0, size = sizeof(value);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"number", nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &size));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(1u, value);
  char16_t back[64] = {};
  size = 4;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_MORE_DATA),
            RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(back), &size));
  EXPECT_EQ(sizeof(text), size);
  size = sizeof(back);
  EXPECT_EQ(ERROR_SUCCESS,
            RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(back), &size));
  EXPECT_EQ(std::u16string(text), std::u16string(back));
  RegCloseKey(key);

  // A key with sub-keys is not deleted by RegDeleteKeyExW.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED),
            RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Test", KEY_WOW64_32KEY, 0));
  EXPECT_EQ(ERROR_SUCCESS,
            RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Deep", KEY_WOW64_32KEY, 0));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND),
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Deep", 0, KEY_READ, &key));
  EXPECT_FALSE(fs::exists(dir + "/registry.tmp." + std::to_string(getpid())));
}

TEST_F(StandIns, RegistryLosesNoChangeOfProcessesWritingAtOnce) {
  constexpr int kProcesses = 6, kKeys = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeys; ++k) {
        std::u16string name =
            fromUtf8("Software\\Race\\p" + std::to_string(p) + "k" + std::to_string(k));
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr) != 0) {
          ++failures;
          continue;
        }
        DWORD value = static_cast<DWORD>(p * 100 + k);
        failures +=
            RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) != 0;
        RegCloseKey(key);
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      std::u16string name =
          fromUtf8("Software\\Race\\p" + std::to_string(p) + "k" + std::to_string(k));
      HKEY key = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &key))
          << toUtf8(name);
      DWORD value = 0, size = 4;
      EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"v", nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(&value), &size));
      EXPECT_EQ(static_cast<DWORD>(p * 100 + k), value);
      RegCloseKey(key);
    }
  }
}

TEST_F(StandIns, DamagedRegistryLinesAreDropped) {
  std::ofstream(dir + "/registry")
      << "K\t32\tHKCU\\\\Software\\\\X\nV\tbad\t4\tzz00\nV\tgood\t4\t01000000\ngarbage\n";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, KEY_READ | KEY_WOW64_32KEY, &key));
  DWORD value = 0, size = 4;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"good", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(&value), &size));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND),
            RegQueryValueExW(key, u"bad", nullptr, nullptr, nullptr, &size));
  RegCloseKey(key);
}

// The registry's and the installed products' folders must be the user's own: a folder that is
// writable by all or reached through a link is refused, with the reason on stderr.
TEST_F(StandIns, StateFoldersThatAreNotTheUsersOwnAreRefused) {
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"writable by all", false}, {"a link to a private folder", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir + "/state" + std::to_string(n),
                      real = dir + "/real" + std::to_string(n);
    ++n;
    if (c.link) {
      fs::create_directory(real);
      fs::create_directory_symlink(real, folder);
    } else {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::all);
    }
    setenv("DOVEL_REGISTRY", (folder + "/registry").c_str(), 1);
    setenv("DOVEL_MSI_HOME", folder.c_str(), 1);
    testing::internal::CaptureStderr();
    HKEY key = nullptr;
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED),
              RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Refused", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_FALSE(dovel::msi::registerProduct(
        {toUtf8(dovel::setup::kPluginProductCode), "1.0.9", "trelmix.msi", "Test", {"NPSIGNET"}}));
    EXPECT_TRUE(dovel::msi::loadProducts().empty());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("refusing the folder " + folder + ": it is "), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(c.link ? real : folder));
  }
}

// A FIFO in place of the registry's file or of its lock holds no call up: it is refused at once
// with the reason, reads find nothing and changes fail.
TEST_F(StandIns, RegistryFifosAreRefusedAtOnce) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kept", 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &key, nullptr));
  RegCloseKey(key);
  const std::string file = dir + "/registry";
  fs::rename(file, dir + "/registry.saved");
  for (const std::string& fifo : {file, file + ".lock"}) {
    SCOPED_TRACE(fifo);
    if (fifo != file) fs::rename(dir + "/registry.saved", file);
    fs::remove(fifo);
    ASSERT_TRUE(dovel::testfifo::make(fifo));
    testing::internal::CaptureStderr();
    LSTATUS created = ERROR_SUCCESS;
    EXPECT_TRUE(dovel::testfifo::returnsPromptly(
        [&] {
          HKEY made = nullptr;
          created = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\New", 0, nullptr, 0, KEY_WRITE,
                                    nullptr, &made, nullptr);
          if (created == ERROR_SUCCESS) RegCloseKey(made);
        },
        {fifo}));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED), created);
    EXPECT_NE(std::string::npos, said.find(fifo + ": it is not a regular file")) << said;
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

// A key line's view is "0", "32" or "64" exactly; any other text drops the key with its values
// (it used to be read as a number, so "abc" gave view 0 and "32x" gave 32).
TEST_F(StandIns, RegistryViewFieldIsCheckedExactly) {
  setenv("DOVEL_WIN_WOW64", "0", 1);  // a 64-bit process: the 64-bit view is its own
  struct Case {
    const char* view;
    bool in32, in64;
  } cases[] = {
      {"32", true, false},   {"64", false, true},   {"0", true, true},
      {"", false, false},    {"x", false, false},   {"32x", false, false},
      {" 32", false, false}, {"-32", false, false}, {"4294967328", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("view \"") + c.view + "\"");
    // Keys not below Software are shared by the views; only "0" names those in the file.
    const char* path = std::string(c.view) == "0" ? "HKCU\\\\Shared" : "HKCU\\\\Software\\\\X";
    const char16_t* sub = std::string(c.view) == "0" ? u"Shared" : u"Software\\X";
    std::ofstream(dir + "/registry", std::ios::trunc)
        << "K\t" << c.view << "\t" << path << "\nV\tv\t4\t01000000\n";
    for (REGSAM viewFlag : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
      HKEY key = nullptr;
      LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, sub, 0, KEY_READ | viewFlag, &key);
      EXPECT_EQ(viewFlag == KEY_WOW64_32KEY ? c.in32 : c.in64, rc == ERROR_SUCCESS) << viewFlag;
      if (rc == ERROR_SUCCESS) RegCloseKey(key);
    }
  }
}

TEST_F(StandIns, RebootMarkerLivesInThe32BitView) {
  setenv("DOVEL_WIN_WOW64", "0", 1);  // a 64-bit process: its own view is the 64-bit one
  EXPECT_FALSE(rebootMarker());
  dovel::setup::setRebootFlag();
  EXPECT_TRUE(rebootMarker());
  HKEY key = nullptr;
  EXPECT_NE(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\NeedBstrReboot", 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\NeedBstrReboot", 0,
                                         KEY_READ | KEY_WOW64_32KEY, &key));
  RegCloseKey(key);
  EXPECT_EQ(ERROR_SUCCESS, dovel::setup::clearRebootFlag());
  EXPECT_FALSE(rebootMarker());
  EXPECT_NE(ERROR_SUCCESS, dovel::setup::clearRebootFlag());
}

TEST_F(StandIns, TimestampsOfOneSecondAreEqual) {
  std::string a = toUtf8(dovel::setup::formatTimestamp());
  std::string b = toUtf8(dovel::setup::formatTimestamp());
  EXPECT_TRUE(isTimestamp(a)) << a;
  if (a != b) {  // the second turned in between: once more
    a = toUtf8(dovel::setup::formatTimestamp());
    b = toUtf8(dovel::setup::formatTimestamp());
  }
  EXPECT_EQ(a, b);
}

TEST_F(StandIns, EnvironmentTellsMissingFromEmpty) {
  WCHAR buffer[8];
  unsetenv("DOVEL_TEST_UNSET");
  EXPECT_EQ(0u, GetEnvironmentVariableW(u"DOVEL_TEST_UNSET", buffer, 8));
  EXPECT_EQ(ERROR_ENVVAR_NOT_FOUND, GetLastError());
  setenv("TMP", "", 1);
  EXPECT_EQ(0u, GetEnvironmentVariableW(u"TMP", buffer, 8));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  setenv("TMP", "/a/longer/path", 1);
  EXPECT_EQ(15u, GetEnvironmentVariableW(u"TMP", buffer, 8));
}

// Windows always sets TMP and TEMP; unset here, they name the user's temporary directory.
TEST_F(StandIns, UnsetTmpAndTempNameTheTemporaryDirectory) {
  const std::string tmp = dir + "/tmp";  // the fixture's TMPDIR
  for (const char16_t* name : {u"TMP", u"TEMP", u"Temp"}) {
    SCOPED_TRACE(toUtf8(name));
    unsetenv("TMP");
    unsetenv("TEMP");
    unsetenv("Temp");
    WCHAR buffer[512];
    DWORD length = GetEnvironmentVariableW(name, buffer, 512);
    EXPECT_EQ(tmp, toUtf8(std::u16string(buffer, length)));
    setenv("TEMP", "/elsewhere", 1);  // a set value is kept
    length = GetEnvironmentVariableW(u"TEMP", buffer, 512);
    EXPECT_EQ("/elsewhere", toUtf8(std::u16string(buffer, length)));
  }
  unsetenv("TEMP");
}

}  // namespace
}  // namespace setuptest
