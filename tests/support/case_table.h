#pragma once
// A table of cases for a function of one argument: each row what the function is given and what
// it must give back. Every row is checked; a row that fails is named by what the function was
// given (numbers in hexadecimal, as codes are written).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovel::testcases {

template <class Given, class Expected>
using Table = std::vector<std::pair<Given, Expected>>;

template <class Given>
std::string shown(const Given& given) {
  if constexpr (std::is_integral_v<Given>) {
    std::ostringstream out;
    out << std::showbase << std::hex << given;
    return out.str();
  } else {
    return ::testing::PrintToString(given);
  }
}

// A function that gives a C string is held to a std::string row as text (a null is a failure).
template <class Given, class Expected, class Function>
void expectEach(const Table<Given, Expected>& rows, Function&& function) {
  for (const auto& [given, expected] : rows) {
    auto got = function(given);
    if constexpr (std::is_pointer_v<decltype(got)>)
      EXPECT_STREQ(got, expected.c_str()) << "given " << shown(given);
    else EXPECT_EQ(got, expected) << "given " << shown(given);
  }
}

}  // namespace dovel::testcases
