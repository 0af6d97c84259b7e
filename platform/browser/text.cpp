// Conversions between UTF-8 and the script engine's string form.
#include "text.h"

#include <cstdint>

namespace dovelpage {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// One code point of (extended) UTF-8 at text[i]; surrogates are returned as they are.
uint32_t decode(const unsigned char* text, std::size_t length, std::size_t& i) {
  const unsigned char lead = text[i];
  int extra = 0;
  uint32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + extra >= length) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (text[i + k] & 0x3F);
  }
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  i += extra + 1;
  if (cp < kMinimum[extra] || cp > 0x10FFFF) return kReplacement;
  return cp;
}

void encode(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHigh(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLow(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

std::string engineToUtf8(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    uint32_t cp = decode(bytes, length, i);
    if (isHigh(cp)) {
      std::size_t next = i;
      if (next < length) {
        const uint32_t low = decode(bytes, length, next);
        if (isLow(low)) {
          encode(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
          i = next;
          continue;
        }
      }
      cp = kReplacement;
    } else if (isLow(cp)) {
      cp = kReplacement;
    }
    encode(cp, out);
  }
  return out;
}

std::string utf8ToEngine(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    uint32_t cp = decode(bytes, length, i);
    if (isHigh(cp) || isLow(cp)) cp = kReplacement;
    if (cp >= 0x10000) {
      encode(0xD800 + ((cp - 0x10000) >> 10), out);
      encode(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
    } else {
      encode(cp, out);
    }
  }
  return out;
}

}  // namespace dovelpage
