#pragma once
// Starting a program from a test or a benchmark: looked up on PATH and started without a shell,
// its stdout and stderr caught (in a string or a file), its exit status returned. The child gets
// only stdin, stdout and stderr from the caller; output is read while the child runs, so a
// program that prints much never blocks on a full pipe. Also: processes released together from a
// barrier (runTogether), for tests of what happens when calls meet.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

extern char** environ;

namespace dovel::testprocess {

// Where the program's stderr goes.
enum class Stderr {
  withOutput,  // together with stdout
  separate,    // into Result::err
  inherited,   // to the caller's stderr
};

struct Options {
  // Where stdout (and stderr withOutput) goes instead of Result::output: the file is made if need
  // be and truncated, or appended to with `append`.
  std::string outputFile;
  bool append = false;
  // NAME=VALUE entries, each replacing an inherited NAME.
  std::vector<std::string> env;
  // The program's standard input; without it the caller's is inherited.
  std::optional<std::string> input;
  Stderr stderrTo = Stderr::withOutput;
};

struct Result {
  // The exit code; -1 when the program could not be started or was ended by a signal.
  int status = -1;
  int signal = 0;      // the signal that ended it, or 0
  std::string output;  // stdout, and stderr withOutput (empty when sent to a file)
  std::string err;     // stderr when separate
  bool exited() const { return status >= 0; }
};

namespace detail {

using Fd = dovel::win::UniqueFd;

// A close-on-exec copy above 2, so that putting it on 0, 1 or 2 in the child never meets itself.
inline Fd aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  Fd low(fd);
  return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

inline bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = aboveStandard(fds[0]);
  writeEnd = aboveStandard(fds[1]);
  return readEnd.get() >= 0 && writeEnd.get() >= 0;
}

// Standard input as an anonymous file holding `text`: the child reads it at its own pace and a
// child that never reads it cannot make the caller wait or die of SIGPIPE.
inline Fd inputFile(const std::string& text) {
  Fd fd = aboveStandard(::memfd_create("stdin", MFD_CLOEXEC));
  if (fd.get() < 0) return fd;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fd();
    done += size_t(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fd();
  return fd;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads every open pipe to its end, whichever the child writes to first.
inline void drain(std::vector<std::pair<Fd*, std::string*>> pipes) {
  char buffer[4096];
  for (;;) {
    std::vector<pollfd> waiting;
    for (auto& [fd, text] : pipes)
      if (fd->get() >= 0) waiting.push_back({fd->get(), POLLIN, 0});
    if (waiting.empty()) return;
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (const pollfd& ready : waiting) {
      if (ready.revents == 0) continue;
      for (auto& [fd, text] : pipes) {
        if (fd->get() != ready.fd) continue;
        ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
        if (n > 0) text->append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR) fd->reset();
      }
    }
  }
}

}  // namespace detail

// Runs argv[0] (looked up on PATH) with the arguments argv[1...].
inline Result run(const std::vector<std::string>& argv, const Options& options = {}) {
  Result result;
  if (argv.empty()) return result;

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    for (const std::string& set : options.env)
      if (set.compare(0, set.find('='), text, 0, text.find('=')) == 0) replaced = true;
    if (!replaced) env.push_back(std::move(text));
  }
  env.insert(env.end(), options.env.begin(), options.env.end());

  detail::FileActions actions;
  detail::Fd input, outRead, outWrite, errRead, errWrite;
  if (options.input) {
    input = detail::inputFile(*options.input);
    if (input.get() < 0) return result;
    posix_spawn_file_actions_adddup2(actions.get(), input.get(), 0);
  }
  if (!options.outputFile.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), 1, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC),
                                     0600);
  } else {
    if (!detail::makePipe(outRead, outWrite)) return result;
    posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1);
  }
  if (options.stderrTo == Stderr::separate) {
    if (!detail::makePipe(errRead, errWrite)) return result;
    posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2);
  } else if (options.stderrTo == Stderr::withOutput) {
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever the caller has open without close-on-exec stays out of the child too.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), envp.data());
  // The child has its copies; with ours closed the pipes end when the child does.
  input.reset();
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) return result;

  detail::drain({{&outRead, &result.output}, {&errRead, &result.err}});
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != pid) return result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Runs body(0) ... body(count - 1), each in a child process of its own (fork), and lets them all
// begin at one moment: every child waits at a barrier until all of them have reached it, so the
// calls really meet instead of following each other. A child ends with _exit(body(i)) and reports
// only through its exit status and what it writes; the statuses come back in order (-1 for a
// child that did not exit normally).
inline std::vector<int> runTogether(int count, const std::function<int(int)>& body) {
  using detail::Fd;
  std::vector<int> statuses(count > 0 ? size_t(count) : 0, -1);
  Fd readyRead, readyWrite, startRead, startWrite;
  if (!detail::makePipe(readyRead, readyWrite) || !detail::makePipe(startRead, startWrite))
    return statuses;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      startWrite.reset();
      char c = 'r';
      if (::write(readyWrite.get(), &c, 1) != 1) ::_exit(126);
      ssize_t n;
      do n = ::read(startRead.get(), &c, 1);
      while (n < 0 && errno == EINTR);
      if (n != 0) ::_exit(126);  // nothing is ever written: the end of the pipe is the start
      ::_exit(body(i));
    }
    children.push_back(pid);
  }
  readyWrite.reset();
  for (size_t arrived = 0; arrived < children.size();) {
    char c;
    ssize_t n = ::read(readyRead.get(), &c, 1);
    if (n == 1) ++arrived;
    else if (n == 0 || errno != EINTR) break;
  }
  startWrite.reset();  // all of them go
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(children[i], &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited == children[i] && WIFEXITED(status)) statuses[i] = WEXITSTATUS(status);
  }
  return statuses;
}

}  // namespace dovel::testprocess
