// The caller's extra identifiers of a certificate request: a text of "key=value" items separated
// by ",", such as "2.5.29.37=1.2.3.4,2.5.29.32=1.2.3.5".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovel::csp {

// The values of every item whose key is exactly `key` (blanks around key and value ignored), in
// the order of the text, in the system code page. Items without "=" and empty values are left
// out; a missing text or an empty key gives none.
std::vector<std::string> parseKeyValueList(const std::optional<std::u16string>& text,
                                           const std::u16string& key);

// The same texts in the system code page.
std::vector<std::string> toAnsiStringList(const std::vector<std::u16string>& texts);

}  // namespace dovel::csp
