// The length rule of one argument and its one check, shared by both back ends: each keeps a
// table of rules with its own limits, codes and lines, and its own way of setting a code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "number_line.h"

class Logger;

namespace dovel::common {

struct TextLimit {
  size_t limit;
  int32_t code;              // set when the length is over the limit
  const char* emptyMessage;  // null: an empty argument passes
  NumberLine limitLine;      // with the limit as its number; before null: the code line only
};

// False when `length` breaks the rule. An empty one logs the rule's empty line and sets no
// code; one over the limit has `setErrorCode` set the rule's code first (with the back end's
// own lines), then logs the limit line. `logger` may be null.
bool checkLength(size_t length, const TextLimit& rule, Logger* logger,
                 const std::function<void(int32_t)>& setErrorCode);

}  // namespace dovel::common
