/*
 * Tests the text helpers: Cyrillic-to-Latin transliteration, cutting a version to three parts,
 * conversions between UTF-16, the system code page and UTF-8, and splitting and trimming. The
 * pointer-returning helpers give null for null input. Their results pass through str, so a null
 * result shows up as a readable marker in a failed expectation.
 */
#include "textconv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A null result becomes the text "<null>", so EXPECT_EQ prints something readable instead of
// reading through a null pointer.
std::u16string str(const std::unique_ptr<char16_t[]>& p) { return p ? p.get() : u"<null>"; }
std::string str(const std::unique_ptr<char[]>& p) { return p ? p.get() : "<null>"; }

TEST(Transliterate, WholeWords) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"Пример", u"Primer"},
      {u"Щит", u"Sit"},
      {u"Ёлка", u"Ylka"},
      {u"Яблоко", u"Ybloko"},
      {u"Быстрый", u"Bistrii"},  // Ы gives a small i even as a capital
      {u"ЫХ", u"iH"},
      {u"Объект", u"Ob'ekt"},
      {u"Подъезд Мальчик", u"Pod'ezd Mal'cik"},
      {u"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", u"abvgdeyzziiklmnoprstufhccss'i'eyy"},
      {u"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", u"ABVGDEYZZIIKLMNOPRSTUFHCCSS'i'EYY"},
      // Latin, digits, blanks and the Cyrillic letters outside the table stay as they are.
      {u"Alpha 42 - x.y", u"Alpha 42 - x.y"},
      {u"Єва Ђ ѐ ђ", u"Єva Ђ ѐ ђ"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char16_t[]> out = transliterate(c.in.c_str());
    EXPECT_EQ(str(out), c.out);
    // The table maps each letter to exactly one character (Щ to S, Ж to Z), so the output always
    // has as many code units as the input.
    EXPECT_EQ(str(out).size(), c.in.size());
  }
  EXPECT_EQ(transliterate(nullptr), nullptr);
}

// A result needs exactly three dots. The piece after the third dot is cut even when pieces are
// empty ("..." gives ".."). Fewer dots, or a fourth dot even at the end, gives null.
TEST(ShortVersion, KeepsThreeOfFourPieces) {
  const struct {
    const char* in;
    const char* out;  // null: no result
  } cases[] = {
      {"1.0.12.11", "1.0.12"},  {"1..2.3", "1..2"}, {"...", ".."},         {"1.0.12", nullptr},
      {"1.0.12.11.5", nullptr}, {"", nullptr},      {"1.2.3.4.", nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> out = shortVersion(c.in);
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr) << c.in;
    } else {
      EXPECT_EQ(str(out), c.out) << c.in;
    }
  }
  EXPECT_EQ(shortVersion(nullptr), nullptr);
}

TEST(TextConversions, SystemCodePageAndUtf8) {
  EXPECT_EQ(str(wideToAnsi(u"Привет")), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(str(wideToAnsi(u"")), "");
  EXPECT_EQ(wideToAnsi(nullptr), nullptr);
  // A lone surrogate fails the whole conversion with null. A character merely missing from the
  // code page becomes "?" instead, as the next line shows.
  EXPECT_EQ(wideToAnsi(u"a\xD800"), nullptr);  // a lone surrogate fails the conversion
  EXPECT_EQ(str(wideToAnsi(u"a\u4e2db")), "a?b");
  EXPECT_EQ(str(ansiToWide("\xCF\xF0\xE8\xE2\xE5\xF2")), u"Привет");
  EXPECT_EQ(ansiToWide(nullptr), nullptr);

  EXPECT_EQ(wideToAnsiString(u"Ёж"), "\xA8\xE6");
  EXPECT_EQ(wideToAnsiString(nullptr), "");
  // The string form turns both null and a failed conversion into an empty string, so an empty
  // result cannot tell them apart.
  EXPECT_EQ(wideToAnsiString(u"\xDC00"), "");

  EXPECT_EQ(str(wideToUtf8(u"Ёж €")), "\xD0\x81\xD0\xB6 \xE2\x82\xAC");
  EXPECT_EQ(str(utf8ToWide("\xD0\x81\xD0\xB6 \xE2\x82\xAC")), u"Ёж €");
  EXPECT_EQ(str(utf8ToWide("")), u"");
  EXPECT_EQ(wideToUtf8(nullptr), nullptr);
  EXPECT_EQ(utf8ToWide(nullptr), nullptr);
  // The UTF-8 conversions report bad input by throwing TextConversionError rather than returning
  // null. Both a lone surrogate and a cut multibyte sequence throw.
  EXPECT_THROW(wideToUtf8(u"x\xD800"), TextConversionError);
  EXPECT_THROW(utf8ToWide("\xC3"), TextConversionError);
}

TEST(SplitAndTrim, NeverMergeSeparatorsAndTrimAsciiOnly) {
  using V = std::vector<std::string>;
  // Neighbouring, leading and trailing separators each yield an empty piece, and any character of
  // the separator string splits. In each case here, n separators give n+1 pieces.
  EXPECT_EQ(splitText("", "."), V({""}));
  EXPECT_EQ(splitText("a..b.", "."), V({"a", "", "b", ""}));
  EXPECT_EQ(splitText(",a=b", ",="), V({"", "a", "b"}));
  EXPECT_EQ(splitText(std::u16string(u" a  b"), u" "),
            std::vector<std::u16string>({u"", u"a", u"", u"b"}));

  EXPECT_EQ(trimText(" \t\r\n\v\fa b\r\n"), "a b");
  // UTF-8 of "Р" (D0 A0) and "Е…" bytes such as 0x85 must survive at either end.
  EXPECT_EQ(trimText("\xD0\xA0"), "\xD0\xA0");
  EXPECT_EQ(trimText(" \xD1\x85"), "\xD1\x85");
  EXPECT_EQ(trimText("\xA0x\x85"), "\xA0x\x85");
  // In UTF-16 too, U+00A0 at the start is kept while the trailing tab is removed.
  EXPECT_EQ(trimText(std::u16string(u"\u00a0 Имя\t")), u"\u00a0 Имя");
}

}  // namespace
