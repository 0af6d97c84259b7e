#include "logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "atomicfile.h"
#include "ckrname.h"
#include "escape.h"
#include "textconv.h"
#include "winapi.h"

const char* const logLevelNames[5] = {"", "DEBUG", "INFO ", "WARN ", "ERROR"};

namespace {

constexpr std::size_t kMaxText = Logger::MESSAGE_SIZE - 1;
constexpr DWORD kTempPathBuffer = 200;

// Length of a wide text, read no further than max units; a cut that would leave the first half
// of a surrogate pair behind drops it, so the cut text still converts.
std::size_t boundedWideLength(const char16_t* text, std::size_t max) {
  std::size_t n = 0;
  while (n < max && text[n] != u'\0') ++n;
  if (n == max && text[n] != u'\0' && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

}  // namespace

std::string formatForLog(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  // printf fills the format, whatever its conversions. To tell the format's own control characters
  // (kept) from those a value brought in (escaped), it is filled twice: its control characters
  // swapped for '!' the first time and for '~' the second, which printf reads as they are. Where
  // the two results differ, the character is the format's own; everything else came from a value.
  std::string marked[2] = {format, format};
  std::string controls;  // the format's own, in order
  for (std::size_t i = 0; i < marked[0].size(); ++i) {
    if (!dovel::win::isControl(marked[0][i])) continue;
    controls.push_back(marked[0][i]);
    marked[0][i] = '!';
    marked[1][i] = '~';
  }
  // A format without control characters of its own (almost every line) is filled once: whatever
  // control character the result holds came from a value.
  const int passes = controls.empty() ? 1 : 2;
  char filled[2][Logger::MESSAGE_SIZE];
  int length = 0;
  const int savedErrno = errno;  // what %m writes, the same both times
  for (int k = 0; k < passes; ++k) {
    va_list values;
    va_copy(values, args);
    errno = savedErrno;
    // The caller's checked format, its control characters swapped for '!' or '~': the same
    // conversions, but no longer the literal itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    length = std::vsnprintf(filled[k], sizeof filled[k], marked[k].c_str(), values);
#pragma GCC diagnostic pop
    va_end(values);
  }
  errno = savedErrno;
  std::string out;
  if (length <= 0) return out;
  // A value's NUL (a %c of 0) is a byte of the result too: the length says where it ends.
  const std::size_t end = std::min(static_cast<std::size_t>(length), kMaxText);
  std::size_t nextControl = 0;
  std::string piece;
  for (std::size_t i = 0; i < end; ++i) {
    piece.clear();
    if (nextControl < controls.size() && filled[0][i] != filled[1][i]) {
      piece.push_back(controls[nextControl++]);
    } else {
      dovel::win::appendEscaped(piece, filled[0][i]);
    }
    // Escaping lengthens a text: the cut is made on what is written, and only between escapes,
    // so that a line never ends in half of one.
    if (out.size() + piece.size() > kMaxText) break;
    out += piece;
  }
  return out;
}

Logger::Logger() = default;

Logger::Logger(int32_t level, const char* fileName) {
  if (level < LEVEL_DEBUG || level > LEVEL_ERROR || fileName == nullptr) return;
  minLevel = level;
  char16_t dir[kTempPathBuffer] = {};
  DWORD length = GetTempPathW(kTempPathBuffer, dir);
  if (length == 0 || length >= kTempPathBuffer) return;
  // File names on Linux are UTF-8 bytes, so the directory goes back to UTF-8 (not the system
  // code page) to name the same directory.
  std::unique_ptr<char[]> dirBytes;
  try {
    dirBytes = wideToUtf8(dir);
  } catch (const TextConversionError&) {
    return;
  }
  if (!dirBytes) return;
  std::string full = std::string(dirBytes.get()) + fileName;
  if (full.size() > MAX_PATH_LENGTH) return;
  path = full;
}

Logger::~Logger() { close(); }

void Logger::close() {
  std::lock_guard<std::mutex> lock(lineLock);
  closeFile();
}

void Logger::openFile() {
  if (file >= 0 || path.empty()) return;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  // The folder must be the user's own (a real directory, not writable by others), checked on the
  // descriptor the file is then opened in, so that nobody else can swap or pre-create entries.
  std::string why;
  dovel::win::UniqueFd folder =
      dovel::win::openPrivateFolder(path.substr(0, slash == 0 ? 1 : slash), why);
  if (folder.get() < 0) return;
  // Never follow a symbolic link; the log may hold personal data, so it is readable by its
  // owner only. Never wait either: a FIFO in the file's place would hold the open until
  // somebody reads it (and then receives nothing, below).
  dovel::win::UniqueFd log;
  do {
    log.reset(::openat(folder.get(), path.c_str() + slash + 1,
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  } while (log.get() < 0 && errno == EINTR);
  if (log.get() < 0) return;
  // A file that someone else made, one linked to another name, and one that group or others may
  // use (a log made by hand, or copied in) receive nothing. Its mode is left as it is: the lines
  // it already holds may have been read, and only its owner can say whether that was meant.
  struct stat st {};
  if (::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return;
  file = log.release();
}

void Logger::closeFile() {
  if (file < 0) return;
  ::close(file);
  file = -1;
}

void Logger::write(int32_t level, const char* text) {
  if (text == nullptr) {
    writeLine(level, nullptr);
    return;
  }
  // Over-long texts are cut at the size of the message buffers, before escaping.
  writeLine(level, dovel::win::escapeControls(std::string(text, strnlen(text, kMaxText))).c_str());
}

void Logger::writeFormatted(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeFormattedList(level, format, args);
  va_end(args);
}

void Logger::writeFormattedList(int32_t level, const char* format, va_list args) {
  writeLine(level, formatForLog(format, args).c_str());
}

void Logger::writeLine(int32_t level, const char* text) {
  std::lock_guard<std::mutex> lock(lineLock);
  if (file < 0) openFile();
  // Level 0 has no name and is never written, whatever the minimum level.
  if (minLevel <= level && level >= LEVEL_DEBUG && level <= LEVEL_ERROR && file >= 0 &&
      text != nullptr) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char head[64];
    int headLength = std::snprintf(head, sizeof head, "%4d-%02d-%02d %02d:%02d:%02d(%03d)   [%s] ",
                                   now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                   now.wSecond, now.wMilliseconds, logLevelNames[level]);
    if (headLength > 0 && static_cast<std::size_t>(headLength) < sizeof head) {
      std::string line(head, static_cast<std::size_t>(headLength));
      line.append(text);
      line.push_back('\n');
      ssize_t written;
      do {
        written = ::write(file, line.data(), line.size());
      } while (written < 0 && errno == EINTR);
      if (storeInHistory) history.push_back(std::move(line));
    }
  }
  closeFile();
}

// Every writer ends in write(), which creates the log file even when a null text (or a wide
// text that does not convert) leaves nothing to write.
void Logger::writeText(int32_t level, const char* text) { write(level, text); }

void Logger::writeMessage(int32_t level) {
  std::string text(message, strnlen(message, kMaxText));
  // What formatMessage put there is escaped already: escaping it again would escape the format's
  // own characters too. A buffer filled any other way is escaped here.
  if (text == formattedMessage) {
    writeLine(level, text.c_str());
  } else {
    write(level, text.c_str());
  }
}

void Logger::writeWide(int32_t level, const char16_t* text) {
  std::unique_ptr<char[]> ansi = wideToAnsi(text);  // null for a null or unconvertible text
  write(level, ansi.get());
}

void Logger::writeWideMessage(int32_t level) {
  std::u16string text(wideMessage, boundedWideLength(wideMessage, kMaxText));
  writeWide(level, text.c_str());
}

void Logger::debug(const char* text) { writeText(LEVEL_DEBUG, text); }
void Logger::info(const char* text) { writeText(LEVEL_INFO, text); }
void Logger::warn(const char* text) { writeText(LEVEL_WARN, text); }
void Logger::error(const char* text) { writeText(LEVEL_ERROR, text); }
void Logger::debugMessage() { writeMessage(LEVEL_DEBUG); }
void Logger::infoMessage() { writeMessage(LEVEL_INFO); }
void Logger::warnMessage() { writeMessage(LEVEL_WARN); }
void Logger::errorMessage() { writeMessage(LEVEL_ERROR); }
void Logger::debugWide(const char16_t* text) { writeWide(LEVEL_DEBUG, text); }
void Logger::infoWide(const char16_t* text) { writeWide(LEVEL_INFO, text); }
void Logger::warnWide(const char16_t* text) { writeWide(LEVEL_WARN, text); }
void Logger::errorWide(const char16_t* text) { writeWide(LEVEL_ERROR, text); }
void Logger::debugWideMessage() { writeWideMessage(LEVEL_DEBUG); }
void Logger::infoWideMessage() { writeWideMessage(LEVEL_INFO); }
void Logger::warnWideMessage() { writeWideMessage(LEVEL_WARN); }
void Logger::errorWideMessage() { writeWideMessage(LEVEL_ERROR); }

void Logger::formatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formattedMessage = formatForLog(format, args);
  va_end(args);
  std::memcpy(message, formattedMessage.c_str(), formattedMessage.size() + 1);
}

void Logger::setWideMessage(const char16_t* text) {
  std::size_t n = text != nullptr ? boundedWideLength(text, kMaxText) : 0;
  if (n > 0) std::memcpy(wideMessage, text, n * sizeof(char16_t));
  wideMessage[n] = u'\0';
}

void Logger::startStoreInHistory() {
  std::lock_guard<std::mutex> lock(lineLock);
  storeInHistory = true;
}

void Logger::stopStoreInHistory() {
  std::lock_guard<std::mutex> lock(lineLock);
  storeInHistory = false;
}

void Logger::takeHistory(std::vector<std::u16string>& out) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(lineLock);
    lines.swap(history);
  }
  out.reserve(out.size() + lines.size());
  for (const std::string& line : lines) {
    std::unique_ptr<char16_t[]> wide = ansiToWide(line.c_str());
    out.push_back(wide ? std::u16string(wide.get()) : std::u16string());
  }
}

void Logger::flushProfiler() {
  std::vector<std::string> lines;
  profiler.report(lines);
  for (const std::string& line : lines) debug(line.c_str());
}

void Logger::logLastError() {
  formatMessage("GetLastError: %08x", static_cast<unsigned>(GetLastError()));
  errorMessage();
}

void Logger::logPkcs11Error(const char* functionName, CK_RV code) {
  formatMessage("Error in function %s, code = 0x%lx (%s)",
                functionName != nullptr ? functionName : "", code, ckrName(code));
  errorMessage();
}
