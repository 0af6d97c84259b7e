// Conversions of FB::variant to the three converted parameter types of the argument binding
// (32-bit integer, wide text, 8-bit text) and the type names a refusal reports.
#include "variant.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "winapi.h"

namespace FB {
namespace {

// Gives the kind name that type_name reports for each alternative the variant can hold; any type
// not listed here falls through to "FB::JSObject".
template <class T>
constexpr const char* kindName() {
  if constexpr (std::is_same_v<T, variant_detail::empty>) return "undefined";
  else if constexpr (std::is_same_v<T, variant_detail::null>) return "null";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int8_t>) return "int8_t";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8_t";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16_t";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16_t";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32_t";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32_t";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64_t";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64_t";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, std::string>) return "std::string";
  else if constexpr (std::is_same_v<T, std::u16string>) return "std::u16string";
  else return "FB::JSObject";
}

// Accepts the same six characters that isspace accepts in the C locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer read the way an input stream reads a long: leading white space, an
// optional sign, the digits up to the first other character; false without digits or when
// the number leaves the 32-bit range.
bool parseInt32(const std::string& text, int32_t& out) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  int64_t value = 0;
  // The negative limit is one larger, so "-2147483648" fits: value reaches 2147483648 and negating
  // it gives exactly INT32_MIN.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Once the limit is passed, the remaining digits are still skipped but no longer added up, so
    // value cannot overflow int64_t on a long run of digits.
    if (!overflow) {
      value = value * 10 + (text[i] - '0');
      if (value > limit) overflow = true;
    }
    ++i;
  }
  // Anything after the digits is ignored. For example, "  -12abc" gives -12, while "+", "" and
  // "abc" give false.
  if (i == firstDigit || overflow) return false;
  out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// Floating numbers as an output stream writes them with its default settings.
std::string streamText(double value) {
  // The stream's default precision is six significant digits, so 3.14159265 becomes "3.14159" and
  // 1e20 becomes "1e+20".
  std::ostringstream out;
  out << value;
  return out.str();
}

// The text form shared by wide and 8-bit text; false where the kind has none.
template <class T>
bool numberText(const T& held, bool allow64, std::string& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = held ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int8_t>) {
    // An int8_t becomes the character with that byte, not its decimal digits. For example, 65
    // gives "A".
    out = std::string(1, static_cast<char>(held));
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int16_t> ||
                       std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> ||
                       std::is_same_v<T, uint32_t>) {
    out = std::to_string(held);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    // 64-bit integers have a text form only when allow64 is set. The std::string conversion passes
    // true; the std::u16string conversion passes false, so it refuses them.
    if (!allow64) return false;
    out = std::to_string(held);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    out = streamText(static_cast<double>(held));
  } else {
    return false;
  }
  return true;
}

// These are the UTF-16 high-surrogate and low-surrogate ranges.
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string utf8FromWide(const std::u16string& text) {
  std::u16string whole;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      ++i;
    } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
      // The copy is made only at the first unpaired unit, so text without one is converted without
      // copying.
      if (whole.empty()) whole = text;
      whole[i] = u'\uFFFD';
    }
  }
  return dovel::win::toUtf8(whole.empty() ? text : whole);
}

// Names the kind currently held, using the same names that the conversion failures report.
std::string variant::type_name() const {
  return std::visit(
      [](const auto& held) { return std::string(kindName<std::decay_t<decltype(held)>>()); },
      value_);
}

template <>
int32_t variant::convert_cast<int32_t>() const {
  bool ok = false;
  int32_t result = 0;
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, bool>) {
          result = held ? 1 : 0;
          ok = true;
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
                             std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> ||
                             std::is_same_v<T, int32_t>) {
          result = held;
          ok = true;
        } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
          // The comparison is done in the unsigned type itself, so 3000000000u is refused instead
          // of wrapping to a negative number.
          ok = held <= static_cast<T>(std::numeric_limits<int32_t>::max());
          if (ok) result = static_cast<int32_t>(held);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          ok = held >= std::numeric_limits<int32_t>::min() &&
               held <= std::numeric_limits<int32_t>::max();
          if (ok) result = static_cast<int32_t>(held);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          const double x = held;
          // Values are truncated toward zero, so -2147483648.9 gives -2147483648 and 2147483647.9
          // gives 2147483647.
          ok = x > -2147483649.0 && x < 2147483648.0;  // false for NaN too
          if (ok) result = static_cast<int32_t>(std::trunc(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text is read like a stream reading a long, so "42px" gives 42.
          ok = parseInt32(held, result);
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          ok = parseInt32(utf8FromWide(held), result);
        }
      },
      value_);
  // Kinds with no branch above, such as undefined, null and objects, leave ok false and land here
  // together with out-of-range values.
  if (!ok) throw bad_variant_cast(type_name(), "int32_t");
  return result;
}

template <>
std::u16string variant::convert_cast<std::u16string>() const {
  // Text kinds are converted directly, without going through numberText.
  if (const auto* wide = std::get_if<std::u16string>(&value_)) return *wide;
  if (const auto* narrow = std::get_if<std::string>(&value_)) return dovel::win::fromUtf8(*narrow);
  std::string text;
  const bool ok =
      std::visit([&](const auto& held) { return numberText(held, false, text); }, value_);
  if (!ok) throw bad_variant_cast(type_name(), "std::u16string");
  if (const auto* byte = std::get_if<int8_t>(&value_)) {
    return std::u16string(1, static_cast<char16_t>(static_cast<uint8_t>(*byte)));
  }
  return dovel::win::fromUtf8(text);
}

template <>
std::string variant::convert_cast<std::string>() const {
  // Wide text goes through utf8FromWide, so its lone surrogates come out as U+FFFD.
  if (const auto* narrow = std::get_if<std::string>(&value_)) return *narrow;
  if (const auto* wide = std::get_if<std::u16string>(&value_)) return utf8FromWide(*wide);
  std::string text;
  // Here allow64 is true, so 64-bit integers get decimal text, and an int8_t gives its raw byte.
  const bool ok =
      std::visit([&](const auto& held) { return numberText(held, true, text); }, value_);
  if (!ok) throw bad_variant_cast(type_name(), "std::string");
  return text;
}

}  // namespace FB
