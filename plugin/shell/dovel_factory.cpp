// The factory, getFactoryInstance and the identity settings the kit reads: the plug-in's name,
// its MIME type and description, and that it shows no user interface.
#include <exception>

#include "dovel_plugin.h"
#include "page_alert.h"
#include "textconv.h"

namespace {

constexpr const char* kPluginName = "Dovel";
constexpr const char* kMimeDescription = "application/x-dovel::User version of plugin for Orvenna;";

}  // namespace

MimeDescriptionTable mimeDescriptionTable;

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
  return std::make_shared<Dovel>();
}

void PluginFactory::globalPluginInitialize() {}

void PluginFactory::globalPluginDeinitialize() { setAlertWindow(nullptr); }

FB::FactoryBasePtr getFactoryInstance() {
  static std::shared_ptr<PluginFactory> factoryInstanceHolder = std::make_shared<PluginFactory>();
  return factoryInstanceHolder;
}

std::string pluginDisplayName(const std::string&) { return kPluginName; }

bool isPluginGuiShown() { return false; }

const char* pluginMimeDescription() { return kMimeDescription; }

// Entries split at ";", fields at ":", empty ones kept: type, extensions, description.
void loadMimeDescriptions() {
  if (mimeDescriptionTable.filled) return;
  for (const std::string& entry : splitText(kMimeDescription, ";")) {
    std::vector<std::string> fields = splitText(entry, ":");
    if (fields.size() > 2) mimeDescriptionTable.descriptions[fields[0]] = fields[2];
  }
  mimeDescriptionTable.filled = true;
}

std::string mimeTypeDescription(const std::string& mimetype) {
  try {
    loadMimeDescriptions();
    return mimeDescriptionTable.descriptions[mimetype];
  } catch (const std::exception&) {
    return "Unknown Description";
  }
}
