// FB::JSAPI and FB::JSObject: the two faces of a script object in the kit.
//
// A plug-in does not derive from JSAPI itself: its scripting object derives from FB::JSAPIAuto
// (jsapi_auto.h), which implements JSAPI from the names the plug-in registers. A plug-in meets
// JSObject when the page hands it an object (a function to call back, an array, the window):
// such a value arrives as an FB::variant holding an FB::JSObjectPtr, and the plug-in calls it
// with Invoke / InvokeAsFunction or reads it with GetProperty. A list that a scripting member
// returns (std::vector<FB::variant>) travels to the page as an FB::JSArray.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "variant.h"

namespace FB {

// What the browser side asks of any script object the kit serves or reaches.
class JSAPI : public std::enable_shared_from_this<JSAPI> {
 public:
  virtual ~JSAPI();

  virtual bool HasMethod(const std::string& name) const = 0;
  virtual bool HasProperty(const std::string& name) const = 0;
  virtual bool HasProperty(int32_t index) const = 0;

  // Calls the method; script_error (or invalid_arguments) when the call is refused.
  virtual variant Invoke(const std::string& name, const VariantList& args) = 0;
  // Calls the object itself as a function (a page's event handler); script_error by default.
  virtual variant InvokeAsFunction(const VariantList& args);

  virtual variant GetProperty(const std::string& name) = 0;
  virtual variant GetProperty(int32_t index) = 0;
  virtual void SetProperty(const std::string& name, const variant& value) = 0;
  virtual void SetProperty(int32_t index, const variant& value) = 0;
  // script_error by default: the kit's objects keep their members.
  virtual void RemoveProperty(const std::string& name);

  // The names a script may enumerate.
  virtual std::vector<std::string> getMemberNames() const = 0;

  // The object's instance is gone: later calls are refused or do nothing.
  virtual void invalidate();
};
using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;

// A script object that an FB::variant can hold: an object of the page reached through the
// browser, or a list the kit hands to the page.
class JSObject : public JSAPI {
 public:
  // False once the page object has been released (its plug-in instance is gone).
  virtual bool isValid() const;
  // The elements of an array-like object: "length", then the values at 0 .. length-1.
  VariantList toList();
};

// A list made by the plug-in (a scripting member's std::vector<FB::variant> result): the page
// sees an array with "length" and the values at their indices. The NPAPI glue builds a real
// array of the page from it when the browser allows.
class JSArray : public JSObject {
 public:
  explicit JSArray(VariantList values);

  const VariantList& values() const { return values_; }

  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  bool HasProperty(int32_t index) const override;
  variant Invoke(const std::string& name, const VariantList& args) override;
  variant GetProperty(const std::string& name) override;
  variant GetProperty(int32_t index) override;
  void SetProperty(const std::string& name, const variant& value) override;
  void SetProperty(int32_t index, const variant& value) override;
  std::vector<std::string> getMemberNames() const override;

 private:
  VariantList values_;
};

// shared pointer cast between the kit's classes (a plug-in's own class from FB::PluginCore, ...).
template <class T, class U>
std::shared_ptr<T> ptr_cast(const std::shared_ptr<U>& from) {
  return std::dynamic_pointer_cast<T>(from);
}

}  // namespace FB
