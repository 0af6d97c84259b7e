// FB::JSAPIAuto: scripting names looked up in the tables a plug-in registers, the kit's own
// names, attributes and events.
#include "jsapi_auto.h"

#include <algorithm>

namespace FB {
namespace {

// These are the names every object answers besides the registered ones: HasMethod and HasProperty
// accept them, invokeBuiltin and GetProperty serve them, and getMemberNames lists them after the
// registered names.
const char* const kBuiltinMethods[] = {"toString", "getAttribute", "setAttribute",
                                       "addEventListener"};
const char* const kBuiltinProperties[] = {"valid", "value"};

bool isBuiltinMethod(const std::string& name) {
  return std::find(std::begin(kBuiltinMethods), std::end(kBuiltinMethods), name) !=
         std::end(kBuiltinMethods);
}

bool isBuiltinProperty(const std::string& name) {
  return std::find(std::begin(kBuiltinProperties), std::end(kBuiltinProperties), name) !=
         std::end(kBuiltinProperties);
}

// "onfired": a property through which the page attaches a handler for the event "fired".
bool isEventProperty(const std::string& name) {
  // The name must be longer than "on", so "on" itself is an attribute name, while "onfired" and
  // any other longer name starting with "on" is an event property.
  return name.size() > 2 && name.compare(0, 2, "on") == 0;
}

// A missing argument reads as an empty variant; the function-local static keeps the returned
// reference valid after the call.
const variant& argumentAt(const VariantList& args, std::size_t index) {
  static const variant undefined;
  return index < args.size() ? args[index] : undefined;
}

}  // namespace

JSAPIAuto::JSAPIAuto(const std::string& description) : description_(description) {}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor method) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Registering a name again replaces the earlier functor.
  methods_[name] = std::move(method);
}

void JSAPIAuto::registerProperty(const std::string& name, PropertyFunctors property) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  properties_[name] = std::move(property);
}

std::string JSAPIAuto::ToString() const { return description_; }

bool JSAPIAuto::isValid() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return valid_;
}

void JSAPIAuto::checkValid() const {
  // The check reads valid_ under the lock through isValid, so it sees an invalidate made on
  // another thread.
  if (!isValid()) throw script_error("The object is no longer valid");
}

void JSAPIAuto::invalidate() {
  std::vector<Listener> listeners;
  std::map<std::string, JSObjectPtr> eventProperties;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // From here Invoke, GetProperty and SetProperty throw, and addEventListener and FireEvent do
    // nothing. The handlers move into the locals, which are destroyed when the function returns.
    valid_ = false;
    listeners.swap(listeners_);
    eventProperties.swap(eventProperties_);
  }
  // The page's handlers are let go outside the lock: releasing them reaches the browser.
}

variant JSAPIAuto::getAttribute(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = attributes_.find(name);
  return found == attributes_.end() ? variant() : found->second;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  attributes_[name] = value;
}

void JSAPIAuto::addEventListener(const std::string& name, const JSObjectPtr& handler) {
  // A null handler is refused before the lock, even on an invalidated object.
  if (!handler) throw invalid_arguments("addEventListener needs a function");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!valid_) return;
  // The name is stored with "on" in front so that it matches FireEvent's event name:
  // addEventListener("fired", fn) is called by FireEvent("onfired", ...).
  listeners_.push_back(Listener{"on" + name, handler});
}

void JSAPIAuto::FireEvent(const std::string& eventName, const VariantList& args) {
  std::vector<JSObjectPtr> handlers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) return;
    auto property = eventProperties_.find(eventName);
    // The handler assigned to the property comes first, then the listeners in the order they were
    // added; a function added twice is called twice.
    if (property != eventProperties_.end()) handlers.push_back(property->second);
    for (const Listener& listener : listeners_) {
      if (listener.event == eventName) handlers.push_back(listener.handler);
    }
  }
  // A handler may attach or detach handlers while it runs: the calls work on this copy.
  for (const JSObjectPtr& handler : handlers) handler->InvokeAsFunction(args);
}

CallMethodFunctor JSAPIAuto::findMethod(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = methods_.find(name);
  // It returns a copy of the functor, so Invoke can call it after the lock is released, even if
  // the name is registered again meanwhile.
  return found == methods_.end() ? CallMethodFunctor() : found->second;
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return methods_.count(name) != 0 || isBuiltinMethod(name);
}

bool JSAPIAuto::HasProperty(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A name registered as a method is never reported as a property, even if it is also registered
  // as one or has an attribute.
  if (methods_.count(name) != 0) return false;
  return properties_.count(name) != 0 || isBuiltinProperty(name) || isEventProperty(name) ||
         attributes_.count(name) != 0;
}

bool JSAPIAuto::HasProperty(int32_t) const { return false; }

variant JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
  checkValid();
  // The member runs without the kit's lock held: it may call back into this object.
  if (CallMethodFunctor method = findMethod(name)) return method(args);
  // Built-in names are reached only when no method of that name is registered, so a registered
  // toString replaces the built-in one; an unknown name ends in invalid_arguments.
  return invokeBuiltin(name, args);
}

variant JSAPIAuto::invokeBuiltin(const std::string& name, const VariantList& args) {
  if (name == "toString") return ToString();
  // The first argument names the attribute; an attribute never set reads as an empty variant.
  if (name == "getAttribute") return getAttribute(argumentAt(args, 0).convert_cast<std::string>());
  if (name == "setAttribute") {
    setAttribute(argumentAt(args, 0).convert_cast<std::string>(), argumentAt(args, 1));
    return variant();
  }
  if (name == "addEventListener") {
    const variant& handler = argumentAt(args, 1);
    // The second argument must hold a page object: a call with only an event name, or with a
    // string as the handler, is refused here before the name is converted.
    if (!handler.is_of_type<JSObjectPtr>()) {
      throw invalid_arguments("addEventListener needs an event name and a function");
    }
    addEventListener(argumentAt(args, 0).convert_cast<std::string>(), handler.cast<JSObjectPtr>());
    return variant();
  }
  throw invalid_arguments("No such method: " + name);
}

variant JSAPIAuto::GetProperty(const std::string& name) {
  checkValid();
  GetPropertyFunctor getter;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto property = properties_.find(name);
    // The lookup order is a registered property, then an "on" name as an event property, then an
    // attribute. Built-in names fall through and are answered after the lock is released.
    if (property != properties_.end()) {
      getter = property->second.get;
    } else if (isEventProperty(name)) {
      auto handler = eventProperties_.find(name);
      // An event property with no handler reads as null, not as an empty variant.
      return handler == eventProperties_.end() ? variant(variant_detail::null())
                                               : variant(handler->second);
    } else if (!isBuiltinProperty(name)) {
      auto attribute = attributes_.find(name);
      return attribute == attributes_.end() ? variant() : attribute->second;
    }
  }
  // The getter runs outside the lock, so it may call back into this object.
  if (getter) return getter();
  // Built-in "valid" reports isValid, and "value" reports the description.
  if (name == "valid") return isValid();
  if (name == "value") return ToString();
  return variant();
}

variant JSAPIAuto::GetProperty(int32_t) { return variant(); }

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
  checkValid();
  SetPropertyFunctor setter;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto property = properties_.find(name);
    if (property != properties_.end()) {
      setter = property->second.set;
    } else if (isEventProperty(name)) {
      // Assigning a non-null page object attaches it and replaces the earlier one; assigning null
      // or any other value detaches the handler.
      if (value.is_of_type<JSObjectPtr>() && value.cast<JSObjectPtr>()) {
        eventProperties_[name] = value.cast<JSObjectPtr>();
      } else {
        eventProperties_.erase(name);
      }
      return;
    } else if (isBuiltinProperty(name)) {
      return;  // read-only, like the registered properties
    } else {
      // An unknown name is not created here, because attributes come only from setAttribute, so
      // assigning obj.foo = 1 throws.
      throw script_error("No such property: " + name);
    }
  }
  // A registered property with an empty setter ignores the assignment; the setter runs outside the
  // lock.
  if (setter) setter(value);
}

void JSAPIAuto::SetProperty(int32_t index, const variant&) {
  // Indexed properties are never served: HasProperty(int32_t) is false and GetProperty(int32_t)
  // gives an empty variant.
  throw script_error("No such property: " + std::to_string(index));
}

std::vector<std::string> JSAPIAuto::getMemberNames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> names;
  // The list holds registered methods, then registered properties, then the built-in names;
  // attributes and event properties are not listed.
  for (const auto& method : methods_) names.push_back(method.first);
  for (const auto& property : properties_) names.push_back(property.first);
  for (const char* name : kBuiltinMethods) names.emplace_back(name);
  for (const char* name : kBuiltinProperties) names.emplace_back(name);
  return names;
}

}  // namespace FB
