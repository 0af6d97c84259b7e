// ShellExecuteW "open" over the desktop's opener (see shellapi.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "executable.h"
#include "shellapi.h"
#include "unique_fd.h"

extern char** environ;

namespace {

HINSTANCE result(intptr_t value) { return reinterpret_cast<HINSTANCE>(value); }

constexpr intptr_t kAccepted = 42;
// How long the call waits for the opener's own answer. An opener that is still running then has
// taken the file (a generic opener runs until the program it started ends) and is left to run.
constexpr long kAnswerWaitMilliseconds = 500;

// xdg-open's exit codes: 0 done, 1 bad command line, 2 no such file, 3 a tool it needs is
// missing, 4 the action failed.
intptr_t resultOfExit(int status) {
  if (!WIFEXITED(status)) return SE_ERR_NOASSOC;
  switch (WEXITSTATUS(status)) {
    case 0:
      return kAccepted;
    case 2:
      return SE_ERR_FNF;
    default:
      return SE_ERR_NOASSOC;
  }
}

// What the starting process tells the caller.
struct Outcome {
  intptr_t result = SE_ERR_NOASSOC;
  DWORD lastError = ERROR_SUCCESS;
};

// The opener's file: a path as given, a bare name looked up in PATH; empty when there is none.
// Looked up before any process is made, so that the new processes only call what is safe there.
std::string findProgram(const std::string& opener) {
  if (opener.find('/') != std::string::npos) return opener;
  const char* setting = std::getenv("PATH");
  const std::string list = setting != nullptr ? setting : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& folder : dovel::win::searchFolders(list)) {
    std::string candidate = folder + "/" + opener;
    if (dovel::win::isExecutableFile(candidate)) return candidate;
  }
  return std::string();
}

long millisecondsSince(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

[[noreturn]] void reportAndExit(int reportFd, intptr_t value, DWORD lastError) {
  Outcome outcome;
  outcome.result = value;
  outcome.lastError = lastError;
  ssize_t written;
  do {
    written = ::write(reportFd, &outcome, sizeof outcome);
  } while (written < 0 && errno == EINTR);
  ::_exit(0);
}

// The starting process: a child of the caller that starts the opener as its own child, waits a
// short while for the opener's answer, reports it and ends. An opener still running is then
// handed to the system, which reaps it; the caller reaps only this process, at once. The caller
// may have other threads, so only calls that are safe after fork are made here.
[[noreturn]] void startOpener(const char* program, char* const argv[], int reportFd) {
  // The caller may ignore SIGCHLD, or reap children in a handler, and this process inherits
  // either: the opener would then be reaped out of sight and its failure read as "still running".
  // The opener inherits the default too, as a program that starts one expects.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGCHLD, &standard, nullptr);
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0)
    reportAndExit(reportFd, SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY);
  const pid_t opener = ::fork();
  if (opener < 0) reportAndExit(reportFd, SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY);
  if (opener == 0) {
    // The opener reads nothing from the plug-in's input.
    ::close(started[0]);
    int input = ::open("/dev/null", O_RDONLY);
    if (input > 0) {
      ::dup2(input, 0);
      ::close(input);
    }
    ::execve(program, argv, environ);
    int error = errno;
    ssize_t ignored = ::write(started[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(started[1]);
  // The pipe closes without a word when the opener's program was started.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(started[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(started[0]);
  int status = 0;
  if (got > 0) {
    while (::waitpid(opener, &status, 0) < 0 && errno == EINTR) {
    }
    if (error == ENOMEM || error == EAGAIN)
      reportAndExit(reportFd, SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY);
    reportAndExit(reportFd, SE_ERR_NOASSOC, ERROR_FILE_NOT_FOUND);
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    pid_t done = ::waitpid(opener, &status, WNOHANG);
    if (done == opener) reportAndExit(reportFd, resultOfExit(status), ERROR_SUCCESS);
    if (done < 0 && errno != EINTR) reportAndExit(reportFd, kAccepted, ERROR_SUCCESS);
    if (millisecondsSince(start) >= kAnswerWaitMilliseconds)
      reportAndExit(reportFd, kAccepted, ERROR_SUCCESS);
    ::poll(nullptr, 0, 5);
  }
}

}  // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, int) {
  using dovel::win::nativePath;
  if ((operation != nullptr && std::u16string(operation) != u"open") ||
      (parameters != nullptr && parameters[0] != u'\0') ||
      (directory != nullptr && directory[0] != u'\0')) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return result(SE_ERR_NOASSOC);
  }
  if (file == nullptr || file[0] == u'\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return result(SE_ERR_FNF);
  }
  std::string path = nativePath(file);
  if (path.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return result(SE_ERR_FNF);
  }
  if (path[0] == '-') path = "./" + path;

  const char* setting = std::getenv("DOVEL_SHELL_OPEN");
  std::string opener = setting != nullptr && setting[0] != '\0' ? setting : "xdg-open";
  std::string program = findProgram(opener);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return result(SE_ERR_NOASSOC);
  }
  std::vector<char*> argv{opener.data(), path.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return result(SE_ERR_OOM);
  }
  dovel::win::UniqueFd reading(report[0]);
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(report[0]);
    startOpener(program.c_str(), argv.data(), report[1]);
  }
  ::close(report[1]);
  if (starter < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return result(SE_ERR_OOM);
  }
  Outcome outcome;
  ssize_t got;
  do {
    got = ::read(reading.get(), &outcome, sizeof outcome);
  } while (got < 0 && errno == EINTR);
  if (got != ssize_t(sizeof outcome)) outcome = Outcome{SE_ERR_NOASSOC, ERROR_FILE_NOT_FOUND};
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  if (outcome.result <= 32) SetLastError(outcome.lastError);
  return result(outcome.result);
}
