// Certificate descriptions and distinguished names in RFC 2253 text form.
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

// The lines of a certificate description as the library wrote them, each one trimmed, its
// hexadecimal values fixed (with fixHex), its escapes resolved and converted from UTF-8 on its
// own: a line break that a name's escape stands for stays inside its line and never passes for a
// line of the description. A line that is not UTF-8 throws TextConversionError (as the whole
// text's conversion does). Null gives no lines.
std::vector<std::u16string> certificateLines(const char* text, bool fixHex);

// A block of a description's (trimmed) lines: from the first line that begins with startMarker
// up to (not including) the next line that begins with endMarker, else to the last line, joined
// with ", ", without the start marker. The first such line, since what the description holds
// before its names is the certificate's own fields with their names escaped, while the
// extensions printed after them may hold lines of any kind.
std::u16string extractCertBlock(const std::vector<std::u16string>& lines, const char16_t* startMarker,
                                const char16_t* endMarker);
std::u16string extractSubject(const std::vector<std::u16string>& lines);  // "Subject:" .. "Subject Public Key Info:"
std::u16string extractIssuer(const std::vector<std::u16string>& lines);   // "Issuer:" .. "Validity"
std::u16string subjectCommonName(const std::vector<std::u16string>& lines);
std::u16string issuerCommonName(const std::vector<std::u16string>& lines);
// The same over a text whose lines are the description's lines.
std::u16string extractCertBlock(const char16_t* text, const char16_t* startMarker,
                                const char16_t* endMarker);
std::u16string extractSubject(const char16_t* text);
std::u16string extractIssuer(const char16_t* text);
std::u16string subjectCommonName(const char16_t* text);
std::u16string issuerCommonName(const char16_t* text);

// Trims every line and joins them with a single "\n". Null gives an empty string.
std::string trimLines(const char* text);
// Rewrites "=#13<len><hex bytes>" (a PrintableString in hexadecimal form) into the value
// itself, keeping bytes of 0x80 and above as "\XX" escapes. Null gives an empty string.
std::string fixHexDnValues(const char* text);
// Replaces every "\XX" hexadecimal escape with its byte and every escaped special character
// (\" \, \+ \\ \; \< \> \= \# and "\ ") with the character. An escape that gives 0 ends
// the result. Null gives null.
std::unique_ptr<char[]> unescapeHexPairs(const char* text);

// The two characters at pos (fewer at end) read as a hexadecimal number, 0 when they are not
// one; pos moves on by two, never past end.
int hexPairValue(const char*& pos, const char* end);
// Appends "\" and the next two input characters (fewer at end); pos moves on past them.
void writeHexEscape(std::string& out, const char*& pos, const char* end);
