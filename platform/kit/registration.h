// The kit's registration side: the module's resources, the registrar that applies registry
// scripts (the component library's registrar format) and type-library data to the registry
// stand-in, and the per-user switch that the registration exports use.
//
// The registration exports themselves (DllRegisterServer, DllUnregisterServer, DllInstall,
// DllGetClassObject, DllCanUnloadNow) are defined in registration_exports.cpp; this header is
// for the kit, the plug-in's resource data and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
// The registrar's answer to a script it cannot read or apply.
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline bool FAILED(HRESULT hr) { return hr < 0; }
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

namespace FB {

// One resource of the module, as the module's resource script declares it. Texts are kept as
// their bytes; the registrar reads registry scripts and type-library data as UTF-8.
struct ModuleResource {
  const char* type;  // "REGISTRY", "TYPELIB", "VERSION", "STRING", "MANIFEST"
  int id;
  int language;
  const unsigned char* data;
  std::size_t size;
};

// The module's resources, defined by the plug-in's resource data (generated at build time).
extern const ModuleResource moduleResources[];
extern const std::size_t moduleResourceCount;

// The bytes of a resource; false when the module has none of that type and id.
bool findResource(const char* type, int id, std::string_view& bytes);

namespace registration {

// Whether class registrations go under the current user's Software\Classes instead of the
// machine-wide class root. Process-wide; off when the module loads.
bool perUser();
void setPerUser(bool on);

// Plug-in objects alive, counted by the plug-in objects as they are made and go;
// DllCanUnloadNow answers from the count.
void instanceCreated();
void instanceDestroyed();
int liveInstances();

// The full path of the module file holding the kit (empty when it is unknown or is not valid
// UTF-8), and of the running program's file.
std::u16string modulePath();
std::u16string processPath();

// Replacements of the %NAME% tokens of a registry script ("%%" stands for one "%").
using Tokens = std::map<std::string, std::string>;

// Applies a registry script: registers it, or undoes it by the registrar's rules (NoRemove keys
// stay, ForceRemove keys go with all they hold, other keys go when nothing is left under them,
// named values go). HKCR is written under HKCU\Software\Classes when perUser() is on.
// Tokens are replaced inside each name and value after the script is read, so a replacement can
// never change the script's structure. Returns S_OK or DISP_E_EXCEPTION.
HRESULT applyScript(std::string_view script, const Tokens& tokens, bool install);

// Registers or unregisters a type library from its data (see typelib text in the plug-in's
// resources): TypeLib\{libid}\<version> and the Interface keys of its own interfaces, under the
// class root that perUser() selects. `path` is the file that holds the library.
HRESULT applyTypeLibrary(std::string_view data, const std::u16string& path, bool install);

}  // namespace registration
}  // namespace FB
