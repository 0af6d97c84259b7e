// Helpers for the soft token tests: a private state directory, the library loaded by path, and
// child processes for the outside tools.
#pragma once

#include "dovel_token_control.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace softtoken_test {

using Bytes = std::vector<unsigned char>;

inline const char* const kLibraries[] = {"qvpkcs11", "rtPKCS11ZMR"};

inline std::string outDir() { return dovel::testpaths::outDir(); }
inline std::string libraryPath(const std::string& name) { return outDir() + "/" + name + ".so"; }

// A fresh directory for one test, removed afterwards; DOVEL_TOKEN_DIR points into it.
struct TempDir : dovel::testfiles::ScratchDir {
  TempDir() : ScratchDir("softtoken") { setenv("DOVEL_TOKEN_DIR", file("tokens").c_str(), 1); }
};

// One soft token library, loaded and initialised.
struct Library {
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  DovelTokenControl* control = nullptr;

  explicit Library(const std::string& name, bool initialize = true) {
    handle = dlopen(libraryPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    auto ctl = reinterpret_cast<DovelTokenControlFunction>(dlsym(handle, DOVEL_TOKEN_CONTROL_NAME));
    if (!get || get(&f) != CKR_OK || !ctl || ctl(&control) != CKR_OK)
      throw std::runtime_error("library exports missing");
    control->reset();
    if (initialize && f->C_Initialize(nullptr) != CKR_OK) throw std::runtime_error("C_Initialize");
  }
  ~Library() {
    f->C_Finalize(nullptr);
    control->reset();
    dlclose(handle);
  }
  void* symbol(const char* name) const { return dlsym(handle, name); }
};

inline CK_RV login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_USER_TYPE user,
                   const std::string& pin) {
  return f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                    pin.size());
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using dovel::testfiles::writeFile;
// A file's bytes as text.
inline std::string readText(const std::string& path) { return dovel::testfiles::readFile(path); }

// Runs a program (looked up on PATH) with stdout and stderr appended to `log`; its exit status.
// `foreignLoader` marks a program that loads our libraries without being built like them;
// `foreignLeaks` one of those that leaks memory of its own on this run, so its leak check is
// left out (our libraries' leaks are checked in the test processes that load them).
inline int run(const std::vector<std::string>& argv, const std::string& log,
               bool foreignLoader = false, bool foreignLeaks = false) {
  dovel::testprocess::Options options;
  options.outputFile = log;
  options.append = true;
#ifdef DOVEL_ASAN_RUNTIME
  if (foreignLoader) options.env.push_back(std::string("LD_PRELOAD=") + DOVEL_ASAN_RUNTIME);
  if (foreignLeaks) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    // The last setting of a flag wins.
    options.env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                          ":detect_leaks=0");
  }
#else
  (void)foreignLoader;
  (void)foreignLeaks;
#endif
  return dovel::testprocess::run(argv, options).status;
}

}  // namespace softtoken_test
