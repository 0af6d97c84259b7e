// FB::JSAPIAuto: the base of a plug-in's scripting object.
//
// How a plug-in uses it: derive the scripting object from FB::JSAPIAuto, construct the base
// with a description text, and in the constructor register every scripting name:
//   registerMethod("name", FB::make_method(this, &MyAPI::member));
//   registerProperty("name", FB::make_property(this, &MyAPI::getter));   // assignments ignored
// (binding.h). FireEvent("onname", {values...}) calls every handler the page attached for the
// event, either with addEventListener("name", fn) or by assigning fn to the property "onname".
//
// Besides the registered names every object answers the kit's own: toString (the description),
// valid, value, getAttribute, setAttribute, addEventListener.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jsapi.h"

namespace FB {

using CallMethodFunctor = std::function<variant(const VariantList&)>;
using GetPropertyFunctor = std::function<variant()>;
using SetPropertyFunctor = std::function<void(const variant&)>;

// A property's getter and setter; an empty setter ignores assignments.
struct PropertyFunctors {
  GetPropertyFunctor get;
  SetPropertyFunctor set;
};

class JSAPIAuto : public JSAPI {
 public:
  explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
  ~JSAPIAuto() override;

  void registerMethod(const std::string& name, CallMethodFunctor method);
  void registerProperty(const std::string& name, PropertyFunctors property);

  // Calls the handlers the page attached for eventName ("onfired"): first the one assigned to
  // the property "onfired", then those added with addEventListener("fired", ...) in the order
  // they were added, each with args. An exception of a handler passes to the caller.
  void FireEvent(const std::string& eventName, const VariantList& args);

  // The kit's own members.
  virtual std::string ToString() const;
  bool isValid() const;
  variant getAttribute(const std::string& name) const;
  void setAttribute(const std::string& name, const variant& value);
  void addEventListener(const std::string& name, const JSObjectPtr& handler);

  // JSAPI.
  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  bool HasProperty(int32_t index) const override;
  variant Invoke(const std::string& name, const VariantList& args) override;
  variant GetProperty(const std::string& name) override;
  variant GetProperty(int32_t index) override;
  void SetProperty(const std::string& name, const variant& value) override;
  void SetProperty(int32_t index, const variant& value) override;
  std::vector<std::string> getMemberNames() const override;
  void invalidate() override;

 private:
  struct Listener {
    std::string event;  // "on" + name
    JSObjectPtr handler;
  };
  CallMethodFunctor findMethod(const std::string& name) const;
  variant invokeBuiltin(const std::string& name, const VariantList& args);
  void checkValid() const;

  // The kit's own lock around its tables; never held while a member or a handler runs.
  mutable std::recursive_mutex mutex_;
  std::string description_;
  bool valid_ = true;
  std::map<std::string, CallMethodFunctor> methods_;
  std::map<std::string, PropertyFunctors> properties_;
  std::map<std::string, variant> attributes_;
  std::map<std::string, JSObjectPtr> eventProperties_;  // "onname" = handler
  std::vector<Listener> listeners_;
};
using JSAPIAutoPtr = std::shared_ptr<JSAPIAuto>;

}  // namespace FB
