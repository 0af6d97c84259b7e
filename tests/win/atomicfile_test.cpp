#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomicfile.h"
#include "fifo_guard.h"
#include "filelock.h"
#include "test_files.h"
#include "test_process.h"

namespace {

std::atomic<int> signalsSeen{0};
void countSignal(int) { ++signalsSeen; }

using dovel::testfiles::readFile;

TEST(AtomicFile, ReplacesWholeFilesPrivatelyAndNeverThroughALink) {
  dovel::testfiles::ScratchDir dir("atomicfile");
  const std::string path = dir.file("state");

  ASSERT_TRUE(dovel::win::writeFileAtomic(path, "first"));
  ASSERT_TRUE(dovel::win::writeFileAtomic(path, "second, longer"));
  EXPECT_EQ("second, longer", readFile(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A link put in place of the file is replaced, and what it pointed at is left alone.
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "untouched";
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  ASSERT_TRUE(dovel::win::writeFileAtomic(path, "third"));
  EXPECT_EQ("untouched", readFile(victim));
  EXPECT_EQ("third", readFile(path));

  // A write that cannot be made reports it.
  EXPECT_FALSE(dovel::win::writeFileAtomic(dir.file("missing/state"), "x"));

  EXPECT_TRUE(dir.remove());
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A process that is surely gone: a child that has exited and been waited for.
pid_t finishedProcess() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// A process killed between writing its temporary file and renaming it leaves a full copy of the
// state behind; the next write to the folder removes it. Files of writers still running, and
// other files, stay. A failed write leaves nothing of its own.
TEST(AtomicFile, LeftoversOfKilledWritersGoAndFailuresLeaveNothing) {
  dovel::testfiles::ScratchDir dir("atomicfile");
  const std::string d = dir.path();
  const std::string dead = "token-0.tmp-" + std::to_string(finishedProcess()) + "-0123456789abcdef";
  const std::string mine = "token-1.tmp-" + std::to_string(getpid()) + "-fedcba9876543210";
  const std::string init = "slots.tmp-1-00000000000000ff";  // process 1 runs as long as the system
  for (const std::string& name :
       {dead, mine, init, std::string("notes.tmp-x"), std::string("keep")})
    std::ofstream(d + "/" + name) << "user 1234\n";
  ASSERT_TRUE(dovel::win::writeFileAtomic(d + "/state", "new"));
  std::vector<std::string> expected = {init, "keep", "notes.tmp-x", "state", mine};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, entries(d));

  // A rename that fails (a folder has the file's name) leaves no temporary file.
  ASSERT_EQ(0, mkdir((d + "/taken").c_str(), 0700));
  EXPECT_FALSE(dovel::win::writeFileAtomic(d + "/taken", "x"));
  expected.push_back("taken");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, entries(d));

  EXPECT_TRUE(dir.remove());
}

// A bounded read takes a file of exactly the limit whole and refuses one byte more, whatever the
// size of the reads underneath.
TEST(AtomicFile, ReadAllStopsAtItsLimit) {
  struct Case {
    size_t size;
    size_t limit;
    bool taken;
  };
  const Case cases[] = {{0, 0, true},        {0, 10, true},        {8192, 8192, true},
                        {8193, 8192, false}, {20000, 20000, true}, {20000, 19999, false},
                        {1, 0, false}};
  for (const Case& c : cases) {
    std::string content(c.size, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    dovel::win::UniqueFd file(memfd_create("readall", MFD_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(write(file.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    std::optional<std::string> text = dovel::win::readAll(file.get(), c.limit);
    EXPECT_EQ(text.has_value(), c.taken) << c.size << " bytes, limit " << c.limit;
    if (text) {
      EXPECT_EQ(*text, content);
    }
  }
  EXPECT_FALSE(dovel::win::readAll(-1, 10).has_value());
}

// The stand-ins' own files are opened without waiting and only when they are regular files: a
// FIFO (which would hold a reader or a writer up for ever), a folder or a link in a file's place
// is refused at once with the reason, whether the file is read, appended to or locked.
TEST(StateFile, WhatIsNoRegularFileIsRefusedAtOnce) {
  dovel::testfiles::ScratchDir dir("statefile");
  const std::string fifo = dir.file("fifo"), folder = dir.file("folder"), plain = dir.file("plain"),
                    link = dir.file("link");
  ASSERT_TRUE(dovel::testfifo::make(fifo));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::ofstream(plain) << "kept\n";
  ASSERT_EQ(0, symlink(plain.c_str(), link.c_str()));
  const char* const kNotRegular = "it is not a regular file";
  struct Case {
    std::string path;
    int flags;
    std::string why;
  } cases[] = {
      {fifo, O_RDONLY, kNotRegular},
      {fifo, O_WRONLY | O_APPEND | O_CREAT, kNotRegular},
      {fifo, O_RDWR | O_CREAT, kNotRegular},
      {folder, O_RDONLY, kNotRegular},
      {folder, O_WRONLY | O_APPEND | O_CREAT, kNotRegular},
      {link, O_RDONLY, "it is a symbolic link"},
      {link, O_WRONLY | O_APPEND | O_CREAT, "it is a symbolic link"},
      {dir.file("missing"), O_RDONLY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    std::string why = "stale";
    int error = 0;
    dovel::win::UniqueFd file;
    EXPECT_TRUE(dovel::testfifo::returnsPromptly(
        [&] {
          file = dovel::win::openStateFile(c.path, c.flags, why);
          error = errno;
        },
        {fifo}));
    EXPECT_LT(file.get(), 0);
    EXPECT_EQ(why, c.why);
    if (c.why.empty()) {
      EXPECT_EQ(error, ENOENT);
    }
  }
  std::string why;
  dovel::win::UniqueFd file = dovel::win::openStateFile(plain, O_RDONLY, why);
  ASSERT_GE(file.get(), 0) << why;
  EXPECT_EQ("kept\n", dovel::win::readAll(file.get(), 100).value_or("unread"));

  // Appending and locking give up at once too, and a FIFO that has a reader gets no line.
  EXPECT_TRUE(dovel::testfifo::returnsPromptly([&] { dovel::win::appendLine(fifo, "x"); }, {fifo}));
  dovel::win::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  EXPECT_TRUE(dovel::testfifo::returnsPromptly([&] { dovel::win::appendLine(fifo, "x"); }, {fifo}));
  char byte = 0;
  EXPECT_LT(read(reader.get(), &byte, 1), 1);
  reader.reset();
  EXPECT_TRUE(dovel::testfifo::returnsPromptly(
      [&] {
        dovel::win::FileLock lock(fifo, true);
        EXPECT_FALSE(lock.ok());
        EXPECT_EQ(lock.why(), kNotRegular);
      },
      {fifo}));
  EXPECT_TRUE(dir.remove());
}

// A file for secrets (an installation log) is made new and the user's alone: an older one of the
// user's is replaced, anything else in its place is refused and kept as it was, and so is every
// file in a folder that is not the user's private one.
TEST(PrivateFile, IsMadeNewAndNeverAnothers) {
  dovel::testfiles::ScratchDir dir("privatefile");
  const std::string d = dir.path();
  const bool root = geteuid() == 0;  // only root can give a file to another user
  auto plant = [&](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  };
  ASSERT_EQ(0, mkdir((d + "/open").c_str(), 0777));
  chmod((d + "/open").c_str(), 0777);
  ASSERT_EQ(0, mkdir((d + "/real").c_str(), 0700));
  ASSERT_EQ(0, symlink((d + "/real").c_str(), (d + "/linked").c_str()));
  ASSERT_EQ(0, mkdir((d + "/theirs").c_str(), 0700));
  plant(d + "/own.log", "old secret", 0644);
  plant(d + "/target", "target", 0600);
  ASSERT_EQ(0, symlink((d + "/target").c_str(), (d + "/link.log").c_str()));
  plant(d + "/other.log", "their text", 0666);
  ASSERT_TRUE(dovel::testfifo::make(d + "/fifo.log"));
  if (root) {
    ASSERT_EQ(0, chown((d + "/other.log").c_str(), 65534, 65534));
    ASSERT_EQ(0, chown((d + "/theirs").c_str(), 65534, 65534));
  }
  struct Case {
    std::string name;
    std::string why;  // empty: made
    bool needsRoot;
  } cases[] = {
      {"new.log", "", false},
      {"own.log", "", false},
      {"link.log", "it is a symbolic link", false},
      {"fifo.log", "it is not a regular file", false},
      {"other.log", "it belongs to another user", true},
      {"open/x.log", "its folder " + d + "/open is refused: it is writable by group or others",
       false},
      {"linked/x.log", "its folder " + d + "/linked is refused: it is a symbolic link", false},
      {"theirs/x.log", "its folder " + d + "/theirs is refused: it is owned by another user", true},
      {"", "it names no file", false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    SCOPED_TRACE(c.name);
    const std::string path = d + "/" + c.name;
    struct stat was {};
    const bool regular = lstat(path.c_str(), &was) == 0 && S_ISREG(was.st_mode);
    const std::string before = regular ? readFile(path) : std::string();
    std::string why;
    dovel::win::UniqueFd file;
    EXPECT_TRUE(dovel::testfifo::returnsPromptly(
        [&] { file = dovel::win::createPrivateFile(path, why); }, {d + "/fifo.log"}));
    if (c.why.empty()) {
      ASSERT_GE(file.get(), 0) << why;
      struct stat st {};
      ASSERT_EQ(0, lstat(path.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(0600u, st.st_mode & 07777);
      EXPECT_EQ(0, st.st_size);
    } else {
      EXPECT_LT(file.get(), 0);
      EXPECT_EQ(why, c.why);
      if (regular) {
        EXPECT_EQ(before, readFile(path));
      }
    }
  }
  EXPECT_EQ("target", readFile(d + "/target"));
  EXPECT_TRUE(dir.remove());
}

// A lock file is never opened through a link: a link planted in its place makes nothing at
// its target, and the lock is simply not had.
TEST(FileLock, NeverThroughALink) {
  dovel::testfiles::ScratchDir dir("filelock");
  const std::string d = dir.path();
  ASSERT_EQ(0, symlink((d + "/target").c_str(), (d + "/state.lock").c_str()));
  {
    dovel::win::FileLock lock(d + "/state.lock", true);
    EXPECT_FALSE(lock.ok());
  }
  EXPECT_NE(0, access((d + "/target").c_str(), F_OK));
  {
    dovel::win::FileLock lock(d + "/other.lock", true);
    EXPECT_TRUE(lock.ok());
  }
  struct stat st {};
  ASSERT_EQ(0, stat((d + "/other.lock").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(dir.remove());
}

// A signal that interrupts the wait for a lock held elsewhere does not end the wait: the lock is
// had once the holder lets go, never before.
TEST(FileLock, ASignalDoesNotEndTheWait) {
  // The test sees that the waiting thread sits in flock through /proc.
  if (readFile("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/syscall").empty())
    GTEST_SKIP() << "/proc/self/task/*/syscall cannot be read here";
  dovel::testfiles::ScratchDir dir("filelock");
  const std::string path = dir.file("state.lock");
  dovel::win::UniqueFd holder(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(holder.get(), 0);
  ASSERT_EQ(0, flock(holder.get(), LOCK_EX));

  struct sigaction action {
  }, saved{};
  action.sa_handler = countSignal;  // no SA_RESTART: the waiting flock returns EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));

  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> released{false};
  std::atomic<bool> heldAfterWait{false};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    dovel::win::FileLock lock(path, false);
    while (!released) std::this_thread::yield();
    // Held by this lock, another open file cannot take it.
    dovel::win::UniqueFd probe(open(path.c_str(), O_RDWR | O_CLOEXEC));
    heldAfterWait = lock.ok() && flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  });
  while (waiterTid == 0) std::this_thread::yield();
  // Wait until the thread sits in flock, then interrupt it.
  const std::string syscallFile =
      "/proc/self/task/" + std::to_string(waiterTid.load()) + "/syscall";
  for (;;) {
    std::string current = readFile(syscallFile);
    if (current.rfind(std::to_string(SYS_flock) + " ", 0) == 0) break;
    std::this_thread::yield();
  }
  const int before = signalsSeen;
  pthread_kill(waiter.native_handle(), SIGUSR1);
  while (signalsSeen == before) std::this_thread::yield();
  holder.reset();  // lets go
  released = true;
  waiter.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(heldAfterWait);
  EXPECT_TRUE(dir.remove());
}

}  // namespace
