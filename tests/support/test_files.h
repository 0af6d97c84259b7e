#pragma once
// Whole files for tests and benchmarks: what a program wrote, what it is to read, and a folder of
// a test's own to keep them in.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace dovel::testfiles {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file with `content`.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh private folder (mode 0700) named <prefix>.XXXXXX under $TMPDIR, or under /tmp when
// $TMPDIR names no folder (a test may have pointed it into a folder already removed); removed
// with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::error_code ec;
    std::string root =
        base != nullptr && *base != '\0' && std::filesystem::is_directory(base, ec) ? base : "/tmp";
    path_ = root + "/" + prefix + ".XXXXXX";
    // Without its folder a test would write somewhere shared: stop at once and say why.
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror(("test_files: mkdtemp " + path_).c_str());
      std::abort();
    }
  }
  ~ScratchDir() { remove(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Removes the folder and everything in it now; false when anything is left.
  bool remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    return !ec;
  }

 private:
  std::string path_;
};

}  // namespace dovel::testfiles
