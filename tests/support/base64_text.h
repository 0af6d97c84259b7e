#pragma once
// Base64 for tests, through the plug-in's own coder (base64.h): bytes to text, and the UTF-16 text
// a page is given back to bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "base64.h"

namespace dovel::testbase64 {

// Any container of 8-bit values to Base64.
template <class Bytes>
std::string encode(const Bytes& bytes) {
  std::string text(base64EncodedSize(bytes.size()), '\0');
  base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), text.data(),
               uint32_t(text.size()));
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Base64 text (ASCII in UTF-16) to bytes in the container asked for; empty when it does not decode.
template <class Bytes>
Bytes decode(const std::u16string& text) {
  const std::string ascii(text.begin(), text.end());
  Bytes bytes(base64DecodedSize(ascii.size()), 0);
  int32_t length =
      base64Decode(ascii.c_str(), reinterpret_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
  bytes.resize(length > 0 ? size_t(length) : 0);
  return bytes;
}

}  // namespace dovel::testbase64
