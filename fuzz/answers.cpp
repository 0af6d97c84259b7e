// The answers file: any contents, asked for a few kinds until they run out.
#include <string>

#include "answers.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzutil::stateDir();
  fuzzutil::writeFile(dir + "/answers", std::string(reinterpret_cast<const char*>(data), size));
  for (const char* kind : {"pin", "messagebox", "select", "open", "PIN", "pin"}) {
    dovel::win::askAnswer(kind, "");
  }
  return 0;
}
