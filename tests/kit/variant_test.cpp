// Conversions of script values to the binding's converted parameter types, every row.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "jsapi.h"
#include "variant.h"

namespace {

using FB::variant;

// One script value and the expected result of three conversions.
struct Row {
  const char* what;
  variant value;
  std::optional<int32_t> asLong;  // nullopt: the conversion fails
  // nullopt here and in asNarrow means the conversion throws bad_variant_cast.
  std::optional<std::u16string> asText;
  std::optional<std::string> asNarrow;
};

std::vector<Row> rows() {
  // An empty page array, used only as the object row's value.
  const auto page = std::make_shared<FB::JSArray>(FB::VariantList{});
  return {
      {"int8", variant(int8_t{-5}), -5, std::u16string(1, char16_t(0xFB)),
       std::string(1, char(-5))},
      {"int8 letter", variant(int8_t{'A'}), 65, u"A", "A"},
      {"uint8", variant(uint8_t{200}), 200, u"200", "200"},
      {"int16", variant(int16_t{-300}), -300, u"-300", "-300"},
      {"uint16", variant(uint16_t{65535}), 65535, u"65535", "65535"},
      {"int32 min", variant(int32_t{INT32_MIN}), INT32_MIN, u"-2147483648", "-2147483648"},
      {"uint32 in range", variant(uint32_t{2147483647u}), 2147483647, u"2147483647", "2147483647"},
      {"uint32 above", variant(uint32_t{2147483648u}), std::nullopt, u"2147483648", "2147483648"},
      {"int64 in range", variant(int64_t{-2147483648LL}), INT32_MIN, std::nullopt, "-2147483648"},
      {"int64 below", variant(int64_t{-2147483649LL}), std::nullopt, std::nullopt, "-2147483649"},
      {"int64 above", variant(int64_t{2147483648LL}), std::nullopt, std::nullopt, "2147483648"},
      {"uint64 in range", variant(uint64_t{7}), 7, std::nullopt, "7"},
      {"uint64 above", variant(uint64_t{1} << 40), std::nullopt, std::nullopt, "1099511627776"},
      {"double 2.9", variant(2.9), 2, u"2.9", "2.9"},
      {"double -2.9", variant(-2.9), -2, u"-2.9", "-2.9"},
      {"double just inside top", variant(2147483647.9), 2147483647, u"2.14748e+09", "2.14748e+09"},
      {"double at top edge", variant(2147483648.0), std::nullopt, u"2.14748e+09", "2.14748e+09"},
      {"double just inside bottom", variant(-2147483648.9), INT32_MIN, u"-2.14748e+09",
       "-2.14748e+09"},
      {"double at bottom edge", variant(-2147483649.0), std::nullopt, u"-2.14748e+09",
       "-2.14748e+09"},
      {"double NaN", variant(std::numeric_limits<double>::quiet_NaN()), std::nullopt, u"nan",
       "nan"},
      {"double six digits", variant(1234567.0), 1234567, u"1.23457e+06", "1.23457e+06"},
      {"float", variant(0.5f), 0, u"0.5", "0.5"},
      {"true", variant(true), 1, u"true", "true"},
      {"false", variant(false), 0, u"false", "false"},
      {"text blanks 42", variant(std::string("  42")), 42, u"  42", "  42"},
      {"text 12abc", variant(std::string("12abc")), 12, u"12abc", "12abc"},
      {"text 3.9", variant(std::string("3.9")), 3, u"3.9", "3.9"},
      {"text 0x10", variant(std::string("0x10")), 0, u"0x10", "0x10"},
      {"text signed", variant(std::string("\t-17 ")), -17, u"\t-17 ", "\t-17 "},
      {"text plus", variant(std::string("+8")), 8, u"+8", "+8"},
      {"text letters", variant(std::string("abc")), std::nullopt, u"abc", "abc"},
      {"text empty", variant(std::string("")), std::nullopt, u"", ""},
      {"text sign only", variant(std::string("-")), std::nullopt, u"-", "-"},
      {"text above range", variant(std::string("2147483648")), std::nullopt, u"2147483648",
       "2147483648"},
      {"text at bottom", variant(std::string("-2147483648")), INT32_MIN, u"-2147483648",
       "-2147483648"},
      {"text UTF-8", variant(std::string("\xd0\x96")), std::nullopt, u"\u0416", "\xd0\x96"},
      {"wide text 7", variant(std::u16string(u" 7 ")), 7, u" 7 ", " 7 "},
      {"wide text Cyrillic", variant(std::u16string(u"\u0416")), std::nullopt, u"\u0416",
       "\xd0\x96"},
      // A surrogate without its partner: U+FFFD in the 8-bit text, the rest kept.
      {"wide text 7, lone high surrogate", variant(std::u16string{u' ', u'7', char16_t(0xD83D)}), 7,
       std::u16string{u' ', u'7', char16_t(0xD83D)}, " 7\xEF\xBF\xBD"},
      {"wide text, lone low surrogate", variant(std::u16string{char16_t(0xDE00), u'a'}),
       std::nullopt, std::u16string{char16_t(0xDE00), u'a'},
       "\xEF\xBF\xBD"
       "a"},
      {"wide text, whole pair", variant(std::u16string(u"\U0001F600")), std::nullopt, u"\U0001F600",
       "\xF0\x9F\x98\x80"},
      {"undefined", variant(), std::nullopt, std::nullopt, std::nullopt},
      {"null", variant(FB::variant_detail::null()), std::nullopt, std::nullopt, std::nullopt},
      {"object", variant(FB::JSObjectPtr(page)), std::nullopt, std::nullopt, std::nullopt},
  };
}

// Gives the converted value, or records the failure's from and to types and gives nullopt. failure
// is overwritten by each call.
template <class T>
std::optional<T> attempt(const variant& value, std::string* failure) {
  try {
    return value.convert_cast<T>();
  } catch (const FB::bad_variant_cast& e) {
    *failure = e.from() + " -> " + e.to();
    return std::nullopt;
  }
}

// Each row is checked for all three targets, and the SCOPED_TRACE names the failing row.
TEST(VariantConversion, EveryRowOfTheTables) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    std::string failure;
    EXPECT_EQ(attempt<int32_t>(row.value, &failure), row.asLong);
    EXPECT_EQ(attempt<std::u16string>(row.value, &failure), row.asText);
    EXPECT_EQ(attempt<std::string>(row.value, &failure), row.asNarrow);
  }
}

TEST(VariantConversion, FailureNamesBothTypes) {
  try {
    // Null never converts to a number.
    variant(FB::variant_detail::null()).convert_cast<int32_t>();
    FAIL() << "null converted";
  } catch (const FB::bad_variant_cast& e) {
    EXPECT_EQ(e.from(), "null");
    EXPECT_EQ(e.to(), "int32_t");
  }
  // type_name gives the same names that a failed conversion reports.
  EXPECT_EQ(variant().type_name(), "undefined");
  EXPECT_EQ(variant(std::u16string(u"x")).type_name(), "std::u16string");
  EXPECT_EQ(variant(int64_t{1}).type_name(), "int64_t");
}

}  // namespace
