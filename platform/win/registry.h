// The registry: a tree of keys with REG_SZ and REG_DWORD values, kept in the file named by
// DOVEL_REGISTRY (default $HOME/.dovel/registry), each change written to a new file that then
// replaces the old one under a lock, so that processes sharing the file never see half of it.
//
// 64-bit Windows keeps two views of HKEY_LOCAL_MACHINE\Software and HKEY_CURRENT_USER\Software:
// keys below those are separate in the 32-bit and the 64-bit view, everything else is shared.
// KEY_WOW64_32KEY and KEY_WOW64_64KEY choose a view; without them a process sees its own (the
// 32-bit view when it runs under WOW64, see DOVEL_WIN_WOW64 in winsys.h). On 32-bit Windows
// there is one view and the flags are ignored. Names compare without regard to case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "winapi.h"

using HKEY = struct HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM access, void* security, PHKEY result, LPDWORD disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
// Deletes a key without sub-keys (a key with sub-keys: ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes a key with all its sub-keys; a null sub-key empties the key itself.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                      LPWSTR className, LPDWORD classSize, void* lastWriteTime);

namespace dovel::win {

// The REG_SZ data of a text: its UTF-16 units, little endian, and the terminator.
std::vector<BYTE> regSzData(const std::u16string& text);

// Holds the registry's lock, exclusively, for the life of the object: the calls this thread makes
// meanwhile all run inside that one lock, and the calls of other processes and threads wait until
// it ends. Changes that belong together (a registration) thus never meet another's half-way.
// Without a lock to take (the registry's folder is refused, the lock file cannot be opened) each
// call locks or fails on its own, as it would without this object.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

}  // namespace dovel::win
