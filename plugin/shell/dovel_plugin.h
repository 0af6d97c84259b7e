// Dovel, the plug-in object of one instance, and PluginFactory, the process's one factory that
// the kit asks for plug-in objects. Dovel draws nothing and handles no window event; its one
// task is to make the instance's scripting object, DovelAPI. The identity settings the kit
// reads (name, MIME type and description, no user interface) are in dovel_factory.cpp.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "factory_base.h"
#include "plugin_core.h"
#include "plugin_events.h"

class Dovel : public FB::PluginCore {
 public:
  Dovel();
  // Drops the cached scripting object and the page objects the host keeps for the instance.
  ~Dovel() override;

  // Routes mouse down, up and move, attach and detach from a plug-in window to the handlers
  // below; every other event, or one from another source, is not handled.
  bool dispatchWindowEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  void notifyReady() override;
  // A new DovelAPI for this object and its browser host.
  FB::JSAPIPtr createScriptingObject() override;
  bool windowlessMode() override;

  bool handleMouseDown(FB::MouseDownEvent* event, FB::PluginWindow* window);
  bool handleMouseUp(FB::MouseUpEvent* event, FB::PluginWindow* window);
  bool handleMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow* window);
  bool handleWindowAttached(FB::AttachedEvent* event, FB::PluginWindow* window);
  bool handleWindowDetached(FB::DetachedEvent* event, FB::PluginWindow* window);
};

class PluginFactory : public FB::FactoryBase {
 public:
  // A new Dovel; the library serves one MIME type, so the type is not looked at.
  FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
  void globalPluginInitialize() override;
  // The module shuts down: the page window kept for alerts goes while the browser still
  // serves it.
  void globalPluginDeinitialize() override;
};

// The MIME types and their descriptions, filled once from the MIME description text.
struct MimeDescriptionTable {
  std::map<std::string, std::string> descriptions;
  bool filled = false;
};
extern MimeDescriptionTable mimeDescriptionTable;

// Fills mimeDescriptionTable on the first call; later calls return at once.
void loadMimeDescriptions();
