/*
 * Splits the msiexec command line into arguments and reads them left to right into an
 * MsiexecRequest, skipping the program name. Options start with / or - and match in any case; bare
 * NAME=value arguments become upper-cased properties. The first problem ends the scan and stays as
 * the refusal text, and help ends it at once.
 */
#include "msiexec_args.h"

#include <cctype>
#include <vector>

#include "msi.h"
#include "msistate.h"
#include "winsys.h"

namespace dovel::msi {

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

MsiexecRequest parseMsiexecCommandLine(const std::u16string& line) {
  const std::vector<std::u16string> args = CommandLineToArgs(line);
  MsiexecRequest request;
  using Action = MsiexecRequest::Action;
  std::string& problem = request.problem;
  for (size_t i = 1; i < args.size() && problem.empty(); ++i) {
    std::string arg = win::toUtf8(args[i]);
    bool isOption = arg.size() > 1 && (arg[0] == '/' || arg[0] == '-');
    std::string option = isOption ? upper(arg.substr(1)) : std::string();
    // Takes the next argument as the option's value and steps past it; a missing or empty next
    // argument is a problem. Paths become native paths, other values only UTF-8.
    auto takeValue = [&](std::string& into, bool path) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        problem = "option " + arg + " needs a value";
        return;
      }
      into = path ? win::nativePath(args[++i]) : win::toUtf8(args[++i]);
    };
    const bool actionOption = isOption && (option == "I" || option == "PACKAGE" || option == "X" ||
                                           option == "UNINSTALL");
    // Any option starting with L counts, so /l*v, /Lv! and /log all name the log file.
    const bool logOption = isOption && option[0] == 'L';
    // One run does one thing and writes one log: a second of either is refused, never dropped.
    if (actionOption && request.action != Action::None) {
      problem = "option " + arg + " conflicts with the /i or /x before it";
    } else if (logOption && !request.logPath.empty()) {
      problem = "option " + arg + " names a second log";
    } else if (isOption && (option == "I" || option == "PACKAGE")) {
      request.action = Action::Install;
      takeValue(request.package, true);
    } else if (isOption && (option == "X" || option == "UNINSTALL")) {
      request.action = Action::Remove;
      // /x looks ahead at its value: a product code is kept as text, anything else is treated as a
      // package path.
      std::string target = win::toUtf8(i + 1 < args.size() ? args[i + 1] : std::u16string());
      takeValue(request.package, !isProductCode(target));
    } else if (isOption && (option == "?" || option == "H" || option == "HELP")) {
      request.help = true;
      // Returns at once, so later arguments are not read; an earlier problem has already ended the
      // loop before this one.
      return request;
    } else if (isOption && (option == "QUIET" || option == "PASSIVE")) {
      // Must come before the /q<level> branch, which would otherwise read /QUIET as level "UIET".
      request.properties["UILevel"] = option == "QUIET" ? "N" : "B";
    } else if (isOption && option[0] == 'Q') {
      // The rest of the option is the level: /qn gives "N", /qb gives "B".
      request.properties["UILevel"] = option.substr(1);
    } else if (isOption &&
               (option == "NORESTART" || option == "PROMPTRESTART" || option == "FORCERESTART")) {
      continue;
    } else if (logOption) {  // /L<flags>, /l*v, /log
      takeValue(request.logPath, true);
    } else if (!isOption && arg.find('=') != std::string::npos && arg.find('=') > 0) {
      request.properties[upper(arg.substr(0, arg.find('=')))] = arg.substr(arg.find('=') + 1);
    } else {
      problem = (isOption ? "unknown option " : "unexpected argument ") + arg;
    }
  }
  if (problem.empty() && (request.action == Action::None || request.package.empty()))
    problem = "no /i or /x";
  return request;
}

}  // namespace dovel::msi
