// The flow: checks, confirmations, provider setups, the msiexec result and the reboot.
#include <unistd.h>

#include <functional>

#include "fixture.h"
#include "test_paths.h"

namespace setuptest {
namespace {

class Flow : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  }
  std::string record() { return readFile(dir + "/record"); }
};

TEST_F(Flow, AdministratorIsRequired) {
  setenv("DOVEL_WIN_ADMIN", "0", 1);
  EXPECT_EQ(1u, run(u""));
  EXPECT_EQ(std::vector<int>{101}, shownIds());
  EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
  boxes.clear();
  EXPECT_EQ(1u, run(u"-silent"));
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(msiexecLines().empty());
}

TEST_F(Flow, WindowsVersionTable) {
  struct Case {
    const char* version;
    DWORD code;  // with No to the confirmation when the check passes
    int message;
  } cases[] = {
      {"unreadable", 2, 121},   {"4.0.1381 sp6", 6, 116}, {"5.0.2195 sp3", 3, 117},
      {"5.0.2195 sp4", 0, 103}, {"5.1.2600 sp1", 4, 118}, {"5.1.2600 sp2", 0, 103},
      {"5.2.3790", 5, 119},     {"5.2.3790 sp2", 0, 103}, {"6.0.6000", 0, 103},
      {"10.0.19045", 0, 103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    setenv("DOVEL_WIN_VERSION", c.version, 1);
    boxes.clear();
    answers("messagebox no\n");
    EXPECT_EQ(c.code, run(u""));
    EXPECT_EQ(std::vector<int>{c.message}, shownIds());
    if (c.message != 103) {
      EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
      boxes.clear();
      EXPECT_EQ(c.code, run(u"-silent"));  // refused quietly with the same code
      EXPECT_TRUE(boxes.empty());
    }
  }
  EXPECT_TRUE(msiexecLines().empty());
}

TEST_F(Flow, MessagesForEachProviderChoice) {
  addProvider("csp");
  addProvider("xcsp");
  struct Case {
    std::u16string args;
    int confirm, done, reboot;
  } cases[] = {
      {u"", 103, 110, 108},
      {u"-csp", 102, 109, 107},
      {u"-xcsp", 122, 124, 123},
      {u"-xcsp -csp", 125, 127, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.args));
    // No reboot pending: the done message, and the run is over.
    forgetInstalled();
    boxes.clear();
    answers("messagebox yes\n");
    EXPECT_EQ(0u, run(c.args));
    EXPECT_EQ((std::vector<int>{c.confirm, c.done}), shownIds());
    EXPECT_EQ(MB_YESNO, boxes.at(0).type);
    EXPECT_EQ(MB_OK, boxes.at(1).type);
    // A reboot pending: the marker is taken away before the question; No ends with 0.
    forgetInstalled();
    dovel::setup::setRebootFlag();
    boxes.clear();
    answers("messagebox yes\nmessagebox no\n");
    EXPECT_EQ(0u, run(c.args));
    EXPECT_EQ((std::vector<int>{c.confirm, c.reboot}), shownIds());
    EXPECT_EQ(MB_YESNO | MB_ICONEXCLAMATION, boxes.at(1).type);
    EXPECT_FALSE(rebootMarker());
  }
  EXPECT_EQ(8u, msiexecLines().size());
  EXPECT_EQ(4u, providerLines("csp").size());
  EXPECT_EQ(4u, providerLines("xcsp").size());
  EXPECT_EQ("", record());  // nobody asked for a reboot
}

TEST_F(Flow, NoToTheConfirmationInstallsNothing) {
  answers("messagebox no\n");
  EXPECT_EQ(0u, run(u""));
  EXPECT_EQ(std::vector<int>{103}, shownIds());
  EXPECT_TRUE(msiexecLines().empty());
  // The installer's own interface is turned off before anything is asked.
  EXPECT_NE(std::string::npos,
            readFile(dir + "/msi/calls.log").find("MsiSetInternalUI 2 window=(null)"));
}

TEST_F(Flow, MsiexecExitCodeTable) {
  struct Case {
    const char* exit;
    DWORD code;
    std::vector<int> shown;  // answers: yes to the confirmation, no to a reboot question
  } cases[] = {
      {"0", 0, {103, 110}},       {"3010", 0, {103, 108}}, {"1641", 0, {103, 108}},
      {"3011", 0, {103, 108}},    {"1602", 1602, {103}},   {"1603", 1603, {103, 106}},
      {"1619", 1619, {103, 106}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    forgetInstalled();
    setenv("DOVEL_MSIEXEC_EXIT", c.exit, 1);
    boxes.clear();
    answers("messagebox yes\nmessagebox no\n");
    EXPECT_EQ(c.code, run(u""));
    EXPECT_EQ(c.shown, shownIds());
    EXPECT_FALSE(rebootMarker());  // set by the install, taken by the question; or never set
    if (c.code > 1602) {
      std::string log = timestampIn(msiexecLines().back());
      std::u16string logPath = fromUtf8(dir + "/tmp\\trelmix-1.0.10-x64.msi_" + log + ".log");
      EXPECT_EQ(
          dovel::setup::loadString(106) + u": " + fromUtf8(c.exit) + u".\nInstall log: " + logPath,
          boxes.back().text);
      EXPECT_EQ(MB_OK | MB_ICONERROR, boxes.back().type);
    }
  }
}

TEST_F(Flow, RebootCodesSetTheMarkerThatNoRestartLeaves) {
  setenv("DOVEL_MSIEXEC_EXIT", "3010", 1);
  EXPECT_EQ(0u, run(u"-silent -norestart"));
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(rebootMarker());
  forgetInstalled();
  answers("messagebox yes\n");
  setenv("DOVEL_MSIEXEC_EXIT", "0", 1);
  EXPECT_EQ(0u, run(u"-norestart"));
  EXPECT_EQ((std::vector<int>{103, 110}), shownIds());
  EXPECT_TRUE(rebootMarker());
  EXPECT_EQ("", record());
}

// A program that cannot be started is named on stderr with the reason, beside the message box
// with the code.
TEST_F(Flow, ProgramsThatCannotStartAreNamedOnStderr) {
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  addProvider("csp");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::u16string args;
    DWORD code;
    std::string said;
  } cases[] = {
      {"msiexec missing",
       [&] {
         setenv("DOVEL_WIN_SYSTEM_DIR", dir.c_str(), 1);
         setenv("PATH", "/nonexistent", 1);
       },
       u"", ERROR_FILE_NOT_FOUND, "signsetup: cannot start msiexec: not found (error 2)\n"},
      {"provider setup program that is no program",
       [&] { std::ofstream(work + "/csp/Setup.exe", std::ios::trunc) << "not a program\n"; },
       u"-csp", ERROR_BAD_EXE_FORMAT,
       "signsetup: cannot start csp\\Setup.exe: not a program that can run here (error 193)\n"},
      {"provider setup program missing", [&] { fs::remove_all(work + "/csp"); }, u"-csp",
       ERROR_FILE_NOT_FOUND, "signsetup: cannot start csp\\Setup.exe: not found (error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    answers("messagebox yes\n");
    boxes.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.code, run(c.args));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, said.find(c.said)) << said;
    EXPECT_NE(std::u16string::npos,
              boxes.back().text.find(u": " + fromUtf8(std::to_string(c.code)) + u".\n"));
    setenv("PATH", path.c_str(), 1);
    setenv("DOVEL_WIN_SYSTEM_DIR", dovel::testpaths::outDir().c_str(), 1);
  }
}

TEST_F(Flow, ErrorWithoutLogWhenMsiexecCannotStart) {
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("DOVEL_WIN_SYSTEM_DIR", dir.c_str(), 1);
  setenv("PATH", "/nonexistent", 1);
  answers("messagebox yes\n");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, run(u""));
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(dovel::setup::loadString(106) + u": 2.\n", boxes.back().text);
}

TEST_F(Flow, RebootWhenPendingAndAllowed) {
  struct Case {
    const char* shutdown;
    std::u16string args;
    DWORD code;
    std::vector<int> shown;
    bool rebooted;
  } cases[] = {
      {"", u"", 0, {103, 108}, true},
      {"", u"-silent", 0, {}, true},
      {"denied", u"", 7, {103, 108, 111}, false},
      {"fail", u"", 7, {103, 108, 111}, false},
      {"fail", u"-silent", 7, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shutdown) + " " + toUtf8(c.args));
    forgetInstalled();
    fs::remove(dir + "/record");
    setenv("DOVEL_WIN_SHUTDOWN", c.shutdown, 1);
    setenv("DOVEL_MSIEXEC_EXIT", "3010", 1);
    boxes.clear();
    answers("messagebox yes\nmessagebox yes\n");
    EXPECT_EQ(c.code, run(c.args));
    EXPECT_EQ(c.shown, shownIds());
    EXPECT_EQ(c.rebooted,
              record().find("ExitWindowsEx flags=0x6 reason=0x40000 recorded") != std::string::npos)
        << record();
    if (c.code == 7 && !c.shown.empty()) {
      EXPECT_EQ(MB_OK, boxes.back().type);
    }
  }
}

TEST_F(Flow, ProviderSetupCommandLines) {
  addProvider("csp");
  addProvider("xcsp");
  struct Case {
    std::u16string args;
    const char* word;
    std::string tail;    // after the log path
    std::string second;  // the -args value the provider received
  } cases[] = {
      {u"-csp -CSPArgs a -CSPArgs b", "csp", "\"\"\" a b \" -noreboot -root", "\" a b "},
      {u"-csp", "csp", "\"\"\" \" -noreboot -root", "\" "},
      {u"-silent -reinstall -xcsp -XCSPArgs \"x y\"", "xcsp",
       "\"\"\" x y \" -noreboot -root -silent -reinstall", "\" x y "},
  };
  answers("messagebox yes\nmessagebox yes\nmessagebox yes\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.args));
    forgetInstalled();
    EXPECT_EQ(0u, run(c.args));
    std::string line = providerLines(c.word).back();
    std::string log = dir + "/tmp\\" + c.word + "_" + timestampIn(line) + ".log";
    EXPECT_EQ(std::string(c.word) + "\\Setup.exe -args \"/qb /Lv! \"\"\"" + log + c.tail, line);
    EXPECT_EQ("/qb /Lv! \"" + log + c.second, lines(readFile(dir + "/" + c.word + "-args")).back());
  }
}

TEST_F(Flow, ProviderSuccessCodesAndFailure) {
  addProvider("csp");
  addProvider("xcsp");
  for (const char* code : {"0", "3", "4", "1602"}) {
    SCOPED_TRACE(code);
    forgetInstalled();
    setenv("DOVEL_TEST_CSP_EXIT", code, 1);
    setenv("DOVEL_TEST_XCSP_EXIT", code, 1);
    answers("messagebox yes\n");
    boxes.clear();
    EXPECT_EQ(0u, run(u"-csp -xcsp"));
    EXPECT_EQ((std::vector<int>{125, 127}), shownIds());
  }
  EXPECT_EQ(4u, msiexecLines().size());

  // A failing provider setup ends the run before the next one and before msiexec.
  setenv("DOVEL_TEST_CSP_EXIT", "1603", 1);
  answers("messagebox yes\n");
  boxes.clear();
  EXPECT_EQ(1603u, run(u"-csp -xcsp"));
  EXPECT_EQ((std::vector<int>{125, 105}), shownIds());
  EXPECT_EQ(dovel::setup::loadString(105) + u": 1603.\n",
            boxes.back().text);  // the program wrote no log
  EXPECT_EQ(dovel::setup::loadString(104), boxes.back().caption);
  EXPECT_EQ(4u, msiexecLines().size());
  EXPECT_EQ(4u, providerLines("xcsp").size());

  // Silent: the same code, no message.
  boxes.clear();
  EXPECT_EQ(1603u, run(u"-csp -silent"));
  EXPECT_TRUE(boxes.empty());

  // A provider setup program that is not there: the system error code.
  fs::remove_all(work + "/xcsp");
  setenv("DOVEL_TEST_CSP_EXIT", "0", 1);
  answers("messagebox yes\n");
  boxes.clear();
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, run(u"-csp -xcsp"));
  EXPECT_EQ(dovel::setup::loadString(105) + u": 2.\n", boxes.back().text);
  EXPECT_EQ(4u, msiexecLines().size());
}

// A restart that msiexec asks for but that cannot be recorded (the registry refused: its folder
// a link or open to the group, or a folder where its file should be) is a failure the user is
// told of: msiexec's code stays the result, and the box says what was not recorded.
TEST_F(Flow, RestartThatCannotBeRecordedIsAFailure) {
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/linked");
  fs::create_directory(dir + "/shared");
  fs::permissions(dir + "/shared", fs::perms::owner_all | fs::perms::group_all);
  fs::create_directory(dir + "/folder");
  const std::string registries[] = {dir + "/linked/registry", dir + "/shared/registry",
                                    dir + "/folder"};
  setenv("DOVEL_MSIEXEC_EXIT", "3010", 1);
  for (const std::string& registry : registries) {
    SCOPED_TRACE(registry);
    setenv("DOVEL_REGISTRY", registry.c_str(), 1);
    forgetInstalled();
    boxes.clear();
    answers("messagebox yes\nmessagebox yes\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(3010u, run(u""));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              said.find("signsetup: cannot record the pending restart in "
                        "HKEY_CURRENT_USER\\Software\\NeedBstrReboot: registry error 5\n"))
        << said;
    EXPECT_EQ((std::vector<int>{103, 106}), shownIds());
    const std::string log =
        dir + "/tmp\\trelmix-1.0.10-x64.msi_" + timestampIn(msiexecLines().back()) + ".log";
    EXPECT_EQ(dovel::setup::loadString(106) +
                  u": 3010.\nThe restart that the installation needs could not be recorded "
                  u"(HKEY_CURRENT_USER\\Software\\NeedBstrReboot).\nInstall log: " +
                  fromUtf8(log),
              boxes.back().text);
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes.back().type);
    // Installed all the same; silent, the same code without a box; never a reboot.
    EXPECT_TRUE(dovel::msi::findProduct(toUtf8(dovel::setup::kPluginProductCode)).has_value());
    forgetInstalled();
    boxes.clear();
    EXPECT_EQ(3010u, run(u"-silent"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ("", record());
  }
  EXPECT_TRUE(fs::is_empty(dir + "/real"));
  EXPECT_TRUE(fs::is_empty(dir + "/folder"));
}

// The installation logs go to TMP and may hold what the command lines hold: a TMP folder that is
// not the user's own (a link, writable by all, another user's) is refused with the reason before
// any setup program starts, and the run fails with 1622, the installer's code for a log it
// cannot open.
TEST_F(Flow, TmpThatIsNotTheUsersOwnIsRefusedBeforeAnySetupRuns) {
  addProvider("csp");
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/linked");
  fs::create_directory(dir + "/open");
  fs::permissions(dir + "/open", fs::perms::all);
  fs::create_directory(dir + "/theirs");
  const bool root = geteuid() == 0;  // only root can give a folder to another user
  if (root) {
    ASSERT_EQ(0, chown((dir + "/theirs").c_str(), 65534, 65534));
  }
  struct Case {
    std::string tmp, why;
  } cases[] = {
      {dir + "/linked", "it is a symbolic link"},
      {dir + "/open", "it is writable by group or others"},
      {dir + "/theirs", "it is owned by another user"},
  };
  for (const Case& c : cases) {
    if (!root && c.tmp == dir + "/theirs") continue;
    SCOPED_TRACE(c.tmp);
    setenv("TMP", c.tmp.c_str(), 1);
    for (const std::u16string args : {u"", u"-csp", u"-csp -silent"}) {
      SCOPED_TRACE(toUtf8(args));
      answers("messagebox yes\n");
      boxes.clear();
      testing::internal::CaptureStderr();
      EXPECT_EQ(ERROR_INSTALL_LOG_FAILURE, run(args));
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_NE(std::string::npos,
                said.find("signsetup: refusing the folder " + c.tmp +
                          " named by TMP for the installation logs: " + c.why + "\n"))
          << said;
      if (args.find(u"-silent") != std::u16string::npos) {
        EXPECT_TRUE(boxes.empty());
      } else {
        const UINT failed = args.empty() ? 106 : 105;
        EXPECT_EQ((std::vector<int>{args.empty() ? 103 : 102, static_cast<int>(failed)}),
                  shownIds());
        EXPECT_EQ(dovel::setup::loadString(failed) + u": 1622.\n", boxes.back().text);
      }
    }
  }
  EXPECT_TRUE(msiexecLines().empty());
  EXPECT_TRUE(providerLines("csp").empty());
  EXPECT_TRUE(fs::is_empty(dir + "/real"));
  EXPECT_TRUE(fs::is_empty(dir + "/open"));
}

// An empty TMP names no directory. (An unset one is answered with the temporary directory, as
// Windows always sets it: see the next test.)
TEST_F(Flow, EmptyTmpStopsWith203) {
  addProvider("csp");
  for (const char* value : {""}) {
    SCOPED_TRACE("empty");
    setenv("TMP", value, 1);
    for (const std::u16string args : {u"", u"-csp"}) {
      answers("messagebox yes\n");
      boxes.clear();
      EXPECT_EQ(ERROR_ENVVAR_NOT_FOUND, run(args));
      // The plug-in step's failure is reported by the flow too; a provider's is not.
      EXPECT_EQ(args.empty() ? (std::vector<int>{103, 144, 106}) : (std::vector<int>{102, 144}),
                shownIds());
      EXPECT_EQ(u"Ошибка", boxes.at(1).caption);
      EXPECT_EQ(MB_OK | MB_ICONERROR, boxes.at(1).type);
      boxes.clear();
      EXPECT_EQ(ERROR_ENVVAR_NOT_FOUND, run(args + u" -silent"));
      EXPECT_TRUE(boxes.empty());
    }
  }
  EXPECT_TRUE(msiexecLines().empty());
  EXPECT_TRUE(providerLines("csp").empty());
}

// A plain shell without TMP or TEMP: the logs go to the user's temporary directory and the
// installation goes on after the user's yes.
TEST_F(Flow, UnsetTmpAndTempMeanTheUsersTemporaryDirectory) {
  addProvider("csp");
  unsetenv("TMP");
  unsetenv("TEMP");
  answers("messagebox yes\nmessagebox ok\n");
  EXPECT_EQ(0u, run(u"-csp"));
  const std::string tmp = dir + "/tmp";  // the fixture's TMPDIR
  ASSERT_EQ(1u, msiexecLines().size());
  EXPECT_NE(std::string::npos,
            msiexecLines()[0].find("/Lv! \"" + tmp + "\\trelmix-1.0.10-x64.msi_"))
      << msiexecLines()[0];
  ASSERT_EQ(1u, providerLines("csp").size());
  EXPECT_NE(std::string::npos, providerLines("csp")[0].find("\"\"\"" + tmp + "\\csp_"))
      << providerLines("csp")[0];
}

}  // namespace
}  // namespace setuptest
