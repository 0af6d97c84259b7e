// Text helpers of the system stand-ins: fields, case folding, wildcards, paths.
#include <algorithm>

#include "winsys.h"

namespace dovel::win {

// Empty fields are kept: "a,,b" gives three parts with an empty middle one, "" gives one empty
// part, and a trailing separator gives a trailing empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Every backslash becomes a slash after UTF-8 conversion, so "C:\x\y" becomes "C:/x/y"; a drive
// prefix is not removed.
std::string nativePath(const std::u16string& path) {
  std::string out = toUtf8(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only basic Latin A-Z and the Cyrillic capitals U+0400 to U+042F are folded; accented Latin and
// all other characters stay as they are. For example, U+0401 plus 80 gives U+0451.
char16_t foldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 32);  // А-Я
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 80);  // Ѐ-Џ
  return c;
}

bool equalsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}

// "?" matches any one character; other characters compare after foldCase. After a mismatch the
// last "*" swallows one more name character. Tracing "a*c" against "abxc": "a" matches, "*" is
// marked at name index 1, "c" fails against "b" and "x", then matches "c", so the result is true.
bool wildcardMatch(const std::u16string& pattern, const std::u16string& name) {
  // Iterative match with back-tracking to the last "*": linear in practice, never recursive.
  size_t p = 0, n = 0, star = std::u16string::npos, mark = 0;
  while (n < name.size()) {
    // "*" is always the wildcard, even where the name has a "*" of its own.
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || foldCase(pattern[p]) == foldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::u16string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace dovel::win

// A length of -1 means the string is null-terminated. With ignoreCase both strings are folded by
// foldCase, then compared code unit by code unit. Bad arguments return 0 with
// ERROR_INVALID_PARAMETER.
int CompareStringOrdinal(LPCWSTR a, int aLength, LPCWSTR b, int bLength, BOOL ignoreCase) {
  if (a == nullptr || b == nullptr || aLength < -1 || bLength < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string x =
      aLength == -1 ? std::u16string(a) : std::u16string(a, static_cast<size_t>(aLength));
  std::u16string y =
      bLength == -1 ? std::u16string(b) : std::u16string(b, static_cast<size_t>(bLength));
  if (ignoreCase) {
    for (char16_t& c : x) c = dovel::win::foldCase(c);
    for (char16_t& c : y) c = dovel::win::foldCase(c);
  }
  int order = x.compare(y);
  return order < 0 ? CSTR_LESS_THAN : order == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN;
}
