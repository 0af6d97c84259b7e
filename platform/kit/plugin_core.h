// FB::PluginCore: the base of a plug-in object; the kit makes one (through the factory's
// createPlugin) for every plug-in instance on a page and keeps it through shared pointers.
//
// How a plug-in uses it: derive the plug-in class from FB::PluginCore and override
// createScriptingObject to return the instance's scripting object (made once and cached by the
// kit: getScriptingObject). Override dispatchWindowEvent to see window events, windowlessMode,
// notifyReady and notifyShutdown as needed. A shared pointer to the object itself, e.g. for the
// scripting object, is FB::ptr_cast<MyPlugin>(shared_from_this()). A destructor that wants the
// scripting object gone first calls m_scriptingObject.reset() and
// m_host->freeRetainedObjects().
#pragma once

#include <map>
#include <memory>
#include <string>

#include "browser_host.h"
#include "jsapi.h"
#include "plugin_events.h"
#include "variant.h"

namespace FB {

using VariantMap = std::map<std::string, variant>;

class PluginCore : public std::enable_shared_from_this<PluginCore> {
 public:
  PluginCore();
  virtual ~PluginCore();

  // An event from a source (the plug-in window); true when handled. Default: false.
  virtual bool dispatchWindowEvent(PluginEvent* event, PluginEventSource* source);
  virtual void setHost(const BrowserHostPtr& host);
  virtual PluginWindow* getWindow() const;
  // The window belongs to the kit; the plug-in only looks at it until ClearWindow.
  virtual void SetWindow(PluginWindow* window);
  virtual void ClearWindow();
  // The instance is set up: fetches the scripting object, then notifyReady.
  virtual void setReady();
  virtual void notifyReady();
  // The instance is about to end. Default: nothing.
  virtual void notifyShutdown();
  virtual JSAPIPtr createScriptingObject() = 0;
  // The cached scripting object, made by createScriptingObject on first use.
  virtual JSAPIPtr getScriptingObject();
  virtual bool windowlessMode();
  virtual void setFSPath(const std::string& path);
  virtual std::string getFSPath() const;
  // The instance's page parameters (the element's attributes and <param> values).
  virtual void setParams(const VariantMap& params);
  // A page parameter; empty when the page gave none of that name.
  virtual variant getParam(const std::string& name) const;

  const BrowserHostPtr& getHost() const { return m_host; }
  bool isReady() const { return m_ready; }

 protected:
  BrowserHostPtr m_host;
  PluginWindow* m_window = nullptr;
  VariantMap m_params;
  JSAPIPtr m_scriptingObject;
  std::string m_filesystemPath;
  bool m_ready = false;
};
using PluginCorePtr = std::shared_ptr<PluginCore>;

}  // namespace FB
