// Built only into the test module npDovel_nocsp.so: from the library's load on, the CryptoAPI
// entry table counts as not loaded, so every scripting object registers the provider stubs.
#include "cspapi_testing.h"

namespace {

struct TableCountsAsUnloaded {
  TableCountsAsUnloaded() { dovel::csp::testing::setTableCountsAsUnloaded(true); }
} tableCountsAsUnloaded;

}  // namespace
