// The log writer of one plug-in instance: one line per message, appended to
// <temporary directory>/<file name>, the file opened and closed again for every line.
// Writing a line and the history are safe from several threads at once (the provider stubs
// write without the scripting lock); the two shared text buffers are not, and are filled and
// written only under the scripting lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "profiler.h"

// Level names indexed by level 1..4 ("DEBUG", "INFO ", "WARN ", "ERROR"); index 0 is unused.
extern const char* const logLevelNames[5];

// printf formatting for the log, cut to Logger::MESSAGE_SIZE - 1 characters (between escapes,
// never inside one). The format is the system's own text and is kept as it is; whatever the
// values write into it, by any conversion, is escaped as dovel::win::escapeControls escapes it
// (after printf has padded it to its width), so that it can never end its line and start a false
// one.
std::string formatForLog(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

class Logger {
 public:
  static constexpr int32_t LEVEL_DEBUG = 1;
  static constexpr int32_t LEVEL_INFO = 2;
  static constexpr int32_t LEVEL_WARN = 3;
  static constexpr int32_t LEVEL_ERROR = 4;
  // Size of the two shared text buffers, terminator included.
  static constexpr std::size_t MESSAGE_SIZE = 4000;
  // Longest log file path, terminator excluded.
  static constexpr std::size_t MAX_PATH_LENGTH = 254;

  // A logger that writes nothing.
  Logger();
  // Writes lines of at least `level` (1..4) to fileName in the user's temporary directory.
  // A level outside 1..4, a null file name or a path that cannot be made gives a logger that
  // writes nothing.
  Logger(int32_t level, const char* fileName);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Texts reach a line only escaped (dovel::win::escapeControls), whoever supplied them: a page,
  // a certificate, a token or a provider. A whole text handed to a writer (the shared buffers
  // included) is escaped; a formatted line keeps its format, the system's own text, and escapes
  // what fills it (formatForLog).

  // Writes the text as one line. Opens the file (creating it) even when the line is not written.
  void write(int32_t level, const char* text);
  // Writes one formatted line (formatForLog).
  void writeFormatted(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void writeFormattedList(int32_t level, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));

  void debug(const char* text);
  void info(const char* text);
  void warn(const char* text);
  void error(const char* text);
  void debugMessage();
  void infoMessage();
  void warnMessage();
  void errorMessage();
  void debugWide(const char16_t* text);
  void infoWide(const char16_t* text);
  void warnWide(const char16_t* text);
  void errorWide(const char16_t* text);
  void debugWideMessage();
  void infoWideMessage();
  void warnWideMessage();
  void errorWideMessage();

  void writeText(int32_t level, const char* text);
  void writeMessage(int32_t level);
  void writeWide(int32_t level, const char16_t* text);
  void writeWideMessage(int32_t level);

  // Length-safe filling of the shared buffers: the text is cut to MESSAGE_SIZE - 1 characters.
  // formatMessage formats as writeFormatted does, and a *Message writer then writes its text as
  // writeFormatted would (escaped once).
  void formatMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void setWideMessage(const char16_t* text);

  void startStoreInHistory();
  void stopStoreInHistory();
  // Moves the stored lines out, oldest first, each converted to UTF-16 with its final "\n".
  void takeHistory(std::vector<std::u16string>& out);

  // Writes the profiler's report at DEBUG; the profiler keeps its timings.
  void flushProfiler();
  // "GetLastError: %08x" at ERROR.
  void logLastError();
  // "Error in function %s, code = 0x%x (%s)" at ERROR, with the return code's name.
  void logPkcs11Error(const char* functionName, CK_RV code);

  void close();

  const std::string& logPath() const { return path; }

  // Shared buffers that callers fill (formatMessage/setWideMessage) before a *Message writer.
  char message[MESSAGE_SIZE] = {};
  char16_t wideMessage[MESSAGE_SIZE] = {};
  Profiler profiler;

 private:
  void openFile();
  void closeFile();
  // Writes the text as it is: the writers above have escaped what needs it.
  void writeLine(int32_t level, const char* text);

  // Held for each line from the open of the file to its close, and for the history.
  std::mutex lineLock;
  int32_t minLevel = 0;
  int file = -1;
  std::vector<std::string> history;
  bool storeInHistory = false;
  std::string path;
  // The text formatMessage last put into `message`, escaped already.
  std::string formattedMessage;
};
