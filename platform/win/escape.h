// Control characters written escaped, so that a text from outside (a page, a certificate, a token,
// a provider) stays on the one line that shows it: in the plug-in's log and in the tools' output.
#pragma once

#include <string>

namespace dovel::win {

// A byte below 0x20, or DEL.
bool isControl(char c);

// Appends `c`, escaped when it is a control character: "\n", "\r", "\t" as backslash and letter,
// the others as "\x" and two lower-case hex digits. Other bytes, UTF-8 and code page letters
// included, are appended as they are.
void appendEscaped(std::string& out, char c);

// The text with every control character escaped as appendEscaped does.
std::string escapeControls(const std::string& text);

}  // namespace dovel::win
