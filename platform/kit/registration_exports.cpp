// The module's registration exports and the two COM exports: DllRegisterServer,
// DllUnregisterServer and DllInstall apply the module's registry scripts (REGISTRY 101 and 103)
// and its type library (TYPELIB 1) through the registrar; DllGetClassObject and DllCanUnloadNow
// answer for an ActiveX side that does not exist on this platform.
#include <clocale>
#include <locale.h>

#include "factory_base.h"
#include "registration.h"
#include "winsys.h"

namespace {

constexpr int kAppIdScript = 101;
constexpr int kControlScript = 103;
constexpr int kTypeLibrary = 1;

constexpr const char* kAppId = "{E6A1F0C3-52D8-4F7B-9C24-8B3D07A5E961}";
constexpr const char* kLibId = "{1f9a6c27-84be-5d03-b2e1-0c7d49f8a615}";
constexpr const char* kThreading = "Apartment";

// The program that registers machine-wide: compared byte for byte with the end of the
// running program's full path.
constexpr char16_t kMachineWideProgram[] = u"heat.exe";

// Per-user registration unless the registering program is "heat.exe"; there the mode is left
// as it was found (DllInstall may have switched it on).
void decideMode() {
  const std::u16string process = FB::registration::processPath();
  const std::u16string suffix = kMachineWideProgram;
  const bool heat = process.size() >= suffix.size() &&
                    process.compare(process.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (!heat) FB::registration::setPerUser(true);
}

// The system's default locale (the C locale here) for the length of a registration, so that no
// caller's locale changes how a script is read; the caller's is restored after.
class SystemLocale {
 public:
  SystemLocale() : locale_(newlocale(LC_ALL_MASK, "C", nullptr)) {
    if (locale_ != nullptr) previous_ = uselocale(locale_);
  }
  ~SystemLocale() {
    if (locale_ == nullptr) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  SystemLocale(const SystemLocale&) = delete;
  SystemLocale& operator=(const SystemLocale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

HRESULT applyResourceScript(int id, bool install) {
  std::string_view script;
  if (!FB::findResource("REGISTRY", id, script)) return DISP_E_EXCEPTION;
  const FB::registration::Tokens tokens{
      {"MODULE", dovel::win::toUtf8(FB::registration::modulePath())},
      {"APPID", kAppId},
      {"THREADING", kThreading},
      {"LIBID", kLibId}};
  return FB::registration::applyScript(script, tokens, install);
}

HRESULT applyTypeLibrary(bool install) {
  std::string_view data;
  if (!FB::findResource("TYPELIB", kTypeLibrary, data)) return DISP_E_EXCEPTION;
  return FB::registration::applyTypeLibrary(data, FB::registration::modulePath(), install);
}

// The module's own registration: the AppID script, then the control class and its type library;
// undone in the reverse order. The registry stays locked throughout, so that registrations run at
// the same moment take turns instead of changing keys under each other. A module whose path is
// unknown or no text (not UTF-8) is not registered: the registry would name a file that is not it.
HRESULT registerModule(bool install) {
  SystemLocale locale;
  dovel::win::RegistryLock registryLock;
  if (install) {
    if (FB::registration::modulePath().empty()) return E_FAIL;
    HRESULT hr = applyResourceScript(kAppIdScript, true);
    if (FAILED(hr)) return hr;
    hr = applyResourceScript(kControlScript, true);
    if (FAILED(hr)) return hr;
    return applyTypeLibrary(true);
  }
  HRESULT hr = applyResourceScript(kControlScript, false);
  HRESULT typeLibrary = applyTypeLibrary(false);
  HRESULT appId = applyResourceScript(kAppIdScript, false);
  if (FAILED(hr)) return hr;
  return FAILED(typeLibrary) ? typeLibrary : appId;
}

// The fallback when the module's own scripts cannot be applied: the factory's registry update.
HRESULT factoryUpdateRegistry(bool install) {
  FB::FactoryBasePtr factory = getFactoryInstance();
  return factory ? factory->UpdateWindowsRegistry(install) : E_FAIL;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  decideMode();
  HRESULT hr = registerModule(true);
  if (FAILED(hr)) return factoryUpdateRegistry(true);
  return hr;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  decideMode();
  HRESULT hr = registerModule(false);
  if (FAILED(hr)) return factoryUpdateRegistry(false);
  return hr;
}

__attribute__((visibility("default"))) HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
  FB::registration::setPerUser(commandLine != nullptr &&
                               dovel::win::equalsNoCase(commandLine, u"user"));
  if (install) {
    HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
  }
  return DllUnregisterServer();
}

// No class is served: there is no ActiveX host here.
__attribute__((visibility("default"))) HRESULT DllGetClassObject(const void* /*classId*/,
                                                                 const void* /*interfaceId*/,
                                                                 void** object) {
  if (object != nullptr) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The module may go once no plug-in instance lives.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return FB::registration::liveInstances() == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
