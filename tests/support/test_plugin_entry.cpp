// The kit's hooks for a test plug-in library, from what the plug-in says of itself.
#include "test_plugin_entry.h"

#include <string>

namespace {

// Whatever name the kit passes, the plug-in it gets is the one makePlugin makes.
class Factory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override {
    return dovel::testplugin::makePlugin();
  }
};

}  // namespace

FB::FactoryBasePtr getFactoryInstance() {
  // Made on the first call and shared for the library's life.
  static FB::FactoryBasePtr factory = std::make_shared<Factory>();
  return factory;
}

std::string pluginDisplayName(const std::string&) { return dovel::testplugin::kIdentity.name; }

std::string mimeTypeDescription(const std::string& mimetype) {
  const auto& identity = dovel::testplugin::kIdentity;
  // Only kIdentity's own MIME type has a description; any other gets an empty one.
  return mimetype == identity.mimeType ? identity.description : "";
}

bool isPluginGuiShown() { return false; }

const char* pluginMimeDescription() {
  const auto& identity = dovel::testplugin::kIdentity;
  // Static, so the pointer returned stays valid after the call.
  static const std::string text =
      std::string(identity.mimeType) + "::" + identity.description + ";";
  return text.c_str();
}
