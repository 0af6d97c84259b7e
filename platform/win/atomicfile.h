// The stand-ins' own files. Their state (registry, installed products, key containers, tokens)
// is replaced whole, in a way that a crash can never leave half-written; their record and log
// files grow a line at a time.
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

// The folder under which the stand-ins keep their state unless a setting names another:
// ~/.dovel ($HOME, else /tmp). Not created here.
std::string defaultStateRoot();

}  // namespace dovel::win
