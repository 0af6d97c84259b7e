/*
 * Wraps the platform's two conversion calls in helpers that first ask for the size and then fill
 * an array of that size. The public code-page and UTF-8 conversions are built on them and return
 * owned zero-terminated arrays or strings copied from them. A failed UTF-8 conversion throws
 * TextConversionError, while a failed code-page conversion gives null. Splitting, trimming, the
 * version cut and transliteration are code-unit loops or Boost string algorithms.
 */
#include "textconv.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstring>

#include "winapi.h"

namespace {

std::size_t wideLength(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

// Both directions go through the platform's conversion: ask for the size (terminator
// included), then convert into an array of exactly that size.
std::unique_ptr<char[]> fromWide(UINT codePage, DWORD flags, const char16_t* text) {
  // A length of -1 makes the returned size include the terminator, so a successful call gives at
  // least 1.
  int size = WideCharToMultiByte(codePage, flags, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(size)]);
  // If the second call writes a different count than the first one reported, that is taken as
  // failure and the result is null.
  if (WideCharToMultiByte(codePage, flags, text, -1, out.get(), size, nullptr, nullptr) != size)
    return nullptr;
  out[static_cast<std::size_t>(size) - 1] = '\0';
  return out;
}

std::unique_ptr<char16_t[]> toWide(UINT codePage, DWORD flags, const char* text) {
  int size = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
  if (size <= 0) return nullptr;
  std::unique_ptr<char16_t[]> out(new char16_t[static_cast<std::size_t>(size)]);
  if (MultiByteToWideChar(codePage, flags, text, -1, out.get(), size) != size) return nullptr;
  out[static_cast<std::size_t>(size) - 1] = u'\0';
  return out;
}

// A converted text as a string; null gives an empty one.
template <typename Char>
std::basic_string<Char> stringOf(const std::unique_ptr<Char[]>& text) {
  // The string is built from the array up to its first zero code unit.
  return text ? std::basic_string<Char>(text.get()) : std::basic_string<Char>();
}

bool isAsciiSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <class S>
std::vector<S> splitAny(const S& text, const S& separators) {
  std::vector<S> pieces;
  // token_compress_off keeps empty pieces, so "a,,b" split on "," gives "a", "" and "b".
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators),
                          boost::algorithm::token_compress_off);
  return pieces;
}

template <class S>
S trimAscii(const S& text) {
  return boost::algorithm::trim_copy_if(
      text, [](typename S::value_type c) { return isAsciiSpace(static_cast<int>(c)); });
}

char16_t latinFor(char16_t c) {
  // Capitals U+0410..U+042F; the small letters U+0430..U+044F use the same table lowered.
  static const char kCapitals[] = "ABVGDEZZIIKLMNOPRSTUFHCCSS'i'EYY";
  static_assert(sizeof(kCapitals) == 33, "one Latin character per letter");
  if (c == u'\u0401') return u'Y';
  if (c == u'\u0451') return u'y';
  // The offset from U+0410 indexes the table. For example, U+0432 gives index 2, the same entry as
  // U+0412, and that entry is lowered only when it is a letter from A to Z.
  if (c >= u'\u0410' && c <= u'\u042F') return static_cast<char16_t>(kCapitals[c - 0x0410]);
  if (c >= u'\u0430' && c <= u'\u044F') {
    char latin = kCapitals[c - 0x0430];
    if (latin >= 'A' && latin <= 'Z') latin = static_cast<char>(latin - 'A' + 'a');
    return static_cast<char16_t>(latin);
  }
  return c;
}

}  // namespace

std::unique_ptr<char[]> wideToAnsi(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return fromWide(CP_ACP, 0, text);
}

std::unique_ptr<char16_t[]> ansiToWide(const char* text) {
  if (text == nullptr) return nullptr;
  return toWide(CP_ACP, 0, text);
}

std::string wideToAnsiString(const char16_t* text) { return stringOf(wideToAnsi(text)); }

std::u16string ansiToWideString(const char* text) { return stringOf(ansiToWide(text)); }

std::unique_ptr<char[]> wideToUtf8(const char16_t* text) {
  if (text == nullptr) return nullptr;
  // WC_ERR_INVALID_CHARS makes a lone surrogate fail the conversion, and the resulting null
  // becomes the exception.
  std::unique_ptr<char[]> out = fromWide(CP_UTF8, WC_ERR_INVALID_CHARS, text);
  if (!out) throw TextConversionError("text is not valid UTF-16");
  return out;
}

std::unique_ptr<char16_t[]> utf8ToWide(const char* text) {
  if (text == nullptr) return nullptr;
  // An empty text gets a one-terminator array without any platform call, so only non-empty text
  // can throw.
  if (text[0] == '\0') {
    std::unique_ptr<char16_t[]> empty(new char16_t[1]);
    empty[0] = u'\0';
    return empty;
  }
  std::unique_ptr<char16_t[]> out = toWide(CP_UTF8, MB_ERR_INVALID_CHARS, text);
  if (!out) throw TextConversionError("text is not valid UTF-8");
  return out;
}

std::string wideToUtf8String(const char16_t* text) { return stringOf(wideToUtf8(text)); }

std::u16string utf8ToWideString(const char* text) { return stringOf(utf8ToWide(text)); }

bool isWholeText(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit == u'\0') return false;
    // A high surrogate must be followed by a low one, and the pair is skipped together.
    // u"\xD83D\xDE00" passes, while a lone "\xDE00" or a trailing "\xD83D" fails.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool isCodePageText(const std::u16string& text) {
  // Because of &&, convertsWhole runs only on texts that have already passed isWholeText.
  return isWholeText(text) && dovel::win::convertsWhole(CP_ACP, text);
}

std::vector<uint8_t> utf16leBytes(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    // The low byte comes first, so U+0410 gives 0x10, 0x04.
    bytes.push_back(uint8_t(unit & 0xFF));
    bytes.push_back(uint8_t(unit >> 8));
  }
  return bytes;
}

std::unique_ptr<char[]> shortVersion(const char* text) {
  if (text == nullptr) return nullptr;
  // Empty pieces are kept, so "1..3.4" has four pieces and gives "1..3", while "1.2.3" has three
  // pieces and gives null.
  std::vector<std::string> pieces = splitText(std::string(text), ".");
  if (pieces.size() != 4) return nullptr;
  std::string joined = pieces[0] + "." + pieces[1] + "." + pieces[2];
  std::unique_ptr<char[]> out(new char[joined.size() + 1]);
  std::memcpy(out.get(), joined.c_str(), joined.size() + 1);
  return out;
}

std::unique_ptr<char16_t[]> transliterate(const char16_t* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = wideLength(text);
  // There is one output unit for each input unit, so surrogate halves are copied unchanged.
  std::unique_ptr<char16_t[]> out(new char16_t[n + 1]);
  for (std::size_t i = 0; i < n; ++i) out[i] = latinFor(text[i]);
  out[n] = u'\0';
  return out;
}

std::vector<std::string> splitText(const std::string& text, const std::string& separators) {
  return splitAny(text, separators);
}

std::vector<std::u16string> splitText(const std::u16string& text,
                                      const std::u16string& separators) {
  return splitAny(text, separators);
}

std::string trimText(const std::string& text) { return trimAscii(text); }

std::u16string trimText(const std::u16string& text) { return trimAscii(text); }
