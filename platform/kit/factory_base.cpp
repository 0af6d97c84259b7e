// FB::FactoryBase's defaults.
#include "factory_base.h"

#include "npapi_plugin.h"

namespace FB {

FactoryBase::FactoryBase() = default;
FactoryBase::~FactoryBase() = default;

void FactoryBase::globalPluginInitialize() {}
void FactoryBase::globalPluginDeinitialize() {}

// Each call makes a new NpapiPlugin for one instance, handing the host and MIME type on unchanged;
// the caller gets shared ownership.
Npapi::NpapiPluginPtr FactoryBase::createNpapiPlugin(const Npapi::NpapiBrowserHostPtr& host,
                                                     const std::string& mimetype) {
  return std::make_shared<Npapi::NpapiPlugin>(host, mimetype);
}

// Adds nothing to the list, so the kit's diagnostics go nowhere unless a derived factory adds
// methods.
void FactoryBase::getLoggingMethods(std::vector<std::string>&) {}

LogLevel FactoryBase::getLogLevel() { return LogLevel::Info; }

PluginWindow* FactoryBase::createPluginWindow(const WindowContext& context) {
  // The second argument says whether the window is windowless: false here, true in
  // createPluginWindowless.
  return new PluginWindow(context, false);
}

PluginWindow* FactoryBase::createPluginWindowless(const WindowContext& context) {
  return new PluginWindow(context, true);
}

// Both arguments are ignored, so every caller gets null.
void* FactoryBase::createCOMJSObject(const BrowserHostPtr&, const JSAPIWeakPtr&) { return nullptr; }

int32_t FactoryBase::UpdateWindowsRegistry(bool) {
  return static_cast<int32_t>(0x80004001u);  // E_NOTIMPL: no registry script of its own
}

// Both name lookups forward to the functions the plug-in library defines, so a derived factory
// cannot change them.
std::string FactoryBase::getPluginName(const std::string& mimetype) {
  return pluginDisplayName(mimetype);
}

std::string FactoryBase::getPluginDescription(const std::string& mimetype) {
  return mimeTypeDescription(mimetype);
}

}  // namespace FB
