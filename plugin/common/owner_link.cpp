/*
 * Reads the owner's logger and error-code field through the stored double pointers on every call,
 * so whichever logger or field the owner holds at that moment is the one used.
 */
#include "owner_link.h"

#include <cstdarg>

#include "logger.h"

int32_t OwnerLink::getErrorCode() const {
  return errorCode_ != nullptr && *errorCode_ != nullptr ? **errorCode_ : 0;
}

Logger* OwnerLink::currentLogger() const { return logger_ != nullptr ? *logger_ : nullptr; }

void OwnerLink::log(int level, const char* format, ...) {
  Logger* logger = currentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->writeFormattedList(level, format, args);
  va_end(args);
}

void OwnerLink::logText(int level, const std::string& text) {
  // The text goes to write rather than to a format, so a '%' in it prints as it is.
  if (Logger* logger = currentLogger()) logger->write(level, text.c_str());
}

void OwnerLink::keepErrorCode(int32_t code) {
  if (errorCode_ != nullptr && *errorCode_ != nullptr) **errorCode_ = code;
}
