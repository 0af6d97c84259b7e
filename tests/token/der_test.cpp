// The DER check on small encodings: one row per rule, each beside its DER form where it has one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strict_der.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a primitive element with one short-form length octet, which is right only for values of
// up to 127 bytes; the time strings here are 11 to 18 bytes long. For example, text(0x17,
// "250101000000Z") gives 17 0D followed by the 13 ASCII bytes.
Bytes text(uint8_t tag, const std::string& value) {
  Bytes out{tag, uint8_t(value.size())};
  for (char c : value) out.push_back(uint8_t(c));
  return out;
}

TEST(StrictDer, EachRuleOfDer) {
  // A SEQUENCE of 0x80 = 128 content bytes: an OCTET STRING header 04 7E and 126 bytes of 0xAB.
  // 128 is one past what the short form can hold, so 81 80 is the one DER length, and resize fills
  // the 3 + 128 octets.
  Bytes longContent{0x30, 0x81, 0x80, 0x04, 0x7E};  // a length that needs the long form
  longContent.resize(3 + 0x80, 0xAB);
  // der is the answer expected from isStrictDer for the whole byte vector. In the SET rows,
  // elements compare as octet strings: 04 01 01 comes before 04 02 01 00 because 01 is less than
  // 02 in the second octet. So the shorter element first is in order and the reverse is not.
  const struct {
    const char* what;
    Bytes bytes;
    bool der;
  } rows[] = {
      // Lengths and tags.
      {"short length", {0x30, 0x03, 0x02, 0x01, 0x05}, true},
      {"long length where it is needed", longContent, true},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, false},
      {"long form for a short length", {0x30, 0x81, 0x03, 0x02, 0x01, 0x05}, false},
      {"length with a leading zero octet", {0x30, 0x82, 0x00, 0x03, 0x02, 0x01, 0x05}, false},
      {"length past the end", {0x30, 0x04, 0x02, 0x01, 0x05}, false},
      {"an octet after the element", {0x30, 0x03, 0x02, 0x01, 0x05, 0x00}, false},
      {"contents not filled by elements", {0x30, 0x03, 0x02, 0x02, 0x05}, false},
      {"end-of-contents octets", {0x00, 0x00}, false},
      {"high tag number", {0x5F, 0x1F, 0x00}, true},
      {"high tag form for a low number", {0x1F, 0x02, 0x01, 0x05}, false},
      {"high tag number with an empty leading group", {0x5F, 0x80, 0x1F, 0x00}, false},
      // Constructed or primitive as DER says.
      {"context-specific, constructed", {0xA0, 0x03, 0x02, 0x01, 0x02}, true},
      {"context-specific, primitive", {0x80, 0x01, 0x01}, true},
      {"SEQUENCE primitive", {0x10, 0x00}, false},
      {"OCTET STRING in pieces", {0x24, 0x03, 0x04, 0x01, 0x00}, false},
      {"inside a context-specific element", {0xA0, 0x04, 0x30, 0x80, 0x00, 0x00}, false},
      // SET order.
      {"SET in order", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, true},
      {"SET with equal elements", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, true},
      {"SET out of order", {0x31, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01}, false},
      {"SET, a shorter element first",
       {0x31, 0x07, 0x04, 0x01, 0x01, 0x04, 0x02, 0x01, 0x00},
       true},
      {"SET, a longer element first",
       {0x31, 0x07, 0x04, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01},
       false},
      // Values with one DER form.
      {"BOOLEAN true", {0x01, 0x01, 0xFF}, true},
      {"BOOLEAN true not all ones", {0x01, 0x01, 0x01}, false},
      {"INTEGER that needs its zero octet", {0x02, 0x02, 0x00, 0x80}, true},
      {"INTEGER with a needless zero octet", {0x02, 0x02, 0x00, 0x05}, false},
      {"INTEGER with a needless 0xFF octet", {0x02, 0x02, 0xFF, 0x80}, false},
      {"INTEGER without octets", {0x02, 0x00}, false},
      {"ENUMERATED with a needless zero octet", {0x0A, 0x02, 0x00, 0x01}, false},
      {"BIT STRING, unused bits zero", {0x03, 0x02, 0x04, 0xF0}, true},
      {"BIT STRING, unused bits set", {0x03, 0x02, 0x04, 0xF8}, false},
      {"BIT STRING, unused bits and no bits", {0x03, 0x01, 0x04}, false},
      {"BIT STRING, more than 7 unused bits", {0x03, 0x02, 0x08, 0x00}, false},
      {"NULL with contents", {0x05, 0x01, 0x00}, false},
      {"OBJECT IDENTIFIER", {0x06, 0x03, 0x2A, 0x85, 0x03}, true},
      {"OBJECT IDENTIFIER, an arc with an empty leading group",
       {0x06, 0x03, 0x2A, 0x80, 0x03},
       false},
      {"OBJECT IDENTIFIER, the last arc unended", {0x06, 0x02, 0x2A, 0x85}, false},
      {"UTCTime", text(0x17, "250101000000Z"), true},
      {"UTCTime without seconds", text(0x17, "2501010000Z"), false},
      {"UTCTime with an offset", text(0x17, "250101000000+0300"), false},
      {"GeneralizedTime", text(0x18, "20250101000000Z"), true},
      {"GeneralizedTime with a fraction", text(0x18, "20250101000000.5Z"), true},
      {"GeneralizedTime, a fraction ending in 0", text(0x18, "20250101000000.50Z"), false},
      {"GeneralizedTime without its Z", text(0x18, "20250101000000"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The whole vector must be exactly one element, which is why one extra trailing octet fails.
    EXPECT_EQ(dovel::token::isStrictDer(row.bytes.data(), row.bytes.size()), row.der);
  }
  // A null pointer with zero length is rejected rather than read as an empty encoding.
  EXPECT_FALSE(dovel::token::isStrictDer(nullptr, 0));
}

}  // namespace
