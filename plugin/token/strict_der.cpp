// The DER rules, checked element by element on the bytes.
#include "strict_der.h"

#include <algorithm>
#include <cstring>

namespace dovel::token {

// The element at `at`: its header in shortest form and a definite length that fits before `end`.
bool readDerElement(const uint8_t* at, const uint8_t* end, DerElement& element) {
  element.begin = at;
  if (at == end) return false;
  const uint8_t first = *at++;
  element.universal = (first & 0xC0) == 0;
  element.constructed = (first & 0x20) != 0;
  element.number = first & 0x1F;
  if (element.number == 0x1F) {
    // Base 128, most significant group first: no leading empty group, and only for numbers the
    // short form cannot hold.
    if (at == end || *at == 0x80) return false;
    uint32_t number = 0;
    uint8_t group = 0;
    do {
      if (at == end || number > (UINT32_MAX >> 7)) return false;
      group = *at++;
      number = number << 7 | (group & 0x7F);
    } while (group & 0x80);
    if (number < 0x1F) return false;
    element.number = number;
  }
  if (at == end) return false;
  const uint8_t lengthByte = *at++;
  size_t length = lengthByte;
  if (lengthByte & 0x80) {
    // 0x80 alone is the indefinite length of BER.
    const size_t count = lengthByte & 0x7F;
    if (count == 0 || count > sizeof(size_t) || size_t(end - at) < count || *at == 0) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | *at++;
    if (length < 0x80) return false;
  }
  if (size_t(end - at) < length) return false;
  element.content = at;
  element.length = length;
  return true;
}

namespace {

// Far deeper than any certificate nests; it bounds the walk's recursion.
constexpr int kMaxDepth = 64;

// Universal tag numbers with rules of their own.
enum Universal : uint32_t {
  kBoolean = 1,
  kInteger = 2,
  kBitString = 3,
  kNull = 5,
  kObjectIdentifier = 6,
  kExternal = 8,
  kEnumerated = 10,
  kEmbeddedPdv = 11,
  kRelativeOid = 13,
  kSequence = 16,
  kSet = 17,
  kUtcTime = 23,
  kGeneralizedTime = 24,
  kCharacterString = 29,
};

bool allDigits(const uint8_t* text, size_t count) {
  return std::all_of(text, text + count, [](uint8_t c) { return c >= '0' && c <= '9'; });
}

// The contents of a primitive universal element, for the types that DER gives one form.
bool primitiveIsDer(const DerElement& element) {
  const uint8_t* c = element.content;
  const size_t n = element.length;
  switch (element.number) {
    case kBoolean:
      return n == 1 && (c[0] == 0x00 || c[0] == 0xFF);
    case kInteger:
    case kEnumerated:
      // No leading octet that only repeats the sign of the next.
      return n >= 1 &&
             !(n > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))));
    case kBitString:
      // The count of unused bits, then the bits; unused bits are zero.
      return n >= 1 && c[0] <= 7 && (n > 1 || c[0] == 0) && (c[n - 1] & ((1u << c[0]) - 1)) == 0;
    case kNull:
      return n == 0;
    case kObjectIdentifier:
    case kRelativeOid:
      // Each arc in base 128 without a leading empty group; the last one ends the contents.
      if (n == 0 || (c[n - 1] & 0x80)) return false;
      for (size_t i = 0; i < n; ++i)
        if (c[i] == 0x80 && (i == 0 || !(c[i - 1] & 0x80))) return false;
      return true;
    case kUtcTime:  // YYMMDDHHMMSSZ
      return n == 13 && allDigits(c, 12) && c[12] == 'Z';
    case kGeneralizedTime: {  // YYYYMMDDHHMMSS[.fraction]Z, the fraction without trailing zeros
      if (n < 15 || !allDigits(c, 14) || c[n - 1] != 'Z') return false;
      if (n == 15) return true;
      return n > 16 && c[14] == '.' && allDigits(c + 15, n - 16) && c[n - 2] != '0';
    }
    default:
      return true;
  }
}

// DER orders a SET's elements by their encodings, compared octet by octet. Two elements that
// agree as far as the shorter goes agree in tag and length too, so they are the same.
bool inSetOrder(const DerElement& previous, const DerElement& next) {
  const size_t common =
      std::min(size_t(previous.end() - previous.begin), size_t(next.end() - next.begin));
  return std::memcmp(previous.begin, next.begin, common) <= 0;
}

bool elementsAreDer(const uint8_t* at, const uint8_t* end, bool isSet, int depth);

bool elementIsDer(const DerElement& element, int depth) {
  if (element.universal) {
    switch (element.number) {
      case 0:  // end of contents: BER's indefinite lengths only
        return false;
      case kSequence:
      case kSet:
      case kExternal:
      case kEmbeddedPdv:
      case kCharacterString:
        if (!element.constructed) return false;
        break;
      default:
        // Strings too: DER writes them whole, never in constructed pieces.
        if (element.constructed || !primitiveIsDer(element)) return false;
    }
  }
  if (!element.constructed) return true;
  if (depth >= kMaxDepth) return false;
  return elementsAreDer(element.content, element.end(), element.universal && element.number == kSet,
                        depth + 1);
}

// The contents of a constructed element: elements that fill it exactly.
bool elementsAreDer(const uint8_t* at, const uint8_t* end, bool isSet, int depth) {
  DerElement previous;
  bool first = true;
  while (at != end) {
    DerElement element;
    if (!readDerElement(at, end, element) || !elementIsDer(element, depth)) return false;
    if (isSet && !first && !inSetOrder(previous, element)) return false;
    previous = element;
    first = false;
    at = element.end();
  }
  return true;
}

}  // namespace

bool isStrictDer(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return false;
  DerElement element;
  return readDerElement(bytes, bytes + length, element) && element.end() == bytes + length &&
         elementIsDer(element, 0);
}

}  // namespace dovel::token
