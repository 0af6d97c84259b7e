#pragma once
// What the general API object hands a back end (TokenApi, TokenCSP) when it makes one: the
// address of its Logger pointer and the address of its error code pointer, both kept here.
#include <cstdint>
#include <memory>

#include "logger.h"

namespace dovel::testbackend {

struct Wiring {
  Wiring() = default;
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // The Logger: every level, into Dovel.log in $TMPDIR (so, after the test has set TMPDIR).
  void openLog() {
    logger = std::make_unique<Logger>(Logger::LEVEL_DEBUG, "Dovel.log");
    loggerPtr = logger.get();
  }
  void closeLog() {
    loggerPtr = nullptr;
    logger.reset();
  }

  std::unique_ptr<Logger> logger;
  Logger* loggerPtr = nullptr;
  int32_t errorCode = -1;
  int32_t* errorCodePtr = &errorCode;
};

}  // namespace dovel::testbackend
