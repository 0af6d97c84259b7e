#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "answers.h"
#include "fifo_guard.h"
#include "test_files.h"
#include "test_process.h"
#include "winuser.h"

namespace {

TEST(Answers, TakesLinesOfTheAskedKindInOrder) {
  dovel::testfiles::ScratchDir dir("answers");
  std::string path = dir.file("answers");
  std::ofstream(path) << "# script\nmessagebox yes\npin 1234\nmessagebox no\nempty\n";
  setenv("DOVEL_ANSWERS", path.c_str(), 1);

  EXPECT_EQ("1234", dovel::win::askAnswer("pin", "PIN?").value());
  EXPECT_EQ("yes", dovel::win::askAnswer("messagebox", "Q1").value());
  EXPECT_EQ("no", dovel::win::askAnswer("messagebox", "Q2").value());
  EXPECT_EQ("", dovel::win::askAnswer("empty", "E").value());
  EXPECT_FALSE(dovel::win::askAnswer("messagebox", "Q3").has_value());  // none left: cancel

  std::ifstream in(path);
  std::stringstream rest;
  rest << in.rdbuf();
  EXPECT_EQ("# script\n", rest.str());
  unsetenv("DOVEL_ANSWERS");
}

class AnswersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/answers";
    setenv("DOVEL_ANSWERS", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DOVEL_ANSWERS");
    EXPECT_TRUE(scratch_.remove());
  }
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << text;
  }
  std::string read(const std::string& path) { return dovel::testfiles::readFile(path); }
  dovel::testfiles::ScratchDir scratch_{"answers"};
  const std::string dir_ = scratch_.path();
  std::string path_;
};

// Files written on Windows or by hand: CR LF line ends, blanks around kind and value, any case.
TEST_F(AnswersFile, LineEndsBlanksAndCaseAreAccepted) {
  write(
      "MessageBox yes\r\n  pin   1234  \r\n\tDIALOG\t1015 140 \r\n# note\r\nFile /tmp/a b.txt\r\n");
  EXPECT_EQ("1234", dovel::win::askAnswer("pin", "PIN?").value());
  EXPECT_EQ("yes", dovel::win::askAnswer("messagebox", "Q").value());
  EXPECT_EQ("1015 140", dovel::win::askAnswer("dialog", "D").value());
  EXPECT_EQ("/tmp/a b.txt", dovel::win::askAnswer("file", "F").value());
  EXPECT_EQ("# note\r\n", read(path_));
}

// The answers file is read without following a link and rewritten as a new file.
TEST_F(AnswersFile, NeverThroughALinkAndRewrittenWhole) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "messagebox yes\n";
  ASSERT_EQ(0, symlink(target.c_str(), path_.c_str()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dovel::win::askAnswer("messagebox", "Q").has_value());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("symbolic link"), std::string::npos);
  EXPECT_EQ("messagebox yes\n", read(target));

  ASSERT_EQ(0, unlink(path_.c_str()));
  write("messagebox no\nmessagebox yes\n");
  struct stat before {
  }, after{};
  ASSERT_EQ(0, stat(path_.c_str(), &before));
  EXPECT_EQ("no", dovel::win::askAnswer("messagebox", "Q").value());
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(0600u, after.st_mode & 0777);
  EXPECT_EQ("messagebox yes\n", read(path_));
}

// A FIFO in place of the answers file or of its lock cancels the question at once, with the
// reason, instead of waiting for a writer.
TEST_F(AnswersFile, AFifoInPlaceOfTheFileOrItsLockCancelsAtOnce) {
  for (const std::string& fifo : {path_, path_ + ".lock"}) {
    SCOPED_TRACE(fifo);
    unlink(path_.c_str());
    unlink((path_ + ".lock").c_str());
    if (fifo != path_) write("messagebox yes\n");
    ASSERT_TRUE(dovel::testfifo::make(fifo));
    testing::internal::CaptureStderr();
    std::optional<std::string> answer = "unset";
    EXPECT_TRUE(dovel::testfifo::returnsPromptly(
        [&] { answer = dovel::win::askAnswer("messagebox", "Q"); }, {fifo}));
    EXPECT_FALSE(answer.has_value());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(fifo + ": it is not a regular file: not read"), std::string::npos) << said;
  }
}

// A message box answer that is not understood is said so on stderr and taken as cancel (No
// when the box has no Cancel), never silently as an answer.
TEST_F(AnswersFile, MessageBoxAnswersNotUnderstoodAreReportedAsCancel) {
  struct Case {
    const char* line;
    UINT buttons;
    int result;
    bool reported;
  } cases[] = {
      {"messagebox yes\r", MB_YESNO, IDYES, false},
      {"messagebox  YES ", MB_YESNO, IDYES, false},
      {"messagebox No", MB_YESNO, IDNO, false},
      {"messagebox maybe", MB_YESNO, IDNO, true},
      {"messagebox y", MB_YESNO, IDNO, true},
      {"messagebox ok", MB_OKCANCEL, IDOK, false},
      {"messagebox yes", MB_OKCANCEL, IDCANCEL, true},
      {"messagebox cancel", MB_OKCANCEL, IDCANCEL, false},
      {"", MB_YESNO, IDNO, false},  // no answer left: cancel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write(std::string(c.line) + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, MessageBoxW(nullptr, u"Text", u"Caption", c.buttons));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.reported, said.find("not understood") != std::string::npos) << said;
  }
}

}  // namespace
