// FB::variant: one script value as the plug-in kit hands it to scripting members and takes it back
// from them: undefined, null, a boolean, a whole number of 8 to 64 bits, a floating number, an
// 8-bit (UTF-8) or wide (UTF-16) text, or a reference to a script object. Also the argument list
// types (VariantList, CatchAll) and the kit's script exceptions.
//
// Conversions between kinds (convert_cast) follow the argument binding's rules and live in
// variant.cpp; this header only holds and reads values.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "wipe.h"

namespace FB {

class JSObject;
using JSObjectPtr = std::shared_ptr<JSObject>;

// A script error: the text becomes the message of the exception the page sees.
class script_error : public std::runtime_error {
 public:
  explicit script_error(const std::string& message) : std::runtime_error(message) {}
};

// A call refused by the argument binding.
class invalid_arguments : public script_error {
 public:
  explicit invalid_arguments(const std::string& message) : script_error(message) {}
};

// A value that cannot be read or converted as the type asked for; carries both type names.
class bad_variant_cast : public std::bad_cast {
 public:
  bad_variant_cast(std::string from, std::string to)
      : from_(std::move(from)), to_(std::move(to)),
        what_("Invalid variant conversion from " + from_ + " to " + to_) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }

 private:
  std::string from_, to_, what_;
};

namespace variant_detail {
struct empty {
  bool operator==(const empty&) const { return true; }
};
struct null {
  bool operator==(const null&) const { return true; }
};
}  // namespace variant_detail

class variant {
 public:
  using Value = std::variant<variant_detail::empty, variant_detail::null, bool, int8_t, uint8_t,
                             int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double,
                             std::string, std::u16string, JSObjectPtr>;

  variant() = default;
  variant(variant_detail::empty) {}
  variant(variant_detail::null v) : value_(v) {}
  variant(bool v) : value_(v) {}
  variant(int8_t v) : value_(v) {}
  variant(uint8_t v) : value_(v) {}
  variant(int16_t v) : value_(v) {}
  variant(uint16_t v) : value_(v) {}
  variant(int32_t v) : value_(v) {}
  variant(uint32_t v) : value_(v) {}
  variant(long v) : value_(static_cast<int64_t>(v)) {}
  variant(unsigned long v) : value_(static_cast<uint64_t>(v)) {}
  variant(long long v) : value_(static_cast<int64_t>(v)) {}
  variant(unsigned long long v) : value_(static_cast<uint64_t>(v)) {}
  variant(float v) : value_(v) {}
  variant(double v) : value_(v) {}
  // A text may be a secret (a PIN from the page): it is wiped before its memory is given back or
  // reused, also what a move leaves behind in the string object it came from, here and below.
  variant(const char* v) : variant(std::string(v)) {}
  variant(const std::string& v) : value_(v) {}
  variant(std::string&& v) : value_(std::move(v)) { dovel::win::wipeText(v); }
  variant(const char16_t* v) : variant(std::u16string(v)) {}
  variant(const std::u16string& v) : value_(v) {}
  variant(std::u16string&& v) : value_(std::move(v)) { dovel::win::wipeText(v); }
  variant(JSObjectPtr v) : value_(std::move(v)) {}

  variant(const variant&) = default;
  variant(variant&&) noexcept = default;
  variant& operator=(const variant& other) {
    if (this != &other) {
      wipeText();
      value_ = other.value_;
    }
    return *this;
  }
  variant& operator=(variant&& other) noexcept {
    if (this != &other) {
      wipeText();
      value_ = std::move(other.value_);
    }
    return *this;
  }
  ~variant() { wipeText(); }

  bool empty() const { return std::holds_alternative<variant_detail::empty>(value_); }
  bool is_null() const { return std::holds_alternative<variant_detail::null>(value_); }
  template <class T>
  bool is_of_type() const {
    return std::holds_alternative<T>(value_);
  }

  // The held value itself; bad_variant_cast when another kind is held.
  template <class T>
  const T& cast() const {
    if (const T* held = std::get_if<T>(&value_)) return *held;
    throw bad_variant_cast(type_name(), typeid(T).name());
  }

  // The value converted by the binding's rules (int32_t, std::u16string, std::string);
  // bad_variant_cast when it cannot be converted.
  template <class T>
  T convert_cast() const;

  // The run-time name of the held kind's type, as a refusal text reports it.
  std::string type_name() const;

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  bool operator==(const variant& other) const { return value_ == other.value_; }
  bool operator!=(const variant& other) const { return !(*this == other); }

 private:
  void wipeText() noexcept {
    if (auto* narrow = std::get_if<std::string>(&value_)) {
      dovel::win::wipeText(*narrow);
    } else if (auto* wide = std::get_if<std::u16string>(&value_)) {
      dovel::win::wipeText(*wide);
    }
  }

  Value value_;
};

using VariantList = std::vector<variant>;

// Every argument from the rest parameter's position to the end of the call.
struct CatchAll {
  VariantList value;
};

// UTF-8 of a wide text for the page: a surrogate without its partner becomes U+FFFD, so that
// one stray unit never costs the rest of the text.
std::string utf8FromWide(const std::u16string& text);

template <>
int32_t variant::convert_cast<int32_t>() const;
template <>
std::u16string variant::convert_cast<std::u16string>() const;
template <>
std::string variant::convert_cast<std::string>() const;

}  // namespace FB
