// Control characters written escaped, so that a text from outside (a page, a certificate, a token,
// a provider) stays on the one line that shows it: in the plug-in's log and in the tools' output.
// One escape form everywhere: "\n", "\r", "\t", and "\x" with two lower-case hex digits a byte.
#pragma once

#include <string>

namespace dovel::win {

// A byte below 0x20, or DEL.
bool isControl(char c);

// Appends `c`, escaped when it is a control character: "\n", "\r", "\t" as backslash and letter,
// the others as "\x" and two lower-case hex digits. Other bytes, UTF-8 and code page letters
// included, are appended as they are.
void appendEscaped(std::string& out, char c);

// The text with every control character escaped as appendEscaped does: for texts in the code
// page (the log), whose bytes above 0x7F are letters.
std::string escapeControls(const std::string& text);

// A UTF-8 text for a line of a tool's or a stand-in's output: control characters escaped as
// escapeControls does, and so, byte by byte as "\xHH", the characters that end or hide a line
// elsewhere (the C1 controls U+0080 to U+009F, U+2028 and U+2029) and every byte that is no
// valid UTF-8. Other characters, letters outside ASCII among them, stay as they are.
std::string escapeUtf8(const std::string& text);

// The same text between double quotes, for a line that quotes it: a '"' or '\' inside is written
// "\"" or "\\", so that the quotes show where the text ends.
std::string quoteUtf8(const std::string& text);

}  // namespace dovel::win
