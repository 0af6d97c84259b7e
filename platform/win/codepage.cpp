// Code-page conversion: the system code page (Windows-1251, by the table below) and UTF-8.
#include "winapi.h"

#include <string.h>

#include <string>

namespace {

// Windows-1251, bytes 0x80 to 0xFF. 0x98 is unassigned; like Windows, it maps to U+0098.
const char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

bool encodeCp1251(char32_t cp, char& out) {
  if (cp < 0x80) {
    out = static_cast<char>(cp);
    return true;
  }
  for (int i = 0; i < 128; ++i) {
    if (kCp1251High[i] == cp) {
      out = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

bool knownCodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_WINDOWS_1251 || codePage == CP_UTF8;
}

// Copies the converted units to the caller, or reports the size needed.
template <typename Text, typename Unit>
int deliver(const Text& converted, Unit* out, int outSize) {
  if (converted.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int size = static_cast<int>(converted.size());
  if (outSize == 0) return size;
  if (out == nullptr || outSize < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < size; ++i) out[i] = converted[static_cast<size_t>(i)];
  return size;
}

// A text all of whose units are ASCII reads the same in every code page this layer knows: its
// conversion is a copy, made straight into the caller's room (a Base64 text of megabytes is
// converted on every signature's way to the page). False when the text is not all ASCII.
template <typename From, typename To>
bool deliverAscii(const From* text, size_t length, To* out, int outSize, int& result) {
  for (size_t i = 0; i < length; ++i)
    if (static_cast<uint32_t>(text[i]) >= 0x80) return false;
  if (length > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    result = 0;
    return true;
  }
  result = static_cast<int>(length);
  if (outSize == 0) return true;
  if (out == nullptr || outSize < result) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    result = 0;
    return true;
  }
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<To>(text[i]);
  return true;
}

// The converted text may be a secret (a PIN on its way to UTF-8, or from the page's UTF-8 to
// UTF-16). Its room is reserved at the largest size the conversion can need, so that growing
// never leaves a copy behind in freed memory, and it is wiped before it is given back, on every
// path.
template <class Text>
class WipedText {
 public:
  explicit WipedText(size_t capacity) { text_.reserve(capacity); }
  ~WipedText() { explicit_bzero(text_.data(), text_.size() * sizeof(typename Text::value_type)); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  Text& text() { return text_; }

 private:
  Text text_;
};

}  // namespace

UINT GetACP() { return CP_WINDOWS_1251; }

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR out,
                        int outSize, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  (void)flags;
  if (!knownCodePage(codePage) || wide == nullptr || wideLength == 0 || wideLength < -1 ||
      outSize < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = 0;
  if (wideLength == -1) {
    while (wide[length] != 0) ++length;
    ++length;  // the terminator is converted too
  } else {
    length = static_cast<size_t>(wideLength);
  }
  if (int result = 0; deliverAscii(wide, length, out, outSize, result)) {
    if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    return result;
  }
  const char replacement = (defaultChar != nullptr) ? *defaultChar : '?';
  bool usedDefault = false;
  // At most 3 UTF-8 bytes per UTF-16 unit (a surrogate pair's 4 bytes come from 2 units).
  WipedText<std::string> wiped(codePage == CP_UTF8 ? length * 3 : length);
  std::string& converted = wiped.text();
  for (size_t i = 0; i < length; ++i) {
    char32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < length && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
        ++i;
      } else {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (codePage == CP_UTF8) {
      appendUtf8(converted, cp);
    } else {
      char byte = 0;
      if (!encodeCp1251(cp, byte)) {
        byte = replacement;
        usedDefault = true;
      }
      converted.push_back(byte);
    }
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  return deliver(converted, out, outSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize) {
  if (!knownCodePage(codePage) || text == nullptr || length == 0 || length < -1 || outSize < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n =
      (length == -1) ? std::char_traits<char>::length(text) + 1 : static_cast<size_t>(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (int result = 0; deliverAscii(bytes, n, out, outSize, result)) return result;
  // At most one UTF-16 unit per byte (a surrogate pair's 2 units come from 4 bytes).
  WipedText<std::u16string> wiped(n);
  std::u16string& converted = wiped.text();
  if (codePage != CP_UTF8) {
    for (size_t i = 0; i < n; ++i) {
      converted.push_back(bytes[i] < 0x80 ? char16_t(bytes[i]) : kCp1251High[bytes[i] - 0x80]);
    }
    return deliver(converted, out, outSize);
  }
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  size_t i = 0;
  while (i < n) {
    char32_t cp = 0;
    size_t consumed = dovel::win::utf8Sequence(bytes + i, n - i, cp);
    if (consumed == 0) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
      consumed = 1;
    }
    appendUtf16(converted, cp);
    i += consumed;
  }
  return deliver(converted, out, outSize);
}

namespace dovel::win {

size_t utf8Sequence(const unsigned char* bytes, size_t n, char32_t& cp) {
  if (n == 0) return 0;
  const unsigned char b = bytes[0];
  size_t extra = 0;
  char32_t minimum = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    extra = 1;
    minimum = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    extra = 2;
    minimum = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    extra = 3;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (extra >= n) return 0;  // a continuation byte lies past the text
  for (size_t k = 1; k <= extra; ++k) {
    if ((bytes[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (bytes[k] & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return 1 + extra;
}

std::string toCodePage(UINT codePage, const std::u16string& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool convertsWhole(UINT codePage, const std::u16string& text) {
  if (text.empty()) return true;
  if (text.size() > size_t(INT32_MAX)) return false;
  // Only the size is asked for: no copy of the text (a PIN, say) is made.
  BOOL usedDefault = FALSE;
  int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, codePage == CP_UTF8 ? nullptr : &usedDefault);
  return size > 0 && !usedDefault;
}

std::u16string fromCodePage(UINT codePage, const std::string& text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::u16string out(static_cast<size_t>(size), u'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace dovel::win
