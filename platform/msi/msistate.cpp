// Installed-product store, calls log and package reading of the Windows Installer stand-in.
#include "msistate.h"

#include "atomicfile.h"
#include "escape.h"
#include "filelock.h"
#include "winsys.h"

#include <fcntl.h>
#include <libmsi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

namespace dovel::msi {
namespace {

// The most readAll is asked to read of the products file (1 MiB); a file that cannot be read whole
// is refused.
constexpr size_t kMaxProductsFile = 1u << 20;

// Releases a libmsi object; the null check lets an empty pointer be destroyed.
struct GObjectDeleter {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// clear must run before the holder is passed again, because GLib expects each GError** it is given
// to point at null.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  void clear() {
    if (error != nullptr) g_error_free(error);
    error = nullptr;
  }
};

// The string from libmsi is freed here with g_free; a null result reads as empty.
std::string recordString(LibmsiRecord* record, guint field) {
  std::unique_ptr<gchar, decltype(&g_free)> text(libmsi_record_get_string(record, field), g_free);
  return text ? std::string(text.get()) : std::string();
}

// Runs a query of string columns and returns its rows.
std::optional<std::vector<std::vector<std::string>>> select(LibmsiDatabase* db, const char* sql,
                                                            guint columns) {
  GErrorHolder err;
  GPtr<LibmsiQuery> query(libmsi_query_new(db, sql, &err.error));
  if (!query || !libmsi_query_execute(query.get(), nullptr, &err.error)) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  while (true) {
    err.clear();
    // A null record ends the loop, whether the rows ran out or the fetch failed, and the rows read
    // so far are returned.
    GPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &err.error));
    if (!record) break;
    std::vector<std::string> row;
    // Record fields are numbered from 1, so a row of n columns reads fields 1 to n.
    for (guint i = 1; i <= columns; ++i) row.push_back(recordString(record.get(), i));
    rows.push_back(std::move(row));
  }
  err.clear();
  libmsi_query_close(query.get(), &err.error);
  return rows;
}

// The installed products; nullopt (the reason on stderr) when the file is there but is no
// regular file that can be read whole.
std::optional<std::vector<InstalledProduct>> readProducts(const std::string& home) {
  std::vector<InstalledProduct> products;
  const std::string path = home + "/products";
  std::string why;
  dovel::win::UniqueFd file = dovel::win::openStateFile(path, O_RDONLY, why);
  // A missing file with no reason means nothing is installed yet; a file that exists but cannot be
  // opened or read whole gives nullopt.
  if (file.get() < 0 && why.empty()) return products;  // none installed yet
  std::optional<std::string> text;
  if (file.get() >= 0) text = dovel::win::readAll(file.get(), kMaxProductsFile);
  if (!text) {
    std::cerr << "dovel: refusing the file " << path << ": "
              << (why.empty() ? "it cannot be read whole" : why) << std::endl;
    return std::nullopt;
  }
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto parts = dovel::win::split(line, '\t');
    // Each line holds code, version, package name, product name and a comma list of features,
    // separated by tabs; a line with another field count is skipped.
    if (parts.size() != 5) continue;
    InstalledProduct product{parts[0], parts[1], parts[2], parts[3], {}};
    if (!parts[4].empty()) product.features = dovel::win::split(parts[4], ',');
    products.push_back(std::move(product));
  }
  return products;
}

// A tab or line break would split a field or a line of the products file, so registerProduct
// refuses values that hold one.
bool clean(const std::string& text) { return text.find_first_of("\t\n\r") == std::string::npos; }

// The products file's lock, held while the file is read or replaced; one that cannot be had is
// said on stderr.
dovel::win::FileLock lockProducts(const std::string& home) {
  const std::string path = home + "/products.lock";
  // The lock is returned even when it failed: loadProducts reads anyway, while registerProduct and
  // unregisterProduct refuse to write.
  dovel::win::FileLock lock(path, true);
  if (!lock.ok())
    std::cerr << "dovel: cannot take the lock " << path << ": " << lock.why() << std::endl;
  return lock;
}

// Replaces the products file; the caller holds the lock.
bool saveProducts(const std::string& home, const std::vector<InstalledProduct>& products) {
  std::ostringstream out;
  for (const auto& p : products) {
    // The field order must match readProducts: code, version, package name, product name, then
    // features joined by commas.
    out << p.code << '\t' << p.version << '\t' << p.packageName << '\t' << p.productName << '\t';
    for (size_t i = 0; i < p.features.size(); ++i) out << (i ? "," : "") << p.features[i];
    out << '\n';
  }
  return dovel::win::writeFileAtomic(home + "/products", out.str());
}

}  // namespace

// DOVEL_MSI_HOME when set and non-empty, otherwise the msi folder under the default state root;
// empty when the folder cannot be made, which every caller takes as no store.
std::string msiHome() {
  const char* dir = std::getenv("DOVEL_MSI_HOME");
  if (dir != nullptr && dir[0] != '\0')
    return dovel::win::makePrivateFolders(dir) ? dir : std::string();
  std::string base = dovel::win::defaultStateRoot();
  return dovel::win::makePrivateFolders(base, "msi") ? base + "/msi" : std::string();
}

bool isProductCode(const std::string& code) {
  // Example: {12345678-1234-1234-1234-123456789ABC} passes: 38 characters, braces at both ends,
  // dashes at 9, 14, 19 and 24, hex digits of either case elsewhere.
  if (code.size() != 38 || code.front() != '{' || code.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? code[i] != '-' : !std::isxdigit(static_cast<unsigned char>(code[i]))) return false;
  }
  return true;
}

// Codes compare ignoring ASCII case, so a lower-case code from the command line finds an
// upper-case entry.
bool sameCode(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::vector<InstalledProduct> loadProducts() {
  const std::string home = msiHome();
  if (home.empty()) return {};  // a refused folder holds no products
  dovel::win::FileLock lock = lockProducts(home);
  // An unreadable products file reads as an empty list here, so lookups report nothing installed.
  return readProducts(home).value_or(std::vector<InstalledProduct>());
}

std::optional<InstalledProduct> findProduct(const std::string& code) {
  // The file is read again on each lookup, so a product registered by another process is seen at
  // once.
  for (auto& product : loadProducts()) {
    if (sameCode(product.code, code)) return product;
  }
  return std::nullopt;
}

bool registerProduct(const InstalledProduct& product) {
  // Refused before the lock is taken when any field would break the file's tab, line or comma
  // layout.
  if (!isProductCode(product.code) || !clean(product.version) || !clean(product.packageName) ||
      !clean(product.productName)) {
    return false;
  }
  for (const auto& feature : product.features) {
    if (!clean(feature) || feature.find(',') != std::string::npos) return false;
  }
  const std::string home = msiHome();
  if (home.empty()) return false;
  dovel::win::FileLock lock = lockProducts(home);
  if (!lock.ok()) return false;
  auto read = readProducts(home);
  if (!read) return false;
  std::vector<InstalledProduct>& products = *read;
  bool replaced = false;
  // Every entry with the same code, in any case, is replaced; a new code is appended.
  for (auto& existing : products) {
    if (sameCode(existing.code, product.code)) {
      existing = product;
      replaced = true;
    }
  }
  if (!replaced) products.push_back(product);
  return saveProducts(home, products);
}

bool unregisterProduct(const std::string& code) {
  const std::string home = msiHome();
  if (home.empty()) return false;
  dovel::win::FileLock lock = lockProducts(home);
  if (!lock.ok()) return false;
  auto read = readProducts(home);
  if (!read) return false;
  std::vector<InstalledProduct>& products = *read;
  auto kept = std::remove_if(products.begin(), products.end(),
                             [&](const InstalledProduct& p) { return sameCode(p.code, code); });
  // When nothing matches, the file is left alone and false is returned, which msiexec reports as a
  // failed removal.
  if (kept == products.end()) return false;
  products.erase(kept, products.end());
  return saveProducts(home, products);
}

void recordCall(const std::string& line) {
  const std::string home = msiHome();
  // A path or name from outside never starts a line of its own.
  if (!home.empty()) dovel::win::appendLine(home + "/calls.log", dovel::win::escapeControls(line));
}

std::optional<Package> readPackage(const std::string& path) {
  struct stat st {};
  // Only a regular file is opened; a folder or a missing path gives nullopt before libmsi is
  // called.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  GErrorHolder err;
  GPtr<LibmsiDatabase> db(
      libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err.error));
  if (!db) return std::nullopt;
  auto properties = select(db.get(), "SELECT `Property`, `Value` FROM `Property`", 2);
  if (!properties) return std::nullopt;
  Package package;
  for (auto& row : *properties) package.properties[row[0]] = row[1];
  // A package without a Feature table still opens, with no features.
  if (auto features = select(db.get(), "SELECT `Feature` FROM `Feature`", 1)) {
    for (auto& row : *features) package.features.push_back(row[0]);
  }
  return package;
}

}  // namespace dovel::msi
