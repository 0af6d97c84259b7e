// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) over caller-owned buffers.
#pragma once

#include <cstdint>

extern const char base64Alphabet[65];

// Characters that encoding n bytes produces, plus 1 for the terminator. Computed in 64 bits,
// so it never wraps.
uint64_t base64EncodedSize(uint64_t n);
// Capacity needed to decode a text of n characters (an upper bound of the bytes, plus 1).
uint64_t base64DecodedSize(uint64_t n);

// Encodes length bytes as a zero-terminated text. Returns 1, or 0 with nothing written when
// capacity < base64EncodedSize(length).
int base64Encode(const unsigned char* data, uint32_t length, char* out, uint32_t capacity);
// Decodes a zero-terminated text, skipping characters outside the alphabet, supplying missing
// final padding and stopping at the first group that gives fewer than three bytes. Returns the
// number of bytes written, or -1 when capacity < base64DecodedSize(strlen(text)) or a group would
// not fit. No terminator is written.
int32_t base64Decode(const char* text, unsigned char* out, uint32_t capacity);

void base64EncodeBlock(const unsigned char in[3], char out[4]);
// Decodes one group of four characters; returns the number of bytes written (0 to 3).
int base64DecodeBlock(const char in[4], unsigned char out[3]);
// 0..63 for an alphabet character, -1 for every other byte ("=" and bytes >= 0x80 included).
int base64CharValue(char c);
