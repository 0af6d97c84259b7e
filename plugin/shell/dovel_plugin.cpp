// Dovel, the plug-in object: see dovel_plugin.h.
#include "dovel_plugin.h"

#include "dovel_api.h"
#include "registration.h"

// Paired with instanceDestroyed in the destructor, so each Dovel is reported once when made and
// once when destroyed.
Dovel::Dovel() { FB::registration::instanceCreated(); }

Dovel::~Dovel() {
  // The cached scripting object is dropped before the host frees the objects it retains for the
  // instance; with no host only the reset and the deregistration run.
  m_scriptingObject.reset();
  if (m_host) m_host->freeRetainedObjects();
  FB::registration::instanceDestroyed();
}

bool Dovel::dispatchWindowEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  if (event == nullptr || source == nullptr) return false;
  // Null when the source is not a plug-in window; every branch then returns false without calling
  // its handler.
  FB::PluginWindow* window = source->get<FB::PluginWindow>();
  if (auto* down = event->get<FB::MouseDownEvent>()) {
    return window != nullptr && handleMouseDown(down, window);
  }
  if (auto* up = event->get<FB::MouseUpEvent>()) {
    return window != nullptr && handleMouseUp(up, window);
  }
  if (auto* move = event->get<FB::MouseMoveEvent>()) {
    return window != nullptr && handleMouseMove(move, window);
  }
  if (auto* attached = event->get<FB::AttachedEvent>()) {
    return window != nullptr && handleWindowAttached(attached, window);
  }
  if (auto* detached = event->get<FB::DetachedEvent>()) {
    return window != nullptr && handleWindowDetached(detached, window);
  }
  // Any event type other than these five is left unhandled.
  return false;
}

void Dovel::notifyReady() {}

FB::JSAPIPtr Dovel::createScriptingObject() {
  // shared_from_this needs this Dovel to be owned by a shared_ptr, as the one createPlugin makes
  // is.
  return std::make_shared<DovelAPI>(FB::ptr_cast<Dovel>(shared_from_this()), m_host);
}

bool Dovel::windowlessMode() { return false; }

// Each handler declines, so every routed event ends up unhandled.
bool Dovel::handleMouseDown(FB::MouseDownEvent*, FB::PluginWindow*) { return false; }
bool Dovel::handleMouseUp(FB::MouseUpEvent*, FB::PluginWindow*) { return false; }
bool Dovel::handleMouseMove(FB::MouseMoveEvent*, FB::PluginWindow*) { return false; }
bool Dovel::handleWindowAttached(FB::AttachedEvent*, FB::PluginWindow*) { return false; }
bool Dovel::handleWindowDetached(FB::DetachedEvent*, FB::PluginWindow*) { return false; }
