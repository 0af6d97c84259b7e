// ShellExecuteW "open" over the desktop's opener (see shellapi.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "shellapi.h"

extern char** environ;

namespace {

HINSTANCE result(intptr_t value) { return reinterpret_cast<HINSTANCE>(value); }

// xdg-open's exit codes: 0 done, 1 bad command line, 2 no such file, 3 a tool it needs is
// missing, 4 the action failed.
intptr_t resultOfExit(int status) {
  if (!WIFEXITED(status)) return SE_ERR_NOASSOC;
  switch (WEXITSTATUS(status)) {
    case 0:
      return 42;
    case 2:
      return SE_ERR_FNF;
    default:
      return SE_ERR_NOASSOC;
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
  std::vector<char*> argv{opener.data(), path.data(), nullptr};

  // The opener reads nothing from the plug-in's input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(rc == ENOMEM || rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_FILE_NOT_FOUND);
    return result(rc == ENOMEM || rc == EAGAIN ? SE_ERR_OOM : SE_ERR_NOASSOC);
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return result(SE_ERR_NOASSOC);
  return result(resultOfExit(status));
}
