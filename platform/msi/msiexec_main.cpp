// The msiexec stand-in: installs a package by recording its product and features as installed.
// Understood: /i <package>, /L<flags> <log file>, /q<level>, /norestart, /promptrestart,
// /forcerestart, and PROPERTY=value. The exit code is DOVEL_MSIEXEC_EXIT (default 0); with a
// success code (0, 1641, 3010, 3011) the product is registered: ADDLOCAL adds the named features
// (or all with ALL), a reinstallation keeps the installed features, a first installation gets
// every feature of the package.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <utility>

#include "atomicfile.h"
#include "msi.h"
#include "msistate.h"

using namespace dovel::win;

namespace {

// "/Lv!": every line reaches the file at once.
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  void line(const std::string& text) const {
    if (!path_.empty()) appendLine(path_, text);
  }

 private:
  std::string path_;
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

DWORD finish(DWORD code) {
  reportExitCode(code);
  return code;
}

DWORD run() {
  const std::u16string line = GetCommandLineW();
  const std::vector<std::u16string> args = CommandLineToArgs(line);
  dovel::msi::recordCall("msiexec " + toUtf8(line));

  std::string package, logPath;
  std::map<std::string, std::string> properties;
  bool bad = false;
  for (size_t i = 1; i < args.size() && !bad; ++i) {
    std::string arg = toUtf8(args[i]);
    std::string option = upper(arg);
    bool isOption = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
    if (isOption && (option.substr(1) == "I" || option.substr(1) == "PACKAGE")) {
      if (i + 1 >= args.size()) bad = true; else package = nativePath(args[++i]);
    } else if (isOption && option.size() > 1 && option[1] == 'L') {
      if (i + 1 >= args.size()) bad = true; else logPath = nativePath(args[++i]);
    } else if (isOption && option.size() > 1 && option[1] == 'Q') {
      properties["UILevel"] = option.substr(2);
    } else if (isOption && (option == "/NORESTART" || option == "/PROMPTRESTART" || option == "/FORCERESTART")) {
      continue;
    } else if (!isOption && arg.find('=') != std::string::npos && arg.find('=') > 0) {
      properties[upper(arg.substr(0, arg.find('=')))] = arg.substr(arg.find('=') + 1);
    } else {
      bad = true;
    }
  }
  if (bad || package.empty()) {
    std::cerr << "msiexec: invalid command line" << std::endl;
    return finish(ERROR_INVALID_COMMAND_LINE);
  }

  Log log(logPath);
  log.line("=== Verbose logging started: " + now() + " ===");
  log.line("Command line: " + toUtf8(line));
  log.line("Package: " + package);
  for (const auto& [name, value] : properties) log.line("Property(C): " + name + " = " + value);

  DWORD code = 0;
  if (const char* exitText = std::getenv("DOVEL_MSIEXEC_EXIT")) {
    code = static_cast<DWORD>(std::strtoul(exitText, nullptr, 10));
  }
  auto contents = dovel::msi::readPackage(package);
  if (!contents) {
    log.line("Error: cannot open the installation package " + package);
    code = ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  const bool success = code == 0 || code == ERROR_SUCCESS_REBOOT_INITIATED ||
                       code == ERROR_SUCCESS_REBOOT_REQUIRED || code == ERROR_SUCCESS_RESTART_REQUIRED;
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
          bool known = std::find(contents->features.begin(), contents->features.end(), feature) != contents->features.end();
          if (known && std::find(product.features.begin(), product.features.end(), feature) == product.features.end()) {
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
  return static_cast<int>(run() & 0xFF);
}
