// Finding a program file (see executable.h).
#include "executable.h"

#include <sys/stat.h>
#include <unistd.h>

namespace dovel::win {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a runnable regular file counts; access checks the run
  // permission.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> searchFolders(const std::string& list) {
  std::vector<std::string> folders;
  size_t start = 0;
  // "<=" reads the spot after a trailing ':' as one more empty entry: "a:" gives "a" and ".", and
  // "" gives ".".
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    folders.push_back(end > start ? list.substr(start, end - start) : ".");
    start = end + 1;
  }
  return folders;
}

}  // namespace dovel::win
