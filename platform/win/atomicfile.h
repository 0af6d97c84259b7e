// Whole-file replacement that a crash can never leave half-written: the stand-ins keep their
// state (registry, installed products, key containers, tokens) in files written this way.
// And the one-line appends of their record and log files.
#pragma once

#include <string>

namespace dovel::win {

// Writes `content` to a new file beside `path` (mode 0600, never through a symbolic link),
// flushes it to disk and renames it over `path`. Returns false, leaving `path` as it was, on any
// failure. The directory must exist.
bool writeFileAtomic(const std::string& path, const std::string& content);

// Appends `line` and a newline to `path` in one write, creating the file (mode 0600, never
// through a symbolic link) when it is missing. Failures are ignored: these files only record.
void appendLine(const std::string& path, const std::string& line);

}  // namespace dovel::win
