/*
 * Escapes text so that it stays on one line. appendEscaped handles a single byte, and
 * escapeControls applies it to every byte of code-page text. escapeUtf8 and quoteUtf8 walk the
 * text one UTF-8 sequence at a time through appendUtf8Escaped: one-byte sequences go to
 * appendEscaped, C1 controls, U+2028, U+2029 and bytes that start no sequence become "\xHH" per
 * byte, and other sequences are copied unchanged.
 */
#include "escape.h"

#include "winapi.h"

namespace dovel::win {

namespace {

// The high nibble indexes kDigits first, so 0x1B becomes "\x1b".
void appendByteEscape(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xF]);
}

// Characters that a reader of the text may take for a line's end, or that show nothing.
bool hidesALine(char32_t cp) { return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

void appendUtf8Escaped(std::string& out, const std::string& text, bool quoted) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    // utf8Sequence decodes the sequence at `at` into cp and gives its length; a length of 0
    // escapes just that one byte, so the scan goes on at the next one.
    const size_t length = utf8Sequence(bytes + at, text.size() - at, cp);
    if (length == 0) {
      appendByteEscape(out, bytes[at++]);
    } else if (length == 1) {
      // Only the quoted form puts a backslash before '"' and '\', so the closing quote marks where
      // the text ends.
      if (quoted && (text[at] == '"' || text[at] == '\\')) out.push_back('\\');
      appendEscaped(out, text[at++]);
    } else if (hidesALine(cp)) {
      // Every byte of the sequence is escaped on its own: U+2028 (e2 80 a8) becomes
      // "\xe2\x80\xa8".
      for (const size_t end = at + length; at < end; ++at) appendByteEscape(out, bytes[at]);
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
}

}  // namespace

bool isControl(char c) {
  // The cast keeps bytes above 0x7F, negative in a signed char, from counting as controls.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void appendEscaped(std::string& out, char c) {
  if (!isControl(c)) {
    out.push_back(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    appendByteEscape(out, static_cast<unsigned char>(c));
  }
}

std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) appendEscaped(out, c);
  return out;
}

std::string escapeUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  appendUtf8Escaped(out, text, false);
  return out;
}

std::string quoteUtf8(const std::string& text) {
  std::string out = "\"";
  // Two more bytes for the quotes; escapes can still grow the string beyond this.
  out.reserve(text.size() + 2);
  appendUtf8Escaped(out, text, true);
  out.push_back('"');
  return out;
}

}  // namespace dovel::win
