// The msiexec stand-in's command line.
#include <string>

#include "fuzz_util.h"
#include "msiexec_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::stateDir();
  fuzzutil::Input in(data, size);
  dovel::msi::MsiexecRequest request =
      dovel::msi::parseMsiexecCommandLine(u"msiexec " + in.restUtf16());
  // Once the parse raises no problem and asks for no help, it must have both an action and a
  // package; any other result traps, and the fuzzer reports the input.
  if (request.problem.empty() && !request.help &&
      (request.action == dovel::msi::MsiexecRequest::Action::None || request.package.empty()))
    __builtin_trap();
  return 0;
}
