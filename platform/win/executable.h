// Finding a program file, shared by the stand-ins that start programs (CreateProcessW and the
// shell's "open"): what counts as a program, and the folders a PATH-like list names.
#pragma once

#include <string>
#include <vector>

namespace dovel::win {

// A regular file (links followed) that the user may run.
bool isExecutableFile(const std::string& path);

// The folders of a PATH-like list, in order; an empty entry is the current folder, as the shell
// takes it.
std::vector<std::string> searchFolders(const std::string& list);

}  // namespace dovel::win
