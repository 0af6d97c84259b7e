// The registry file: any contents are read, then a key is opened, enumerated, queried and
// changed, which writes the whole tree back.
#include <string>

#include "fuzz_util.h"
#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzutil::stateDir();
  // The raw input becomes the whole registry file before any call below reads it.
  fuzzutil::writeFile(dir + "/registry", std::string(reinterpret_cast<const char*>(data), size));

  // Each root is tried on its own; when Software cannot be opened under one, that root is skipped.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, u"Software", 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    WCHAR name[256];
    // At most 64 subkeys are walked, and the walk stops at the first failed enumeration.
    for (DWORD i = 0; i < 64; ++i) {
      // Reset on each pass, because RegEnumKeyExW overwrites it with the length it wrote.
      DWORD nameSize = 256;
      if (RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      HKEY sub = nullptr;
      if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
      BYTE value[512];
      DWORD type = 0, valueSize = sizeof value;
      // The result is ignored: a default value larger than 512 bytes or a missing one just returns
      // an error.
      RegQueryValueExW(sub, u"", nullptr, &type, value, &valueSize);
      RegCloseKey(sub);
    }
    RegCloseKey(key);
  }

  HKEY created = nullptr;
  // Creating the key and setting the value write the whole tree back, including whatever the input
  // made of it.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Fuzz", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &created, nullptr) == ERROR_SUCCESS) {
    DWORD one = 1;
    RegSetValueExW(created, u"One", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    BYTE back[8];
    DWORD type = 0, backSize = sizeof back;
    // A value that was just set as a DWORD must read back as REG_DWORD of 4 bytes; anything else
    // traps.
    if (RegQueryValueExW(created, u"One", nullptr, &type, back, &backSize) == ERROR_SUCCESS &&
        (type != REG_DWORD || backSize != sizeof one))
      __builtin_trap();
    RegCloseKey(created);
  }
  return 0;
}
