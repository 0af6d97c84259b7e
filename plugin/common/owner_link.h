// What a back end reaches of the scripting object that owns it: that object's current Logger and
// its current error-code field. The owner hands over the addresses of both pointers and may change
// them between calls, so they are read through at every use; a null on either road means nothing
// is logged, or no code is kept.
#pragma once

#include <cstdint>
#include <string>

#include "number_line.h"

class Logger;

class OwnerLink {
 public:
  // The code the last operation left; 0 when the owner keeps none.
  int32_t getErrorCode() const;

 protected:
  OwnerLink(Logger** logger, int32_t** errorCode) : logger_(logger), errorCode_(errorCode) {}
  ~OwnerLink() = default;

  Logger* currentLogger() const;
  // One formatted line, or one whole text, at `level` (Logger::LEVEL_*).
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // One line with one number in it.
  void log(int level, const NumberLine& line, long long number) {
    log(level, "%s%lld%s", line.before, number, line.after);
  }
  void logText(int level, const std::string& text);
  // Hands the code to the owner's field.
  void keepErrorCode(int32_t code);
  // From now on nothing is logged: for a destructor whose owner's logger may be gone already.
  void dropLogger() { logger_ = nullptr; }

 private:
  Logger** logger_;
  int32_t** errorCode_;
};
