// The msiexec stand-in: installs a package by recording its product and features as installed,
// and removes a product by forgetting it.
// Understood: /i <package>, /x <package or product code>, /L<flags> <log file> (/l*v, /Lv!,
// /log), /q<level> (/qn, /qb, ...), /quiet, /passive, /norestart, /promptrestart, /forcerestart,
// /? (usage), and PROPERTY=value. The exit code is DOVEL_MSIEXEC_EXIT (default 0); with a
// success code (0, 1641, 3010, 3011) an installed product is registered (ADDLOCAL adds the named
// features, or all with ALL; a reinstallation keeps the installed features; a first installation
// gets every feature of the package) and a removed one is forgotten.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <utility>

#include "atomicfile.h"
#include "escape.h"
#include "msi.h"
#include "msiexec_args.h"
#include "msistate.h"

using namespace dovel::win;

namespace {

// The "/Lv!" log: a new file that only the user may read (the command line's properties may be
// secrets), in a folder of the user's own; every line reaches the file at once, with its control
// characters escaped so that a name from outside stays on its line.
class Log {
 public:
  // Without a path there is no log; false, with the reason, when the log cannot be made.
  bool open(const std::string& path, std::string& why) {
    if (path.empty()) return true;
    file_ = createPrivateFile(path, why);
    return file_.get() >= 0;
  }
  void line(const std::string& text) const {
    if (file_.get() >= 0) writeAll(file_.get(), escapeControls(text) + "\n");
  }

 private:
  UniqueFd file_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string now() {
  char buffer[32];
  std::time_t t = std::time(nullptr);
  std::tm parts{};
  localtime_r(&t, &parts);
  std::strftime(buffer, sizeof(buffer), "%d.%m.%Y %H:%M:%S", &parts);
  return buffer;
}

// The full code goes to the starter; a code that the exit status cannot carry (1619 would show
// as its low byte, 83) exits with 255 and is printed.
DWORD finish(DWORD code) {
  reportExitCode(code);
  if (code > 255) std::cerr << "msiexec: exit code " << code << std::endl;
  return code;
}

const char kUsage[] =
    "usage: msiexec /i <package> | /x <package or product code> [options] [PROPERTY=value ...]\n"
    "  /i <package>          install or reinstall the package\n"
    "  /x <package|code>     remove the product\n"
    "  /quiet, /qn           no user interface\n"
    "  /passive, /qb         progress only\n"
    "  /norestart, /promptrestart, /forcerestart\n"
    "                        restart handling (no restart is ever made here)\n"
    "  /l*v <file>, /Lv! <file>, /log <file>\n"
    "                        verbose log to <file>\n"
    "  /?                    this text\n";

bool isSuccess(DWORD code) {
  return code == 0 || code == ERROR_SUCCESS_REBOOT_INITIATED ||
         code == ERROR_SUCCESS_REBOOT_REQUIRED || code == ERROR_SUCCESS_RESTART_REQUIRED;
}

DWORD exitCodeSetting() {
  const char* text = std::getenv("DOVEL_MSIEXEC_EXIT");
  return text != nullptr ? static_cast<DWORD>(std::strtoul(text, nullptr, 10)) : 0;
}

// /x: the product named by its code, or by the package that installs it.
DWORD removeProduct(const std::string& target, const Log& log) {
  std::string code = target;
  if (!dovel::msi::isProductCode(target)) {
    auto contents = dovel::msi::readPackage(target);
    if (!contents) {
      log.line("Error: cannot open the installation package " + target);
      return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    }
    code = contents->properties["ProductCode"];
  }
  auto installed = dovel::msi::findProduct(code);
  if (!installed) {
    log.line("Error: product " + code + " is not installed");
    return ERROR_UNKNOWN_PRODUCT;
  }
  DWORD result = exitCodeSetting();
  if (isSuccess(result)) {
    if (!dovel::msi::unregisterProduct(installed->code)) {
      log.line("Error: cannot unregister product " + installed->code);
      return ERROR_INSTALL_FAILURE;
    }
    log.line("Product: " + installed->productName + " " + installed->version + " (" +
             installed->code + ") -- Removal completed successfully.");
  } else {
    log.line("Product: " + installed->productName + " -- Removal failed.");
  }
  return result;
}

DWORD run() {
  const std::u16string line = GetCommandLineW();
  dovel::msi::recordCall("msiexec " + toUtf8(line));

  dovel::msi::MsiexecRequest request = dovel::msi::parseMsiexecCommandLine(line);
  if (request.help) {
    std::cout << kUsage;
    return finish(0);
  }
  if (!request.problem.empty()) {
    std::cerr << "msiexec: invalid command line: " << escapeControls(request.problem)
              << " (msiexec /? for usage)" << std::endl;
    return finish(ERROR_INVALID_COMMAND_LINE);
  }
  using Action = dovel::msi::MsiexecRequest::Action;
  const Action action = request.action;
  const std::string& package = request.package;
  const std::map<std::string, std::string>& properties = request.properties;

  Log log;
  std::string why;
  if (!log.open(request.logPath, why)) {
    std::cerr << "msiexec: the log " << escapeControls(request.logPath)
              << " is not written: " << why << "; nothing "
              << (action == Action::Remove ? "removed" : "installed") << std::endl;
    return finish(ERROR_INSTALL_LOG_FAILURE);
  }
  log.line("=== Verbose logging started: " + now() + " ===");
  log.line("Command line: " + toUtf8(line));
  log.line((action == Action::Remove ? "Remove: " : "Package: ") + package);
  for (const auto& [name, value] : properties) log.line("Property(C): " + name + " = " + value);

  if (action == Action::Remove) {
    DWORD code = removeProduct(package, log);
    log.line("MainEngineThread is returning " + std::to_string(code));
    log.line("=== Verbose logging stopped: " + now() + " ===");
    return finish(code);
  }
  DWORD code = exitCodeSetting();
  auto contents = dovel::msi::readPackage(package);
  if (!contents) {
    log.line("Error: cannot open the installation package " + package);
    code = ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  const bool success = isSuccess(code);
  if (contents && success) {
    dovel::msi::InstalledProduct product;
    product.code = contents->properties["ProductCode"];
    product.version = contents->properties["ProductVersion"];
    product.productName = contents->properties["ProductName"];
    product.packageName = package.substr(package.rfind('/') + 1);
    auto installed = dovel::msi::findProduct(product.code);
    if (installed) product.features = installed->features;
    auto addLocal = properties.find("ADDLOCAL");
    if (addLocal != properties.end()) {
      std::string list = addLocal->second;
      if (upper(list) == "ALL") {
        product.features = contents->features;
      } else {
        size_t start = 0;
        while (start <= list.size()) {
          size_t end = std::min(list.find(',', start), list.size());
          std::string feature = list.substr(start, end - start);
          bool known = std::find(contents->features.begin(), contents->features.end(), feature) !=
                       contents->features.end();
          if (known && std::find(product.features.begin(), product.features.end(), feature) ==
                           product.features.end()) {
            product.features.push_back(feature);
          }
          start = end + 1;
        }
      }
    } else if (!installed) {
      product.features = contents->features;
    }
    if (!dovel::msi::registerProduct(product)) {
      log.line("Error: cannot register product " + product.code);
      code = ERROR_INSTALL_FAILURE;
    } else {
      log.line("Product: " + product.productName + " " + product.version + " (" + product.code +
               ") -- Installation completed successfully.");
    }
  } else if (contents) {
    log.line("Product: " + contents->properties["ProductName"] + " -- Installation failed.");
  }
  log.line("MainEngineThread is returning " + std::to_string(code));
  log.line("=== Verbose logging stopped: " + now() + " ===");
  return finish(code);
}

}  // namespace

int main(int argc, char** argv) {
  initProcess(argc, argv);
  return exitStatus(run());
}
