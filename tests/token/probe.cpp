// Test-only entry of testout/dovel_token_tests.so: runs one TokenApi call from whichever copy of
// this module it is called in, so a test can place a copy in a directory of its choosing.
#include <cstdint>

#include "logger.h"
#include "token_api.h"

extern "C" __attribute__((visibility("default"))) int32_t dovelTokenTestProbe() {
  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  Logger* loggerPtr = &logger;
  int32_t errorCode = -1;
  int32_t* errorCodePtr = &errorCode;
  TokenApi api(&loggerPtr, nullptr, &errorCodePtr);
  api.getCertificateCount(1);
  api.finalizeModules();
  return errorCode;
}
