// Wiping a text that may be a secret (a PIN on its way from the page) before its memory is given
// back or left behind. The whole room of the string object is wiped, not only its text: a moved-
// from or shortened string keeps old characters there, and a short text lives inside the object
// itself (wherever the object lives, on a stack too), which a move copies and never clears.
#pragma once

#include <string.h>

#include <string>

namespace dovel::win {

template <class Char>
void wipeText(std::basic_string<Char>& text) noexcept {
  explicit_bzero(text.data(), text.capacity() * sizeof(Char));
}

}  // namespace dovel::win
