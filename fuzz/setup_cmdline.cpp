// The setup program's command line and its version ordering.
#include <string>

#include "fuzz_util.h"
#include "setup.h"

using namespace dovel::setup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzutil::stateDir();
  // Every dialog the parse may show (help, bad option) is answered "cancel".
  fuzzutil::writeFile(dir + "/answers", "");
  fuzzutil::Input in(data, size);
  if (in.byte() & 1) {
    std::string a = in.piece();
    std::string b = in.rest();
    std::u16string wa(a.begin(), a.end()), wb(b.begin(), b.end());
    int ab = compareVersions(wa, wb);
    int ba = compareVersions(wb, wa);
    if (ab != -ba || compareVersions(wa, wa) != 0) __builtin_trap();
    return 0;
  }
  std::u16string line = u"signsetup.exe " + in.restUtf16();
  SetupOptions options;
  try {
    parseCommandLine(line, options);
  } catch (const SetupExit&) {
  }
  return 0;
}
