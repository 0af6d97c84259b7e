// The defaults of FB::JSAPI, FB::JSObject's list reading, FB::JSArray, and the refusals and
// list results of the argument binding (binding.h).
#include "jsapi.h"

#include "binding.h"

namespace FB {

JSAPI::~JSAPI() = default;

// The kit's own objects refuse being called as a function; NPObjectAPI overrides this to call the
// page function through the browser.
variant JSAPI::InvokeAsFunction(const VariantList&) {
  throw script_error("The object is not a function");
}

void JSAPI::RemoveProperty(const std::string& name) {
  throw script_error("Property " + name + " cannot be removed");
}

void JSAPI::invalidate() {}

// Objects of this base never expire; NPObjectAPI answers from its page object and its host
// instead.
bool JSObject::isValid() const { return true; }

VariantList JSObject::toList() {
  // Each read goes through the object's own GetProperty, so a page object costs one browser call
  // for the length and one per element. A length of 0 or below gives an empty list. A JSArray of
  // three values answers "length" with 3, then gives its values at 0, 1 and 2.
  const int32_t length = GetProperty("length").convert_cast<int32_t>();
  VariantList values;
  for (int32_t i = 0; i < length; ++i) values.push_back(GetProperty(i));
  return values;
}

JSArray::JSArray(VariantList values) : values_(std::move(values)) {}

bool JSArray::HasMethod(const std::string&) const { return false; }

bool JSArray::HasProperty(const std::string& name) const { return name == "length"; }

bool JSArray::HasProperty(int32_t index) const {
  // Negative indices are refused before the size_t cast, which would turn -1 into a huge index;
  // with three values only 0, 1 and 2 exist.
  return index >= 0 && static_cast<std::size_t>(index) < values_.size();
}

variant JSArray::Invoke(const std::string& name, const VariantList&) {
  throw script_error("No method " + name + " on a list");
}

variant JSArray::GetProperty(const std::string& name) {
  if (name == "length") return static_cast<int32_t>(values_.size());
  return variant();
}

variant JSArray::GetProperty(int32_t index) {
  if (!HasProperty(index)) return variant();
  return values_[static_cast<std::size_t>(index)];
}

void JSArray::SetProperty(const std::string& name, const variant&) {
  throw script_error("Property " + name + " of a list is read-only");
}

void JSArray::SetProperty(int32_t, const variant&) {
  throw script_error("The elements of a list are read-only");
}

std::vector<std::string> JSArray::getMemberNames() const {
  std::vector<std::string> names;
  // Three values list "0", "1", "2", then "length", the same names HasProperty accepts.
  for (std::size_t i = 0; i < values_.size(); ++i) names.push_back(std::to_string(i));
  names.push_back("length");
  return names;
}

namespace detail {
namespace methods {

void refuseConversion(const bad_variant_cast& failure, std::size_t position) {
  // The message carries the type names held by the failed cast and the argument's position in the
  // call.
  throw invalid_arguments("Invalid argument conversion from " + failure.from() + " to " +
                          failure.to() + " at index " + std::to_string(position));
}

void refuseTooMany(std::size_t expected) {
  throw invalid_arguments("Too many arguments, expected " + std::to_string(expected) + ".");
}

void refuseMissing(std::size_t position) {
  throw invalid_arguments("Error: Argument " + std::to_string(position) + "is not optional.");
}

variant make_result(std::vector<variant>&& list) {
  // The list is moved into a JSArray held as a JSObjectPtr, so toNPVariant can hand it to the page
  // as a real array, or as a wrapped object when that fails.
  return variant(JSObjectPtr(std::make_shared<JSArray>(std::move(list))));
}

}  // namespace methods
}  // namespace detail

}  // namespace FB
