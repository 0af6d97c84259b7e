// FB::PluginCore's defaults, and the event and event-source bases.
#include "plugin_core.h"

namespace FB {

PluginEvent::~PluginEvent() = default;
PluginEventSource::~PluginEventSource() = default;

PluginCore::PluginCore() = default;
PluginCore::~PluginCore() = default;

// Unhandled by default.
bool PluginCore::dispatchWindowEvent(PluginEvent*, PluginEventSource*) { return false; }

void PluginCore::setHost(const BrowserHostPtr& host) { m_host = host; }

PluginWindow* PluginCore::getWindow() const { return m_window; }

void PluginCore::SetWindow(PluginWindow* window) { m_window = window; }

void PluginCore::ClearWindow() { m_window = nullptr; }

// The scripting object exists before m_ready is set and notifyReady runs, so an override of
// notifyReady can use it.
void PluginCore::setReady() {
  getScriptingObject();
  m_ready = true;
  notifyReady();
}

void PluginCore::notifyReady() {}

void PluginCore::notifyShutdown() {}

// Made once and cached; if createScriptingObject returns null, the next call tries again.
JSAPIPtr PluginCore::getScriptingObject() {
  if (!m_scriptingObject) m_scriptingObject = createScriptingObject();
  return m_scriptingObject;
}

bool PluginCore::windowlessMode() { return false; }

void PluginCore::setFSPath(const std::string& path) { m_filesystemPath = path; }

std::string PluginCore::getFSPath() const { return m_filesystemPath; }

void PluginCore::setParams(const VariantMap& params) { m_params = params; }

variant PluginCore::getParam(const std::string& name) const {
  auto found = m_params.find(name);
  // find never inserts, so asking for a missing name adds no entry to m_params.
  return found == m_params.end() ? variant() : found->second;
}

}  // namespace FB
