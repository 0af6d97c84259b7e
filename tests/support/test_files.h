#pragma once
// Whole files for tests and benchmarks: what a program wrote, what it is to read.
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace dovel::testfiles
