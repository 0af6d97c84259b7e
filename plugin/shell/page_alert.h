// The page window kept for alerts: every scripting object hands its page's window to
// setAlertWindow as it is made, and showAlert shows a text in the window kept last. Nothing in
// the system calls showAlert and no scripting name reaches it.
//
// The window is a page object of the browser: it is let go when the last scripting object goes
// and when the NPAPI module shuts down, while the browser still serves it, and never left for
// the library's unload.
#pragma once

#include <string>

#include "browser_host.h"

extern FB::DOMWindowPtr alertWindow;

// Keeps `window` (null lets the kept one go); the window kept before is released.
void setAlertWindow(FB::DOMWindowPtr window);
// Calls the kept window's "alert" with the text; nothing when no window is kept.
void showAlert(std::u16string text);
