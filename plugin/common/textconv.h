// Conversions between the three text forms the plug-in meets (UTF-16 from the page, UTF-8 for the
// PKCS#11 libraries, the system code page for the providers and the log), plus the version cut,
// the Cyrillic-to-Latin transliteration and the one way texts are split and trimmed.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by wideToUtf8/utf8ToWide when the input is not valid UTF-16/UTF-8 (for example a lone
// surrogate); these two conversions report failure this way instead of returning null.
class TextConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pointer results are newly allocated zero-terminated arrays owned by the returned unique_ptr.
// A null input gives a null result, and so does a failed conversion.
std::unique_ptr<char[]> wideToAnsi(const char16_t* text);
std::unique_ptr<char16_t[]> ansiToWide(const char* text);
// Null input or a failed conversion gives an empty string.
std::string wideToAnsiString(const char16_t* text);
std::u16string ansiToWideString(const char* text);
// Null gives null; invalid input throws TextConversionError.
std::unique_ptr<char[]> wideToUtf8(const char16_t* text);
std::unique_ptr<char16_t[]> utf8ToWide(const char* text);
// The same as strings: null gives an empty string; invalid input throws TextConversionError.
std::string wideToUtf8String(const char16_t* text);
std::u16string utf8ToWideString(const char* text);

// The UTF-16LE code units of a wide text, two bytes per unit, no terminator: the bytes that are
// signed for a wide text.
std::vector<uint8_t> utf16leBytes(const std::u16string& text);

// True when a wide text converts whole (to UTF-8 or the code page): no zero code unit inside,
// which would cut it short, and no lone surrogate, which has no conversion.
bool isWholeText(const std::u16string& text);
// True when a wide text converts whole to the system code page: whole as above, and every
// character one the code page has, so that none becomes "?" and two texts never convert alike.
bool isCodePageText(const std::u16string& text);

// "a.b.c.d" gives "a.b.c"; any other number of dot-separated pieces (or null) gives null.
std::unique_ptr<char[]> shortVersion(const char* text);

// Cyrillic letters U+0401..U+0451 to one Latin character each; everything else unchanged.
// The result has exactly as many characters as the input. Null gives null.
std::unique_ptr<char16_t[]> transliterate(const char16_t* text);

// Splits on every occurrence of any of the separator characters, never merging neighbours:
// k separators always give k + 1 pieces (an empty text gives one empty piece).
std::vector<std::string> splitText(const std::string& text, const std::string& separators);
std::vector<std::u16string> splitText(const std::u16string& text, const std::u16string& separators);

// Removes leading and trailing ASCII whitespace (blank, \t, \n, \v, \f, \r) only; bytes of
// multi-byte UTF-8 characters and non-ASCII UTF-16 characters are never removed.
std::string trimText(const std::string& text);
std::u16string trimText(const std::u16string& text);
