/*
 * Applies one TextLimit to a length, checking the empty case first, then the within-limit case,
 * then the over-limit case.
 */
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
  // A length equal to the limit passes: with limit 64, length 64 returns true, while 65 sets the
  // code and logs before, 64, after.
  if (length <= rule.limit) return true;
  setErrorCode(rule.code);
  if (logger != nullptr && rule.limitLine.before != nullptr)
    logger->writeFormatted(Logger::LEVEL_ERROR, "%s%d%s", rule.limitLine.before,
                           static_cast<int>(rule.limit), rule.limitLine.after);
  return false;
}

}  // namespace dovel::common
