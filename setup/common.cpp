// Messages, the process runner, timestamps, installation log paths and the pending-reboot marker.
#include <cstdio>
#include <iostream>

#include "atomicfile.h"
#include "escape.h"
#include "setup.h"
#include "stringtable.h"

namespace dovel::setup {

// Filled by parseCommandLine from -KC and cleared by runSetup before each run.
std::u16string kcList;
std::u16string langList;
// Loaded at the start of run; showMessage uses this copy whenever IDS_SETUP_CAPTION is asked for.
std::u16string setupCaption;

namespace {
const WCHAR kSoftwareKey[] = u"Software";
// The flag is the existence of this key alone; no values are written under it.
const WCHAR kRebootKey[] = u"Software\\NeedBstrReboot";
const WCHAR kRebootKeyName[] = u"NeedBstrReboot";
}  // namespace

// Returns MessageBoxW's result, the id of the button pressed (for example IDYES), so callers can
// test the answer.
int showText(const std::u16string& text, UINT type, LPCWSTR caption) {
  return MessageBoxW(nullptr, text.c_str(), caption, type);
}

int showMessage(UINT textId, UINT type, UINT captionId) {
  std::u16string caption = captionId == IDS_SETUP_CAPTION ? setupCaption : loadString(captionId);
  return showText(loadString(textId), type, caption.c_str());
}

std::u16string installErrorText(UINT textId, DWORD code, const std::u16string& logPath,
                                const std::u16string& detail) {
  char number[16];
  // 16 bytes hold ": " plus up to ten digits of a 32-bit code and the NUL; code 1603 gives the
  // text followed by ": 1603." and a newline.
  std::snprintf(number, sizeof(number), ": %u", code);
  std::u16string text = loadString(textId) + dovel::win::fromUtf8(number) + u".\n";
  if (!detail.empty()) text += detail + u"\n";
  // The log path is added only when that file exists.
  if (!logPath.empty() && GetFileAttributesW(logPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    text += u"Install log: " + logPath;
  }
  return text;
}

DWORD readTmp(bool silent, std::u16string& value) {
  // The first call returns the size needed including the NUL, and the second returns the length
  // without it; length < size confirms that the value fit. If TMP grows between the two calls, the
  // second call returns the larger size needed, which counts as failure.
  DWORD size = GetEnvironmentVariableW(u"TMP", nullptr, 0);
  if (size != 0) {
    std::u16string buffer(size, u'\0');
    DWORD length = GetEnvironmentVariableW(u"TMP", buffer.data(), size);
    if (length != 0 && length < size) {
      value.assign(buffer.data(), length);
      return ERROR_SUCCESS;
    }
  }
  // An empty TMP names no directory: it counts as missing.
  if (!silent) showMessage(IDS_ENV_VAR_FAILED, MB_OK | MB_ICONERROR, IDS_ERROR_CAPTION);
  return ERROR_ENVVAR_NOT_FOUND;
}

namespace {

// Gives the stderr message a word for the common start failures; any other code reads "system
// error".
const char* startFailureReason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_BAD_EXE_FORMAT:
      return "not a program that can run here";
    case ERROR_INVALID_PARAMETER:
      return "the command line is not valid";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    default:
      return "system error";
  }
}

}  // namespace

DWORD runProcessAndWait(const std::u16string& commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::u16string line = commandLine;  // CreateProcessW may write to its command line
  // No handles are inherited and no console window is created; with no application name, the
  // program is the first token of the line.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    const DWORD code = GetLastError();
    // The message boxes give only the code; the person at the shell also learns which program.
    std::vector<std::u16string> args = CommandLineToArgs(commandLine);
    std::cerr << "signsetup: cannot start "
              << (args.empty() ? std::string() : dovel::win::toUtf8(args[0])) << ": "
              << startFailureReason(code) << " (error " << code << ")" << std::endl;
    return code;
  }
  DWORD code = 0;
  // If the wait or the exit-code read fails, the system error code is returned in place of an exit
  // code.
  if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    code = GetLastError();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

std::u16string formatTimestamp() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[80];
  // Four-digit year, then month, day, hour, minute and second in two digits each, joined by
  // hyphens: 19 characters. The stamp is also echoed to stdout.
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u-%02u-%02u-%02u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  std::cout << text << std::endl;
  return dovel::win::fromUtf8(text);
}

DWORD makeLogPath(const std::u16string& word, bool silent, std::u16string& path) {
  std::u16string tmp;
  // A nonzero code from readTmp is returned as is.
  if (DWORD rc = readTmp(silent, tmp)) return rc;
  // The logs may hold what the command line holds: never in a folder that others can reach.
  std::string why;
  // A negative result means the folder was refused; why holds the reason, and TMP is printed with
  // its control characters escaped.
  if (dovel::win::openPrivateFolder(dovel::win::nativePath(tmp), why).get() < 0) {
    std::cerr << "signsetup: refusing the folder "
              << dovel::win::escapeControls(dovel::win::toUtf8(tmp))
              << " named by TMP for the installation logs: " << why << std::endl;
    return ERROR_INSTALL_LOG_FAILURE;
  }
  // The file name is word, an underscore, the timestamp and ".log", placed directly in TMP.
  path = tmp + u"\\" + word + u"_" + formatTimestamp() + u".log";
  return ERROR_SUCCESS;
}

// True for the three success codes that ask for a reboot or restart.
bool needsRestart(DWORD msiexecCode) {
  return msiexecCode == ERROR_SUCCESS_REBOOT_INITIATED ||
         msiexecCode == ERROR_SUCCESS_REBOOT_REQUIRED ||
         msiexecCode == ERROR_SUCCESS_RESTART_REQUIRED;
}

LSTATUS setRebootFlag() {
  HKEY key = nullptr;
  // Creating a key that already exists also succeeds, so setting the flag twice is harmless;
  // KEY_WOW64_32KEY selects the 32-bit registry view.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRebootKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | KEY_WOW64_32KEY,
                               nullptr, &key, nullptr);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc;
}

bool isRebootFlagSet(bool& set) {
  HKEY key = nullptr;
  // The flag is set exactly when the key opens; the return value repeats set.
  set = RegOpenKeyExW(HKEY_CURRENT_USER, kRebootKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) ==
        ERROR_SUCCESS;
  if (set) RegCloseKey(key);
  return set;
}

LSTATUS clearRebootFlag() {
  HKEY key = nullptr;
  // The parent key is opened because a key is deleted through its parent.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kSoftwareKey, 0,
                             KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | KEY_WOW64_32KEY, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = deleteRebootKey(key);
  RegCloseKey(key);
  return rc;
}

LSTATUS deleteRebootKey(HKEY key) {
  using DeleteKeyEx = LSTATUS (*)(HKEY, LPCWSTR, REGSAM, DWORD);
  // Looked up once per process. When Advapi32 does not export RegDeleteKeyExW, RegDeleteKeyW is
  // used, which takes no registry view.
  static const DeleteKeyEx deleteKeyEx = [] {
    HMODULE advapi = GetModuleHandleW(u"Advapi32.dll");
    return advapi != nullptr
               ? reinterpret_cast<DeleteKeyEx>(GetProcAddress(advapi, "RegDeleteKeyExW"))
               : nullptr;
  }();
  if (deleteKeyEx != nullptr) return deleteKeyEx(key, kRebootKeyName, KEY_WOW64_32KEY, 0);
  return RegDeleteKeyW(key, kRebootKeyName);
}

}  // namespace dovel::setup
