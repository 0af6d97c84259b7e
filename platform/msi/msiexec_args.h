// The msiexec stand-in's command line, read into what the run is asked to do.
#pragma once

#include <map>
#include <string>

namespace dovel::msi {

struct MsiexecRequest {
  enum class Action { None, Install, Remove } action = Action::None;
  bool help = false;    // /? (usage): nothing else counts
  std::string package;  // /i: the package path; /x: a product code or a package path
  std::string logPath;  // /L<flags> <file>
  std::map<std::string, std::string> properties;  // PROPERTY=value, names in upper case
  std::string problem;                            // non-empty: the command line is refused, and why
};

// The whole command line, program name first.
MsiexecRequest parseMsiexecCommandLine(const std::u16string& line);

}  // namespace dovel::msi
