// Processes of the system stand-ins: command lines by the Windows rules, CreateProcessW over
// posix_spawn (never a shell), waiting, and 32-bit exit codes passed through a pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "executable.h"
#include "kernelobject.h"
#include "unique_fd.h"

extern char** environ;

namespace dovel::win {
namespace {

// CreateProcessW passes the exact command line and the exit-code pipe's descriptor to a child
// through these two variables. initProcess reads them and removes them.
const char kCommandLineVar[] = "DOVEL_COMMAND_LINE";
const char kExitCodeVar[] = "DOVEL_EXIT_CODE_FD";

// The line GetCommandLineW returns. It is "program" until initProcess replaces it.
std::u16string& processCommandLine() {
  static std::u16string line = u"program";
  return line;
}
// The inherited exit-code pipe, or -1 when there is none. reportExitCode closes it and sets -1
// again, so a code is reported at most once.
int& exitCodeFd() {
  static int fd = -1;
  return fd;
}

// A started child: pid is used by waitpid; exitPipe is the owned read end of its exit-code pipe.
// finished and exitCode cache the result, so a second wait returns at once.
class ProcessObject : public KernelObject {
 public:
  ~ProcessObject() override {
    if (exitPipe >= 0) ::close(exitPipe);
  }
  pid_t pid = -1;
  int exitPipe = -1;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
};

std::string ownDirectory() {
  char buffer[PATH_MAX];
  // readlink does not add a terminator, so the returned length bounds the text. A failure gives an
  // empty directory, which the search below skips.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The program file a command line names, or empty when there is none.
std::string resolveProgram(const std::u16string& program) {
  std::string name = nativePath(program);
  if (name.empty()) return {};
  // A name with a separator is taken as is, relative to the current directory, and is never
  // searched for.
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
  const std::string own = ownDirectory();
  // The search order is: own directory, current directory, the system directory (own directory
  // again when unset), then each PATH folder. The first executable match wins.
  std::vector<std::string> dirs{own, "."};
  const char* system = std::getenv("DOVEL_WIN_SYSTEM_DIR");
  dirs.push_back(system != nullptr && system[0] != '\0' ? system : own);
  if (const char* path = std::getenv("PATH")) {
    for (std::string& folder : searchFolders(path)) dirs.push_back(std::move(folder));
  }
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

// An embedded NUL would cut a C string short, so text containing one is rejected rather than
// passed on.
bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace
}  // namespace dovel::win

std::vector<std::u16string> CommandLineToArgs(const std::u16string& line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  // The program: no escapes.
  std::u16string program;
  // In a quoted program name backslashes are literal: "C:\Program Files\a.exe" x gives C:\Program
  // Files\a.exe. An empty line still yields one empty argument, so args[0] always exists.
  if (i < n && line[i] == u'"') {
    ++i;
    while (i < n && line[i] != u'"') program.push_back(line[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(program);
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && line[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(count, u'\\');
        }
      } else if (c == u'"') {
        // Inside quotes, "" is a literal quote and quoting stays on: "x""y" gives x"y. Outside
        // quotes, e""f toggles twice and gives ef.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (blank(c) && !quoted) {
        break;
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    args.push_back(arg);
  }
  return args;
}

namespace dovel::win {

std::u16string quoteArgument(const std::u16string& argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos)
    return argument;
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

void initProcess(int argc, char** argv) {
  std::vector<std::u16string> given;
  for (int i = 0; i < argc; ++i) given.push_back(fromUtf8(argv[i]));
  // The line rebuilt from argv is the fallback when the starter left no exact text, or text that
  // does not match.
  std::u16string built = given.empty() ? u"program" : quoteArgument(given[0]);
  for (size_t i = 1; i < given.size(); ++i) built += u" " + quoteArgument(given[i]);
  processCommandLine() = built;

  // The starter's exact text is taken only when it splits into this very argument vector,
  // so that a variable inherited from further up never stands for this process's line.
  if (const char* exact = std::getenv(kCommandLineVar)) {
    std::u16string line = fromUtf8(exact);
    std::vector<std::u16string> split = CommandLineToArgs(line);
    // The comparison starts at index 1, so the program name may differ, for example a resolved
    // path against the name as typed. The variable is removed either way, so this process's own
    // children cannot inherit it.
    if (split.size() == given.size() &&
        std::equal(split.begin() + 1, split.end(), given.begin() + 1)) {
      processCommandLine() = line;
    }
    ::unsetenv(kCommandLineVar);
  }
  if (const char* fdText = std::getenv(kExitCodeVar)) {
    char* end = nullptr;
    long fd = std::strtol(fdText, &end, 10);
    // Only a fully numeric descriptor above 2 that is open is taken, so stdin, stdout and stderr
    // are never used. Close-on-exec keeps it from being inherited by programs this process starts;
    // CreateProcessW makes a fresh pipe for its own children.
    if (end != fdText && *end == '\0' && fd > 2 && fd < INT_MAX &&
        ::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      exitCodeFd() = static_cast<int>(fd);
      ::fcntl(exitCodeFd(), F_SETFD, FD_CLOEXEC);
    }
    ::unsetenv(kExitCodeVar);
  }
}

void reportExitCode(DWORD code) {
  if (exitCodeFd() < 0) return;
  // The code is written as a decimal line, for example 3010 as "3010\n". A failed write is
  // ignored, and the waiter then keeps the exit status.
  std::string text = std::to_string(code) + "\n";
  ssize_t written = ::write(exitCodeFd(), text.data(), text.size());
  (void)written;
  ::close(exitCodeFd());
  exitCodeFd() = -1;
}

// 0 stays 0, 200 stays 200, and 3010 becomes 255.
int exitStatus(DWORD code) { return code <= 255 ? static_cast<int>(code) : 255; }

}  // namespace dovel::win

using namespace dovel::win;

LPCWSTR GetCommandLineW() { return processCommandLine().c_str(); }

// The same -1 value Windows uses for this pseudo-handle. It is not in the handle table, so
// CloseHandle rejects it.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void*, void*, BOOL, DWORD,
                    void* environment, LPCWSTR currentDirectory, STARTUPINFOW*,
                    PROCESS_INFORMATION* info) {
  // Only the one calling form the system uses is supported: no application name, no custom
  // environment, no working directory.
  if (applicationName != nullptr || commandLine == nullptr || environment != nullptr ||
      currentDirectory != nullptr || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string line = commandLine;
  std::vector<std::u16string> args = CommandLineToArgs(line);
  std::string program = resolveProgram(args[0]);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::vector<std::string> argStrings;
  for (const auto& arg : args) {
    argStrings.push_back(toUtf8(arg));
    if (hasNul(argStrings.back())) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::string lineText = toUtf8(line);
  if (hasNul(lineText)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Both ends are closed on any early return. The read end is non-blocking, so
  // WaitForSingleObject's read returns at once when nothing was written, even while a descendant
  // still holds the write end.
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  std::vector<std::string> envStrings;
  // Inherited copies of the two variables are dropped, so the child sees only this call's values.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind(std::string(kCommandLineVar) + "=", 0) == 0) continue;
    if (entry.rfind(std::string(kExitCodeVar) + "=", 0) == 0) continue;
    envStrings.push_back(entry);
  }
  envStrings.push_back(std::string(kCommandLineVar) + "=" + lineText);
  // The number is valid in the child because the dup2 below keeps the descriptor at the same
  // number.
  envStrings.push_back(std::string(kExitCodeVar) + "=" + std::to_string(writeEnd.get()));

  std::vector<char*> argv, envp;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), writeEnd.get());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error itself instead of setting errno. Any error not listed is
    // reported as out of memory.
    SetLastError(rc == ENOENT    ? ERROR_FILE_NOT_FOUND
                 : rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                 : rc == EACCES  ? ERROR_ACCESS_DENIED
                                 : ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto process = std::make_unique<ProcessObject>();
  process->pid = pid;
  // The parent's write end closes when writeEnd goes out of scope, leaving only the child and its
  // descendants able to write.
  process->exitPipe = readEnd.release();
  *info = PROCESS_INFORMATION{};
  info->dwProcessId = static_cast<DWORD>(pid);
  info->hProcess = addHandle(std::move(process));
  // The thread handle is a plain object; its only use is to be closed.
  info->hThread = addHandle(std::make_unique<KernelObject>());
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto* process = handleAs<ProcessObject>(handle);
  // Only an infinite wait on a process handle is supported.
  if (process == nullptr || milliseconds != INFINITE) {
    if (process != nullptr) SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  if (process->finished) return WAIT_OBJECT_0;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(process->pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  process->finished = true;
  if (WIFEXITED(status)) {
    process->exitCode = static_cast<DWORD>(WEXITSTATUS(status));
  } else {
    process->exitCode = 0xC000013A;  // ended by a signal: "terminated"
  }
  // A full code reported by the child stands for the truncated one. A program that the child
  // started in turn may have written to the same pipe first: the child's own line is the last.
  char buffer[256] = {};
  // One non-blocking read of at most 255 bytes; only its last line counts. If a descendant wrote
  // "5\n" and the child "3010\n", the text "5\n3010" trims to "3010". With exit status 255, 3010
  // matches because it exceeds 255; with status 194 (3010 & 0xFF) it matches too.
  ssize_t n = ::read(process->exitPipe, buffer, sizeof(buffer) - 1);
  std::string reported = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  while (!reported.empty() && reported.back() == '\n') reported.pop_back();
  reported =
      reported.substr(reported.rfind('\n') == std::string::npos ? 0 : reported.rfind('\n') + 1);
  // A child killed by a signal keeps 0xC000013A even if it reported a code.
  if (!reported.empty() && WIFEXITED(status)) {
    char* end = nullptr;
    unsigned long long code = std::strtoull(reported.c_str(), &end, 10);
    // The status is the code's low byte, or 255 for a larger code from a program that keeps
    // failures from ever showing as 0 (signsetup).
    const bool matches =
        (code & 0xFF) == process->exitCode || (code > 0xFF && process->exitCode == 0xFF);
    if (end != reported.c_str() && *end == '\0' && code <= 0xFFFFFFFFull && matches) {
      process->exitCode = static_cast<DWORD>(code);
    }
  }
  return WAIT_OBJECT_0;
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD* exitCode) {
  auto* process = handleAs<ProcessObject>(handle);
  if (process == nullptr || exitCode == nullptr) return FALSE;
  *exitCode = process->finished ? process->exitCode : STILL_ACTIVE;
  return TRUE;
}
