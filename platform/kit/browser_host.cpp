// FB::DOMWindow and the FB::BrowserHost base.
#include "browser_host.h"

namespace FB {

DOMWindow::DOMWindow(JSObjectPtr window) : window_(std::move(window)) {}

void DOMWindow::alert(const std::u16string& message) {
  if (!window_ || !window_->isValid()) return;
  window_->Invoke("alert", VariantList{variant(message)});
}

BrowserHost::~BrowserHost() = default;

}  // namespace FB
