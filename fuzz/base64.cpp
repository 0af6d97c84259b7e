// Base64 decoding of any text, and encoding that must decode back to the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data),
                   size);  // stops at an inner 0 for the decoder
  std::vector<unsigned char> out(base64DecodedSize(std::strlen(text.c_str())));
  base64Decode(text.c_str(), out.data(), static_cast<uint32_t>(out.size()));
  if (out.size() > 1) base64Decode(text.c_str(), out.data(), static_cast<uint32_t>(out.size() - 1));
  if (size >= 4) {
    unsigned char block[3];
    base64DecodeBlock(reinterpret_cast<const char*>(data), block);
  }

  std::vector<char> encoded(base64EncodedSize(size));
  if (!base64Encode(data, static_cast<uint32_t>(size), encoded.data(),
                    static_cast<uint32_t>(encoded.size())))
    __builtin_trap();
  std::vector<unsigned char> back(base64DecodedSize(std::strlen(encoded.data())));
  int32_t n = base64Decode(encoded.data(), back.data(), static_cast<uint32_t>(back.size()));
  if (n != static_cast<int32_t>(size) || (size > 0 && std::memcmp(back.data(), data, size) != 0))
    __builtin_trap();
  return 0;
}
