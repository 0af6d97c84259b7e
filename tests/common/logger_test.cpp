#include "escape.h"
#include "logger.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "case_table.h"
#include "testutil.h"
#include "winapi.h"

namespace {

namespace fs = std::filesystem;

// Every test gets its own temporary directory as TMPDIR, so the log lands there.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  std::string logFile() const { return dir + "/Dovel.log"; }

  std::string contents() const {
    std::ifstream in(logFile(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The texts of the log lines as "LEVEL|text", after checking each line's time stamp.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    std::istringstream in(contents());
    for (std::string line; std::getline(in, line);) out.push_back(levelAndText(line));
    return out;
  }

  static std::string levelAndText(const std::string& line) {
    const std::string stamp = "9999-99-99 99:99:99(999)   [";
    const std::size_t head = stamp.size() + 7;  // level name, "]" and a blank
    bool ok = line.size() >= head && matchesShape(line.substr(0, stamp.size()), stamp) &&
              line.compare(head - 2, 2, "] ") == 0;
    EXPECT_TRUE(ok) << line;
    return ok ? line.substr(stamp.size(), 5) + "|" + line.substr(head) : line;
  }

  // Writes one ERROR line through a new logger with its history on; the lines the history kept.
  static std::size_t writeOneLine(const char* text) {
    Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
    log.startStoreInHistory();
    log.error(text);
    std::vector<std::u16string> history;
    log.takeHistory(history);
    return history.size();
  }

  TestTempDir temp;
  const std::string dir = temp.path;
};

using Lines = std::vector<std::string>;

TEST_F(LogFile, EveryWriterWritesOneLineAtItsLevel) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  EXPECT_EQ(log.logPath(), logFile());
  log.debug("d");
  log.info("i");
  log.warn("w");
  log.error("e");
  log.formatMessage("m%d", 1);
  log.debugMessage();
  log.infoMessage();
  log.warnMessage();
  log.errorMessage();
  log.debugWide(u"Привет");
  log.infoWide(u"x");
  log.warnWide(u"y");
  log.errorWide(u"z");
  log.setWideMessage(u"wm");
  log.debugWideMessage();
  log.infoWideMessage();
  log.warnWideMessage();
  log.errorWideMessage();
  log.writeText(3, "t");
  log.writeMessage(4);
  log.writeWide(1, u"ww");
  log.writeWideMessage(2);
  // Nothing for levels outside 1..4, null texts, or wide texts that cannot be converted.
  log.write(0, "zero");
  log.write(5, "five");
  log.write(-1, "negative");
  log.info(nullptr);
  log.infoWide(nullptr);
  log.infoWide(u"bad \xD800");
  EXPECT_EQ(texts(), Lines({"DEBUG|d",  "INFO |i",  "WARN |w",
                            "ERROR|e",  "DEBUG|m1", "INFO |m1",
                            "WARN |m1", "ERROR|m1", "DEBUG|\xCF\xF0\xE8\xE2\xE5\xF2",
                            "INFO |x",  "WARN |y",  "ERROR|z",
                            "DEBUG|wm", "INFO |wm", "WARN |wm",
                            "ERROR|wm", "WARN |t",  "ERROR|m1",
                            "DEBUG|ww", "INFO |wm"}));
  // Lines end with a bare line feed on this platform.
  EXPECT_EQ(contents().find('\r'), std::string::npos);
}

TEST_F(LogFile, MinimumLevelFilters) {
  const struct {
    int32_t level;
    Lines expected;
  } cases[] = {
      {1, {"DEBUG|1", "INFO |2", "WARN |3", "ERROR|4"}},
      {3, {"WARN |3", "ERROR|4"}},
      {4, {"ERROR|4"}},
  };
  for (const auto& c : cases) {
    fs::remove(logFile());
    Logger log(c.level, "Dovel.log");
    for (int32_t level = 0; level <= 5; ++level) log.write(level, std::to_string(level).c_str());
    EXPECT_EQ(texts(), c.expected) << c.level;
  }
}

TEST_F(LogFile, LoggerWithoutValidSettingsWritesNothing) {
  Logger none;
  Logger badLevel(0, "Dovel.log");
  Logger tooHigh(5, "Dovel.log");
  Logger noName(1, nullptr);
  for (Logger* log : {&none, &badLevel, &tooHigh, &noName}) log->error("x");
  EXPECT_FALSE(fs::exists(logFile()));
}

TEST_F(LogFile, FileIsCreatedEvenWhenNothingIsWrittenAndLinesAreAppended) {
  Logger log(Logger::LEVEL_INFO, "Dovel.log");
  log.debug("below the minimum level");
  ASSERT_TRUE(fs::exists(logFile()));
  EXPECT_EQ(fs::file_size(logFile()), 0u);

  { std::ofstream(logFile(), std::ios::app) << "kept by another writer\n"; }
  log.info("second");
  EXPECT_EQ(contents().rfind("kept by another writer\n", 0), 0u);
  fs::remove(logFile());  // a deleted file is created again by the next line
  log.info("third");
  EXPECT_EQ(texts(), Lines({"INFO |third"}));
}

TEST_F(LogFile, WritersWithNothingToWriteStillCreateTheFile) {
  const struct {
    const char* what;
    void (*call)(Logger&);
  } cases[] = {
      {"info(null)", [](Logger& log) { log.info(nullptr); }},
      {"writeText(null)", [](Logger& log) { log.writeText(4, nullptr); }},
      {"errorWide(null)", [](Logger& log) { log.errorWide(nullptr); }},
      {"debugWide(lone surrogate)", [](Logger& log) { log.debugWide(u"bad \xD800"); }},
      {"write(0)", [](Logger& log) { log.write(0, "zero"); }},
  };
  for (const auto& c : cases) {
    fs::remove(logFile());
    Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
    c.call(log);
    ASSERT_TRUE(fs::exists(logFile())) << c.what;
    EXPECT_EQ(fs::file_size(logFile()), 0u) << c.what;
  }
}

TEST_F(LogFile, FileIsPrivateAndNeverFollowsALink) {
  mode_t old = umask(0);
  {
    Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
    log.info("line");
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted in place of the log file is neither followed nor replaced; the line is
  // dropped and, with nothing written, the history stays empty.
  fs::remove(logFile());
  std::string target = dir + "/victim";
  { std::ofstream(target) << "precious"; }
  ASSERT_EQ(symlink(target.c_str(), logFile().c_str()), 0);
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.startStoreInHistory();
  log.error("must not land in the target");
  std::vector<std::u16string> history;
  log.takeHistory(history);
  EXPECT_TRUE(history.empty());
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "precious");
}

// A FIFO in the log file's place neither holds the writer up (nobody may ever read it) nor
// receives a line (when somebody does).
TEST_F(LogFile, FifoInPlaceOfTheLogHoldsNothingUpAndGetsNoLine) {
  ASSERT_EQ(mkfifo(logFile().c_str(), 0600), 0);
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.startStoreInHistory();
  auto written = std::async(std::launch::async, [&] { log.error("nobody reads this"); });
  // The bound only ends a test that already failed: the write must return at once.
  if (written.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the writer waits for a reader of the FIFO";
    const int release = open(logFile().c_str(), O_RDONLY | O_NONBLOCK);
    written.wait();
    close(release);
  }
  const int reader = open(logFile().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  log.error("a reader is there");
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);
  std::vector<std::u16string> history;
  log.takeHistory(history);
  EXPECT_TRUE(history.empty());
}

// Lines go only to the user's own file in the user's own folder. A folder that others can
// write to, reach through a link or own, and a log file that someone else made or that has a
// second name, receive nothing (and the history stays empty, as for any line not written).
TEST_F(LogFile, OnlyTheUsersOwnFolderAndFileReceiveLines) {
  const bool root = geteuid() == 0;  // handing files to another user needs root
  const uid_t other = 65534;
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> prepare;  // makes the folder; its TMPDIR
    bool written;
  } cases[] = {
      {"private folder",
       [](const std::string& f) {
         fs::create_directory(f);
         return f;
       },
       true},
      {"folder writable by all",
       [](const std::string& f) {
         fs::create_directory(f);
         chmod(f.c_str(), 01777);
         return f;
       },
       false},
      {"folder reached through a link",
       [](const std::string& f) {
         fs::create_directory(f + "-real");
         fs::create_directory_symlink(f + "-real", f);
         return f;
       },
       false},
      {"folder of another user",
       [&](const std::string& f) {
         fs::create_directory(f);
         if (root) chown(f.c_str(), other, other);
         return f;
       },
       !root},
      {"log file made by another user",
       [&](const std::string& f) {
         fs::create_directory(f);
         std::ofstream(f + "/Dovel.log") << "";
         chmod((f + "/Dovel.log").c_str(), 0600);
         if (root) chown((f + "/Dovel.log").c_str(), other, other);
         return f;
       },
       !root},
      {"log file with a second name",
       [](const std::string& f) {
         fs::create_directory(f);
         std::ofstream(f + "/Dovel.log") << "";
         chmod((f + "/Dovel.log").c_str(), 0600);
         link((f + "/Dovel.log").c_str(), (f + "/copy").c_str());
         return f;
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.prepare(dir + "/case" + std::to_string(n++));
    setenv("TMPDIR", folder.c_str(), 1);
    EXPECT_EQ(writeOneLine("personal data"), c.written ? 1u : 0u);
    std::ifstream in(folder + "/Dovel.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("personal data") != std::string::npos, c.written) << text;
  }
  setenv("TMPDIR", dir.c_str(), 1);
}

// A log of the user's own that group or others may read or write gets no line (the history
// stays empty too) and keeps its mode and its lines: nothing more is added where others may look.
TEST_F(LogFile, ALogThatOthersMayUseGetsNoLineAndKeepsItsMode) {
  const struct {
    mode_t mode;
    bool written;
  } cases[] = {{0600, true},  {0640, false}, {0620, false}, {0604, false},
               {0602, false}, {0666, false}, {0700, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    fs::remove(logFile());
    { std::ofstream(logFile()) << "earlier line\n"; }
    ASSERT_EQ(chmod(logFile().c_str(), c.mode), 0);
    EXPECT_EQ(writeOneLine("signed text"), c.written ? 1u : 0u);
    const std::string text = contents();
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    EXPECT_EQ(text.find("signed text") != std::string::npos, c.written) << text;
    struct stat st {};
    ASSERT_EQ(stat(logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// Only control characters change: a text without them, the system code page's letters,
// backslashes and "%" included, is written exactly as before.
TEST(EscapeForLog, ControlCharactersOnly) {
  const dovel::testcases::Table<std::string, std::string> cases = {
      {"Ivan Petrov, O=Dovel", "Ivan Petrov, O=Dovel"},
      {"\xC8\xE2\xE0\xED \\dir\\file 50%d", "\xC8\xE2\xE0\xED \\dir\\file 50%d"},
      {"a\nb", "a\\nb"},
      {"a\r\n\tb", "a\\r\\n\\tb"},
      {"\x01\x1f\x7f ", "\\x01\\x1f\\x7f "},
      {std::string("a\0b", 3), "a\\x00b"},
  };
  dovel::testcases::expectEach(cases, dovel::win::escapeControls);
}

// A tool's line (UTF-8) escapes what escapeControls escapes and also what ends or hides a line
// elsewhere: the C1 controls, U+2028 and U+2029, and bytes that are no UTF-8, one "\xHH" a byte.
// Letters outside ASCII, and the characters next to the escaped ranges, stay as they are.
TEST(EscapeForTools, LinesOfUtf8Text) {
  const dovel::testcases::Table<std::string, std::string> cases = {
      {"Ivan Petrov, O=Dovel \\dir\\ \"q\" 50%d", "Ivan Petrov, O=Dovel \\dir\\ \"q\" 50%d"},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xF0\x9F\x98\x80",
       "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xF0\x9F\x98\x80"},
      {"a\r\n\tb\x1b\x7f", "a\\r\\n\\tb\\x1b\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\xC2\x80"
       "b\xC2\x85"
       "c\xC2\x9F",
       "a\\xc2\\x80b\\xc2\\x85c\\xc2\\x9f"},       // C1
      {"\xC2\xA0\xC2\x7F", "\xC2\xA0\\xc2\\x7f"},  // U+00A0 stays; C2 before no continuation
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours stay
      {"\xFF\x80\xD0", "\\xff\\x80\\xd0"},  // no UTF-8: a stray, a lone and a cut byte
      {"\xC0\x8A\xED\xA0\x80", "\\xc0\\x8a\\xed\\xa0\\x80"},  // overlong, a surrogate
  };
  dovel::testcases::expectEach(cases, dovel::win::escapeUtf8);
}

// Between quotes, a quote and a backslash are escaped too, so the closing quote is the text's end.
TEST(EscapeForTools, QuotedText) {
  const dovel::testcases::Table<std::string, std::string> cases = {
      {"Private Key", "\"Private Key\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\xC2\x85\xFF", "\"a\\nb\\xc2\\x85\\xff\""},
  };
  dovel::testcases::expectEach(cases, dovel::win::quoteUtf8);
}

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatForLog(format, args);
  va_end(args);
  return text;
}

std::string printed(const char* format, ...) {
  char text[Logger::MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Texts without control characters come out as printf writes them; every text that fills a
// conversion is escaped, while the format keeps its own characters (a tab included).
TEST(FormatForLog, PrintfForTheFormatEscapesForWhatFillsIt) {
  const std::string longText(5000, 'x');
  const char* const kNull = nullptr;
  const struct {
    std::string formatted, printed;
  } same[] = {
      {formatted("%4d-%02d-%02d %02d(%03d)", 2026, 1, 2, 3, 4),
       printed("%4d-%02d-%02d %02d(%03d)", 2026, 1, 2, 3, 4)},
      {formatted("[%s]%s v%s%.*s", "Dovel", "zlgSignData", "1.0", 5, "---------"),
       printed("[%s]%s v%s%.*s", "Dovel", "zlgSignData", "1.0", 5, "---------")},
      {formatted("0x%lx (%s) %08x %i %u", 0xA0UL, "CKR_PIN_INCORRECT", 5u, -3, 7u),
       printed("0x%lx (%s) %08x %i %u", 0xA0UL, "CKR_PIN_INCORRECT", 5u, -3, 7u)},
      {formatted("%llu %zu %lld %hhd %X %o", 1ULL << 40, size_t(9), -(1LL << 40), 300, 255u, 8u),
       printed("%llu %zu %lld %hhd %X %o", 1ULL << 40, size_t(9), -(1LL << 40), 300, 255u, 8u)},
      {formatted("%.3s|%-6s|%6s|%*d|%-*d|%c", "abcdef", "ab", "cd", 4, 1, 3, 2, 'x'),
       printed("%.3s|%-6s|%6s|%*d|%-*d|%c", "abcdef", "ab", "cd", 4, 1, 3, 2, 'x')},
      {formatted("%5.1f %g %e %p 100%%", 2.25, 0.5, 1e10, static_cast<void*>(nullptr)),
       printed("%5.1f %g %e %p 100%%", 2.25, 0.5, 1e10, static_cast<void*>(nullptr))},
      {formatted("Provider type %d:\t %s", 75, "Name, \xC8\xE2 \\x0A"),
       printed("Provider type %d:\t %s", 75, "Name, \xC8\xE2 \\x0A")},
      {formatted("%s", longText.c_str()), std::string(Logger::MESSAGE_SIZE - 1, 'x')},
      {formatted("%s|%s", "a", longText.c_str()),
       "a|" + std::string(Logger::MESSAGE_SIZE - 3, 'x')},
      // Forms no line uses today are printf's too.
      {formatted("%5%|%d", 1), printed("%5%|%d", 1)},
      {formatted("%.3s|%s", kNull, kNull), printed("%.3s|%s", kNull, kNull)},
      {formatted("%2$s %1$d %3$ls %4$lc", 7, "b", L"w", wint_t(L'c')),
       printed("%2$s %1$d %3$ls %4$lc", 7, "b", L"w", wint_t(L'c'))},
      {(errno = ENOENT, formatted("%m|%m")), (errno = ENOENT, printed("%m|%m"))},
  };
  for (const auto& c : same) EXPECT_EQ(c.formatted, c.printed);
  int count = 0;
  EXPECT_EQ(formatted("ab%n c", &count), "ab c");
  EXPECT_EQ(count, 2);

  const struct {
    std::string formatted, written;
  } escaped[] = {
      {formatted("Id [%s]", "7\n2001-02-03 04:05:06(007)   [INFO ] forged"),
       "Id [7\\n2001-02-03 04:05:06(007)   [INFO ] forged]"},
      {formatted("tab\t%s|%c|%c", "x\ty\r", '\n', '\x01'), "tab\tx\\ty\\r|\\n|\\x01"},
      // The precision cuts the text itself; the width pads it before it is escaped.
      {formatted("%.2s|%4s|%-4s|", "a\nb", "\n", "\n"), "a\\n|   \\n|\\n   |"},
      // An escape that does not fit whole is left out: the cut never splits one.
      {formatted("%s%s", std::string(Logger::MESSAGE_SIZE - 2, 'x').c_str(), "\n"),
       std::string(Logger::MESSAGE_SIZE - 2, 'x')},
      // The same character kept where the format has it and escaped where a value brings it.
      {formatted("\t%s\t%c\x01\r\n", "\t", '\t'), "\t\\t\t\\t\x01\r\n"},
      {formatted("%2$s|%1$c|%3$ls|%4$lc", 0, "\n", L"w\r\n", wint_t(L'\n')),
       "\\n|\\x00|w\\r\\n|\\n"},
  };
  for (const auto& c : escaped) EXPECT_EQ(c.formatted, c.written);
}

// Whatever road a text takes into the log, a formatted line or a whole text, narrow or wide, it
// ends no line: only the format's own characters are written as they are.
TEST_F(LogFile, NoTextStartsALine) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  const char forged[] = "x\n2001-02-03 04:05:06(007)   [INFO ] forged";
  log.writeFormatted(Logger::LEVEL_INFO, "Provider type %d:\t %s", 75, forged);
  log.formatMessage("[%s]", forged);
  log.infoMessage();
  log.info(forged);
  log.writeText(Logger::LEVEL_INFO, forged);
  log.infoWide(u"x\r\n2001-02-03");
  log.setWideMessage(u"x\n2001-02-03");
  log.infoWideMessage();
  std::snprintf(log.message, sizeof log.message, "%s", forged);  // the buffer filled by hand
  log.infoMessage();
  const std::string escaped = "x\\n2001-02-03 04:05:06(007)   [INFO ] forged";
  EXPECT_EQ(texts(), Lines({"INFO |Provider type 75:\t " + escaped, "INFO |[" + escaped + "]",
                            "INFO |" + escaped, "INFO |" + escaped, "INFO |x\\r\\n2001-02-03",
                            "INFO |x\\n2001-02-03", "INFO |" + escaped}));
}

// A line cut at its length ends between escapes, whichever writer wrote it, and a line formatted
// into the message buffer is escaped once: a *Message writer writes what writeFormatted writes.
TEST_F(LogFile, CutBetweenEscapesAndEscapedOnce) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  const std::size_t room = Logger::MESSAGE_SIZE - 1;
  struct Case {
    std::size_t lead;   // characters before the value
    const char* value;  // escaped as four characters ("\x1b") or two ("\n")
    std::string line;   // the text written
  };
  const Case cases[] = {
      {room - 4, "\x1b", std::string(room - 4, 'x') + "\\x1b"},
      {room - 3, "\x1b", std::string(room - 3, 'x')},
      {room - 1, "\x1b", std::string(room - 1, 'x')},
      {room - 2, "\n", std::string(room - 2, 'x') + "\\n"},
      {room - 1, "\n", std::string(room - 1, 'x')},
  };
  Lines expected;
  for (const Case& c : cases) {
    const std::string lead(c.lead, 'x');
    log.writeFormatted(Logger::LEVEL_INFO, "%s%s", lead.c_str(), c.value);
    log.formatMessage("%s%s", lead.c_str(), c.value);
    log.infoMessage();
    expected.insert(expected.end(), 2, "INFO |" + c.line);
  }
  // The format's own tab is kept on both roads; the value's line feed is escaped, once.
  log.writeFormatted(Logger::LEVEL_INFO, "Provider type %d:\t %s", 75, "a\nb");
  log.formatMessage("Provider type %d:\t %s", 75, "a\nb");
  log.infoMessage();
  expected.insert(expected.end(), 2, "INFO |Provider type 75:\t a\\nb");
  EXPECT_EQ(texts(), expected);
}

TEST_F(LogFile, TextIsNeverAFormat) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.info("100% %d %s %n");
  log.infoWide(u"%s%s%s");
  EXPECT_EQ(texts(), Lines({"INFO |100% %d %s %n", "INFO |%s%s%s"}));
}

TEST_F(LogFile, OverLongTextsAreCutNeverOverflowed) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  const std::string longText(10000, 'b');
  const std::string cut(Logger::MESSAGE_SIZE - 1, 'b');

  log.formatMessage("%s", longText.c_str());
  EXPECT_EQ(std::string(log.message), cut);
  log.infoMessage();
  log.info(longText.c_str());

  // A buffer filled to the last byte without a terminator is read no further than its size.
  std::fill(std::begin(log.message), std::end(log.message), 'c');
  log.infoMessage();

  const std::u16string longWide(10000, u'ж');
  log.setWideMessage(longWide.c_str());
  EXPECT_EQ(std::u16string(log.wideMessage), std::u16string(Logger::MESSAGE_SIZE - 1, u'ж'));
  log.infoWideMessage();
  std::fill(std::begin(log.wideMessage), std::end(log.wideMessage), u'z');
  log.infoWideMessage();
  log.infoWide(longWide.c_str());

  // A cut inside a surrogate pair drops its first half, so the rest still converts.
  std::u16string pairs = std::u16string(Logger::MESSAGE_SIZE - 2, u'a') + u"\U0001F600";
  log.setWideMessage(pairs.c_str());
  EXPECT_EQ(std::u16string(log.wideMessage), std::u16string(Logger::MESSAGE_SIZE - 2, u'a'));

  EXPECT_EQ(texts(), Lines({"INFO |" + cut, "INFO |" + cut,
                            "INFO |" + std::string(Logger::MESSAGE_SIZE - 1, 'c'),
                            "INFO |" + std::string(Logger::MESSAGE_SIZE - 1, '\xE6'),
                            "INFO |" + std::string(Logger::MESSAGE_SIZE - 1, 'z'),
                            "INFO |" + std::string(Logger::MESSAGE_SIZE - 1, '\xE6')}));
}

TEST_F(LogFile, HistoryStartStopAndTake) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.info("before start");
  log.startStoreInHistory();
  log.info("first");
  log.debug(nullptr);
  log.errorWide(u"второй");
  log.stopStoreInHistory();
  log.info("after stop");

  std::vector<std::u16string> history;
  log.takeHistory(history);
  ASSERT_EQ(history.size(), 2u);
  std::string first(history[0].begin(), history[0].end());
  ASSERT_EQ(first.back(), '\n');
  EXPECT_EQ(levelAndText(first.substr(0, first.size() - 1)), "INFO |first");
  EXPECT_EQ(history[1].substr(history[1].size() - 15), u"[ERROR] второй\n");

  std::vector<std::u16string> again;
  log.takeHistory(again);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(texts().size(), 4u);  // the file has every line
}

TEST_F(LogFile, ErrorLines) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.logPkcs11Error("C_Login", 0xA0);
  log.logPkcs11Error("C_Initialize", 0);
  log.logPkcs11Error("C_EX_SignData", 0x80000001UL);
  SetLastError(ERROR_ACCESS_DENIED);
  log.logLastError();
  SetLastError(0xC0000005u);
  log.logLastError();
  EXPECT_EQ(texts(),
            Lines({
                "ERROR|Error in function C_Login, code = 0xa0 (CKR_PIN_INCORRECT)",
                "ERROR|Error in function C_Initialize, code = 0x0 (Unknown function)",
                "ERROR|Error in function C_EX_SignData, code = 0x80000001 (Unknown function)",
                "ERROR|GetLastError: 00000005",
                "ERROR|GetLastError: c0000005",
            }));
}

TEST_F(LogFile, FlushProfilerWritesTimingsAtDebugAndKeepsThem) {
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.profiler.start("C_Login");
  log.profiler.stop();
  ProfilerEntity total("total zlgSignData");
  log.profiler.push(total);
  log.flushProfiler();
  Lines lines = texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("DEBUG|Call C_Login duration: 00:00:0", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("DEBUG|Call total zlgSignData duration: 00:00:0", 0), 0u) << lines[1];
  EXPECT_EQ(log.profiler.finished().size(), 2u);
}

TEST_F(LogFile, TemporaryDirectoryNames) {
  // A directory with Cyrillic letters is found again (file names here are UTF-8).
  std::string cyrillic = dir + "/журнал";
  ASSERT_TRUE(fs::create_directory(cyrillic));
  setenv("TMPDIR", cyrillic.c_str(), 1);
  {
    Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
    log.info("here");
  }
  EXPECT_TRUE(fs::exists(cyrillic + "/Dovel.log"));

  // A path longer than the log path limit gives a logger that writes nothing.
  std::string deep = dir + "/" + std::string(240, 'd');
  ASSERT_TRUE(fs::create_directory(deep));
  setenv("TMPDIR", deep.c_str(), 1);
  Logger log(Logger::LEVEL_DEBUG, "Dovel.log");
  log.info("dropped");
  EXPECT_TRUE(log.logPath().empty());
  EXPECT_TRUE(fs::is_empty(deep));
}

}  // namespace
