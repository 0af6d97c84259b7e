// Text between the browser interface (UTF-8) and the script engine, which keeps strings in its
// own form of UTF-8 where a character beyond U+FFFF is a pair of surrogates, each written as a
// three-byte sequence.
#pragma once

#include <string>

namespace dovelpage {

// Engine text to UTF-8: surrogate pairs joined, lone surrogates and bad bytes as U+FFFD.
std::string engineToUtf8(const char* text, std::size_t length);
// UTF-8 to engine text: characters beyond U+FFFF as surrogate pairs, bad bytes as U+FFFD.
std::string utf8ToEngine(const char* text, std::size_t length);

}  // namespace dovelpage
