// Certificate descriptions in RFC 2253 text form, made readable, and the subject names of
// certificate requests. The names of a certificate are read from the certificate (certnames.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

// Attributes whose values are sent as numeric strings in certificate requests.
extern const std::u16string OID_SNILS;   // "1.2.643.100.3"
extern const std::u16string OID_INN;     // "1.2.643.3.131.1.1"
extern const std::u16string OID_OGRN;    // "1.2.643.100.1"
extern const std::u16string OID_OGRNIP;  // "1.2.643.100.5"
// Put in front of the values of the four attributes above.
extern const std::u16string NUMERICSTRING_MARKER;  // "NUMERICSTRING:"

// "K1=V1, K2=V2" gives {K1, V1, K2, V2} (trimmed); stops at the first piece that is not one
// key=value pair. Null gives an empty list.
std::vector<std::u16string> parseDn(const char16_t* name);

// Trims every line and joins them with a single "\n". Null gives an empty string.
std::string trimLines(const char* text);
// Rewrites "=#13<len><hex bytes>" (a PrintableString in hexadecimal form) into the value
// itself, keeping bytes of 0x80 and above, control characters (a NUL among them) and "\" as
// "\XX" escapes. Reading a value stops at what is not a pair of hexadecimal digits, which stays
// as it stands. Null gives an empty string.
std::string fixHexDnValues(const char* text);
// Replaces every "\XX" hexadecimal escape with its byte and every escaped special character
// (\" \, \+ \\ \; \< \> \= \# and "\ ") with the character, except the escapes of what would
// end the text or a line of it, or hide: a control character ("\00", "\0A", "\7F"...), a C1
// control ("\C2\85") and U+2028/U+2029 ("\E2\80\A8") stay as they are. A backslash that
// starts no escape stays too. Null gives null.
std::unique_ptr<char[]> unescapeHexPairs(const char* text);

// The two characters at pos (fewer at end) read as a hexadecimal number, 0 when they are not
// one; pos moves on by two, never past end.
int hexPairValue(const char*& pos, const char* end);
// Appends "\" and the next two input characters (fewer at end); pos moves on past them.
void writeHexEscape(std::string& out, const char*& pos, const char* end);
