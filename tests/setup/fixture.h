// A private world for each setup test: its own current directory, registry, installed
// products, TMP, answers file and machine settings, and a record of every message box.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msistate.h"
#include "setup.h"
#include "stringtable.h"
#include "test_files.h"
#include "test_paths.h"

namespace setuptest {

namespace fs = std::filesystem;
using dovel::win::fromUtf8;
using dovel::win::toUtf8;

using dovel::testfiles::readFile;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = fs::current_path();
    fs::create_directories(dir + "/work");
    fs::create_directories(dir + "/tmp");
    fs::permissions(dir + "/tmp", fs::perms::owner_all);  // the logs' folder: the user's own
    fs::current_path(dir + "/work");
    work = dir + "/work";
    setenv("DOVEL_MSI_HOME", (dir + "/msi").c_str(), 1);
    setenv("DOVEL_REGISTRY", (dir + "/registry").c_str(), 1);
    setenv("DOVEL_ANSWERS", (dir + "/answers").c_str(), 1);
    setenv("DOVEL_WIN_RECORD", (dir + "/record").c_str(), 1);
    setenv("DOVEL_WIN_SYSTEM_DIR", dovel::testpaths::outDir().c_str(), 1);
    setenv("TMP", (dir + "/tmp").c_str(), 1);
    setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    for (const char* name : {"DOVEL_MSIEXEC_EXIT", "DOVEL_WIN_VERSION", "DOVEL_WIN_ADMIN",
                             "DOVEL_WIN_WOW64", "DOVEL_WIN_SHUTDOWN", "DOVEL_WIN_UILANG",
                             "DOVEL_TEST_CSP_EXIT", "DOVEL_TEST_XCSP_EXIT"}) {
      unsetenv(name);
    }
    answers("");
    dovel::win::setMessageBoxObserver(
        [this](const dovel::win::MessageBoxEvent& e) { boxes.push_back(e); });
  }

  void TearDown() override {
    dovel::win::setMessageBoxObserver(nullptr);
    fs::current_path(previous);
  }

  void answers(const std::string& text) {
    std::ofstream(dir + "/answers", std::ios::trunc) << text;
  }

  // A copy of a built test package in a sub-directory of the current directory.
  std::string addPackage(const std::string& version, const std::string& name,
                         const std::string& sub = "pkg") {
    fs::create_directories(work + "/" + sub);
    std::string to = work + "/" + sub + "/" + name;
    fs::copy_file(dovel::testpaths::inBuild(DOVEL_TEST_PACKAGES) + "/plugin-" + version + ".msi",
                  to, fs::copy_options::overwrite_existing);
    return to;
  }

  void installed(const std::string& version, std::vector<std::string> features = {"NPSIGNET"}) {
    ASSERT_TRUE(dovel::msi::registerProduct({toUtf8(dovel::setup::kPluginProductCode), version,
                                             "trelmix.msi", "Test", std::move(features)}));
  }

  void forgetInstalled() { fs::remove(dir + "/msi/products"); }

  // A provider setup program that records its command line and its second argument, and ends
  // with the code in DOVEL_TEST_<WORD>_EXIT (default 0).
  void addProvider(const std::string& word) {
    fs::create_directories(work + "/" + word);
    std::string upper = word == "csp" ? "CSP" : "XCSP";
    std::string path = work + "/" + word + "/Setup.exe";
    std::ofstream(path)
        << "#!/bin/bash\n"
        << "printf '%s\\n' \"$DOVEL_COMMAND_LINE\" >> '" << dir << "/" << word << "-calls'\n"
        << "printf '%s\\n' \"$2\" >> '" << dir << "/" << word << "-args'\n"
        << "code=${DOVEL_TEST_" << upper << "_EXIT:-0}\n"
        << "if [ -n \"$DOVEL_EXIT_CODE_FD\" ]; then echo \"$code\" >&\"$DOVEL_EXIT_CODE_FD\"; fi\n"
        << "exit $code\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<std::string> msiexecLines() {
    std::vector<std::string> out;
    for (auto& line : lines(readFile(dir + "/msi/calls.log"))) {
      if (line.rfind("msiexec ", 0) == 0) out.push_back(line.substr(8));
    }
    return out;
  }

  std::vector<std::string> providerLines(const std::string& word) {
    return lines(readFile(dir + "/" + word + "-calls"));
  }

  // The string ids of the boxes shown, in order; an installation error counts as its id, the
  // help box as 0.
  std::vector<int> shownIds() const {
    std::vector<int> ids;
    for (const auto& box : boxes) {
      int id = -1;
      for (UINT candidate = 101; candidate <= 150 && id < 0; ++candidate) {
        std::u16string text = dovel::setup::loadString(candidate);
        if (text.empty()) continue;
        if (box.text == text || box.text.rfind(text + u": ", 0) == 0)
          id = static_cast<int>(candidate);
      }
      if (id < 0 && box.caption == u"Справка") id = 0;
      ids.push_back(id);
    }
    return ids;
  }

  DWORD run(const std::u16string& args) { return dovel::setup::runSetup(u"signsetup " + args); }

  bool rebootMarker() {
    bool set = false;
    return dovel::setup::isRebootFlagSet(set);
  }

  // Whether text is a timestamp: "YYYY-MM-DD-hh-mm-ss".
  static bool isTimestamp(const std::string& text) {
    static const char shape[] = "dddd-dd-dd-dd-dd-dd";
    if (text.size() != sizeof(shape) - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != '-')
        return false;
    }
    return true;
  }

  // The first timestamp inside a line, so that the rest can be compared exactly.
  static std::string timestampIn(const std::string& line) {
    for (size_t i = 0; i + 19 <= line.size(); ++i) {
      if (isTimestamp(line.substr(i, 19))) return line.substr(i, 19);
    }
    return "<none>";
  }

  dovel::testfiles::ScratchDir scratch{"signsetup-test"};
  const std::string dir = scratch.path();
  std::string work;
  fs::path previous;
  std::vector<dovel::win::MessageBoxEvent> boxes;
};

}  // namespace setuptest
