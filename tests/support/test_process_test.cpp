// The program starter the tests share: where the streams go, the environment and standard input
// it hands on, the statuses it reports, and that nothing of the caller's leaks into the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_env.h"
#include "test_files.h"
#include "test_process.h"

namespace {

using dovel::testprocess::Options;
using dovel::testprocess::Result;
using dovel::testprocess::run;
using dovel::testprocess::Stderr;

const std::vector<std::string> kBothStreams = {"sh", "-c", "echo out; echo err >&2; exit 3"};

TEST(TestProcess, StreamsGoWhereAsked) {
  Result together = run(kBothStreams);
  EXPECT_EQ(together.status, 3);
  EXPECT_EQ(together.output, "out\nerr\n");
  EXPECT_EQ(together.err, "");

  Options apart;
  apart.stderrTo = Stderr::separate;
  Result separate = run(kBothStreams, apart);
  EXPECT_EQ(separate.output, "out\n");
  EXPECT_EQ(separate.err, "err\n");

  dovel::testfiles::ScratchDir dir("test-process");
  Options toFile;
  toFile.outputFile = dir.file("log");
  dovel::testfiles::writeFile(toFile.outputFile, "old\n");
  EXPECT_EQ(run(kBothStreams, toFile).output, "");
  EXPECT_EQ(dovel::testfiles::readFile(toFile.outputFile), "out\nerr\n");
  toFile.append = true;
  run(kBothStreams, toFile);
  EXPECT_EQ(dovel::testfiles::readFile(toFile.outputFile), "out\nerr\nout\nerr\n");
  EXPECT_TRUE(dir.remove());
}

// More than a pipe holds, both ways: neither side waits for the other.
TEST(TestProcess, LargeInputAndOutputPassWhole) {
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 7) input[i] = char(i);
  Options options;
  options.input = input;
  Result echoed = run({"cat"}, options);
  EXPECT_EQ(echoed.status, 0);
  EXPECT_TRUE(echoed.output == input) << echoed.output.size() << " bytes back";
  EXPECT_EQ(run({"head", "-c", "3000000", "/dev/zero"}).output.size(), 3000000u);
}

TEST(TestProcess, EnvironmentEntriesReplaceInheritedOnes) {
  std::string env;
  {
    dovel::testenv::SavedEnv inherited("DOVEL_TEST_PROCESS");
    inherited.set("inherited");
    Options options;
    options.env = {"DOVEL_TEST_PROCESS=given", "DOVEL_TEST_PROCESS_NEW=new"};
    env = "\n" + run({"env"}, options).output;
  }
  EXPECT_NE(env.find("\nDOVEL_TEST_PROCESS=given\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nDOVEL_TEST_PROCESS_NEW=new\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("inherited"), std::string::npos) << env;
}

TEST(TestProcess, StartFailuresAndSignalsAreNoExitCode) {
  Result missing = run({"dovel-no-such-program"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_FALSE(missing.exited());
  Result killed = run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(run({}).status, -1);
}

// A descriptor the caller holds open without close-on-exec stays out of the child: it sees 0, 1
// and 2, and the one ls opens to list the folder.
TEST(TestProcess, ChildGetsOnlyTheStandardStreams) {
  int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  Result listed = run({"ls", "/proc/self/fd"});
  ::close(held);
  EXPECT_EQ(listed.output, "0\n1\n2\n3\n");
}

}  // namespace
