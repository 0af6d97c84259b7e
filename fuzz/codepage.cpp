// Text conversions between UTF-16 and the code pages, both ways, with every buffer size the
// callers use: the size query, an exact buffer and one that is too small.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "winapi.h"
#include "winsys.h"

using namespace dovel::win;

namespace {

// The first input byte picks one of these 8 entries modulo 8, so a byte of 9 gives 9 % 8 = 1,
// CP_ACP, and an empty input reads that byte as 0, CP_UTF8.
const UINT kCodePages[] = {CP_UTF8, CP_ACP, 1251, 866, 20866, 1252, 65000, 0xFFFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  const UINT codePage = kCodePages[in.byte() % (sizeof kCodePages / sizeof kCodePages[0])];
  // Bit 0 asks for MB_ERR_INVALID_CHARS, which only the narrow-to-wide branch passes on; bit 1
  // picks the direction; bit 2 picks a length of -1.
  const uint8_t mode = in.byte();
  const DWORD flags = (mode & 1) ? MB_ERR_INVALID_CHARS : 0;
  if (mode & 2) {
    std::string text = in.rest();
    // With -1 the converter reads up to the first 0 byte, which c_str() always supplies, so an
    // embedded zero cuts the text short.
    int length = (mode & 4) ? -1 : static_cast<int>(text.size());
    // A null buffer with size 0 is the size query; the buffers below are sized from its answer.
    int needed = MultiByteToWideChar(codePage, flags, text.c_str(), length, nullptr, 0);
    if (needed > 0) {
      std::vector<char16_t> out(needed);
      // The same conversion runs into an exact buffer, then into one unit less so that the
      // too-small path runs too; both results are ignored.
      MultiByteToWideChar(codePage, flags, text.c_str(), length,
                          reinterpret_cast<LPWSTR>(out.data()), needed);
      MultiByteToWideChar(codePage, flags, text.c_str(), length,
                          reinterpret_cast<LPWSTR>(out.data()), needed - 1);
    }
    fromCodePage(codePage, text);
  } else {
    // An odd last byte is dropped, since restUtf16 reads whole pairs only.
    std::u16string wide = in.restUtf16();
    int length = (mode & 4) ? -1 : static_cast<int>(wide.size());
    LPCWSTR source = reinterpret_cast<LPCWSTR>(wide.c_str());
    int needed = WideCharToMultiByte(codePage, 0, source, length, nullptr, 0, nullptr, nullptr);
    if (needed > 0) {
      std::vector<char> out(needed);
      WideCharToMultiByte(codePage, 0, source, length, out.data(), needed, nullptr, nullptr);
      WideCharToMultiByte(codePage, 0, source, length, out.data(), needed - 1, nullptr, nullptr);
    }
    std::string narrow = toCodePage(codePage, wide);
    // Only for UTF-8 is the narrow result read back, a round trip through both wrappers.
    if (codePage == CP_UTF8) fromCodePage(codePage, narrow);
  }
  return 0;
}
