// The shell's "open" action, the open-file dialog and the module path of the Windows stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commdlg.h"
#include "shellapi.h"
#include "test_files.h"
#include "winsys.h"

namespace {

using dovel::testfiles::readFile;

// A private directory with an opener stand-in that records its argument vector (NUL-separated)
// and exits with the code in OPENER_EXIT.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opener_ = dir_ + "/opener";
    // The script's printf writes $0 and each argument followed by a NUL byte, so arguments holding
    // spaces, quotes or newlines can be split back out exactly. Each run overwrites the record.
    record_ = dir_ + "/argv";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$OPENER_RECORD\"\n"
                              "exit \"${OPENER_EXIT:-0}\"\n";
    chmod(opener_.c_str(), 0700);
    setenv("DOVEL_SHELL_OPEN", opener_.c_str(), 1);
    setenv("OPENER_RECORD", record_.c_str(), 1);
    // An empty answers file is made, so dialog questions find no answer (cancel) unless a test
    // appends one with answer().
    setenv("DOVEL_ANSWERS", (dir_ + "/answers").c_str(), 1);
    std::ofstream(dir_ + "/answers");
  }
  void TearDown() override {
    unsetenv("DOVEL_SHELL_OPEN");
    unsetenv("OPENER_RECORD");
    unsetenv("OPENER_EXIT");
    unsetenv("DOVEL_ANSWERS");
  }
  std::vector<std::string> recordedArguments() {
    std::string text = readFile(record_);
    std::vector<std::string> args;
    size_t start = 0;
    // Splits on NUL: "a\0b\0" gives {"a", "b"}. Any text after the last NUL is dropped.
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(text.substr(start, end - start));
    }
    return args;
  }
  // Lines are appended, so the answers are taken in the order the test writes them.
  void answer(const std::string& line) {
    std::ofstream(dir_ + "/answers", std::ios::app) << line << "\n";
  }

  dovel::testfiles::ScratchDir scratch_{"dovel-shell-open"};
  const std::string dir_ = scratch_.path();
  std::string opener_, record_;
};

// ShellExecuteW returns its result code as a handle. As an integer, a value above 32 means success
// and smaller values are SE_ERR_* codes.
intptr_t shellOpen(const std::u16string& file, LPCWSTR verb = u"open",
                   LPCWSTR parameters = nullptr) {
  return reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, verb, file.c_str(), parameters, nullptr, 5));
}

// A path starting with '-' arrives prefixed with "./", so the opener cannot take it for an option.
// Backslashes arrive as slashes, and shell metacharacters arrive untouched inside the one
// argument.
TEST_F(ShellTest, OpenerGetsThePathAsOneArgumentAndNeverAsAnOption) {
  struct Case {
    std::u16string file;
    std::string arrives;
  } cases[] = {
      {u"/tmp/a b \"quoted\" 'single' $(x) ; y.txt", "/tmp/a b \"quoted\" 'single' $(x) ; y.txt"},
      {u"-x", "./-x"},
      {u"--help", "./--help"},
      {u"dir\\file.txt", "dir/file.txt"},
  };
  for (const Case& c : cases) {
    // The record is removed first, so a record left by the previous case cannot pass for this one.
    std::filesystem::remove(record_);
    EXPECT_GT(shellOpen(c.file), 32);
    std::vector<std::string> args = recordedArguments();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], opener_);
    EXPECT_EQ(args[1], c.arrives);
  }
}

void reapEveryChild(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// The opener's answer reaches the caller whatever the calling process does with SIGCHLD: a host
// that ignores it, or reaps its children in a handler, still learns that the opener failed.
TEST_F(ShellTest, OpenerFailuresBecomeShellResults) {
  struct Case {
    const char* exitCode;
    intptr_t result;
  } cases[] = {
      {"2", SE_ERR_FNF}, {"3", SE_ERR_NOASSOC}, {"4", SE_ERR_NOASSOC}, {"1", SE_ERR_NOASSOC}};
  const struct {
    const char* what;
    void (*handler)(int);
  } dispositions[] = {{"SIGCHLD default", SIG_DFL},
                      {"SIGCHLD ignored", SIG_IGN},
                      {"SIGCHLD reaped by a handler", reapEveryChild}};
  for (const auto& disposition : dispositions) {
    SCOPED_TRACE(disposition.what);
    struct sigaction chosen {
    }, before{};
    chosen.sa_handler = disposition.handler;
    chosen.sa_flags = SA_RESTART;
    sigemptyset(&chosen.sa_mask);
    // The previous disposition is kept and put back at the end of each pass, so the next
    // disposition and later tests start from the original.
    ASSERT_EQ(sigaction(SIGCHLD, &chosen, &before), 0);
    for (const Case& c : cases) {
      setenv("OPENER_EXIT", c.exitCode, 1);
      EXPECT_EQ(shellOpen(u"/tmp"), c.result) << c.exitCode;
    }
    unsetenv("OPENER_EXIT");
    // With OPENER_EXIT unset the script exits 0, so success must still come back as a value above
    // 32 under this disposition.
    EXPECT_GT(shellOpen(u"/tmp"), 32);
    ASSERT_EQ(sigaction(SIGCHLD, &before, nullptr), 0);
  }
  setenv("DOVEL_SHELL_OPEN", (dir_ + "/missing-opener").c_str(), 1);
  // An opener path that does not exist gives SE_ERR_NOASSOC, like the exit codes 1, 3 and 4 above.
  EXPECT_EQ(shellOpen(u"/tmp"), SE_ERR_NOASSOC);
}

TEST_F(ShellTest, OnlyThePlainOpenVerbIsCarriedOut) {
  EXPECT_EQ(shellOpen(u"/tmp", u"runas"), SE_ERR_NOASSOC);
  EXPECT_EQ(shellOpen(u"/tmp", u"open", u"--evil"), SE_ERR_NOASSOC);
  // The record was never written, which shows the refused calls did not start the opener at all.
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_GT(shellOpen(u"/tmp", nullptr), 32);  // no verb means "open"
}

TEST_F(ShellTest, OpenFileDialogAnswersThePathOrCancel) {
  std::vector<char16_t> buffer(1024, u'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = 1024;
  dialog.lpstrTitle = u"Pick";
  // A filter is a list of NUL-ended pairs; the literal's own terminator supplies the closing
  // second NUL.
  dialog.lpstrFilter = u"All(*.*)\0*.*\0";

  answer("openfile /srv/data/a b.txt");
  ASSERT_TRUE(GetOpenFileNameW(&dialog));
  EXPECT_EQ(std::u16string(buffer.data()), u"/srv/data/a b.txt");
  // In "/srv/data/a b.txt" the name starts at index 10 (after "/srv/data/"), and the extension
  // starts at 14, just after the dot at 13.
  EXPECT_EQ(dialog.nFileOffset, 10);
  EXPECT_EQ(dialog.nFileExtension, 14);

  answer("openfile relative.txt");
  ASSERT_TRUE(GetOpenFileNameW(&dialog));
  // A relative answer is made absolute against the current directory.
  EXPECT_EQ(dovel::win::toUtf8(buffer.data()),
            std::filesystem::current_path().string() + "/relative.txt");

  EXPECT_FALSE(GetOpenFileNameW(&dialog));  // no answer left: cancelled
  // An error of 0 is what tells a plain cancel (no answers left) apart from a failure.
  EXPECT_EQ(CommDlgExtendedError(), 0u);

  // "/" plus 1023 characters is 1024, and with the terminator that is one more than nMaxFile
  // allows.
  answer("openfile /" + std::string(1023, 'x'));
  EXPECT_FALSE(GetOpenFileNameW(&dialog));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);

  dialog.lStructSize = 88;
  EXPECT_FALSE(GetOpenFileNameW(&dialog));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
}

TEST(ModuleFileName, NamesTheModuleThatHoldsAnAddress) {
  // canonical resolves the /proc link, so the check compares real paths.
  std::string program = std::filesystem::canonical("/proc/self/exe").string();
  char16_t buffer[4096];
  ASSERT_GT(GetModuleFileNameW(nullptr, buffer, 4096), 0u);
  EXPECT_EQ(dovel::win::toUtf8(buffer), program);

  // This code is linked into the test program; strlen lives in a shared library (the C library,
  // or the sanitizer's runtime that stands in for it).
  HMODULE own = nullptr, libc = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&GetModuleFileNameW), &own));
  ASSERT_GT(GetModuleFileNameW(own, buffer, 4096), 0u);
  EXPECT_EQ(dovel::win::toUtf8(buffer), program);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&std::strlen), &libc));
  ASSERT_GT(GetModuleFileNameW(libc, buffer, 4096), 0u);
  std::string library = dovel::win::toUtf8(buffer);
  EXPECT_NE(library, program);
  EXPECT_EQ(library[0], '/');
  EXPECT_NE(library.find(".so"), std::string::npos) << library;

  // Too small a buffer: cut, terminated, the size returned.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), dovel::win::fromUtf8(program.substr(0, 4)));

  HMODULE none = nullptr;
  // Without FROM_ADDRESS the pointer is read as a module name, and no module is found.
  EXPECT_FALSE(GetModuleHandleExW(0, reinterpret_cast<LPCWSTR>(&std::strlen), &none));
}

}  // namespace
