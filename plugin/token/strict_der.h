// Whether bytes are encoded in DER throughout, read from the bytes themselves: OpenSSL keeps the
// bytes it read of some parts (a certificate's to-be-signed part, its names, values of type ANY)
// and writes them back unchanged, so its own re-encoding cannot tell BER inside from DER.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovel::token {

// One element of an encoding: where its tag starts, the tag, and its contents.
struct DerElement {
  bool universal = false;
  bool constructed = false;
  uint32_t number = 0;
  const uint8_t* begin = nullptr;
  const uint8_t* content = nullptr;
  size_t length = 0;
  const uint8_t* end() const { return content + length; }
};

// Reads the element that starts at `at` and must end by `end`: false when its tag or length is
// not in DER's form (an indefinite length above all) or it does not fit. Its contents are not
// looked at.
bool readDerElement(const uint8_t* at, const uint8_t* end, DerElement& element);

// True when the bytes are exactly one ASN.1 element in DER: every tag and every length definite
// and in its shortest form; SEQUENCE and SET constructed, the other universal types primitive;
// the elements of a SET in ascending order of their encodings; BOOLEAN, INTEGER, ENUMERATED,
// NULL, BIT STRING, OBJECT IDENTIFIER, UTCTime and GeneralizedTime values in their one DER form.
// What a context-specific or application tag stands for is not known here: its constructed
// contents are walked as elements, its primitive contents are taken as they are.
bool isStrictDer(const uint8_t* bytes, size_t length);

}  // namespace dovel::token
