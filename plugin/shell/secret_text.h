// SecretText: a PIN on its way from the page to a back end, held so that its wide text is wiped
// before its memory is given back. The page's text is taken over, not copied, and what the move
// leaves in the caller's string is wiped at once (a short PIN stays inside the moved-from object,
// on the caller's stack); a text the caller keeps is copied, and the caller wipes its own. The
// back ends read it through the constant reference they take.
#pragma once

#include <string>
#include <utility>

#include "wipe.h"

class SecretText {
 public:
  // Implicit, so that a body is called with the page's text as it comes.
  SecretText(std::u16string&& text) noexcept  // NOLINT(google-explicit-constructor)
      : text_(std::move(text)) {
    dovel::win::wipeText(text);
  }
  SecretText(const std::u16string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  SecretText(const char16_t* text) : text_(text) {}        // NOLINT(google-explicit-constructor)
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText() { wipe(); }

  operator const std::u16string&() const { return text_; }  // NOLINT(google-explicit-constructor)

 private:
  // The whole room, also what a move or a shorter text left behind.
  void wipe() noexcept { explicit_bzero(text_.data(), text_.capacity() * sizeof(char16_t)); }

  std::u16string text_;
};
