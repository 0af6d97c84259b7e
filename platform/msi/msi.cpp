// Windows Installer entry points over the stand-in's store: see msi.h.
#include "msi.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "msistate.h"

using namespace dovel::win;

namespace {

// Guards the package table, nextHandle and uiLevel; each entry point that touches them holds it
// only for that access.
std::mutex lock;
std::map<MSIHANDLE, dovel::msi::Package>& packages() {
  static std::map<MSIHANDLE, dovel::msi::Package> table;
  return table;
}
// Starts at 1, so the first handles given out are never 0, which MsiCloseHandle treats as nothing
// to close.
MSIHANDLE nextHandle = 1;
INSTALLUILEVEL uiLevel = INSTALLUILEVEL_DEFAULT;

// A null text becomes "(null)", which reads plainly in the calls log and fails isProductCode, so a
// null product code is refused as an invalid argument.
std::string text(LPCWSTR value) { return value != nullptr ? toUtf8(value) : std::string("(null)"); }

// Copies a value out by the Windows Installer rules for lengths.
UINT deliver(const std::string& utf8, LPWSTR buffer, DWORD* length) {
  // Lengths count UTF-16 units without the terminator. Example: "1.2.3" is 5 units; *length 5 gets
  // ERROR_MORE_DATA, an emptied buffer and *length 5, while *length 6 gets the text, its
  // terminator and *length 5.
  std::u16string value = fromUtf8(utf8);
  // Without a length the buffer's size is unknown, so a buffer alone is refused; with neither
  // pointer there is nothing to do and the call succeeds.
  if (length == nullptr) {
    if (buffer != nullptr) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
  }
  if (buffer == nullptr) {
    *length = static_cast<DWORD>(value.size());
    return ERROR_SUCCESS;
  }
  // An equal length also fails because the terminator needs one more unit; the buffer is emptied
  // only when it has room for that zero.
  if (*length <= value.size()) {
    if (*length > 0) buffer[0] = 0;
    *length = static_cast<DWORD>(value.size());
    return ERROR_MORE_DATA;
  }
  std::copy(value.begin(), value.end(), buffer);
  buffer[value.size()] = 0;
  *length = static_cast<DWORD>(value.size());
  return ERROR_SUCCESS;
}

}  // namespace

// INSTALLUILEVEL_NOCHANGE only reads the level; the call is recorded either way, and of the window
// only whether one was given is used.
INSTALLUILEVEL MsiSetInternalUI(INSTALLUILEVEL level, HWND* window) {
  std::lock_guard<std::mutex> guard(lock);
  INSTALLUILEVEL previous = uiLevel;
  if (level != INSTALLUILEVEL_NOCHANGE) uiLevel = level;
  dovel::msi::recordCall("MsiSetInternalUI " + std::to_string(level) +
                         (window == nullptr ? " window=(null)" : " window=(given)"));
  return previous;
}

INSTALLSTATE MsiQueryProductStateW(LPCWSTR product) {
  std::string code = text(product);
  if (!dovel::msi::isProductCode(code)) return INSTALLSTATE_INVALIDARG;
  return dovel::msi::findProduct(code) ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN;
}

INSTALLSTATE MsiQueryFeatureStateW(LPCWSTR product, LPCWSTR feature) {
  std::string code = text(product);
  if (!dovel::msi::isProductCode(code) || feature == nullptr) return INSTALLSTATE_INVALIDARG;
  auto installed = dovel::msi::findProduct(code);
  if (!installed) return INSTALLSTATE_UNKNOWN;
  const std::string name = toUtf8(feature);
  // Feature names match exactly, case included.
  bool present = std::find(installed->features.begin(), installed->features.end(), name) !=
                 installed->features.end();
  return present ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
}

UINT MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR value, DWORD* length) {
  std::string code = text(product);
  if (!dovel::msi::isProductCode(code) || property == nullptr) return ERROR_INVALID_PARAMETER;
  auto installed = dovel::msi::findProduct(code);
  if (!installed) return ERROR_UNKNOWN_PRODUCT;
  // Property names are compared exactly; any other name gives ERROR_UNKNOWN_PROPERTY once the
  // product has been found.
  std::u16string name = property;
  if (name == u"VersionString") return deliver(installed->version, value, length);
  if (name == u"PackageName") return deliver(installed->packageName, value, length);
  if (name == u"InstalledProductName") return deliver(installed->productName, value, length);
  return ERROR_UNKNOWN_PROPERTY;
}

UINT MsiOpenPackageExW(LPCWSTR packagePath, DWORD options, MSIHANDLE* handle) {
  // Any option bit other than MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE is refused; that flag itself
  // changes nothing here.
  if (packagePath == nullptr || handle == nullptr ||
      (options & ~MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // The package file is read before the lock is taken, so a slow read does not hold up other
  // handle calls.
  auto package = dovel::msi::readPackage(nativePath(packagePath));
  if (!package) return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  std::lock_guard<std::mutex> guard(lock);
  MSIHANDLE id = nextHandle++;
  // The package's contents stay in the table, so MsiGetPropertyW never opens the file again.
  packages()[id] = std::move(*package);
  *handle = id;
  return ERROR_SUCCESS;
}

UINT MsiGetPropertyW(MSIHANDLE handle, LPCWSTR name, LPWSTR value, DWORD* length) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  // Copied out under the lock and delivered after it is released; a property the package lacks
  // stays empty and still succeeds.
  std::string found;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = packages().find(handle);
    if (it == packages().end()) return ERROR_INVALID_HANDLE;
    auto property = it->second.properties.find(toUtf8(name));
    if (property != it->second.properties.end()) found = property->second;
  }
  return deliver(found, value, length);
}

UINT MsiViewClose(MSIHANDLE view) {
  // No views are ever opened here; a package handle is not a view.
  (void)view;
  return ERROR_INVALID_HANDLE;
}

UINT MsiCloseHandle(MSIHANDLE handle) {
  // Closing handle 0 succeeds without a lookup; an unknown or already closed handle gives
  // ERROR_INVALID_HANDLE.
  if (handle == 0) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> guard(lock);
  return packages().erase(handle) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

UINT MsiSourceListClearAllW(LPCWSTR product, LPCWSTR userName, DWORD reserved) {
  std::string code = text(product);
  // Recorded before the arguments are checked, so refused calls appear in the calls log too; the
  // call itself stores nothing.
  dovel::msi::recordCall("MsiSourceListClearAllW " + code + " user=" + text(userName) +
                         " reserved=" + std::to_string(reserved));
  if (!dovel::msi::isProductCode(code)) return ERROR_INVALID_PARAMETER;
  return dovel::msi::findProduct(code) ? ERROR_SUCCESS : ERROR_UNKNOWN_PRODUCT;
}

UINT MsiSourceListSetInfoW(LPCWSTR product, LPCWSTR userSid, MSIINSTALLCONTEXT context,
                           DWORD options, LPCWSTR property, LPCWSTR value) {
  std::string code = text(product);
  dovel::msi::recordCall("MsiSourceListSetInfoW " + code + " sid=" + text(userSid) + " context=" +
                         std::to_string(context) + " options=" + std::to_string(options) + " " +
                         text(property) + "=" + text(value));
  if (!dovel::msi::isProductCode(code) || property == nullptr || value == nullptr)
    return ERROR_INVALID_PARAMETER;
  return dovel::msi::findProduct(code) ? ERROR_SUCCESS : ERROR_UNKNOWN_PRODUCT;
}
