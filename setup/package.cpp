// The plug-in package: found in a sub-directory of the current directory, compared with the
// installed product, and installed or updated with msiexec.
#include <algorithm>
#include <iostream>
#include <vector>

#include "setup.h"
#include "stringtable.h"

namespace dovel::setup {
namespace {

// The four Windows Installer handles of a comparison, released together.
struct MsiHandleSet {
  // A zero member means the handle was never opened, so the destructor skips it and no handle is
  // closed twice.
  MSIHANDLE package = 0;
  MSIHANDLE database = 0;
  MSIHANDLE view = 0;
  MSIHANDLE record = 0;
  MsiHandleSet() = default;
  MsiHandleSet(const MsiHandleSet&) = delete;
  MsiHandleSet& operator=(const MsiHandleSet&) = delete;
  // Releases in the reverse of the order a query opens them: the record, then the view (closed
  // before its handle is freed), then the database, then the package.
  ~MsiHandleSet() {
    if (record != 0) MsiCloseHandle(record);
    if (view != 0) {
      MsiViewClose(view);
      MsiCloseHandle(view);
    }
    if (database != 0) MsiCloseHandle(database);
    if (package != 0) MsiCloseHandle(package);
  }
};

// Case-insensitive ordinal order; names equal apart from case fall back to plain code-unit order,
// so "A.msi" sorts before "a.msi" and the sort order is total and repeatable.
bool lessNoCase(const std::u16string& a, const std::u16string& b) {
  int order = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
  return order != CSTR_EQUAL ? order == CSTR_LESS_THAN : a < b;
}

// Names that a command line cannot quote are never taken.
bool quotable(const std::u16string& name) { return name.find(u'"') == std::u16string::npos; }

// The entries of a search, sorted; only those that `want` accepts.
template <typename Want>
std::vector<std::u16string> findAll(const std::u16string& pattern, Want want) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  // No match, or a path that does not exist, gives an empty list rather than an error.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (want(data)) names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Sorting makes the first match independent of the order in which the file system lists entries.
  std::sort(names.begin(), names.end(), lessNoCase);
  return names;
}

void versionError(UINT textId) { showMessage(textId, MB_OK | MB_ICONERROR, IDS_ERROR_CAPTION); }

// One "." separated part: its leading number, then whatever follows it.
void splitPart(const std::u16string& part, unsigned long long& number, std::u16string& rest) {
  // Digits are read while they last, and the rest is whatever follows them. Once the value reaches
  // 10^12, later digits are still skipped but no longer added, so the value stays below 10^13 and
  // cannot overflow. Example: "12rc" gives 12 and "rc".
  number = 0;
  size_t i = 0;
  while (i < part.size() && part[i] >= u'0' && part[i] <= u'9') {
    if (number < 1000000000000ull) number = number * 10 + (part[i] - u'0');
    ++i;
  }
  rest = part.substr(i);
}

std::vector<std::u16string> parts(const std::u16string& version) {
  std::vector<std::u16string> out;
  // Splits on every dot and keeps empty pieces: "1..2" gives "1", "", "2", and "" gives one empty
  // piece.
  size_t start = 0;
  while (true) {
    size_t end = version.find(u'.', start);
    out.push_back(
        version.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return out;
}

// Windows Installer's two calls for a text: its length first (the probe call's result must be
// `lengthKnown`, anything else is returned as it is), then the text into a buffer one longer.
template <typename Call>
DWORD fetchText(Call call, UINT lengthKnown, LPWSTR probe, std::u16string& text) {
  // The probe reports the length without the terminator. The result that means "length known"
  // differs between the two Windows Installer calls, so the caller supplies it.
  DWORD length = 0;
  UINT rc = call(probe, &length);
  if (rc != lengthKnown) return rc;
  // One extra unit holds the terminator that the second call writes.
  std::u16string buffer(length + 1, u'\0');
  DWORD size = length + 1;
  rc = call(buffer.data(), &size);
  // size now holds the count written; capping it at the probed length keeps the text within what
  // was asked for.
  if (rc == ERROR_SUCCESS) text.assign(buffer.data(), std::min(size, length));
  return rc;
}

}  // namespace

int compareVersions(const std::u16string& a, const std::u16string& b) {
  std::vector<std::u16string> x = parts(a), y = parts(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long long nx = 0, ny = 0;
    std::u16string rx, ry;
    if (i < x.size()) splitPart(x[i], nx, rx);
    if (i < y.size()) splitPart(y[i], ny, ry);
    // Example: "1.10" against "1.9" gives 1 at the second part, since 10 > 9. "2" against "2.0"
    // gives 0, because the missing part counts as 0 with an empty rest. "1.2a" against "1.2" gives
    // 1, because "a" sorts after the empty rest.
    if (nx != ny) return nx < ny ? -1 : 1;
    if (rx != ry) return rx < ry ? -1 : 1;
  }
  return 0;
}

bool isWow64() {
  using IsWow64ProcessFn = BOOL (*)(HANDLE, PBOOL);
  // Looked up once per process through a function-local static; when kernel32 or its export is
  // absent, the pointer stays null.
  static const IsWow64ProcessFn isWow64Process = [] {
    HMODULE kernel = GetModuleHandleW(u"kernel32");
    return kernel != nullptr
               ? reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"))
               : nullptr;
  }();
  BOOL wow64 = FALSE;
  // True only when the lookup worked, the call succeeded and the call reported a WOW64 process.
  return isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

DWORD getInstalledVersionString(LPCWSTR productCode, std::u16string& version) {
  // With a null buffer, MsiGetProductInfoW answers ERROR_SUCCESS along with the length, hence
  // ERROR_SUCCESS as the expected probe result.
  return fetchText(
      [&](LPWSTR buffer, DWORD* length) {
        return MsiGetProductInfoW(productCode, u"VersionString", buffer, length);
      },
      ERROR_SUCCESS, nullptr, version);
}

DWORD getPackageProductVersion(MSIHANDLE package, std::u16string& version) {
  // The probe passes a real one-unit buffer with a zero length; only ERROR_MORE_DATA counts as a
  // length reply, and any other result is returned unchanged.
  WCHAR empty[1] = {0};
  return fetchText(
      [&](LPWSTR buffer, DWORD* length) {
        return MsiGetPropertyW(package, u"ProductVersion", buffer, length);
      },
      ERROR_MORE_DATA, empty, version);
}

DWORD findPackageInSubdirectories(const std::u16string& pattern, std::u16string& fullPath) {
  // Only direct sub-directories of the current directory are searched. Names starting with a dot
  // (which covers "." and "..") and names containing a quote are skipped.
  std::vector<std::u16string> dirs = findAll(u"*", [](const WIN32_FIND_DATAW& d) {
    return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && d.cFileName[0] != u'.' &&
           quotable(d.cFileName);
  });
  for (const std::u16string& dir : dirs) {
    std::vector<std::u16string> files =
        findAll(dir + u"\\" + pattern, [](const WIN32_FIND_DATAW& d) {
          // Directories and devices whose names match the pattern are not taken as packages.
          return (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                 quotable(d.cFileName);
        });
    // The first directory in sorted order that holds a match wins, and within it the first file in
    // sorted order.
    if (files.empty()) continue;
    // The first call returns the size including the terminator, and the second returns the length
    // without it, so length >= size means the directory changed between the two calls.
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return GetLastError();
    std::u16string current(size, u'\0');
    DWORD length = GetCurrentDirectoryW(size, current.data());
    if (length == 0 || length >= size)
      return length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    current.resize(length);
    // The full path ends up inside quotes on msiexec's command line, so a quote anywhere in it is
    // refused.
    if (!quotable(current)) return ERROR_INVALID_DATA;
    // Example: current directory C:\w, sub-directory pkg and file trelmix-x64.msi give
    // C:\w\pkg\trelmix-x64.msi.
    fullPath = current + u"\\" + dir + u"\\" + files.front();
    return ERROR_SUCCESS;
  }
  // Also the result when the current directory has no sub-directories at all.
  return ERROR_PACKAGE_NOT_FOUND;
}

DWORD compareWithInstalledVersion(LPCWSTR productCode, const std::u16string& pattern,
                                  int& comparison) {
  std::u16string installed;
  // The installed version is read first, so an unreadable version stops the run before any package
  // search.
  DWORD rc = getInstalledVersionString(productCode, installed);
  if (rc != ERROR_SUCCESS) {
    // Every failure in this function shows its own error box and returns the code it got
    // unchanged.
    versionError(IDS_INSTALLED_VERSION_FAILED);
    return rc;
  }
  // The version that counts is that of the package about to be installed.
  std::u16string path;
  rc = findPackageInSubdirectories(pattern, path);
  if (rc != ERROR_SUCCESS) {
    versionError(IDS_PACKAGE_NOT_FOUND);
    return rc;
  }
  // Declared before the open, so the destructor frees the package on every return below.
  MsiHandleSet handles;
  rc = MsiOpenPackageExW(path.c_str(), MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE, &handles.package);
  if (rc != ERROR_SUCCESS) {
    versionError(IDS_OPEN_PACKAGE_FAILED);
    return rc;
  }
  std::u16string offered;
  rc = getPackageProductVersion(handles.package, offered);
  if (rc != ERROR_SUCCESS) {
    versionError(IDS_PACKAGE_VERSION_FAILED);
    return rc;
  }
  // The offered version comes first: 1 means the package on disk is newer than the installed
  // product.
  comparison = compareVersions(offered, installed);
  return ERROR_SUCCESS;
}

DWORD installPluginPackage(const std::u16string& extraArgs, bool silent, bool reinstall,
                           std::u16string& logPath) {
  // A WOW64 process runs on 64-bit Windows, so the x64 package is chosen there; otherwise the
  // win32 one is chosen.
  const std::u16string pattern = isWow64() ? u"trelmix*x64*" : u"trelmix*win32*";
  std::u16string args = extraArgs;
  // Only a product in the default installed state is compared; any other state means a fresh
  // install with a basic UI.
  if (MsiQueryProductStateW(kPluginProductCode) == INSTALLSTATE_DEFAULT) {
    int comparison = 0;
    // Any nonzero code from the comparison becomes the result.
    if (DWORD rc = compareWithInstalledVersion(kPluginProductCode, pattern, comparison)) return rc;
    // Without a requested reinstall, an equal version ends with 0 when the run is silent or when
    // the user answers No; every other outcome turns into a reinstall.
    if (!reinstall) {
      if (comparison == 0) {
        if (silent) return 0;
        // No leaves the installed version as it is.
        if (showMessage(IDS_PLUGIN_SAME_VERSION, MB_YESNO, IDS_UPDATE_CAPTION) != IDYES) return 0;
      }
      reinstall = true;
    }
    // An older package is refused with a box only in an interactive run; a silent run goes on to
    // reinstall it.
    if (comparison < 0 && !silent) {
      showMessage(IDS_PLUGIN_NEWER_INSTALLED, MB_OK | MB_ICONERROR, IDS_UPDATE_CAPTION);
      return 0;
    }
    // An absent NPSIGNET feature is added by ADDLOCAL.
    if (MsiQueryFeatureStateW(kPluginProductCode, kPluginFeature) == INSTALLSTATE_ABSENT) {
      args = u" ADDLOCAL=NPSIGNET" + args;
    }
    // Example: extraArgs " X" with the feature present and a reinstall gives "REINSTALL=ALL
    // REINSTALLMODE=vomus /qb X".
    if (reinstall) args = u"REINSTALL=ALL REINSTALLMODE=vomus /qb" + args;
  } else {
    // Not installed: extraArgs " X" gives " /qb X".
    args = u" /qb" + args;
  }
  return runPluginMsiexec(kPluginProductCode, pattern, args, silent, logPath);
}

DWORD runPluginMsiexec(LPCWSTR productCode, const std::u16string& pattern, std::u16string args,
                       bool silent, std::u16string& logPath) {
  std::u16string path;
  // The package is searched for again, since only the pattern is passed in.
  DWORD rc = findPackageInSubdirectories(pattern, path);
  if (rc != ERROR_SUCCESS) {
    if (!silent) showMessage(IDS_PACKAGE_NOT_FOUND, MB_OK | MB_ICONERROR, IDS_ERROR_CAPTION);
    return rc;
  }
  // Example: args " /qb X" ends up as msiexec /i "P" /Lv! "L" REBOOT=R  /qb X, with P the package
  // path and L the log path.
  args = u" REBOOT=R " + args;
  size_t slash = path.rfind(u'\\');
  // The file name alone names the log and becomes the recorded package name.
  const std::u16string fileName = slash == std::u16string::npos ? path : path.substr(slash + 1);
  // A log failure ends the run before msiexec starts.
  if (DWORD tmpRc = makeLogPath(fileName, silent, logPath)) return tmpRc;
  args = u"/Lv! \"" + logPath + u"\"" + args;
  const std::u16string commandLine = u"msiexec /i \"" + path + u"\" " + args;

  // The product's source list is reset and its package name set to the found file, in the machine
  // context, before msiexec runs; neither call's result is checked.
  MsiSourceListClearAllW(productCode, nullptr, 0);
  MsiSourceListSetInfoW(productCode, nullptr, MSIINSTALLCONTEXT_MACHINE, MSICODE_PRODUCT,
                        u"PackageName", fileName.c_str());
  // msiexec's own exit code is the result unless it asks for a restart.
  DWORD exitCode = runProcessAndWait(commandLine);
  if (needsRestart(exitCode)) {
    // Without the marker no later run would know of the restart: msiexec's code then stays the
    // result, a failure that the flow reports.
    if (LSTATUS rc = setRebootFlag(); rc != ERROR_SUCCESS) {
      std::cerr << "signsetup: cannot record the pending restart in "
                   "HKEY_CURRENT_USER\\Software\\NeedBstrReboot: registry error "
                << rc << std::endl;
      return exitCode;
    }
    // Once the restart is recorded, the restart codes count as success.
    return 0;
  }
  return exitCode;
}

}  // namespace dovel::setup
