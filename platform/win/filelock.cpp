#include "filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace dovel::win {

FileLock::FileLock(const std::string& path, bool create, Mode mode)
    : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600)) {
  if (fd_ >= 0) ::flock(fd_, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace dovel::win
