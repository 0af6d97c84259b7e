#include "text_limit.h"

#include "logger.h"

namespace dovel::common {

bool checkLength(size_t length, const TextLimit& rule, Logger* logger,
                 const std::function<void(int32_t)>& setErrorCode) {
  if (length == 0) {
    if (rule.emptyMessage == nullptr) return true;
    if (logger != nullptr) logger->writeFormatted(Logger::LEVEL_ERROR, "%s", rule.emptyMessage);
    return false;
  }
  if (length <= rule.limit) return true;
  setErrorCode(rule.code);
  if (logger != nullptr && rule.limitMessage != nullptr)
    logger->writeFormatted(Logger::LEVEL_ERROR, rule.limitMessage, static_cast<int>(rule.limit));
  return false;
}

}  // namespace dovel::common
