// The stand-ins' own files. Their state (registry, installed products, key containers, tokens)
// is replaced whole, in a way that a crash can never leave half-written; their record and log
// files grow a line at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace dovel::win {

// Writes `content` to a new file beside `path` (mode `mode`, 0600 unless given, never through a
// symbolic link), flushes it to disk and renames it over `path`. Returns false, leaving `path`
// as it was and no temporary file behind, on any failure (errno tells why). The directory must
// exist. Temporary files of this kind that a process left in the directory when it was killed
// (each may be a full copy of a state file) are removed first.
bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode = 0600);

// Appends `line` and a newline to `path` in one write, creating the file (mode 0600, opened as
// openStateFile opens it) when it is missing. Failures are ignored: these files only record.
void appendLine(const std::string& path, const std::string& line);

// Opens one of the stand-ins' own files with `flags` (O_RDONLY, O_RDWR, O_CREAT, O_APPEND, ...;
// a new file gets mode 0600): never through a symbolic link and never waiting, so that a FIFO or
// a device put in the file's place cannot hold the program up, and only a regular file is kept.
// Returns none (get() < 0) with the reason in `why` ("it is a symbolic link", "it is not a
// regular file", or the system's words); a file that is missing (without O_CREAT) leaves `why`
// empty and errno ENOENT.
UniqueFd openStateFile(const std::string& path, int flags, std::string& why);

// Makes `path` a new, empty file that only the user may read or write (mode 0600), for a log
// that may hold secrets: its folder must be the user's private folder (as openPrivateFolder
// checks), an existing regular file of the user's there is replaced, and anything else in its
// place (a symbolic link, a FIFO, another user's file) is refused. Returns the file open for
// writing, or none with the reason in `why`.
UniqueFd createPrivateFile(const std::string& path, std::string& why);

// The folder under which the stand-ins keep their state unless a setting names another:
// ~/.dovel, the home directory being $HOME or, when that is unset or empty, the user database's.
// Empty when no home directory is known. Not created here.
std::string defaultStateRoot();

// The user's own temporary directory, without a final "/": $TMPDIR when set; else
// $XDG_RUNTIME_DIR when set; else /tmp/dovel-<uid>, made with mode 0700 and refused (empty
// result, the reason on stderr) when it is not a private folder of the user's (below).
std::string temporaryDirectory();

// Opens a folder and checks, on what was opened, that it is the user's private folder: a real
// directory (not a symbolic link), owned by the current user, not writable by group or others.
// Returns the open descriptor, or none (get() < 0) with the reason in `why`.
UniqueFd openPrivateFolder(const std::string& path, std::string& why);

// The rest of an open file, read to its end; nullopt on a read error or when it holds more than
// `limit` bytes.
std::optional<std::string> readAll(int fd, std::size_t limit);

// Writes all of `content` to an open file, going on after short writes and signals; false on a
// write error (errno tells why; 0 when the file took no more).
bool writeAll(int fd, const std::string& content);

// Makes `root` (with any missing folders above it) and then each folder of the relative path
// `below` inside it, new ones with mode 0700, and checks root and every folder below it as
// openPrivateFolder does. A folder that fails the check is refused: its name and the reason go
// to stderr and the result is false. Without `create` nothing is made, and a missing folder
// gives false without a message (there is nothing in it to read).
bool makePrivateFolders(const std::string& root, const std::string& below = std::string(),
                        bool create = true);

// What checking without making (makePrivateFolders with `create` false) found: every folder the
// user's private one, one of them missing (no message), or one refused (the reason on stderr).
enum class FolderState { Private, Missing, Refused };
FolderState checkPrivateFolders(const std::string& root, const std::string& below = std::string());

}  // namespace dovel::win
