#include "base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_table.h"

namespace {

using dovel::testcases::expectEach;
using dovel::testcases::Table;

std::string encode(const std::string& bytes) {
  std::vector<char> out(base64EncodedSize(bytes.size()), 'X');
  int ok = base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()), out.data(),
                        static_cast<uint32_t>(out.size()));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(std::strlen(out.data()) + 1, out.size()) << "exactly the computed size is used";
  return out.data();
}

// Decodes into a buffer of exactly the computed capacity; returns the bytes, or "<-1>".
std::string decode(const std::string& text) {
  std::vector<unsigned char> out(base64DecodedSize(text.size()), 0);
  int32_t n = base64Decode(text.c_str(), out.data(), static_cast<uint32_t>(out.size()));
  if (n < 0) return "<-1>";
  return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, Encodes) {
  const Table<std::string, std::string> cases = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  expectEach(cases, encode);

  std::string line = encode(std::string(57, '\x5a'));
  EXPECT_EQ(base64EncodedSize(57), 77u);
  EXPECT_EQ(line.size(), 76u);
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, EncodeRefusesTooSmallOutput) {
  char out[8];
  std::memset(out, '#', sizeof out);
  const unsigned char data[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(base64Encode(data, 4, out, 8), 0);  // needs 9
  EXPECT_EQ(std::string(out, 8), "########");
  EXPECT_EQ(base64Encode(data, 0, out, 0), 0);
  EXPECT_EQ(base64Encode(data, 0, out, 1), 1);
  EXPECT_EQ(out[0], '\0');
}

TEST(Base64, Decodes) {
  const Table<std::string, std::string> cases = {
      {"YWJj", "abc"},
      {"YWJ", "ab"},  // missing padding is supplied
      {"YQ", "a"},
      {"Y", ""},  // one character alone gives nothing
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QR==", "A"},  // bits below the last whole byte are dropped
      {"A===", ""},
      {"YW\r\nJj", "abc"},
      {" Y W\tJ j ", "abc"},
      {"YQ==YWJj", "a"},  // decoding ends at the first padded group
      {"", ""},
      {"====", ""},
      {"Y===", ""},
      {"Y=Jj", ""},  // "=" in front of alphabet characters: invalid group
      {"YWJjY=Jj", "abc"},
      {"-_8=", ""},  // URL-safe characters are skipped, not decoded ("+/8=" is FB FF)
      {"Y\x80W\xFFJ\xC3j", "abc"},  // bytes of 0x80 and above are skipped
      {"AP/+", std::string("\x00\xff\xfe", 3)},
  };
  expectEach(cases, decode);
}

TEST(Base64, CharValueClassifiesBytesUnsigned) {
  for (int b = 0; b < 256; ++b) {
    const char* hit = b == 0 ? nullptr : std::strchr(base64Alphabet, b);
    int expected = hit != nullptr ? static_cast<int>(hit - base64Alphabet) : -1;
    EXPECT_EQ(base64CharValue(static_cast<char>(b)), expected) << b;
  }
}

TEST(Base64, DecodeRefusesTooSmallOutput) {
  unsigned char out[4] = {0x11, 0x11, 0x11, 0x11};
  EXPECT_EQ(base64Decode("YWJj", out, 3), -1);  // needs (4 + 2) / 4 * 3 + 1 = 4
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(base64Decode("YWJj", out, 4), 3);
}

TEST(Base64, SizesDoNotWrapAround) {
  EXPECT_EQ(base64EncodedSize(0), 1u);
  EXPECT_EQ(base64DecodedSize(0), 1u);
  EXPECT_EQ(base64DecodedSize(2), 4u);
  EXPECT_EQ(base64DecodedSize(5), 4u);
  // Near the top of the 32-bit range the results exceed 32 bits instead of wrapping to small
  // numbers, so an undersized 32-bit capacity is refused.
  EXPECT_EQ(base64EncodedSize(0xFFFFFFFFu), 5726623061u);
  EXPECT_EQ(base64EncodedSize(0xFFFFFFFEu), 5726623061u);
  EXPECT_EQ(base64DecodedSize(0xFFFFFFFFu), 3221225473u);
  char out[16];
  const unsigned char data[1] = {0};
  EXPECT_EQ(base64Encode(data, 0xFFFFFFFFu, out, 0xFFFFFFFFu), 0);
}

}  // namespace
