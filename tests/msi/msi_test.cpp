// The Windows Installer stand-in: the length rules of its text results, its error codes, and
// what msiexec registers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fifo_guard.h"
#include "msi.h"
#include "msiexec_args.h"
#include "msistate.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
// The product code in upper case; one test registers it in lower case to show that codes compare
// without regard to case.
const char16_t kCode[] = u"{2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634}";

// Each test gets its own scratch folder as DOVEL_MSI_HOME, so the products, calls.log and their
// lock live there. DOVEL_MSIEXEC_EXIT is cleared, so runs succeed unless a test sets it.
class Msi : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DOVEL_MSI_HOME", dir.c_str(), 1);
    unsetenv("DOVEL_MSIEXEC_EXIT");
  }
  // The scratch folder must be removed completely at the end.
  void TearDown() override { EXPECT_TRUE(scratch.remove()); }

  // Starts msiexec and waits for it, then returns the full 32-bit exit code. If the start fails,
  // it returns GetLastError.
  DWORD msiexec(const std::u16string& args) {
    std::u16string line =
        u"\"" + dovel::win::fromUtf8(dovel::testpaths::outDir()) + u"/msiexec\" " + args;
    STARTUPINFOW startup{};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      return GetLastError();
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
  }

  // Declared before dir, so it is built first and dir can copy its path; members initialize in
  // declaration order.
  dovel::testfiles::ScratchDir scratch{"msi-test"};
  const std::string dir = scratch.path();
};

TEST_F(Msi, TextResultsFollowTheLengthRules) {
  MSIHANDLE package = 0;
  std::u16string path =
      dovel::win::fromUtf8(dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-1.0.10.msi");
  ASSERT_EQ(ERROR_SUCCESS,
            MsiOpenPackageExW(path.c_str(), MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE, &package));
  WCHAR buffer[16] = {u'x'};
  DWORD length = 0;
  // With length 0, the call answers ERROR_MORE_DATA and sets length to the text's 6 characters,
  // without the terminator.
  EXPECT_EQ(ERROR_MORE_DATA, MsiGetPropertyW(package, u"ProductVersion", buffer, &length));
  EXPECT_EQ(6u, length);
  // 6 is too small, so the same error comes back; 7 leaves room for the terminator and succeeds
  // with length 6.
  length = 6;  // no room for the terminator
  EXPECT_EQ(ERROR_MORE_DATA, MsiGetPropertyW(package, u"ProductVersion", buffer, &length));
  length = 7;
  EXPECT_EQ(ERROR_SUCCESS, MsiGetPropertyW(package, u"ProductVersion", buffer, &length));
  EXPECT_EQ(u"1.0.10", std::u16string(buffer));
  EXPECT_EQ(6u, length);
  length = 16;
  // An unknown property is not an error: it gives an empty text with length 0.
  EXPECT_EQ(ERROR_SUCCESS, MsiGetPropertyW(package, u"NoSuchProperty", buffer, &length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(ERROR_SUCCESS, MsiCloseHandle(package));
  // A closed handle is invalid for any later call, including a second close.
  EXPECT_EQ(ERROR_INVALID_HANDLE, MsiGetPropertyW(package, u"ProductVersion", buffer, &length));
  EXPECT_EQ(ERROR_INVALID_HANDLE, MsiCloseHandle(package));

  // A missing file and a folder both fail to open as a package.
  EXPECT_EQ(ERROR_INSTALL_PACKAGE_OPEN_FAILED, MsiOpenPackageExW(u"/nonexistent.msi", 1, &package));
  EXPECT_EQ(ERROR_INSTALL_PACKAGE_OPEN_FAILED,
            MsiOpenPackageExW(dovel::win::fromUtf8(dir).c_str(), 1, &package));
}

TEST_F(Msi, ProductStateAndInfo) {
  DWORD length = 0;
  EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(kCode));
  // A malformed code gives INVALIDARG, which is distinct from UNKNOWN for a well-formed code that
  // is not registered.
  EXPECT_EQ(INSTALLSTATE_INVALIDARG, MsiQueryProductStateW(u"{not-a-code}"));
  EXPECT_EQ(ERROR_UNKNOWN_PRODUCT, MsiGetProductInfoW(kCode, u"VersionString", nullptr, &length));
  // Registered under the lower-case form of kCode, with version 1.0.9 and feature A.
  ASSERT_TRUE(dovel::msi::registerProduct(
      {"{2b8e5d71-c46f-4a03-8e19-f5a2d0c7b634}", "1.0.9", "p.msi", "P", {"A"}}));
  EXPECT_EQ(INSTALLSTATE_DEFAULT,
            MsiQueryProductStateW(kCode));  // codes compare without regard to case
  // A registered feature is LOCAL, and any other feature name is ABSENT.
  EXPECT_EQ(INSTALLSTATE_LOCAL, MsiQueryFeatureStateW(kCode, u"A"));
  EXPECT_EQ(INSTALLSTATE_ABSENT, MsiQueryFeatureStateW(kCode, u"NPSIGNET"));
  // With a null buffer, the call succeeds and reports the version's length, 5 for "1.0.9".
  EXPECT_EQ(ERROR_SUCCESS, MsiGetProductInfoW(kCode, u"VersionString", nullptr, &length));
  EXPECT_EQ(5u, length);
  EXPECT_EQ(ERROR_UNKNOWN_PROPERTY, MsiGetProductInfoW(kCode, u"NoSuchThing", nullptr, &length));
  // Texts that would break the store's lines are refused.
  EXPECT_FALSE(dovel::msi::registerProduct(
      {"{2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634}", "1\n2", "p.msi", "P", {}}));
}

TEST_F(Msi, MsiexecRegistersOnSuccessOnly) {
  std::u16string package = u"\"" +
                           dovel::win::fromUtf8(dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES)) +
                           u"\\plugin-1.0.9.msi\"";
  // Without a package, or without an install or remove action, the command line is refused.
  EXPECT_EQ(ERROR_INVALID_COMMAND_LINE, msiexec(u"/qb"));
  EXPECT_EQ(ERROR_INVALID_COMMAND_LINE, msiexec(u"/i"));
  EXPECT_EQ(ERROR_INSTALL_PACKAGE_OPEN_FAILED, msiexec(u"/i \"/nonexistent.msi\""));
  setenv("DOVEL_MSIEXEC_EXIT", "1603", 1);
  // With 1603 as the set exit code, nothing is registered; with 3011, the product is registered.
  EXPECT_EQ(1603u, msiexec(u"/i " + package + u" /qb"));
  EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(kCode));
  setenv("DOVEL_MSIEXEC_EXIT", "3011", 1);
  EXPECT_EQ(3011u, msiexec(u"/i " + package + u" /qb"));
  auto product = dovel::msi::findProduct("{2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634}");
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ("1.0.9", product->version);
  EXPECT_EQ("plugin-1.0.9.msi", product->packageName);
  // The package name is the file name alone, and the feature list is taken from the package.
  EXPECT_EQ(std::vector<std::string>{"NPSIGNET"}, product->features);
}

// The options people type: the usual interface and log options with an installation, /x to
// remove a product (by package or by code), /? for the usage, and a clear word for the rest.
TEST_F(Msi, MsiexecTakesTheUsualOptionsAndRemoves) {
  const std::string packagePath =
      dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-1.0.9.msi";
  const std::u16string package = u"\"" + dovel::win::fromUtf8(packagePath) + u"\"";
  const std::string log = dir + "/install.log";
  const std::u16string logArg = u"\"" + dovel::win::fromUtf8(log) + u"\"";
  struct Case {
    std::u16string args;
    DWORD code;
    bool installedAfter;
    bool logged;
  } cases[] = {
      {u"/i " + package + u" /quiet /norestart", 0, true, false},
      {u"/x " + package + u" /qn", 0, false, false},
      {u"/x " + package + u" /qn", ERROR_UNKNOWN_PRODUCT, false, false},
      {u"/i " + package + u" /passive /l*v " + logArg, 0, true, true},
      {u"/x " + std::u16string(kCode) + u" /quiet /log " + logArg, 0, false, true},
      {u"/package " + package + u" /qb /Lv! " + logArg + u" /promptrestart", 0, true, true},
      {u"/uninstall " + std::u16string(kCode) + u" /passive /forcerestart", 0, false, false},
      {u"/i " + package + u" /norestrat", ERROR_INVALID_COMMAND_LINE, false, false},
      {u"/i " + package + u" /l*v", ERROR_INVALID_COMMAND_LINE, false, false},
      {u"/i " + package + u" /x " + package, ERROR_INVALID_COMMAND_LINE, false, false},
      {u"/i " + package + u" /l*v " + logArg + u" /log " + logArg, ERROR_INVALID_COMMAND_LINE,
       false, false},
      {u"/quiet", ERROR_INVALID_COMMAND_LINE, false, false},
  };
  // The rows depend on each other: each one starts from the product state the row before left. The
  // second /x fails because the first already removed the product. The refused rows follow a
  // removal, so nothing is installed after them.
  for (const auto& c : cases) {
    SCOPED_TRACE(dovel::win::toUtf8(c.args));
    // The log is removed before each row, so its existence shows that this run wrote it.
    fs::remove(log);
    EXPECT_EQ(c.code, msiexec(c.args));
    EXPECT_EQ(c.installedAfter, MsiQueryProductStateW(kCode) == INSTALLSTATE_DEFAULT);
    EXPECT_EQ(c.logged, fs::exists(log));
  }
  // A failing removal (the exit code a test sets) keeps the product.
  EXPECT_EQ(0u, msiexec(u"/i " + package));
  // The set exit code applies to removal too, and a failing removal leaves the product registered.
  setenv("DOVEL_MSIEXEC_EXIT", "1603", 1);
  EXPECT_EQ(1603u, msiexec(u"/x " + package));
  EXPECT_EQ(INSTALLSTATE_DEFAULT, MsiQueryProductStateW(kCode));
  unsetenv("DOVEL_MSIEXEC_EXIT");

  // /? prints the usage and ends with 0; a mistake names itself on stderr.
  const std::string program = dovel::testpaths::outDir() + "/msiexec";
  // Runs the program directly and gives its shell exit status together with its output.
  dovel::testprocess::Result usage = dovel::testprocess::run({program, "/?"});
  EXPECT_EQ(0, usage.status);
  EXPECT_NE(std::string::npos, usage.output.find("/x <package|code>")) << usage.output;
  dovel::testprocess::Result said = dovel::testprocess::run({program, "/i", "x.msi", "/norestrat"});
  EXPECT_NE(std::string::npos,
            said.output.find("msiexec: invalid command line: unknown option /norestrat"))
      << said.output;
}

// The log is made new and the user's alone, in a folder of the user's own: the command line's
// properties (a password, say) never reach a file that is not, or a folder others can reach. A
// log that cannot be made so is refused with the reason (1622), and nothing is installed.
TEST_F(Msi, MsiexecLogIsNewPrivateAndNeverAnothers) {
  const std::string program = dovel::testpaths::outDir() + "/msiexec";
  const std::string package = dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-1.0.9.msi";
  // Without root, theirs.log cannot belong to another user, so that row is skipped.
  const bool root = geteuid() == 0;  // only root can give a file to another user
  const std::string logs = dir + "/logs", open = dir + "/open", linked = dir + "/linked";
  fs::create_directory(logs);
  // logs is private to the user, open can be written by anyone, and linked is a symbolic link to
  // logs.
  fs::permissions(logs, fs::perms::owner_all);
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  fs::create_directory_symlink(logs, linked);
  // A log that already exists with wider permissions must be replaced by a new file, readable and
  // writable by the owner only.
  dovel::testfiles::writeFile(logs + "/own.log", "an older log\n");
  fs::permissions(logs + "/own.log", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
  dovel::testfiles::writeFile(logs + "/theirs.log", "their text\n");
  fs::permissions(logs + "/theirs.log", fs::perms::all);
  if (root) {
    // Gives the file to another uid, so it is not the user's.
    ASSERT_EQ(0, chown((logs + "/theirs.log").c_str(), 65534, 65534));
  }
  dovel::testfiles::writeFile(dir + "/target", "target\n");
  // link.log points at target, whose text must stay unchanged.
  fs::create_symlink(dir + "/target", logs + "/link.log");
  struct Case {
    std::string log;
    std::string why;  // empty: installed with the log
  } cases[] = {
      {logs + "/own.log", ""},
      {logs + "/link.log", "it is a symbolic link"},
      {logs + "/theirs.log", root ? "it belongs to another user" : ""},
      {open + "/x.log", "its folder " + open + " is refused: it is writable by group or others"},
      {linked + "/x.log", "its folder " + linked + " is refused: it is a symbolic link"},
  };
  for (const Case& c : cases) {
    if (!root && c.log == logs + "/theirs.log") continue;
    SCOPED_TRACE(c.log);
    // The products record is cleared, so installed reflects this run alone.
    fs::remove(dir + "/products");
    // A symbolic link is not read, because reading it would follow it to its target.
    const std::string before = fs::is_symlink(c.log) ? "" : dovel::testfiles::readFile(c.log);
    dovel::testprocess::Result ran =
        dovel::testprocess::run({program, "/i", package, "/qn", "/l*v", c.log, "PASSWORD=s3cret"});
    const bool installed = MsiQueryProductStateW(kCode) == INSTALLSTATE_DEFAULT;
    if (c.why.empty()) {
      EXPECT_EQ(0, ran.status) << ran.output;
      EXPECT_TRUE(installed);
      const std::string log = dovel::testfiles::readFile(c.log);
      EXPECT_EQ(std::string::npos, log.find("an older log"));
      EXPECT_NE(std::string::npos, log.find("Installation completed successfully")) << log;
      EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
                fs::symlink_status(c.log).permissions());
    } else {
      // A refused log ends with shell status 255, prints the reason and 1622, and installs
      // nothing.
      EXPECT_EQ(255, ran.status);
      EXPECT_FALSE(installed);
      EXPECT_EQ("msiexec: the log " + c.log + " is not written: " + c.why +
                    "; nothing installed\nmsiexec: exit code 1622\n",
                ran.output);
      // A refused log that existed keeps its old text.
      if (!before.empty()) {
        EXPECT_EQ(before, dovel::testfiles::readFile(c.log));
      }
    }
  }
  EXPECT_EQ("target\n", dovel::testfiles::readFile(dir + "/target"));
  // The password given on the command line never reaches the other user's file.
  EXPECT_EQ(std::string::npos, dovel::testfiles::readFile(logs + "/theirs.log").find("s3cret"));
  EXPECT_TRUE(fs::is_empty(open));
}

// A path, a package name or a property holding a line break stays on its line in the record of
// calls and in the log: control characters are written escaped, as in the plug-in's log.
TEST_F(Msi, MsiexecRecordAndLogKeepOneLineACall) {
  const std::string program = dovel::testpaths::outDir() + "/msiexec";
  // A folder name holding a line feed and a carriage return, and a package name holding an escape
  // byte.
  const std::string odd = dir + "/pkg\nFORGED\rline";
  fs::create_directory(odd);
  fs::copy_file(dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-1.0.9.msi",
                odd + "/plugin\x1b.msi");
  const std::string log = dir + "/install.log";
  dovel::testprocess::Result ran = dovel::testprocess::run(
      {program, "/i", odd + "/plugin\x1b.msi", "/qn", "/l*v", log, "NOTE=a\nFORGED b"});
  ASSERT_EQ(0, ran.status) << ran.output;
  // A removal of a package that does not exist still adds its line to the record of calls.
  dovel::testprocess::run({program, "/x", dir + "/gone\nFORGED.msi", "/qn"});
  const std::string calls = dovel::testfiles::readFile(dir + "/calls.log");
  const std::string written = dovel::testfiles::readFile(log);
  for (const std::string* text : {&calls, &written}) {
    EXPECT_EQ(std::string::npos, text->find("\nFORGED")) << *text;
    EXPECT_EQ(std::string::npos, text->find_first_of("\r\x1b")) << *text;
  }
  EXPECT_NE(std::string::npos, calls.find("pkg\\nFORGED\\rline/plugin\\x1b.msi")) << calls;
  EXPECT_NE(std::string::npos, calls.find("/gone\\nFORGED.msi")) << calls;
  // Two calls give exactly two line breaks, one at the end of each line.
  EXPECT_EQ(2, std::count(calls.begin(), calls.end(), '\n')) << calls;
  EXPECT_NE(std::string::npos,
            written.find("\nPackage: " + dir + "/pkg\\nFORGED\\rline/plugin\\x1b.msi\n"))
      << written;
  EXPECT_NE(std::string::npos, written.find("\nProperty(C): NOTE = a\\nFORGED b\n")) << written;
}

// The exit status of msiexec in a shell is never 0 for a failure: a code above 255 (1619 for a
// package that cannot be opened would show as its low byte, 83) exits with 255 and is printed;
// a program that starts msiexec gets the full code.
TEST_F(Msi, MsiexecExitStatusNeverHidesAFailure) {
  const std::string program = dovel::testpaths::outDir() + "/msiexec";
  const std::string package = dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-1.0.9.msi";
  // A code of 255 or less is the exit status and prints nothing. A higher code exits with 255 and
  // prints the full code; for example, 1792 would otherwise exit with 0.
  struct Case {
    const char* code;
    int status;
    std::string said;
  } cases[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"1603", 255, "msiexec: exit code 1603\n"},
      {"1792", 255, "msiexec: exit code 1792\n"},  // its low byte is 0
      {"3010", 255, "msiexec: exit code 3010\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    setenv("DOVEL_MSIEXEC_EXIT", c.code, 1);
    dovel::testprocess::Result ran = dovel::testprocess::run({program, "/i", package, "/qn"});
    EXPECT_EQ(c.status, ran.status);
    EXPECT_EQ(c.said, ran.output);
    // A process started through CreateProcessW still receives the full code.
    EXPECT_EQ(std::strtoul(c.code, nullptr, 10),
              msiexec(u"/i \"" + dovel::win::fromUtf8(package) + u"\" /qn"));
  }
  unsetenv("DOVEL_MSIEXEC_EXIT");
  dovel::testprocess::Result missing = dovel::testprocess::run({program, "/i", dir + "/none.msi"});
  EXPECT_EQ(255, missing.status);
  // A missing package gives 1619, which is above 255, so it is printed; the full code matches
  // ERROR_INSTALL_PACKAGE_OPEN_FAILED.
  EXPECT_EQ("msiexec: exit code 1619\n", missing.output);
  EXPECT_EQ(ERROR_INSTALL_PACKAGE_OPEN_FAILED,
            msiexec(u"/i \"" + dovel::win::fromUtf8(dir) + u"/none.msi\""));
}

// A FIFO in the installer's folder holds nothing up: in place of the record of calls it gets no
// line, in place of the installed products or their lock it is refused with the reason and the
// installation fails.
TEST_F(Msi, FifosInTheInstallersFolderAreRefusedAtOnce) {
  const std::string program = dovel::testpaths::outDir() + "/msiexec";
  const std::string package = dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-1.0.9.msi";
  struct Case {
    const char* file;
    int status;
    std::string said;
  } cases[] = {
      {"calls.log", 0, ""},
      {"products", 255,
       "dovel: refusing the file " + dir + "/products: it is not a regular file\n"},
      {"products.lock", 255,
       "dovel: cannot take the lock " + dir + "/products.lock: it is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The products record is cleared, so the install state reflects this row alone.
    fs::remove(dir + "/products");
    const std::string fifo = dir + "/" + c.file;
    fs::remove(fifo);
    // The FIFO takes the place of one of the installer's files before the run.
    ASSERT_TRUE(dovel::testfifo::make(fifo));
    dovel::testprocess::Result ran;
    // The test expects the run, given the FIFO's path, to return promptly instead of waiting on
    // it.
    EXPECT_TRUE(dovel::testfifo::returnsPromptly(
        [&] {
          ran = dovel::testprocess::run({program, "/i", package, "/qn"});
        },
        {fifo}));
    EXPECT_EQ(c.status, ran.status) << ran.output;
    EXPECT_NE(std::string::npos, ran.output.find(c.said)) << ran.output;
    // The state query reads the same folder, so it gets the same check.
    EXPECT_TRUE(dovel::testfifo::returnsPromptly(
        [&] { EXPECT_EQ(c.status == 0, MsiQueryProductStateW(kCode) == INSTALLSTATE_DEFAULT); },
        {fifo}));
    fs::remove(fifo);
  }
}

}  // namespace

namespace {

// The command line alone: what each form asks for, and the refused ones with their reason.
TEST(MsiexecCommandLine, ReadsEveryFormAndRefusesTheRest) {
  using Action = dovel::msi::MsiexecRequest::Action;
  struct Case {
    std::u16string args;
    Action action;
    std::string package, logPath, problem;
  };
  const Case cases[] = {
      {u"/i \"/tmp/a b.msi\" /qn ADDLOCAL=All", Action::Install, "/tmp/a b.msi", "", ""},
      {u"/X {2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634} /quiet /l*v /tmp/x.log", Action::Remove,
       "{2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634}", "/tmp/x.log", ""},
      {u"/i", Action::Install, "", "", "option /i needs a value"},
      {u"/qn", Action::None, "", "", "no /i or /x"},
      {u"/i a.msi /bogus", Action::Install, "a.msi", "", "unknown option /bogus"},
      {u"/i a.msi stray", Action::Install, "a.msi", "", "unexpected argument stray"},
      {u"/i a.msi =value", Action::Install, "a.msi", "", "unexpected argument =value"},
      {u"/i a.msi /L", Action::Install, "a.msi", "", "option /L needs a value"},
      {u"/i a.msi /l*v \"\"", Action::Install, "a.msi", "", "option /l*v needs a value"},
      // One run does one thing and keeps one log: a second is refused, never dropped.
      {u"/i a.msi /x a.msi", Action::Install, "a.msi", "",
       "option /x conflicts with the /i or /x before it"},
      {u"/x {2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634} /package a.msi", Action::Remove,
       "{2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634}", "",
       "option /package conflicts with the /i or /x "
       "before it"},
      {u"/i a.msi /i b.msi", Action::Install, "a.msi", "",
       "option /i conflicts with the /i or /x before it"},
      {u"/i a.msi /l*v one.log /Lv! two.log", Action::Install, "a.msi", "one.log",
       "option /Lv! names a second log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dovel::win::toUtf8(c.args));
    // The line includes the program's name, as in a full command line.
    dovel::msi::MsiexecRequest request = dovel::msi::parseMsiexecCommandLine(u"msiexec " + c.args);
    EXPECT_EQ(request.action, c.action);
    EXPECT_EQ(request.package, c.package);
    EXPECT_EQ(request.logPath, c.logPath);
    EXPECT_EQ(request.problem, c.problem);
    // No row asks for the usage, so help stays false.
    EXPECT_FALSE(request.help);
  }
  dovel::msi::MsiexecRequest first =
      dovel::msi::parseMsiexecCommandLine(u"msiexec /i a.msi /qn ADDLOCAL=All");
  // Property assignments on the line are kept as properties, and /qn adds UILevel=N.
  EXPECT_EQ(first.properties["ADDLOCAL"], "All");
  EXPECT_EQ(first.properties["UILevel"], "N");
  // When a mistake comes before /?, it is still reported.
  EXPECT_TRUE(dovel::msi::parseMsiexecCommandLine(u"msiexec /bogus /?").problem.size() > 0);
  EXPECT_TRUE(dovel::msi::parseMsiexecCommandLine(u"msiexec /?").help);
}

}  // namespace
