// dovel-page: runs a page's scripts with the plug-in in it, as a browser would.
//   dovel-page [--plugin PATH] PAGE.html
//   dovel-page [--plugin PATH] -e CODE [-e CODE]...
#include <dlfcn.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "page.h"

namespace {

// Prefix of every message this program prints, both usage errors and reports.
const char kProgram[] = "dovel-page";

// Printed to standard output by --help; the exit statuses it lists are the ones main returns.
const char kUsage[] =
    "Usage: dovel-page [--plugin PATH] PAGE.html\n"
    "       dovel-page [--plugin PATH] -e CODE [-e CODE]...\n"
    "\n"
    "Loads the plug-in and runs a page as a browser does: every <object> or <embed> of type\n"
    "application/x-dovel becomes a plug-in instance, then the page's <script> blocks run in\n"
    "order. document.getElementById(id) returns an instance's scripting object (other elements\n"
    "are plain objects); alert(text) prints to standard error, console.log(...) to standard\n"
    "output. At the end every instance is destroyed, the plug-in is shut down and NPObjects\n"
    "still referenced are reported.\n"
    "\n"
    "  -e, --eval CODE    run CODE on a blank page holding one instance with the id \"plugin\"\n"
    "                     (also the global plugin); repeat to run several scripts in order\n"
    "  --plugin PATH      the plug-in library (default: npDovel.so beside dovel-page)\n"
    "  -h, --help         show this help and exit\n"
    "\n"
    "Exit status: 0 when every script ran without an uncaught error, 1 when a script failed,\n"
    "the page or the plug-in could not be used, or NPObjects leaked; 2 for a usage error.\n";

// Returns 2 so that main can return it directly as the usage-error exit status.
int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(),
               kProgram);
  return 2;
}

void report(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

// An NPAPI error code with its name, for a message.
std::string npError(NPError code) {
  // In the order of their numbers from NPERR_BASE.
  static const char* const names[] = {"NPERR_NO_ERROR",
                                      "NPERR_GENERIC_ERROR",
                                      "NPERR_INVALID_INSTANCE_ERROR",
                                      "NPERR_INVALID_FUNCTABLE_ERROR",
                                      "NPERR_MODULE_LOAD_FAILED_ERROR",
                                      "NPERR_OUT_OF_MEMORY_ERROR",
                                      "NPERR_INVALID_PLUGIN_ERROR",
                                      "NPERR_INVALID_PLUGIN_DIR_ERROR",
                                      "NPERR_INCOMPATIBLE_VERSION_ERROR",
                                      "NPERR_INVALID_PARAM",
                                      "NPERR_INVALID_URL",
                                      "NPERR_FILE_NOT_FOUND",
                                      "NPERR_NO_DATA",
                                      "NPERR_STREAM_NOT_SEEKABLE"};
  // The subtraction is cast before anything is checked, so a code below NPERR_BASE wraps to a huge
  // index; `known` tests the sign first. A code of NPERR_BASE + 2 gives "NPAPI error N,
  // NPERR_INVALID_INSTANCE_ERROR", and a code past the fourteen names gives only "NPAPI error N".
  const std::size_t index = static_cast<std::size_t>(code - NPERR_BASE);
  const bool known = code >= NPERR_BASE && index < sizeof names / sizeof names[0];
  return "NPAPI error " + std::to_string(code) +
         (known ? std::string(", ") + names[index] : std::string());
}

// Takes the directory of the running executable from /proc/self/exe. readlink does not end the
// text with a NUL, so the returned length bounds the string. When readlink fails, self is empty,
// no slash is found and the result is "./npDovel.so". For /opt/x/bin/dovel-page the result is
// /opt/x/bin/npDovel.so.
std::string defaultPluginPath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  std::string self = length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : "";
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/npDovel.so";
}

// The plug-in library and its exports.
struct Module {
  void* handle = nullptr;
  NP_GetEntryPointsFunc getEntryPoints = nullptr;
  NP_InitializeFunc initialize = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
  NP_GetMIMEDescriptionFunc mimeDescription = nullptr;
  // Filled by NP_GetEntryPoints; main calls newp, destroy and getvalue without a check, so
  // loadModule refuses a table that lacks any of them.
  NPPluginFuncs funcs{};
  // Kept in the Module rather than in a temporary, so the address passed to NP_Initialize stays
  // valid for as long as the Module lives.
  NPNetscapeFuncs browser{};
  // Set only after NP_Initialize and the table checks succeed; main calls NP_Shutdown only when it
  // is true.
  bool initialized = false;
};

// A MIME description holds entries split by ';', each "type:extensions:description"; only the part
// before the first ':' is compared, ignoring case. For
// "application/x-dovel:dvl:Dovel;text/plain::" the first entry matches. A null description serves
// nothing. After the last entry, start becomes size + 1 and the loop ends.
bool servesType(const char* description, const std::string& type) {
  if (!description) return false;
  const std::string text(description);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    if (strcasecmp(entry.substr(0, entry.find(':')).c_str(), type.c_str()) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The steps run in a fixed order: load, find all four exports, check the MIME type, get the entry
// points, then initialise. On failure the handle may already be open; main closes it. If
// NP_GetEntryPoints fails, NP_Initialize is never called and its error code goes into the message.
bool loadModule(const std::string& path, Module& module, std::string& error) {
  // RTLD_NOW resolves every symbol the library needs while loading, so an unresolved one fails
  // here instead of in a later call.
  module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module.handle) {
    const char* reason = dlerror();
    error = "cannot load the plug-in " + path + ": " + (reason ? reason : "unknown error");
    return false;
  }
  module.getEntryPoints =
      reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(module.handle, "NP_GetEntryPoints"));
  module.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(module.handle, "NP_Initialize"));
  module.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(module.handle, "NP_Shutdown"));
  module.mimeDescription =
      reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(module.handle, "NP_GetMIMEDescription"));
  if (!module.getEntryPoints || !module.initialize || !module.shutdown || !module.mimeDescription) {
    error = path + " is not an NPAPI plug-in (an NP_ export is missing)";
    return false;
  }
  if (!servesType(module.mimeDescription(), dovelpage::kPluginType)) {
    error = path + " does not serve " + dovelpage::kPluginType;
    return false;
  }
  // Set before the call so the plug-in knows how large a table it may fill.
  module.funcs.size = sizeof module.funcs;
  NPError result = module.getEntryPoints(&module.funcs);
  if (result == NPERR_NO_ERROR) {
    module.browser = dovelpage::browserTable();
    result = module.initialize(&module.browser, &module.funcs);
  }
  if (result != NPERR_NO_ERROR || !module.funcs.newp || !module.funcs.destroy ||
      !module.funcs.getvalue) {
    error = "the plug-in " + path + " failed to initialise (" + npError(result) + ")";
    return false;
  }
  module.initialized = true;
  return true;
}

// One plug-in instance of the page.
struct Instance {
  // Its address is the NPP the plug-in is given. main holds each Instance through unique_ptr, so
  // this address stays the same while the vector grows.
  NPP_t npp{};
  std::string id;
  // True from a successful NPP_New until destroyInstance; an instance that NPP_New refused is
  // never destroyed.
  bool live = false;
};

// The first argument with this name, ignoring case, is read as a base-10 number. "640px" gives
// 640; "-5", "abc" and 100000 give 0, as does an absent argument.
uint32_t dimension(const dovelpage::Element& element, const char* name) {
  for (const auto& argument : element.arguments) {
    if (strcasecmp(argument.first.c_str(), name) == 0) {
      const long value = std::strtol(argument.second.c_str(), nullptr, 10);
      return value > 0 && value < 100000 ? static_cast<uint32_t>(value) : 0;
    }
  }
  return 0;
}

// The argument arrays point into element's strings, so they are only valid while element lives.
// The type is copied into a writable string because newp takes a non-const char*. setwindow is
// optional, and the window is a local passed only for this call. The scripting object's reference
// passes to the engine.
bool createInstance(Module& module, const dovelpage::Element& element, Instance& instance,
                    std::string& error) {
  instance.id = element.id;
  std::vector<char*> names, values;
  for (const auto& argument : element.arguments) {
    names.push_back(const_cast<char*>(argument.first.c_str()));
    values.push_back(const_cast<char*>(argument.second.c_str()));
  }
  std::string type = dovelpage::kPluginType;
  // For messages: the id in quotes, or the tag in angle brackets when the element has no id, as in
  // <embed>.
  const std::string label = element.id.empty() ? "<" + element.tag + ">" : "\"" + element.id + "\"";
  const NPError created =
      module.funcs.newp(&type[0], &instance.npp, NP_EMBED, static_cast<int16_t>(names.size()),
                        names.data(), values.data(), nullptr);
  if (created != NPERR_NO_ERROR) {
    error = "the plug-in refused instance " + label + " (" + npError(created) + ")";
    return false;
  }
  // Marked live before the later steps, so main's cleanup still destroys an instance whose
  // scripting object could not be got.
  instance.live = true;
  if (module.funcs.setwindow) {
    NPWindow window{};
    window.type = NPWindowTypeDrawable;
    window.width = dimension(element, "width");
    window.height = dimension(element, "height");
    module.funcs.setwindow(&instance.npp, &window);
  }
  NPObject* scriptable = nullptr;
  const NPError got =
      module.funcs.getvalue(&instance.npp, NPPVpluginScriptableNPObject, &scriptable);
  if (got != NPERR_NO_ERROR || !scriptable) {
    error = "instance " + label + " has no scripting object";
    if (got != NPERR_NO_ERROR) error += " (" + npError(got) + ")";
    return false;
  }
  dovelpage::addPluginElement(element.id, scriptable);
  return true;
}

// Saved data is freed with memFree and discarded, because the host never creates an instance
// again. Resetting live makes a second call do nothing.
void destroyInstance(Module& module, Instance& instance) {
  if (!instance.live) return;
  NPSavedData* saved = nullptr;
  module.funcs.destroy(&instance.npp, &saved);
  if (saved) {
    dovelpage::memFree(saved->buf);
    dovelpage::memFree(saved);
  }
  instance.live = false;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"eval", required_argument, nullptr, 'e'},
                                    {"plugin", required_argument, nullptr, 'p'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  std::vector<std::string> evals;
  std::string pluginPath;
  // opterr = 0 stops getopt from printing its own messages. The leading ':' in the option string
  // makes a missing value return ':' instead of '?'.
  opterr = 0;
  int option = 0;
  while ((option = getopt_long(argc, argv, ":e:h", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'e':
        evals.emplace_back(optarg);
        break;
      case 'p':
        pluginPath = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        return usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      // An unknown short option leaves its letter in optopt. An unknown long option leaves optopt
      // at 0, so its text is taken from argv[optind - 1].
      default:
        if (optopt)
          return usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // Exactly one of a page file or at least one -e must be given.
  const int positional = argc - optind;
  if (positional > 1) return usageError("give one page");
  if (positional == 1 && !evals.empty()) return usageError("give a page or -e CODE, not both");
  if (positional == 0 && evals.empty()) return usageError("give a page or -e CODE");

  dovelpage::Page page;
  std::string error;
  if (positional == 1) {
    if (!dovelpage::loadPage(argv[optind], page, error)) {
      report(error);
      return 1;
    }
  } else {
    // Each -e becomes one script of a blank page with one plug-in element whose id is "plugin".
    page = dovelpage::blankPage(evals);
  }
  if (pluginPath.empty()) pluginPath = defaultPluginPath();
  // A bare file name is the file in the current directory, never a search of the library path.
  if (pluginPath.find('/') == std::string::npos) pluginPath = "./" + pluginPath;

  int status = 0;
  if (!dovelpage::startEngine(error)) {
    report(error);
    // Stopped even after a failed start, so anything the partial start left behind is released.
    dovelpage::stopEngine();
    return 1;
  }
  Module module;
  // Instances already pushed stay in the vector after a failure, so the final loop destroys each
  // one that became live.
  std::vector<std::unique_ptr<Instance>> instances;
  if (!loadModule(pluginPath, module, error)) {
    report(error);
    status = 1;
  } else {
    bool ready = true;
    // Creation stops at the first refused instance, and then no script runs.
    for (const dovelpage::Element& element : page.plugins) {
      instances.push_back(std::make_unique<Instance>());
      if (!createInstance(module, element, *instances.back(), error)) {
        report(error);
        status = 1;
        ready = false;
        break;
      }
    }
    if (ready) {
      for (const dovelpage::Element& element : page.others) dovelpage::addPlainElement(element);
      // Every script runs even after an earlier one fails; any failure makes the exit status 1.
      for (const dovelpage::Script& script : page.scripts) {
        if (!dovelpage::runScript(script, error)) {
          report(script.name + ": uncaught " + error);
          status = 1;
        }
      }
    }
  }

  // The page ends: instances first, then the page's own references, then the module.
  for (auto& instance : instances) destroyInstance(module, *instance);
  // The engine's references to plug-in objects are released here, after the instances, so that
  // only objects the plug-in itself kept are still live when the count is read.
  dovelpage::stopEngine();
  const std::size_t leaked = dovelpage::liveObjectCount();
  if (leaked != 0) {
    report(std::to_string(leaked) + " NPObject(s) still referenced after every instance ended");
    // Reclaimed before NP_Shutdown and dlclose, because the classes' invalidate and deallocate
    // functions live in the plug-in's code.
    dovelpage::reclaimLiveObjects();
    status = 1;
  }
  if (module.initialized) module.shutdown();
  // Runs even when loadModule failed after dlopen succeeded.
  if (module.handle) dlclose(module.handle);
  return status;
}
