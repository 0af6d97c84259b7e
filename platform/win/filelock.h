// A lock on a file (flock(2)) held for the life of the object, so that processes that read and
// change one state file take their turns.
#pragma once

#include <string>

#include "unique_fd.h"

namespace dovel::win {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens `path` as openStateFile does (never through a symbolic link, never waiting to open,
  // a regular file only) and waits for the lock; with `create` a missing file is made (mode
  // 0600). ok() is false when the file cannot be opened or locked (errno, and why(), then tell
  // why).
  FileLock(const std::string& path, bool create, Mode mode = Mode::Exclusive);

  bool ok() const { return fd_.get() >= 0; }
  const std::string& why() const { return why_; }

 private:
  std::string why_;
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace dovel::win
