#include "certtext.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "textconv.h"

const std::u16string OID_SNILS = u"1.2.643.100.3";
const std::u16string OID_INN = u"1.2.643.3.131.1.1";
const std::u16string OID_OGRN = u"1.2.643.100.1";
const std::u16string OID_OGRNIP = u"1.2.643.100.5";
const std::u16string NUMERICSTRING_MARKER = u"NUMERICSTRING:";

namespace {

bool isNumericAttribute(const std::u16string& key) {
  return key == OID_SNILS || key == OID_INN || key == OID_OGRN || key == OID_OGRNIP;
}

// Characters that RFC 2253 escapes with a backslash (a blank at either end of a value too); the
// escape stands for the character.
bool isEscapedSpecial(char c) { return c != '\0' && std::strchr("\",+\\;<>=# ", c) != nullptr; }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Two hexadecimal digits at pos, inside the text.
bool hexPairAt(const char* pos, const char* end) {
  return end - pos >= 2 && isHexDigit(pos[0]) && isHexDigit(pos[1]);
}

// The byte of the "\XX" escape `offset` characters after pos, or -1 when there is none.
int escapedByteAt(const char* pos, const char* end, size_t offset = 0) {
  if (end - pos < static_cast<std::ptrdiff_t>(offset + 3)) return -1;
  const char* escape = pos + offset;
  if (*escape != '\\' || !hexPairAt(escape + 1, end)) return -1;
  const char* digits = escape + 1;
  return hexPairValue(digits, end);
}

// A byte that would end a line or the text, or hide itself: below 0x20, or DEL.
bool isControlByte(int byte) { return (byte >= 0 && byte < 0x20) || byte == 0x7F; }

// How many characters of escapes starting at pos stay as they are: a control character's one
// escape, or all of a C1 control's (U+0080 to U+009F, "\C2\80" to "\C2\9F") or a line or
// paragraph separator's ("\E2\80\A8", "\E2\80\A9"); 0 when the escapes there are resolved.
size_t keptEscapeLength(const char* pos, const char* end) {
  const int first = escapedByteAt(pos, end);
  if (isControlByte(first)) return 3;
  const int second = escapedByteAt(pos, end, 3);
  if (first == 0xC2 && second >= 0x80 && second <= 0x9F) return 6;
  const int third = escapedByteAt(pos, end, 6);
  if (first == 0xE2 && second == 0x80 && (third == 0xA8 || third == 0xA9)) return 9;
  return 0;
}

}  // namespace

std::vector<std::u16string> parseDn(const char16_t* name) {
  std::vector<std::u16string> result;
  if (name == nullptr) return result;
  for (const std::u16string& piece : splitText(std::u16string(name), u",")) {
    std::vector<std::u16string> pair = splitText(piece, u"=");
    if (pair.size() != 2) break;
    std::u16string key = trimText(pair[0]);
    std::u16string value = trimText(pair[1]);
    if (isNumericAttribute(key)) value = NUMERICSTRING_MARKER + value;
    result.push_back(std::move(key));
    result.push_back(std::move(value));
  }
  return result;
}

std::string trimLines(const char* text) {
  if (text == nullptr) return std::string();
  std::string out;
  bool first = true;
  for (const std::string& line : splitText(std::string(text), "\n")) {
    if (!first) out.push_back('\n');
    first = false;
    out += trimText(line);
  }
  return out;
}

int hexPairValue(const char*& pos, const char* end) {
  // Read like strtol in base 16 over at most the two characters, never past the end.
  char pair[3] = {0, 0, 0};
  std::size_t n = 0;
  while (n < 2 && pos < end) pair[n++] = *pos++;
  return static_cast<int>(std::strtol(pair, nullptr, 16));
}

void writeHexEscape(std::string& out, const char*& pos, const char* end) {
  out.push_back('\\');
  for (int i = 0; i < 2 && pos < end; ++i) out.push_back(*pos++);
}

std::string fixHexDnValues(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  static const char kMarker[] = "=#13";
  const std::size_t markerLength = sizeof kMarker - 1;
  const std::string all(text);
  const char* const end = text + all.size();
  std::size_t from = 0;
  for (;;) {
    std::size_t hit = all.find(kMarker, from);
    if (hit == std::string::npos) {
      out.append(all, from, std::string::npos);
      return out;
    }
    out.append(all, from, hit - from);
    out.push_back('=');
    const char* pos = text + hit + markerLength;
    int length = hexPairValue(pos, end);
    int consumed = 0;
    while (consumed < length) {
      // What is not a pair of hexadecimal digits is no encoded byte: it stays as it stands.
      if (!hexPairAt(pos, end)) break;
      const char* byteText = pos;
      int b = hexPairValue(pos, end);
      ++consumed;
      if (!isControlByte(b) && b != '\\' && b < 0x80) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      // Every other byte stays an escape, as in the text's other values, so that escapes are
      // resolved (or kept: a NUL or a control character would end the text or its line) in one
      // place later; a multi-byte UTF-8 character keeps its following bytes escaped too.
      out.push_back('\\');
      out.append(byteText, pos);
      if (b < 0x80) continue;
      int following = (b >= 0x80) + (b >= 0xE0) + (b >= 0xF0);
      for (; following > 0 && consumed < length && pos < end; --following, ++consumed)
        writeHexEscape(out, pos, end);
    }
    from = static_cast<std::size_t>(pos - text);
  }
}

std::unique_ptr<char[]> unescapeHexPairs(const char* text) {
  if (text == nullptr) return nullptr;
  const char* pos = text;
  const char* const end = text + std::strlen(text);
  std::string out;
  while (pos < end) {
    if (*pos != '\\') {
      out.push_back(*pos++);
      continue;
    }
    if (end - pos >= 2 && isEscapedSpecial(pos[1])) {
      out.push_back(pos[1]);
      pos += 2;
      continue;
    }
    if (escapedByteAt(pos, end) < 0) {
      out.push_back(*pos++);  // a backslash that starts no escape stands for itself
      continue;
    }
    if (const size_t kept = keptEscapeLength(pos, end)) {
      out.append(pos, kept);
      pos += kept;
      continue;
    }
    ++pos;
    out.push_back(static_cast<char>(hexPairValue(pos, end)));
  }
  std::unique_ptr<char[]> result(new char[out.size() + 1]);
  std::memcpy(result.get(), out.c_str(), out.size() + 1);
  return result;
}
