#pragma once
// Where a test program, a demonstration driver or a benchmark finds the build's folders and the
// sources. Nothing absolute is compiled in: the build folder is the nearest folder above the
// program that holds CMakeCache.txt, and the sources are reached from there by a relative path,
// so a build tree moved together with its sources still runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef DOVEL_SOURCE_FROM_BUILD
#error \
    "DOVEL_SOURCE_FROM_BUILD (the sources relative to the build folder) is set by cmake/Dovel.cmake"
#endif

namespace dovel::testpaths {

// The folder of the running program.
inline std::string programDir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

inline const std::string& buildDir() {
  static const std::string dir = [] {
    std::error_code ec;
    for (std::filesystem::path at = programDir(); !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt", ec)) return at.string();
      if (at == at.parent_path()) break;
    }
    // A program copied out of the build tree has no build folder to find: say so at once rather
    // than fail later on a path that does not exist.
    std::fputs("test_paths: no CMakeCache.txt above the program; run it from its build folder\n",
               stderr);
    std::abort();
  }();
  return dir;
}

// base/relative without "." or ".." steps or a trailing slash.
inline std::string joined(const std::string& base, const std::string& relative) {
  std::string path = (std::filesystem::path(base) / relative).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A path below the build folder, e.g. inBuild("tests/setup/packages").
inline std::string inBuild(const std::string& relative) { return joined(buildDir(), relative); }

// The deliverables, the soft token libraries and the tools (what is installed).
inline std::string outDir() { return inBuild("out"); }

// Test-only modules that must sit beside the soft token libraries (links to them in out/).
inline std::string testOutDir() { return inBuild("testout"); }

inline std::string sourceDir() { return inBuild(DOVEL_SOURCE_FROM_BUILD); }

#ifdef DOVEL_TEST_SOURCE_FROM_SOURCE
// The source folder of the tests this program was built from.
inline std::string testSourceDir() { return joined(sourceDir(), DOVEL_TEST_SOURCE_FROM_SOURCE); }
#endif

}  // namespace dovel::testpaths
