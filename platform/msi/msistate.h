// What the Windows Installer stand-in keeps between processes, under the directory named by
// DOVEL_MSI_HOME (default $HOME/.dovel/msi):
//   products    one installed product a line: code, version, package file name, features
//               (tab-separated; features comma-separated), replaced atomically under a lock;
//   calls.log   one line for each recorded call (MsiSetInternalUI, the source-list calls, and
//               every msiexec command line), control characters escaped as in the plug-in's
//               log.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovel::msi {

struct InstalledProduct {
  std::string code;
  std::string version;
  std::string packageName;
  std::string productName;
  std::vector<std::string> features;
};

std::string msiHome();
std::vector<InstalledProduct> loadProducts();
std::optional<InstalledProduct> findProduct(const std::string& code);
// Adds the product or replaces the one with the same code; false when it cannot be saved.
bool registerProduct(const InstalledProduct& product);
// Removes the product with this code; false when it is not installed or cannot be saved.
bool unregisterProduct(const std::string& code);
void recordCall(const std::string& line);

struct Package {
  std::map<std::string, std::string> properties;
  std::vector<std::string> features;
};
// Reads the Property and Feature tables of an MSI file; nullopt when it is not one.
std::optional<Package> readPackage(const std::string& path);

bool isProductCode(const std::string& code);
bool sameCode(const std::string& a, const std::string& b);

}  // namespace dovel::msi
