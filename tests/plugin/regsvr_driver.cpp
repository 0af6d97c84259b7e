// A registration tool for the tests, as a system's registration program would be: loads the
// plug-in library and calls one of its registration exports.
//   regsvr_driver LIBRARY register | unregister | install COMMAND | uninstall COMMAND
// Prints the result as eight hex digits and exits 0 when it is a success code.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using HRESULT = int32_t;
using Plain = HRESULT (*)();
using Install = HRESULT (*)(int32_t, const char16_t*);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: regsvr_driver LIBRARY register|unregister|install CMD|uninstall CMD\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const std::string verb = argv[2];
  HRESULT hr = 0;
  if (verb == "register" || verb == "unregister") {
    auto call = reinterpret_cast<Plain>(
        dlsym(library, verb == "register" ? "DllRegisterServer" : "DllUnregisterServer"));
    if (call == nullptr) return 2;
    hr = call();
  } else if ((verb == "install" || verb == "uninstall") && argc == 4) {
    auto call = reinterpret_cast<Install>(dlsym(library, "DllInstall"));
    if (call == nullptr) return 2;
    std::u16string command(argv[3], argv[3] + std::strlen(argv[3]));
    hr = call(verb == "install" ? 1 : 0, command.c_str());
  } else {
    return 2;
  }
  std::printf("%08x\n", static_cast<unsigned>(hr));
  dlclose(library);
  return hr >= 0 ? 0 : 1;
}
