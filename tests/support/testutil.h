// Helpers shared by the tests of the plug-in's utilities and of its UUID generator.
#pragma once

#include <string>

#include "test_env.h"
#include "test_files.h"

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
  TestTempDir() { tmpdir.set(path.c_str()); }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

 private:
  dovel::testfiles::ScratchDir scratch{"dovel-common-test"};
  dovel::testenv::SavedEnv tmpdir{"TMPDIR"};

 public:
  const std::string path = scratch.path();
};
