// Shared by the GOST module's fuzz targets: the module started once in the test host.
#pragma once

#include "fuzz_util.h"
#include "testhost.h"

namespace fuzzutil {

// The module's function list, over a fake token that lasts as long as the program (a later
// FakeToken takes its place while it lives), with the stand-ins' state in a private folder.
inline LM_FUNCTION_LIST* gostModule() {
  static LM_FUNCTION_LIST* lm = [] {
    stateDir();
    static gosttest::FakeToken token;
    gosttest::ModuleHost::instance().initialize();
    return gosttest::ModuleHost::instance().main();
  }();
  return lm;
}

}  // namespace fuzzutil
