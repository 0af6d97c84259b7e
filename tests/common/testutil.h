// Helpers shared by the utility tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

// Whether text has the given shape: "9" stands for a decimal digit, "x" for a lower-case
// hexadecimal digit, every other character for itself.
inline bool matchesShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    if (shape[i] == '9'   ? !digit
        : shape[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                          : c != shape[i])
      return false;
  }
  return true;
}

// A private temporary directory for one test, made the process's TMPDIR while it lives, so
// that parallel test processes never share a log file.
class TestTempDir {
 public:
  TestTempDir() {
    const char* base = std::getenv("TMPDIR");
    if (base != nullptr) savedTmpdir = base;
    std::string root =
        savedTmpdir && !savedTmpdir->empty() && std::filesystem::is_directory(*savedTmpdir)
            ? *savedTmpdir
            : std::string("/tmp");
    std::string pattern = root + "/dovel-common-test.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    if (!path.empty()) setenv("TMPDIR", path.c_str(), 1);
  }
  ~TestTempDir() {
    if (savedTmpdir) {
      setenv("TMPDIR", savedTmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  std::string path;  // empty if the directory could not be made

 private:
  std::optional<std::string> savedTmpdir;
};
