#include "certtext.h"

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
      const char* byteText = pos;
      int b = hexPairValue(pos, end);
      ++consumed;
      if (b == 0) return out;  // a zero byte ends the value and the text
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      // Keep multi-byte UTF-8 characters as escapes, so they are resolved in one place later.
      out.push_back('\\');
      out.append(byteText, pos);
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
    ++pos;
    char byte = static_cast<char>(hexPairValue(pos, end));
    if (byte == '\0') break;  // an escape of 0 ends the text
    out.push_back(byte);
  }
  std::unique_ptr<char[]> result(new char[out.size() + 1]);
  std::memcpy(result.get(), out.c_str(), out.size() + 1);
  return result;
}
