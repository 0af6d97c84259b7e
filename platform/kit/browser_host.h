// FB::BrowserHost and FB::DOMWindow: the browser as a plug-in instance sees it.
//
// How a plug-in uses them: the kit hands each plug-in object its host (FB::PluginCore keeps it
// in m_host); the scripting object asks it for the page's window, getDOMWindow(), and may keep
// that window and call alert on it. Page objects that the kit retains for an instance are
// released when the instance ends (freeRetainedObjects, then shutdown), so a window a plug-in
// keeps longer is harmless: alert on it then does nothing.
#pragma once

#include <memory>
#include <string>

#include "jsapi.h"

namespace FB {

class DOMWindow {
 public:
  explicit DOMWindow(JSObjectPtr window);

  // Calls the window's script method "alert" with the text; does nothing once the page
  // object has been released.
  void alert(const std::u16string& message);

  const JSObjectPtr& getJSObject() const { return window_; }

 private:
  JSObjectPtr window_;
};
using DOMWindowPtr = std::shared_ptr<DOMWindow>;

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
 public:
  virtual ~BrowserHost();

  // The page's window; null when the browser gives none.
  virtual DOMWindowPtr getDOMWindow() = 0;
  // Releases every page object the kit retains for this instance.
  virtual void freeRetainedObjects() = 0;
  // The instance is gone: retained objects are released and nothing reaches the browser any
  // more.
  virtual void shutdown() = 0;
  virtual bool isShutDown() const = 0;
};
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

}  // namespace FB
