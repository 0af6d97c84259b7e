/*
 * Encodes and decodes standard Base64 between caller-owned buffers. Encoding cuts the input into
 * three-byte groups for base64EncodeBlock and pads the last partial group with "=". Decoding
 * filters the text down to alphabet characters and "=", then hands groups of four to
 * base64DecodeBlock, which maps each character through base64CharValue. Decoding stops at the
 * first group that yields fewer than three bytes, and both directions check capacity against the
 * size helpers before writing.
 */
#include "base64.h"

#include <cstring>
#include <limits>

const char base64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One group of four characters per started three bytes: n = 5 gives 2 groups, so 8 + 1 = 9.
uint64_t base64EncodedSize(uint64_t n) { return (n / 3 + (n % 3 != 0 ? 1 : 0)) * 4 + 1; }

// A remainder of one character carries no whole byte, so only a remainder of 2 or 3 adds a group:
// n = 6 gives (1 + 1) * 3 + 1 = 7.
uint64_t base64DecodedSize(uint64_t n) { return (n / 4 + ((n % 4) >= 2 ? 1 : 0)) * 3 + 1; }

int base64CharValue(char c) {
  // Classified as an unsigned byte: bytes of 0x80 and above are never alphabet characters.
  unsigned char b = static_cast<unsigned char>(c);
  if (b >= 'A' && b <= 'Z') return b - 'A';
  if (b >= 'a' && b <= 'z') return b - 'a' + 26;
  if (b >= '0' && b <= '9') return b - '0' + 52;
  if (b == '+') return 62;
  if (b == '/') return 63;
  return -1;
}

void base64EncodeBlock(const unsigned char in[3], char out[4]) {
  // Packs the three bytes into 24 bits, which the shifts below cut into four 6-bit alphabet
  // indices.
  uint32_t value = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | uint32_t{in[2]};
  out[0] = base64Alphabet[(value >> 18) & 0x3F];
  out[1] = base64Alphabet[(value >> 12) & 0x3F];
  out[2] = base64Alphabet[(value >> 6) & 0x3F];
  out[3] = base64Alphabet[value & 0x3F];
}

int base64Encode(const unsigned char* data, uint32_t length, char* out, uint32_t capacity) {
  if (out == nullptr || uint64_t{capacity} < base64EncodedSize(length)) return 0;
  if (data == nullptr && length != 0) return 0;
  uint32_t full = length / 3;
  for (uint32_t i = 0; i < full; ++i)
    base64EncodeBlock(data + 3 * uint64_t{i}, out + 4 * uint64_t{i});
  char* tail = out + 4 * uint64_t{full};
  uint32_t rest = length % 3;
  if (rest != 0) {
    // Zero-filling the missing bytes makes the unused low bits of the last real character zero.
    unsigned char group[3] = {0, 0, 0};
    std::memcpy(group, data + 3 * uint64_t{full}, rest);
    base64EncodeBlock(group, tail);
    tail[3] = '=';
    // Two input bytes leave one unused character and one input byte leaves two, each written as
    // "=".
    if (rest == 1) tail[2] = '=';
    tail += 4;
  }
  *tail = '\0';
  return 1;
}

int base64DecodeBlock(const char in[4], unsigned char out[3]) {
  int values[4];
  int count = 3;
  bool padding = true;  // still inside the trailing run of "="
  // Scans from the end so that only the trailing run of "=" counts as padding; a "=" before a real
  // character stays -1 and fails the group.
  for (int i = 3; i >= 0; --i) {
    values[i] = base64CharValue(in[i]);
    if (padding && in[i] == '=') {
      values[i] = 0;
      --count;
      continue;
    }
    padding = false;
    if (values[i] < 0) return 0;
  }
  // "====" takes count to -1, so the clamp makes it yield no bytes.
  if (count < 0) count = 0;
  uint32_t value = (static_cast<uint32_t>(values[0]) << 18) |
                   (static_cast<uint32_t>(values[1]) << 12) |
                   (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
  // Drops the bits of the padding positions: "QQ==" gives 0x410000 shifted by 16, so the single
  // byte is 0x41.
  value >>= 8 * (3 - count);
  for (int i = 0; i < count; ++i)
    out[i] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
  return count;
}

int32_t base64Decode(const char* text, unsigned char* out, uint32_t capacity) {
  if (text == nullptr || out == nullptr) return -1;
  std::size_t n = std::strlen(text);
  if (uint64_t{capacity} < base64DecodedSize(n)) return -1;
  // The text is read as if "====" followed it: that completes a group whose final padding is
  // missing, and any group holding a "=" gives fewer than three bytes and ends decoding, so
  // nothing is ever read past the text.
  std::size_t pos = 0;
  auto next = [&]() -> char {
    while (pos < n) {
      char c = text[pos++];
      if (c == '=' || base64CharValue(c) >= 0) return c;
    }
    return '=';
  };
  uint64_t free = capacity;
  uint64_t total = 0;
  for (;;) {
    char block[4];
    for (char& c : block) c = next();
    unsigned char bytes[3];
    int count = base64DecodeBlock(block, bytes);
    // Each group is checked against the room left, so a text that decodes to more than the size
    // estimate never writes past out.
    if (static_cast<uint64_t>(count) > free) return -1;
    if (total + static_cast<uint64_t>(count) >
        static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return -1;
    std::memcpy(out + total, bytes, static_cast<std::size_t>(count));
    total += static_cast<uint64_t>(count);
    free -= static_cast<uint64_t>(count);
    // A group with padding, or an invalid group yielding 0, ends the text.
    if (count != 3) break;
  }
  return static_cast<int32_t>(total);
}
