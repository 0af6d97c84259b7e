// Stubs for the provider names: see dovel_stubs.h.
#include "dovel_stubs.h"

#include <utility>

#include "logger.h"

std::list<std::shared_ptr<StubFunctor>> stubFunctorRegistry;

StubFunctor::StubFunctor(std::string stubName, std::weak_ptr<Logger*> stubLogger)
    : name(std::move(stubName)), logger(std::move(stubLogger)) {}

namespace {

// A stub runs without the scripting lock, beside calls that fill the logger's shared message
// buffer: its line is made in a text of its own and handed to the logger whole.
void logUnsupported(const std::weak_ptr<Logger*>& logger, const char* kind,
                    const std::string& name) {
  if (std::shared_ptr<Logger*> live = logger.lock()) {
    const std::string text =
        std::string(kind) + " \"" + name + "\" is not supported without Halvark libraries.";
    (*live)->debug(text.c_str());
  }
}

}  // namespace

FB::variant StubFunctor::callMethod(const FB::CatchAll&) {
  logUnsupported(logger, "Method", name);
  return FB::variant(FB::variant_detail::null());
}

FB::variant StubFunctor::getProperty() {
  logUnsupported(logger, "Property", name);
  return FB::variant(FB::variant_detail::null());
}

namespace {

StubFunctor* newStub(const char* kind, const std::string& name,
                     const std::shared_ptr<Logger*>& logger) {
  (*logger)->formatMessage("Stub for %s \"%s\" was registered.", kind, name.c_str());
  (*logger)->infoMessage();
  stubFunctorRegistry.push_back(std::make_shared<StubFunctor>(name, logger));
  return stubFunctorRegistry.back().get();
}

}  // namespace

void registerStubMethod(const std::string& name, FB::JSAPIAuto& api,
                        const std::shared_ptr<Logger*>& logger) {
  StubFunctor* stub = newStub("method", name, logger);
  api.registerMethod(
      name, [stub](const FB::VariantList& args) { return stub->callMethod(FB::CatchAll{args}); });
}

void registerStubProperty(const std::string& name, FB::JSAPIAuto& api,
                          const std::shared_ptr<Logger*>& logger) {
  StubFunctor* stub = newStub("property", name, logger);
  api.registerProperty(name, FB::PropertyFunctors{[stub]() { return stub->getProperty(); },
                                                  FB::SetPropertyFunctor()});
}
