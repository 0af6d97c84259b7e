// Machine facts, modules, privileges and the reboot of the system stand-ins, from the
// settings described in winsys.h.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "kernelobject.h"
#include "registry.h"

namespace {

// Reads a setting from the environment. An unset variable and an empty one both give the fallback,
// so an empty value cannot select anything of its own.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : fallback;
}

// The address of one of these constants is the HMODULE handed out. The other functions recognise a
// module by comparing the handle with these addresses, so name is read only when matching a
// requested name.
struct ModuleInfo {
  const char16_t* name;
};
const ModuleInfo kKernel32{u"kernel32"};
const ModuleInfo kAdvapi32{u"advapi32"};
// Returned for a null module name; GetModuleFileNameW maps this handle, like a null one, to the
// executable's path.
const ModuleInfo kProgram{u""};

// Has no members of its own; the type only lets AdjustTokenPrivileges tell a token handle apart
// through handleAs<TokenObject>.
class TokenObject : public dovel::win::KernelObject {};

}  // namespace

using namespace dovel::win;

// Only kernel32 and advapi32 are known, compared without case after a trailing ".dll" of any case
// is dropped. For example, "ADVAPI32.DLL" becomes "ADVAPI32" and matches kAdvapi32. A name of
// exactly ".dll" keeps its suffix, because the size must exceed 4. Any other name fails with
// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(const_cast<ModuleInfo*>(&kProgram));
  std::u16string name = moduleName;
  if (name.size() > 4 && equalsNoCase(name.substr(name.size() - 4), u".dll"))
    name.resize(name.size() - 4);
  for (const ModuleInfo* module : {&kKernel32, &kAdvapi32}) {
    if (equalsNoCase(name, module->name)) {
      return reinterpret_cast<HMODULE>(const_cast<ModuleInfo*>(module));
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// *module is cleared first so that every failure leaves it null. Only the FROM_ADDRESS form is
// handled: name is taken as an address inside a loaded object, and the result is that object's
// base as dladdr reports it, not one of the ModuleInfo handles.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0 || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(name), &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = static_cast<HMODULE>(info.dli_fbase);
  return TRUE;
}

// A null handle and the program handle give the executable's path. Any other handle must be
// exactly the base address that dladdr reports for it, so an address inside a library that is not
// its base finds no path.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  const void* address = module;
  if (module == nullptr || address == &kProgram) {
    char link[PATH_MAX];
    // readlink writes no terminator, so only the n bytes it returns are taken; a failure leaves
    // path empty.
    ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (n > 0) path.assign(link, static_cast<size_t>(n));
  } else {
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_fbase == address && info.dli_fname != nullptr) {
      // A library loaded by a relative name is reported by its full path, as Windows does.
      char full[PATH_MAX];
      // If realpath fails, the name exactly as dladdr gave it is used.
      path = ::realpath(info.dli_fname, full) != nullptr ? full : info.dli_fname;
    }
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string wide = fromUtf8(path);
  if (wide.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // The buffer is checked only after the path is known, so an unknown module reports
  // ERROR_MOD_NOT_FOUND even with a null buffer.
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Like Windows, the path is cut to size-1 characters plus a terminator, and size is returned
  // with ERROR_INSUFFICIENT_BUFFER. For example, a 20-character path with size 8 copies 7
  // characters and returns 8.
  if (wide.size() >= size) {
    std::memcpy(buffer, wide.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  // On success the length excludes the terminator.
  return static_cast<DWORD>(wide.size());
}

// Only two exports resolve: IsWow64Process through the kernel32 handle and RegDeleteKeyExW through
// the advapi32 handle. DOVEL_WIN_WOW64 set to "absent" hides IsWow64Process, so callers see a
// system without it. A null name, another module or another name gives ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (procName != nullptr) {
    const void* address = module;
    if (address == &kKernel32 && std::strcmp(procName, "IsWow64Process") == 0 &&
        setting("DOVEL_WIN_WOW64", "1") != "absent") {
      return reinterpret_cast<FARPROC>(&IsWow64Process);
    }
    if (address == &kAdvapi32 && std::strcmp(procName, "RegDeleteKeyExW") == 0) {
      return reinterpret_cast<FARPROC>(&RegDeleteKeyExW);
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

// Only the current-process pseudo-handle is accepted. An unset DOVEL_WIN_WOW64 gives TRUE through
// its fallback "1"; "0" gives FALSE, and so does "absent" when this function is called directly
// rather than found through GetProcAddress.
BOOL IsWow64Process(HANDLE process, PBOOL wow64) {
  if (process != GetCurrentProcess() || wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value = setting("DOVEL_WIN_WOW64", "1");
  *wow64 = (value != "0" && value != "absent") ? TRUE : FALSE;
  return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  // The caller must set dwOSVersionInfoSize to the size of the EX structure; any other size is
  // refused.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The value is "major.minor[.build]" with an optional "sp<n>", letter case ignored. The default
  // "6.1.7601 sp1" gives 6, 1, 7601 and service pack 1. "unreadable", or a value without at least
  // major and minor, fails with ERROR_INVALID_DATA.
  std::string value = setting("DOVEL_WIN_VERSION", "6.1.7601 sp1");
  unsigned major = 0, minor = 0, build = 0, sp = 0;
  int matched = 0;
  if (value != "unreadable") {
    std::string lower;
    for (char c : value)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    size_t spAt = lower.find("sp");
    if (spAt != std::string::npos)
      sp = static_cast<unsigned>(std::strtoul(lower.c_str() + spAt + 2, nullptr, 10));
    matched = std::sscanf(lower.c_str(), "%u.%u.%u", &major, &minor, &build);
  }
  if (matched < 2) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  DWORD size = info->dwOSVersionInfoSize;
  *info = OSVERSIONINFOEXW{};
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  info->wServicePackMajor = static_cast<WORD>(sp);
  if (sp > 0) {
    std::u16string csd = fromUtf8("Service Pack " + std::to_string(sp));
    std::copy(csd.begin(), csd.end(), info->szCSDVersion);
  }
  info->wProductType = 1;  // VER_NT_WORKSTATION
  return TRUE;
}

// FALSE only when DOVEL_WIN_ADMIN is exactly "0"; every other value, and no value, gives TRUE.
BOOL IsUserAnAdmin() { return setting("DOVEL_WIN_ADMIN", "1") != "0" ? TRUE : FALSE; }

// The setting is parsed as decimal; a non-numeric value gives 0, and values above 65535 keep only
// their low 16 bits.
LANGID GetUserDefaultUILanguage() {
  return static_cast<LANGID>(
      std::strtoul(setting("DOVEL_WIN_UILANG", "1033").c_str(), nullptr, 10));
}

// Each call registers a new TokenObject, whose ownership moves to the handle table through
// addHandle. The access argument is ignored.
BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (process != GetCurrentProcess() || token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = addHandle(std::make_unique<TokenObject>());
  return TRUE;
}

// Only a local lookup (null systemName) of SE_SHUTDOWN_NAME, in any letter case, succeeds, and it
// always yields the same fixed LUID.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid) {
  if (systemName != nullptr || name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!equalsNoCase(name, SE_SHUTDOWN_NAME)) {
    SetLastError(1313);  // ERROR_NO_SUCH_PRIVILEGE
    return FALSE;
  }
  *luid = LUID{19, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES* newState, DWORD, TOKEN_PRIVILEGES*,
                           DWORD*) {
  // A handle that is not a token, or a null newState, returns FALSE without setting a last error
  // here. The requested privileges are never read.
  if (handleAs<TokenObject>(token) == nullptr || newState == nullptr) return FALSE;
  // Like Windows: the call succeeds, and the last error tells whether all were granted.
  bool denied = setting("DOVEL_WIN_SHUTDOWN", "") == "denied";
  recordEvent(std::string("AdjustTokenPrivileges SeShutdownPrivilege ") +
              (denied ? "denied" : "granted"));
  SetLastError(denied ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  char text[96];
  // The fixed text plus two 8-digit hex values is 48 characters, well within the 96 bytes.
  std::snprintf(text, sizeof(text), "ExitWindowsEx flags=0x%x reason=0x%x", flags, reason);
  // The machine is never shut down; the request is printed and recorded. DOVEL_WIN_SHUTDOWN="fail"
  // makes the call return FALSE with ERROR_ACCESS_DENIED.
  bool fail = setting("DOVEL_WIN_SHUTDOWN", "") == "fail";
  std::cerr << "[system] " << text
            << (fail ? ": refused" : ": recorded, this machine is not restarted") << std::endl;
  recordEvent(std::string(text) + (fail ? " refused" : " recorded"));
  if (fail) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}
