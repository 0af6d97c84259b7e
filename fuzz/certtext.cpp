// Certificate descriptions and distinguished names as text: every reader on any input.
#include <string>
#include <vector>

#include "certtext.h"
#include "fuzz_util.h"
#include "textconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  const uint8_t choice = in.byte();
  if (choice & 1) {
    std::u16string wide = in.restUtf16();
    parseDn(wide.c_str());
    extractSubject(wide.c_str());
    extractIssuer(wide.c_str());
    subjectCommonName(wide.c_str());
    issuerCommonName(wide.c_str());
    extractCertBlock(wide.c_str(), u"", u"");
  } else {
    std::string text = in.rest();
    trimLines(text.c_str());
    std::string fixed = fixHexDnValues(text.c_str());
    unescapeHexPairs(text.c_str());
    unescapeHexPairs(fixed.c_str());
    try {
      const std::vector<std::u16string> lines = certificateLines(text.c_str(), choice & 2);
      subjectCommonName(lines);
      issuerCommonName(lines);
    } catch (const TextConversionError&) {
      // a line that is not UTF-8
    }
    const char* pos = text.data();
    const char* end = text.data() + text.size();
    std::string escaped;
    while (pos < end) {
      if (*pos == '\\') writeHexEscape(escaped, pos, end);
      else hexPairValue(pos, end);
    }
  }
  return 0;
}
