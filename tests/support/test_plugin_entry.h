#pragma once
// What the kit asks of a plug-in library (its factory, its name, its MIME types), answered once
// for the test plug-ins in test_plugin_entry.cpp: a test plug-in names itself (kIdentity) and
// makes its plug-in object (makePlugin), and that is all it writes of it.
#include <memory>

#include "factory_base.h"
#include "plugin_core.h"

namespace dovel::testplugin {

// The plug-in's name and the one MIME type it serves, with that type's description.
struct Identity {
  const char* name;
  const char* mimeType;
  const char* description;
};

// Defined by each test plug-in.
extern const Identity kIdentity;
FB::PluginCorePtr makePlugin();

// A plug-in whose scripting object is an Api. When it goes it drops that object and the page
// objects the host keeps for it, as the real plug-in does.
template <class Api>
class ScriptedPlugin : public FB::PluginCore {
 public:
  ~ScriptedPlugin() override {
    m_scriptingObject.reset();
    if (m_host) m_host->freeRetainedObjects();
  }
  FB::JSAPIPtr createScriptingObject() override { return std::make_shared<Api>(m_host); }
};

}  // namespace dovel::testplugin
