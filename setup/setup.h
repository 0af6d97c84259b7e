// signsetup: installs the signing browser plug-in package and, on request, the providers.
#pragma once

#include <string>

#include "msi.h"
#include "registry.h"
#include "winsys.h"
#include "winuser.h"

namespace dovel::setup {

struct SetupOptions {
  bool silent = false;
  bool reinstall = false;
  bool noRestart = false;
  bool installCsp = false;
  bool installXcsp = false;
  bool showSelectDialog = false;
  std::u16string cspArgs;
  std::u16string xcspArgs;
  std::u16string vesskaArgs;
};

// Ends the run with an exit code from deep inside it (the help box, for one); runSetup turns
// it into its result.
struct SetupExit {
  DWORD code;
};

// The process-wide option texts, filled by -KC, -Lang and the configuration dialog.
extern std::u16string kcList;
extern std::u16string langList;
extern std::u16string setupCaption;

// The whole program on a full command line (program name first): its 32-bit exit code.
DWORD runSetup(const std::u16string& commandLine);
// The Linux exit status for a result: 0 only for 0; 1 to 255 as they are; anything larger 255,
// so that no failure ever leaves the process with status 0 (the full code is printed).
using dovel::win::exitStatus;

// Command line and checks.
void parseCommandLine(const std::u16string& commandLine, SetupOptions& options);
[[noreturn]] void showUsageAndExit(const SetupOptions& options);
DWORD checkOsVersion(bool silent);

// The plug-in package.
inline constexpr const WCHAR* kPluginProductCode = u"{2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634}";
inline constexpr const WCHAR* kPluginFeature = u"NPSIGNET";
constexpr DWORD ERROR_PACKAGE_NOT_FOUND = 232;

DWORD installPluginPackage(const std::u16string& extraArgs, bool silent, bool reinstall,
                           std::u16string& logPath);
// comparison: -1 when the package to install is older than the installed product, 0 when
// equal, 1 when newer.
DWORD compareWithInstalledVersion(LPCWSTR productCode, const std::u16string& pattern,
                                  int& comparison);
DWORD findPackageInSubdirectories(const std::u16string& pattern, std::u16string& fullPath);
DWORD runPluginMsiexec(LPCWSTR productCode, const std::u16string& pattern, std::u16string args,
                       bool silent, std::u16string& logPath);
DWORD getInstalledVersionString(LPCWSTR productCode, std::u16string& version);
DWORD getPackageProductVersion(MSIHANDLE package, std::u16string& version);
// Versions part by part ("." separated) as numbers; missing parts count as 0.
int compareVersions(const std::u16string& a, const std::u16string& b);
bool isWow64();

// Providers, configuration dialog, reboot.
DWORD installCspPackage(const std::u16string& word, const std::u16string& args, bool silent,
                        bool reinstall);
INT_PTR cspConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
bool rebootSystem();

// Messages, processes, timestamps, the reboot marker.
int showMessage(UINT textId, UINT type, UINT captionId);
int showText(const std::u16string& text, UINT type, LPCWSTR caption);
// The text of a failed installation: string id, ": <code>.\n", the line `detail` when given, and
// the log line when the log exists.
std::u16string installErrorText(UINT textId, DWORD code, const std::u16string& logPath,
                                const std::u16string& detail = std::u16string());
// msiexec's codes for an installation that succeeded and needs a restart (1641, 3010, 3011).
bool needsRestart(DWORD msiexecCode);
// The value of TMP; a missing or empty one gives ERROR_ENVVAR_NOT_FOUND (message 144 unless
// silent).
DWORD readTmp(bool silent, std::u16string& value);
DWORD runProcessAndWait(const std::u16string& commandLine);
std::u16string formatTimestamp();
// A new installation log in TMP, "<TMP>\<word>_<timestamp>.log"; fails as readTmp does, and
// with ERROR_INSTALL_LOG_FAILURE (the reason on stderr, no message) when TMP is not a private
// folder of the user's, since the setup programs would write their logs there.
DWORD makeLogPath(const std::u16string& word, bool silent, std::u16string& path);
LSTATUS setRebootFlag();
bool isRebootFlagSet(bool& set);
LSTATUS clearRebootFlag();
LSTATUS deleteRebootKey(HKEY key);

}  // namespace dovel::setup
