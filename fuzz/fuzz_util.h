// Shared by the fuzz targets: slicing the input and a private state folder.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzzutil {

// Reads the input front to back: single bytes for choices, the rest as text or bytes.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to the next 0 byte (consumed) or the end.
  std::string piece() {
    std::string out;
    while (pos_ < size_ && data_[pos_] != 0) out.push_back(static_cast<char>(data_[pos_++]));
    if (pos_ < size_) ++pos_;
    return out;
  }
  std::string rest() {
    std::string out(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return out;
  }
  // The rest read as UTF-16 code units (little endian), so that any unit, surrogates
  // included, reaches the code under test.
  std::u16string restUtf16() {
    std::u16string out;
    while (pos_ + 1 < size_) {
      out.push_back(static_cast<char16_t>(data_[pos_] | (data_[pos_ + 1] << 8)));
      pos_ += 2;
    }
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A folder of this process's own under TMPDIR (or /tmp), made once; the stand-ins' state
// variables point into it so that a fuzz run never touches the user's files.
inline const std::string& stateDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/dovel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::string removeAtExit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    setenv("HOME", pattern.c_str(), 1);
    setenv("DOVEL_REGISTRY", (pattern + "/registry").c_str(), 1);
    setenv("DOVEL_ANSWERS", (pattern + "/answers").c_str(), 1);
    setenv("DOVEL_MSI_HOME", (pattern + "/msi").c_str(), 1);
    setenv("DOVEL_CAPI_HOME", (pattern + "/capi").c_str(), 1);
    setenv("DOVEL_TOKEN_DIR", (pattern + "/token").c_str(), 1);
    return pattern;
  }();
  return dir;
}

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace fuzzutil
