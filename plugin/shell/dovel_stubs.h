// Stubs for scripting names whose back end is missing: when the CryptoAPI entry table is not
// loaded, the scripting object registers a StubFunctor for each provider name instead of its
// member. A stub answers every call with null and a DEBUG line, and never takes the API guard.
// The process-wide stubFunctorRegistry keeps every stub until the library unloads.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "jsapi_auto.h"

class Logger;

class StubFunctor {
 public:
  // `logger` points at the Logger of the scripting object that registers the stub and lives
  // exactly as long as that object: a stub reached after the object has gone writes nothing.
  StubFunctor(std::string name, std::weak_ptr<Logger*> logger);

  // "Method "<name>" is not supported without Halvark libraries." at DEBUG; null. The
  // arguments are never looked at.
  FB::variant callMethod(const FB::CatchAll& rest);
  // "Property "<name>" is not supported without Halvark libraries." at DEBUG; null.
  FB::variant getProperty();

  std::string name;
  std::weak_ptr<Logger*> logger;
};

extern std::list<std::shared_ptr<StubFunctor>> stubFunctorRegistry;

// Log "Stub for method/property "<name>" was registered." at INFO, make the stub, keep it in
// the registry and register it on `api` under `name`: a method passing every argument through,
// or a read-only property whose assignments are ignored.
void registerStubMethod(const std::string& name, FB::JSAPIAuto& api,
                        const std::shared_ptr<Logger*>& logger);
void registerStubProperty(const std::string& name, FB::JSAPIAuto& api,
                          const std::shared_ptr<Logger*>& logger);
