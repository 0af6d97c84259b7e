#pragma once
// An environment variable a test changes for a while: whatever it held when the test began is put
// back (or it is unset again) when the test is done with it, however the test ends.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace dovel::testenv {

class SavedEnv {
 public:
  explicit SavedEnv(std::string name) : name_(std::move(name)) {
    if (const char* value = ::getenv(name_.c_str())) saved_ = value;
  }
  ~SavedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

  // Sets the variable; nullptr unsets it.
  void set(const char* value) {
    if (value != nullptr) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace dovel::testenv
