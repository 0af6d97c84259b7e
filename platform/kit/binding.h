// The argument binding of scripting members: FB::make_method and FB::make_property turn a
// member function of a plug-in's scripting object into the callable that FB::JSAPIAuto
// registers (jsapi_auto.h):
//   registerMethod("zlgGetKeyCount", FB::make_method(this, &DovelAPI::zlgGetKeyCount));
//   registerProperty("version", FB::make_property(this, &DovelAPI::version));
//
// Parameter types a member may take (by value or by constant reference):
//   int32_t          converted by the kit's rules (variant::convert_cast)
//   std::u16string   converted
//   std::string      converted (UTF-8)
//   FB::variant      the argument itself, undefined when left out (last position only)
//   FB::CatchAll     last position only: every argument from here to the end
// Result types: void (the page gets undefined), int32_t, std::u16string, std::string,
// FB::variant, std::vector<FB::variant> (the page gets an array).
//
// A member with N parameters is called through method_wrapperN (N = 0..5). The wrapper checks
// the count, converts from the last parameter to the first (each converted text is wiped when the
// call ends) and refuses a call with FB::invalid_arguments before the member runs:
//   "Too many arguments, expected N."
//   "Error: Argument Kis not optional."
//   "Invalid argument conversion from S to T at index K"
// A member without parameters ignores any arguments. Exceptions of the member pass unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsapi.h"
#include "jsapi_auto.h"
#include "variant.h"
#include "wipe.h"

namespace FB {
namespace detail {
namespace methods {

template <class T>
inline constexpr bool is_parameter_type =
    std::is_same_v<T, int32_t> || std::is_same_v<T, std::u16string> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, variant> || std::is_same_v<T, CatchAll>;

// The conversion refusal, built from the kit's bad_variant_cast.
[[noreturn]] void refuseConversion(const bad_variant_cast& failure, std::size_t position);
[[noreturn]] void refuseTooMany(std::size_t expected);
[[noreturn]] void refuseMissing(std::size_t position);

// The value at position (1-based) converted to T.
template <class T>
T convert_value(const variant& value, std::size_t position) {
  if constexpr (std::is_same_v<T, variant>) {
    return value;
  } else {
    try {
      return value.convert_cast<T>();
    } catch (const bad_variant_cast& failure) {
      refuseConversion(failure, position);
    }
  }
}

// Position N, the last parameter.
template <class T>
T convert_last(const VariantList& in, std::size_t count) {
  if constexpr (std::is_same_v<T, CatchAll>) {
    CatchAll rest;
    for (std::size_t i = count - 1; i < in.size(); ++i) rest.value.push_back(in[i]);
    return rest;
  } else {
    if (in.size() > count) refuseTooMany(count);
    if (in.size() < count) {
      if constexpr (std::is_same_v<T, variant>) {
        return variant();
      } else {
        refuseMissing(count);
      }
    }
    return convert_value<T>(in[count - 1], count);
  }
}

// A position before the last.
template <class T>
T convert_before_last(const VariantList& in, std::size_t position) {
  static_assert(!std::is_same_v<T, CatchAll>, "a rest parameter (FB::CatchAll) must be the last");
  if (in.size() < position) refuseMissing(position);
  return convert_value<T>(in[position - 1], position);
}

template <class T, std::size_t Position, std::size_t Count>
T convert_position(const VariantList& in) {
  if constexpr (Position == Count) {
    return convert_last<T>(in, Count);
  } else {
    return convert_before_last<T>(in, Position);
  }
}

// One converted argument, made in place from its conversion, so that no temporary is moved from.
// A text may be a secret (a PIN from the page): its whole room is wiped when the call ends, also
// what the member's taking it by value left behind.
template <class T, std::size_t Position, std::size_t Count>
class converted_argument {
 public:
  explicit converted_argument(const VariantList& in)
      : value_(convert_position<T, Position, Count>(in)) {}
  ~converted_argument() {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::u16string>) {
      dovel::win::wipeText(value_);
    }
  }
  converted_argument(const converted_argument&) = delete;
  converted_argument& operator=(const converted_argument&) = delete;
  T& value() { return value_; }

 private:
  T value_;
};

// A member's result as a script value.
variant make_result(std::vector<variant>&& list);
inline variant make_result(const std::vector<variant>& list) {
  return make_result(std::vector<variant>(list));
}
template <class R, class = std::enable_if_t<!std::is_same_v<std::decay_t<R>, std::vector<variant>>>>
variant make_result(R&& result) {
  return variant(std::forward<R>(result));
}

// Calls member on instance with the converted arguments, converting from last to first.
template <class C, class F, class R, class... Args>
class method_call {
 public:
  method_call(C* instance, F member) : instance_(instance), member_(member) {}

  variant operator()(const VariantList& in) const {
    return call(in, std::index_sequence_for<Args...>());
  }

 private:
  template <std::size_t... I>
  variant call(const VariantList& in, std::index_sequence<I...>) const {
    constexpr std::size_t count = sizeof...(Args);
    std::tuple<std::optional<converted_argument<std::decay_t<Args>, I + 1, count>>...> converted;
    (void)in;
    // The comma fold runs left to right: position count first, position 1 last.
    ((std::get<count - 1 - I>(converted).emplace(in)), ...);
    if constexpr (std::is_void_v<R>) {
      (instance_->*member_)(std::move(std::get<I>(converted)->value())...);
      return variant();
    } else {
      return make_result((instance_->*member_)(std::move(std::get<I>(converted)->value())...));
    }
  }

  C* instance_;
  F member_;
};

template <class C, class F, class R>
class method_wrapper0 : public method_call<C, F, R> {
 public:
  using method_call<C, F, R>::method_call;
};
template <class C, class F, class R, class T0>
class method_wrapper1 : public method_call<C, F, R, T0> {
 public:
  using method_call<C, F, R, T0>::method_call;
};
template <class C, class F, class R, class T0, class T1>
class method_wrapper2 : public method_call<C, F, R, T0, T1> {
 public:
  using method_call<C, F, R, T0, T1>::method_call;
};
template <class C, class F, class R, class T0, class T1, class T2>
class method_wrapper3 : public method_call<C, F, R, T0, T1, T2> {
 public:
  using method_call<C, F, R, T0, T1, T2>::method_call;
};
template <class C, class F, class R, class T0, class T1, class T2, class T3>
class method_wrapper4 : public method_call<C, F, R, T0, T1, T2, T3> {
 public:
  using method_call<C, F, R, T0, T1, T2, T3>::method_call;
};
template <class C, class F, class R, class T0, class T1, class T2, class T3, class T4>
class method_wrapper5 : public method_call<C, F, R, T0, T1, T2, T3, T4> {
 public:
  using method_call<C, F, R, T0, T1, T2, T3, T4>::method_call;
};

template <class C, class F, class R, class... A>
struct select_wrapper {
  static_assert(sizeof...(A) <= 5, "scripting members take at most five parameters");
};
template <class C, class F, class R>
struct select_wrapper<C, F, R> {
  using type = method_wrapper0<C, F, R>;
};
template <class C, class F, class R, class T0>
struct select_wrapper<C, F, R, T0> {
  using type = method_wrapper1<C, F, R, T0>;
};
template <class C, class F, class R, class T0, class T1>
struct select_wrapper<C, F, R, T0, T1> {
  using type = method_wrapper2<C, F, R, T0, T1>;
};
template <class C, class F, class R, class T0, class T1, class T2>
struct select_wrapper<C, F, R, T0, T1, T2> {
  using type = method_wrapper3<C, F, R, T0, T1, T2>;
};
template <class C, class F, class R, class T0, class T1, class T2, class T3>
struct select_wrapper<C, F, R, T0, T1, T2, T3> {
  using type = method_wrapper4<C, F, R, T0, T1, T2, T3>;
};
template <class C, class F, class R, class T0, class T1, class T2, class T3, class T4>
struct select_wrapper<C, F, R, T0, T1, T2, T3, T4> {
  using type = method_wrapper5<C, F, R, T0, T1, T2, T3, T4>;
};

template <class... A>
constexpr void check_parameters() {
  static_assert((is_parameter_type<std::decay_t<A>> && ...),
                "parameter types: int32_t, std::u16string, std::string, FB::variant, FB::CatchAll");
}

}  // namespace methods
}  // namespace detail

// The callable for registerMethod: member bound to instance (which must outlive the
// registration, as a scripting object's own members do).
template <class C, class B, class R, class... A>
CallMethodFunctor make_method(C* instance, R (B::*member)(A...)) {
  detail::methods::check_parameters<A...>();
  return
      typename detail::methods::select_wrapper<B, R (B::*)(A...), R, A...>::type(instance, member);
}
template <class C, class B, class R, class... A>
CallMethodFunctor make_method(C* instance, R (B::*member)(A...) const) {
  detail::methods::check_parameters<A...>();
  return typename detail::methods::select_wrapper<const B, R (B::*)(A...) const, R, A...>::type(
      instance, member);
}

// A read-only property for registerProperty: the getter's result as a script value (the same
// rules as method results); assignments are ignored.
template <class C, class B, class R>
PropertyFunctors make_property(C* instance, R (B::*getter)()) {
  B* object = instance;
  return PropertyFunctors{
      [object, getter]() { return detail::methods::make_result((object->*getter)()); },
      SetPropertyFunctor()};
}
template <class C, class B, class R>
PropertyFunctors make_property(C* instance, R (B::*getter)() const) {
  const B* object = instance;
  return PropertyFunctors{
      [object, getter]() { return detail::methods::make_result((object->*getter)()); },
      SetPropertyFunctor()};
}

}  // namespace FB
