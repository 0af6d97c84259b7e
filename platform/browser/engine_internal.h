// What the two halves of dovel-page's script side share: engine.cpp (the engine, plug-in
// objects as scripts see them, value conversions) and page_objects.cpp (script values as the
// plug-in sees them).
#pragma once

#include <duktape.h>

#include <exception>

#include "host.h"

namespace dovelpage {

// Properties the page's scripts cannot see.
#define HIDDEN(name) "\xFF" name

// The running engine, or null.
duk_context* engineContext();
// Pushes the object the global stash holds under key.
void pushStashObject(duk_context* ctx, const char* key);
// Thrown by toNPVariant for a value that no plug-in can be given: a Symbol (a browser's bridge
// refuses it; converting it as a text would hand over the engine's inner form).
struct ValueNotForPlugin : std::exception {
  const char* what() const noexcept override { return "A Symbol cannot be handed to the plug-in"; }
};

// A script value for the plug-in (strings allocated with NPN_MemAlloc, objects referenced).
// Throws std::bad_alloc when memory runs out and ValueNotForPlugin; `out` is then left void.
void toNPVariant(duk_context* ctx, duk_idx_t index, NPVariant& out);
void pushValue(duk_context* ctx, const NPVariant& value);

// page_objects.cpp
// The NPObject of the script object at index (one new reference; the same NPObject while the
// plug-in holds it).
NPObject* pageObjectFor(duk_context* ctx, duk_idx_t index);
bool isPageObject(const NPObject* object);
void pushPageObjectValue(duk_context* ctx, NPObject* object);
// Safe-call body: [value] -> [text]: an error's line and text as a script error is reported.
duk_ret_t describeError(duk_context* ctx, void*);
// The engine is going away: the page objects keep no script values any more.
void forgetPageObjects();

}  // namespace dovelpage
