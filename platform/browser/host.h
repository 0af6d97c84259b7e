// dovel-page's browser side of NPAPI: the NPN_* table and its object and identifier
// bookkeeping (npn.cpp), and the script engine that holds the page (engine.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "npfunctions.h"
#include "page.h"

namespace dovelpage {

// --- npn.cpp -----------------------------------------------------------------------------
// The table handed to NP_Initialize.
NPNetscapeFuncs browserTable();

void* memAlloc(uint32_t size);
void memFree(void* memory);
NPIdentifier stringIdentifier(const std::string& name);
NPIdentifier intIdentifier(int32_t number);
bool identifierIsString(NPIdentifier id);
std::string identifierName(NPIdentifier id);
int32_t identifierNumber(NPIdentifier id);
NPObject* createObject(NPP npp, NPClass* objectClass);
NPObject* retainObject(NPObject* object);
void releaseObject(NPObject* object);
void releaseVariant(NPVariant* value);

// The message of NPN_SetException since the last clearException.
void clearException();
bool takeException(std::string& message);

// NPObjects not yet deallocated.
std::size_t liveObjectCount();
// Deallocates every NPObject still alive (after they have been reported), as a browser does
// when it unloads a plug-in.
void reclaimLiveObjects();

// --- engine.cpp --------------------------------------------------------------------------
// The page's script engine (Duktape); one per process.
bool startEngine(std::string& error);
// Destroys the engine; every reference it held to plug-in objects is released first.
void stopEngine();
// The page's window for NPN_GetValue (one new reference), or null.
NPObject* windowObject();
// Makes a plug-in's scriptable object reachable as document.getElementById(id) and as the
// global of that name; the engine takes over the reference.
void addPluginElement(const std::string& id, NPObject* scriptable);
void addPlainElement(const Element& element);
// Runs one script; false with the error's text when it ends by an uncaught error.
bool runScript(const Script& script, std::string& error);
// Gives back every reference the engine holds to plug-in objects.
void releasePluginObjects();

}  // namespace dovelpage
