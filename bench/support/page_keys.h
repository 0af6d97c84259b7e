#pragma once
// What the benchmarks that drive a page in dovel-page share: the state folders of the programs
// they start, under the benchmark's own folder, and the keys the pages sign with.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include "test_paths.h"
#include "test_process.h"

namespace dovel::bench {

// Points the programs started from now on at state folders under `dir` (tokens, provider home,
// answers, temporary directory) and makes there what tests/plugin/make_keys.sh makes (its own
// files in `dir`/work): the run's result.
inline dovel::testprocess::Result makePageKeys(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::create_directory(dir + "/tmp", ignored);
  setenv("DOVEL_TOKEN_DIR", (dir + "/tokens").c_str(), 1);
  setenv("DOVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
  setenv("DOVEL_ANSWERS", (dir + "/answers").c_str(), 1);
  setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  return dovel::testprocess::run({"/bin/bash",
                                  dovel::testpaths::sourceDir() + "/tests/plugin/make_keys.sh",
                                  dovel::testpaths::outDir(), dir + "/work"});
}

}  // namespace dovel::bench
