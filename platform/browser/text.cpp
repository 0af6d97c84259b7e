// Conversions between UTF-8 and the script engine's string form.
#include "text.h"

#include <cstdint>
#include <vector>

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
    // A continuation byte, or a lead of 0xF8 or above, cannot start a character.
    ++i;
    return kReplacement;
  }
  // For a sequence cut off by the end of the text, only the lead is consumed, and each remaining
  // byte later decodes as its own U+FFFD.
  if (i + extra >= length) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    // Only the lead is consumed, so the byte that broke the sequence starts the next character.
    if ((text[i + k] & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (text[i + k] & 0x3F);
  }
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  i += extra + 1;
  // Rejects overlong forms and values past U+10FFFF: C0 80 yields 0, below the two-byte minimum
  // 0x80, so both bytes become one U+FFFD.
  if (cp < kMinimum[extra] || cp > 0x10FFFF) return kReplacement;
  return cp;
}

// Writes cp in UTF-8 form; a surrogate value comes out as a three-byte sequence, which is how
// utf8ToEngine writes pairs.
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

// Every code point of the text, surrogates as they stand.
std::vector<uint32_t> codePoints(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::vector<uint32_t> points;
  // Each byte yields at most one code point, so length is an upper bound.
  points.reserve(length);
  for (std::size_t i = 0; i < length;) points.push_back(decode(bytes, length, i));
  return points;
}

// ASCII reads the same in UTF-8 and in the engine's form: such a text (a Base64 signature of
// megabytes, say) passes as it is.
bool allAscii(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

}  // namespace

std::string engineToUtf8(const char* text, std::size_t length) {
  if (allAscii(text, length)) return std::string(text, length);
  const std::vector<uint32_t> points = codePoints(text, length);
  std::string out;
  out.reserve(length);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const uint32_t cp = points[k];
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. A surrogate left alone becomes U+FFFD.
    if (isHigh(cp) && k + 1 < points.size() && isLow(points[k + 1])) {
      encode(0x10000 + ((cp - 0xD800) << 10) + (points[++k] - 0xDC00), out);
      continue;
    }
    encode(isHigh(cp) || isLow(cp) ? kReplacement : cp, out);
  }
  return out;
}

std::string utf8ToEngine(const char* text, std::size_t length) {
  if (allAscii(text, length)) return std::string(text, length);
  std::string out;
  out.reserve(length);
  for (uint32_t cp : codePoints(text, length)) {
    // Surrogates already in the UTF-8 input are not passed on, so every surrogate the engine gets
    // is half of a pair made below.
    if (isHigh(cp) || isLow(cp)) cp = kReplacement;
    // U+1F600 minus 0x10000 is 0xF600; its high ten bits 0x3D and low ten bits 0x200 give D83D and
    // DE00.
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
