// Certificate descriptions and request subjects as text: every reader on any input.
#include <string>

#include "certtext.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  // An odd first byte parses the rest as a UTF-16 distinguished name; an even one runs the narrow
  // readers on it.
  const uint8_t choice = in.byte();
  if (choice & 1) {
    std::u16string wide = in.restUtf16();
    parseDn(wide.c_str());
  } else {
    std::string text = in.rest();
    trimLines(text.c_str());
    std::string fixed = fixHexDnValues(text.c_str());
    unescapeHexPairs(text.c_str());
    unescapeHexPairs(fixed.c_str());
    const char* pos = text.data();
    const char* end = text.data() + text.size();
    std::string escaped;
    // Ends only if every call moves pos forward; a backslash goes to writeHexEscape, any other
    // byte to hexPairValue.
    while (pos < end) {
      if (*pos == '\\') writeHexEscape(escaped, pos, end);
      else hexPairValue(pos, end);
    }
  }
  return 0;
}
