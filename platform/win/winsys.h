// Kernel, shell and security services of Windows that the setup program calls: files and
// directories, environment, processes and their exit codes, the command line, the system's
// version and architecture, the administrator test, privileges and the reboot.
//
// The machine facts that Linux has no equivalent for are stand-in settings, read from
// environment variables when asked:
//   DOVEL_WIN_ADMIN        "0": the user is not an administrator; anything else (default): is one.
//   DOVEL_WIN_VERSION      "major.minor[.build][ spN]" (default "6.1.7601 sp1"); "unreadable"
//                          makes GetVersionExW fail.
//   DOVEL_WIN_WOW64        "1" (default): a 32-bit process on 64-bit Windows; "0": a native
//                          64-bit process; "absent": 32-bit Windows, where IsWow64Process is
//                          not exported by kernel32.
//   DOVEL_WIN_UILANG       the default user-interface language id, decimal (default 1033).
//   DOVEL_WIN_SHUTDOWN     "denied": the shutdown privilege is not granted; "fail":
//                          ExitWindowsEx fails; anything else: the reboot is accepted.
//   DOVEL_WIN_SYSTEM_DIR   the system directory searched for programs named without a path
//                          (default: the directory of the running program).
//   DOVEL_WIN_RECORD       a file to which privilege and shutdown requests are appended, one
//                          line each. Nothing ever shuts this machine down: ExitWindowsEx only
//                          records the request.
//
// Exit codes are 32-bit on Windows but 8-bit on Linux. A process started by CreateProcessW
// gets a pipe whose descriptor is in DOVEL_EXIT_CODE_FD and the exact command line in
// DOVEL_COMMAND_LINE; `dovel::win::initProcess` picks both up, and
// `dovel::win::reportExitCode` writes the full code to the pipe (a script can do the same:
// `echo 3010 >&$DOVEL_EXIT_CODE_FD`). A reported code counts when the exit status is its low
// byte, or 255 for a code above 255. Without a reported code the wait status is the code.
#pragma once

#include <string>
#include <vector>

#include "winapi.h"

using HANDLE = void*;
using HMODULE = struct HINSTANCE__*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using LANGID = WORD;
using PBOOL = BOOL*;

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD ERROR_BAD_ENVIRONMENT = 10;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

BOOL CloseHandle(HANDLE handle);
HANDLE GetCurrentProcess();

// Environment. A missing variable: 0 with ERROR_ENVVAR_NOT_FOUND, except TMP and TEMP, which are
// answered with the user's temporary directory (GetTempPathW's, without its final "/") as
// Windows always sets them. An empty one: 0 with the last error cleared. Otherwise as Windows:
// the length, or the size needed with the terminator.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// Files. Backslashes in paths are directory separators. Names match without regard to case;
// "*" and "?" are the wildcards of a search. Entries come in sorted order, "." and ".." first;
// entries that are neither directories nor regular files carry FILE_ATTRIBUTE_DEVICE.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);
DWORD GetFileAttributesW(LPCWSTR path);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);

// Processes.
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
// Only the command line is used (applicationName must be null): it is split by the Windows
// rules into the argument vector; the program, with "\" mapped to "/", is taken as a path when
// it holds a separator (relative to the current directory), else looked up in the directory of
// the running program, the current directory, the system directory and PATH, in that order.
// No shell is involved. A program that cannot be found fails with ERROR_FILE_NOT_FOUND.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// The process command line, exactly as the starting process gave it.
LPCWSTR GetCommandLineW();

// The Windows rules for splitting a command line (those of the C runtime since 2008):
// whitespace separates arguments; double quotes group, and "" inside quotes is a literal
// quote; 2n backslashes before a quote give n backslashes, 2n+1 give n and a literal quote;
// other backslashes are literal. The first argument (the program) ends at the first
// whitespace or, when it starts with a quote, at the next quote, with no escapes.
std::vector<std::u16string> CommandLineToArgs(const std::u16string& commandLine);

// Modules: "kernel32" exports IsWow64Process (unless DOVEL_WIN_WOW64 is "absent"),
// "Advapi32.dll" exports RegDeleteKeyExW. Names compare without regard to case and ".dll".
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// The module that holds `name`, read as an address (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the
// one form supported; the module stays loaded as long as its code runs, so no reference is
// counted). This is how a library finds its own module.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// The full path of a module's file: of the running program for a null module (or
// GetModuleHandleW(nullptr)), else of a module from GetModuleHandleExW. Returns the length
// without the terminator; a path that does not fit is cut to size - 1 characters and size is
// returned with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

// System facts.
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
BOOL GetVersionExW(OSVERSIONINFOEXW* info);
BOOL IsUserAnAdmin();
LANGID GetUserDefaultUILanguage();

// Privileges and the reboot.
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr const WCHAR* SE_SHUTDOWN_NAME = u"SeShutdownPrivilege";
constexpr UINT EWX_REBOOT = 0x2;
constexpr UINT EWX_FORCE = 0x4;
constexpr DWORD SHTDN_REASON_MAJOR_APPLICATION = 0x00040000;

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState,
                           DWORD bufferLength, TOKEN_PRIVILEGES* previousState,
                           DWORD* returnLength);
BOOL ExitWindowsEx(UINT flags, DWORD reason);

// Ordinal comparison, optionally without regard to case: CSTR_LESS_THAN, CSTR_EQUAL or
// CSTR_GREATER_THAN; lengths -1 mean zero-terminated.
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;
int CompareStringOrdinal(LPCWSTR a, int aLength, LPCWSTR b, int bLength, BOOL ignoreCase);

namespace dovel::win {

// The fields of `text` between each `separator`, empty ones included (the stand-ins' state files
// are lines of separated fields).
std::vector<std::string> split(const std::string& text, char separator);

// A Windows path as a Linux one: "\" becomes "/".
std::string nativePath(const std::u16string& path);

// Case folding used wherever Windows compares names without regard to case (Latin and
// Cyrillic letters).
char16_t foldCase(char16_t c);
bool equalsNoCase(const std::u16string& a, const std::u16string& b);
// Windows wildcard match ("*", "?") without regard to case.
bool wildcardMatch(const std::u16string& pattern, const std::u16string& name);

// Called first by a program's main: takes the command line its starter gave (or builds one
// from argv, quoting by the Windows rules) and the exit-code pipe.
void initProcess(int argc, char** argv);
// Quotes one argument so that CommandLineToArgs gives it back unchanged.
std::u16string quoteArgument(const std::u16string& argument);
// Hands the full 32-bit exit code to the starter, when it asked for it.
void reportExitCode(DWORD code);
// The Linux exit status for a 32-bit exit code: 0 only for 0; 1 to 255 as they are; anything
// larger 255, so that no failure ever leaves a process with status 0 (a starter gets the full
// code from reportExitCode; a program also prints it for the person at the shell).
int exitStatus(DWORD code);

}  // namespace dovel::win
