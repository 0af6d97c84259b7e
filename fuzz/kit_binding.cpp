// The kit's argument binding: script values of every kind converted to the parameter types
// (int32_t, std::u16string, std::string), as a call from a page does.
#include <cstring>
#include <exception>
#include <string>

#include "binding.h"
#include "fuzz_util.h"

namespace {

template <class T>
T take(fuzzutil::Input& in) {
  // A value-initialised T, overwritten by memcpy, so that any bit pattern, float NaNs included,
  // becomes a value; bytes past the end of the input read as 0.
  T value{};
  unsigned char bytes[sizeof(T)];
  for (unsigned char& b : bytes) b = in.byte();
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

FB::variant makeValue(fuzzutil::Input& in) {
  // Byte values of 13 and above reach the default case, so 13 of the 256 remainders... every
  // remainder 13 means text.
  switch (in.byte() % 14) {
    case 0:
      return FB::variant();
    case 1:
      return FB::variant(FB::variant_detail::null());
    case 2:
      return FB::variant(bool(in.byte() & 1));
    case 3:
      return FB::variant(take<int8_t>(in));
    case 4:
      return FB::variant(take<uint8_t>(in));
    case 5:
      return FB::variant(take<int16_t>(in));
    case 6:
      return FB::variant(take<uint16_t>(in));
    case 7:
      return FB::variant(take<int32_t>(in));
    case 8:
      return FB::variant(take<uint32_t>(in));
    case 9:
      return FB::variant(take<long long>(in));
    case 10:
      return FB::variant(take<unsigned long long>(in));
    case 11:
      return FB::variant(take<float>(in));
    case 12:
      return FB::variant(take<double>(in));
    default:
      // The low bit of a second byte picks a narrow string or UTF-16 units, and either takes the
      // rest of the input.
      return (in.byte() & 1) ? FB::variant(in.rest()) : FB::variant(in.restUtf16());
  }
}

template <class T>
void convert(const FB::variant& value) {
  // Only exceptions derived from std::exception are caught here; any other one leaves
  // LLVMFuzzerTestOneInput and ends the run.
  try {
    FB::detail::methods::convert_value<T>(value, 1);
  } catch (const std::exception&) {
    // a refused conversion is an answer too
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  FB::variant value = makeValue(in);
  // One value goes through all three parameter types in turn, so each input covers every
  // conversion.
  convert<int32_t>(value);
  convert<std::u16string>(value);
  convert<std::string>(value);
  return 0;
}
