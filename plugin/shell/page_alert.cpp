// The page window kept for alerts: see page_alert.h.
#include "page_alert.h"

#include <utility>

FB::DOMWindowPtr alertWindow;

void setAlertWindow(FB::DOMWindowPtr window) { alertWindow = std::move(window); }

void showAlert(std::u16string text) {
  if (alertWindow) alertWindow->alert(text);
}
