#include "filelock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "atomicfile.h"

namespace dovel::win {

FileLock::FileLock(const std::string& path, bool create, Mode mode)
    : fd_(openStateFile(path, O_RDWR | (create ? O_CREAT : 0), why_)) {
  if (fd_.get() < 0) return;
  // A signal may interrupt the wait; the lock is still wanted. A file that cannot be locked
  // counts as not opened: no caller may go on as if it held the lock.
  while (::flock(fd_.get(), mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    why_ = std::strerror(error);
    fd_.reset();
    errno = error;
    return;
  }
}

}  // namespace dovel::win
