// FB::FactoryBase, the hook getFactoryInstance and the plug-in's identity settings: the place
// where the kit meets a plug-in library.
//
// How a plug-in uses it: derive its factory from FB::FactoryBase, override createPlugin (a new
// plug-in object for a MIME type) and, if wanted, globalPluginInitialize/Deinitialize; then
// define, once in the library, the functions under "Defined by the plug-in" below. Linking the
// static library dovel_kit adds the NPAPI exports (NP_GetEntryPoints, NP_Initialize,
// NP_Shutdown, NP_GetMIMEDescription, NP_GetValue), which reach the plug-in only through these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "browser_host.h"
#include "jsapi.h"
#include "plugin_core.h"
#include "plugin_events.h"

namespace FB {

namespace Npapi {
class NpapiPlugin;
class NpapiBrowserHost;
using NpapiPluginPtr = std::shared_ptr<NpapiPlugin>;
using NpapiBrowserHostPtr = std::shared_ptr<NpapiBrowserHost>;
}  // namespace Npapi

enum class LogLevel { Trace, Debug, Info, Warn, Error };

class FactoryBase : public std::enable_shared_from_this<FactoryBase> {
 public:
  FactoryBase();
  virtual ~FactoryBase();

  // A new plug-in object for an instance of the MIME type.
  virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
  // Process-wide start and end: when the NPAPI module is initialised and shut down.
  virtual void globalPluginInitialize();
  virtual void globalPluginDeinitialize();

  // The kit's defaults, which a plug-in normally leaves alone.
  // The NPAPI object of one instance, wrapping a plug-in object made by createPlugin.
  virtual Npapi::NpapiPluginPtr createNpapiPlugin(const Npapi::NpapiBrowserHostPtr& host,
                                                  const std::string& mimetype);
  // Logging hooks: where the kit's own diagnostics go (none by default) and from which level.
  virtual void getLoggingMethods(std::vector<std::string>& methods);
  virtual LogLevel getLogLevel();
  // The plug-in window of an instance: windowed or windowless.
  virtual PluginWindow* createPluginWindow(const WindowContext& context);
  virtual PluginWindow* createPluginWindowless(const WindowContext& context);
  // The COM scripting object of the ActiveX host; no ActiveX host exists on this platform,
  // so the default makes none (null).
  virtual void* createCOMJSObject(const BrowserHostPtr& host, const JSAPIWeakPtr& api);
  // Writes (install) or removes the ActiveX control's registry script; the registration
  // exports fall back to it when the registrar fails. Returns an HRESULT.
  virtual int32_t UpdateWindowsRegistry(bool install);

  // What the NPAPI side tells the browser: pluginDisplayName and mimeTypeDescription.
  std::string getPluginName(const std::string& mimetype);
  std::string getPluginDescription(const std::string& mimetype);
};
using FactoryBasePtr = std::shared_ptr<FactoryBase>;

}  // namespace FB

// Defined by the plug-in.
// The process's one factory, made on the first call.
FB::FactoryBasePtr getFactoryInstance();
// The plug-in's name, for a MIME type.
std::string pluginDisplayName(const std::string& mimetype);
// The description of a MIME type the plug-in serves; empty for others.
std::string mimeTypeDescription(const std::string& mimetype);
// Whether instances show a user interface; false makes every NPAPI instance windowless and
// transparent.
bool isPluginGuiShown();
// The MIME description text NP_GetMIMEDescription hands the browser ("type:extensions:
// description;..."); a string that lives as long as the library.
const char* pluginMimeDescription();
