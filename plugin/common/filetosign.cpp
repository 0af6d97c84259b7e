#include "filetosign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <exception>

#include "logger.h"
#include "textconv.h"
#include "unique_fd.h"

namespace dovel::common {

namespace {

// The UTF-8 path of a name in the system code page; empty when there is none.
std::string utf8Path(const std::string& fileName) {
  if (fileName.empty() || fileName.find('\0') != std::string::npos) return std::string();
  auto wide = ansiToWide(fileName.c_str());
  if (!wide) return std::string();
  try {
    auto utf8 = wideToUtf8(wide.get());
    return utf8 ? std::string(utf8.get()) : std::string();
  } catch (const TextConversionError&) {
    return std::string();
  }
}

}  // namespace

FileToSign readFileToSign(const std::string& fileName, uint64_t limit) {
  FileToSign result;
  // "?" can never stand in a file name of the system the names are written for, and it is what
  // the code-page conversion puts for a character the code page lacks: such a name names no
  // file, and must never open a file that happens to be called that way here.
  if (fileName.find('?') != std::string::npos) return result;
  std::string path = utf8Path(fileName);
  if (path.empty()) return result;
  dovel::win::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return result;
  result.size = uint64_t(status.st_size);
  if (result.size > limit) {
    result.status = FileReadStatus::TooLarge;
    return result;
  }
  try {
    result.bytes.resize(size_t(result.size));
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    result.status = FileReadStatus::NoMemory;
    return result;
  }
  size_t done = 0;
  while (done < result.bytes.size()) {
    ssize_t got = ::read(file.get(), result.bytes.data() + done, result.bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result.bytes.clear();
      result.status = FileReadStatus::ReadFailed;
      return result;
    }
    done += size_t(got);
  }
  result.status = FileReadStatus::Ok;
  return result;
}

namespace {

// One line of the log, when there is one.
void line(Logger* logger, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void line(Logger* logger, int32_t level, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->writeFormattedList(level, format, args);
  va_end(args);
}

}  // namespace

std::optional<FileBytes> readFileToSignLogged(Logger* logger, const std::string& fileName,
                                              uint64_t limit, const FileToSignCodes& codes,
                                              const std::function<void(int32_t)>& setErrorCode) {
  line(logger, Logger::LEVEL_INFO, "File to sign: [%s]", fileName.c_str());
  FileToSign file = readFileToSign(fileName, limit);
  if (file.status == FileReadStatus::CannotOpen) {
    line(logger, Logger::LEVEL_ERROR, "Failed to open file to sign");
    setErrorCode(codes.cannotRead);
    return std::nullopt;
  }
  line(logger, Logger::LEVEL_INFO, "File size: [%llu] bytes",
       static_cast<unsigned long long>(file.size));
  if (file.status == FileReadStatus::TooLarge) {
    line(logger, Logger::LEVEL_ERROR, "File to sign is larger than %llu bytes",
         static_cast<unsigned long long>(limit));
    setErrorCode(codes.tooLarge);
    return std::nullopt;
  }
  line(logger, Logger::LEVEL_DEBUG, "Reading from file");
  switch (file.status) {
    case FileReadStatus::Ok:
      return std::move(file.bytes);
    case FileReadStatus::NoMemory:
      setErrorCode(codes.noMemory);
      return std::nullopt;
    default:
      // A file that shrank or could not be read is never signed in part.
      line(logger, Logger::LEVEL_ERROR, "Failed to read file to sign");
      setErrorCode(codes.cannotRead);
      return std::nullopt;
  }
}

}  // namespace dovel::common
