// Whole-file replacement that a crash can never leave half-written: the stand-ins keep their
// state (registry, installed products, key containers, tokens) in files written this way.
#pragma once

#include <string>

namespace dovel::win {

// Writes `content` to a new file beside `path` (mode 0600, never through a symbolic link),
// flushes it to disk and renames it over `path`. Returns false, leaving `path` as it was, on any
// failure. The directory must exist.
bool writeFileAtomic(const std::string& path, const std::string& content);

}  // namespace dovel::win
