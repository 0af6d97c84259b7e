// Argument checks at their limits, unconvertible text, and bad input to the operations: each
// gets its code and a log line, and leaves no handle (the fixture's teardown checks).
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "csp_fixture.h"

namespace csptest {
namespace {

using namespace std::string_literals;

// Builds a string of count UTF-16 code units of c, so each limit row hits an exact length; for
// example, chars(64) is 64 units of '1'.
std::u16string chars(size_t count, char16_t c = u'1') { return std::u16string(count, c); }

// Each row runs one validator directly on the fixture's TokenCSP and checks three things: its bool
// result, the code it set, and its ERROR line in the log.
TEST_F(CspTest, ChecksAtTheirLimits) {
  struct Row {
    const char* name;
    std::function<bool(TokenCSP&)> check;
    bool accepted;
    int32_t ownCode;  // set by a refusal over a limit; 0: none
    const char* message;
  };
  // A high surrogate with no low surrogate after it is not valid UTF-16, so converting this text
  // fails; the uuid and PIN rows use it to reach their "cannot be converted" refusals.
  std::u16string lone = u"12\xD800"s;
  // Limits are tested in pairs: the last accepted length, then one more. The uuid limit depends on
  // the CSP number: 63 units pass on 1, but 64 fail on 1 and 5, while 255 pass on 6 and 256 fail.
  // Empty, zero-holding and unconvertible text is refused with code 0 and only a log line. An
  // empty PIN and missing custom oids are accepted. Oids over 512 are refused with neither a code
  // nor a message.
  const Row rows[] = {
      {"csp 1", [](TokenCSP& t) { return t.validateCspNumber(1); }, true, 0, nullptr},
      {"csp 6", [](TokenCSP& t) { return t.validateCspNumber(6); }, true, 0, nullptr},
      {"csp 0", [](TokenCSP& t) { return t.validateCspNumber(0); }, false, 19,
       "VALIDATOR: CSP number not in [1..6] range"},
      {"csp 7", [](TokenCSP& t) { return t.validateCspNumber(7); }, false, 19,
       "VALIDATOR: CSP number not in [1..6] range"},
      {"uuid 63 on 1", [](TokenCSP& t) { return t.validateUuid(1, chars(63)); }, true, 0, nullptr},
      {"uuid 64 on 1", [](TokenCSP& t) { return t.validateUuid(1, chars(64)); }, false, 27,
       "VALIDATOR: uuid size limited by 255 bytes"},
      {"uuid 64 on 5", [](TokenCSP& t) { return t.validateUuid(5, chars(64)); }, false, 27,
       "VALIDATOR: uuid size limited by 255 bytes"},
      {"uuid 255 on 6", [](TokenCSP& t) { return t.validateUuid(6, chars(255)); }, true, 0,
       nullptr},
      {"uuid 256 on 6", [](TokenCSP& t) { return t.validateUuid(6, chars(256)); }, false, 27,
       "VALIDATOR: uuid size limited by 255 bytes"},
      {"uuid empty", [](TokenCSP& t) { return t.validateUuid(1, u""); }, false, 0,
       "VALIDATOR: uuid is empty"},
      {"uuid zero inside", [](TokenCSP& t) { return t.validateUuid(1, u"ab\0cd"s); }, false, 0,
       "VALIDATOR: uuid cannot be converted"},
      {"uuid lone surrogate", [&](TokenCSP& t) { return t.validateUuid(6, lone); }, false, 0,
       "VALIDATOR: uuid cannot be converted"},
      {"pin empty", [](TokenCSP& t) { return t.validateUserPin(u""); }, true, 0, nullptr},
      {"pin 64", [](TokenCSP& t) { return t.validateUserPin(chars(64)); }, true, 0, nullptr},
      {"pin 65", [](TokenCSP& t) { return t.validateUserPin(chars(65)); }, false, 22,
       "VALIDATOR: User PIN size limited by 64 chars"},
      {"pin zero inside", [](TokenCSP& t) { return t.validateUserPin(u"\0"s); }, false, 0,
       "VALIDATOR: userPinW cannot be converted"},
      {"pin lone surrogate", [&](TokenCSP& t) { return t.validateUserPin(lone); }, false, 0,
       "VALIDATOR: userPinW cannot be converted"},
      {"dataW 1048576", [](TokenCSP& t) { return t.validateDataW(chars(1048576)); }, true, 0,
       nullptr},
      {"dataW 1048577", [](TokenCSP& t) { return t.validateDataW(chars(1048577)); }, false, 27,
       "VALIDATOR: DataW size limited by 4194304 bytes"},
      {"dataW empty", [](TokenCSP& t) { return t.validateDataW(u""); }, false, 0,
       "VALIDATOR: DataW is empty"},
      {"data 4194304", [](TokenCSP& t) { return t.validateData(std::string(4194304, 'a')); }, true,
       0, nullptr},
      {"data 4194305", [](TokenCSP& t) { return t.validateData(std::string(4194305, 'a')); }, false,
       27, "VALIDATOR: Data size limited by 4194304 bytes"},
      {"data empty", [](TokenCSP& t) { return t.validateData(""); }, false, 0,
       "VALIDATOR: Data is empty"},
      {"file 4096", [](TokenCSP& t) { return t.validateFileName(std::string(4096, 'f')); }, true, 0,
       nullptr},
      {"file 4097", [](TokenCSP& t) { return t.validateFileName(std::string(4097, 'f')); }, false,
       42, "VALIDATOR: File name limited by 4096 chars"},
      {"file empty", [](TokenCSP& t) { return t.validateFileName(""); }, false, 0,
       "VALIDATOR: File name is empty"},
      {"subject 1024", [](TokenCSP& t) { return t.validateSubjectDn(chars(1024)); }, true, 0,
       nullptr},
      {"subject 1025", [](TokenCSP& t) { return t.validateSubjectDn(chars(1025)); }, false, 25,
       "VALIDATOR: subjectDN size limited by 1024 chars"},
      {"subject empty", [](TokenCSP& t) { return t.validateSubjectDn(u""); }, false, 0,
       "VALIDATOR: subjectDN is empty"},
      {"oids missing", [](TokenCSP& t) { return t.validateCustomOids(std::nullopt); }, true, 0,
       nullptr},
      {"oids 512", [](TokenCSP& t) { return t.validateCustomOids(chars(512)); }, true, 0, nullptr},
      {"oids 513", [](TokenCSP& t) { return t.validateCustomOids(chars(513)); }, false, 0, nullptr},
      {"certificate 65536", [](TokenCSP& t) { return t.validateCertificate(chars(65536)); }, true,
       0, nullptr},
      {"certificate 65537", [](TokenCSP& t) { return t.validateCertificate(chars(65537)); }, false,
       24, "VALIDATOR: Certificate size limited by 65536 chars"},
      {"certificate empty", [](TokenCSP& t) { return t.validateCertificate(u""); }, false, 0,
       "VALIDATOR: Certificate is empty"},
      {"fio 256", [](TokenCSP& t) { return t.validateFio(chars(256)); }, true, 0, nullptr},
      {"fio 257", [](TokenCSP& t) { return t.validateFio(chars(257)); }, false, 25,
       "VALIDATOR: FIO size limited by 256 chars"},
      {"fio empty", [](TokenCSP& t) { return t.validateFio(u""); }, false, 0,
       "VALIDATOR: FIO is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The code is reset before each row; otherwise a refusal that set a code would still show in
    // code() for a following row that expects 0.
    csp().resetErrorCode();
    // Reads and discards the log so far, so the newLog() call after the check returns only this
    // row's lines.
    newLog();
    EXPECT_EQ(row.check(csp()), row.accepted);
    EXPECT_EQ(code(), row.ownCode);
    std::string log = newLog();
    // Rows with no message, that is the accepted ones and the oids refusal, do not check the log
    // text.
    if (row.message != nullptr) {
      EXPECT_NE(log.find(std::string("[ERROR] ") + row.message), std::string::npos) << log;
    }
    // If the code line is missing, find gives npos, which is never less than the message's
    // position, so EXPECT_LT fails too.
    if (row.ownCode != 0) {
      // The code line comes before the message.
      std::string line = "### errorCode [" + std::to_string(row.ownCode) + "] ###";
      EXPECT_LT(log.find(line), log.find(row.message)) << log;
    }
  }
}

// Every operation given a refused argument must return no result, end with code 33, and log a
// VALIDATOR error. It must also log the check's own code where it has one, acquire no context and
// leave no handles.
TEST_F(CspTest, RefusedArgumentsGive33AndTheLogShowsTheChecksCode) {
  // A usable container with PIN 1234 makes sure that only the refused argument can stop each call.
  makeContainer({1, u"box", "1234"});
  writeFile("data.bin", {1, 2, 3});
  // A low surrogate with no high surrogate before it is invalid UTF-16, so converting it fails.
  std::u16string lone = u"\xDC00"s;
  struct Row {
    const char* name;
    std::function<bool(TokenCSP&)> call;  // true when it gave a result
    int32_t ownCode;
  };
  // ownCode is the code the refusing check logs, for example 19 for the CSP number, 27 for uuid or
  // data size, 22 for the PIN and 42 for the file name. Text with a zero or an unconvertible
  // character logs none.
  const Row rows[] = {
      {"certificate csp 0", [](TokenCSP& t) { return bool(t.getCertificate(0, u"box")); }, 19},
      {"subject uuid 64", [](TokenCSP& t) { return bool(t.getSubjectName(1, chars(64))); }, 27},
      {"sign pin 65",
       [](TokenCSP& t) { return bool(t.signDataW(1, u"box", chars(65), u"data", 0)); }, 22},
      {"sign dataW empty",
       [](TokenCSP& t) { return bool(t.signDataW(1, u"box", u"1234", u"", 0)); }, 0},
      {"sign data 4194305",
       [](TokenCSP& t) {
         // 4194305 is one byte over the Data limit that the previous test accepted at 4194304.
         return bool(t.signDataA(1, u"box", u"1234", std::string(4194305, 'x'), 1));
       },
       27},
      {"sign file name 4097",
       [](TokenCSP& t) { return bool(t.signFile(1, u"box", u"1234", std::string(4097, 'f'), 0)); },
       42},
      {"hash csp 7",
       [](TokenCSP& t) { return !t.hashSignDataA(7, u"box", u"1234", "data").empty(); }, 19},
      {"hash dataW 1048577",
       [](TokenCSP& t) { return !t.hashSignDataW(1, u"box", u"1234", chars(1048577)).empty(); },
       27},
      {"hash data empty",
       [](TokenCSP& t) { return !t.hashSignDataA(1, u"box", u"1234", "").empty(); }, 0},
      {"hash file empty name",
       [](TokenCSP& t) { return !t.hashSignFile(1, u"box", u"1234", "").empty(); }, 0},
      // Text that cannot be passed on whole is refused, never cut or replaced.
      {"pin lone surrogate",
       [&](TokenCSP& t) { return !t.hashSignDataA(1, u"box", lone, "data").empty(); }, 0},
      {"pin of one zero",
       [](TokenCSP& t) { return bool(t.signDataA(1, u"box", u"\0"s, "data", 0)); }, 0},
      {"pin cut at a zero",
       [](TokenCSP& t) { return bool(t.signDataA(1, u"box", u"1234\0x"s, "data", 0)); }, 0},
      {"container lone surrogate",
       [&](TokenCSP& t) { return bool(t.getCertificate(1, u"box" + lone)); }, 0},
      {"container cut at a zero",
       [](TokenCSP& t) { return bool(t.signDataA(1, u"box\0x"s, u"1234", "data", 0)); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    newLog();
    EXPECT_FALSE(row.call(csp()));
    // The code left at the end is 33 even for rows whose check first logged its own code, so 33 is
    // set after it.
    EXPECT_EQ(code(), 33);
    std::string log = newLog();
    EXPECT_NE(log.find("[ERROR] VALIDATOR: "), std::string::npos) << log;
    if (row.ownCode != 0) {
      EXPECT_NE(log.find("### errorCode [" + std::to_string(row.ownCode) + "] ###"),
                std::string::npos)
          << log;
    }
    // The last system error, then the code line at ERROR.
    size_t codeLine = log.find("[ERROR] ### errorCode [33] ###");
    ASSERT_NE(codeLine, std::string::npos) << log;
    // The inner rfind finds the newline that ends the line before the code line; the outer one
    // finds the start of that earlier line. Together with the EXPECT_LT below, this places the
    // GetLastError line directly before the code line.
    size_t lineStart = log.rfind('\n', log.rfind('\n', codeLine) - 1);
    EXPECT_NE(log.find("[ERROR] GetLastError: ", lineStart), std::string::npos) << log;
    EXPECT_LT(log.find("[ERROR] GetLastError: ", lineStart), codeLine) << log;
    // The refusal must happen before any context is acquired.
    EXPECT_EQ(log.find("Acquiring CSP context"), std::string::npos) << log;
    // A refused call must leave no handles open.
    EXPECT_EQ(dovel::capi::control::liveHandles().total(), 0);
  }
  // The certificate's own refusal line.
  csp().getCertificate(0, u"box");
  EXPECT_NE(newLog().find("Failed Proverka Dannyh !!!! "), std::string::npos);
}

// Files that cannot be read are refused with the same code by both signFile and hashSignFile: a
// missing file, a directory and a FIFO give 39, and a file one byte over the size limit gives 40.
// The log names the file, and no context is acquired.
TEST_F(CspTest, BadFilesAreRefusedWithTheReadersCode) {
  makeContainer({1, u"box", ""});
  // A directory and a FIFO exist under their names but are not regular files.
  ASSERT_EQ(::mkdir(file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  {
    std::FILE* big = std::fopen(file("big.bin").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    // ftruncate sets the size without writing any data, giving 104857601 bytes, one more than the
    // 104857600 the next test accepts.
    ASSERT_EQ(::ftruncate(::fileno(big), 104857601), 0);  // sparse: one byte over the limit
    std::fclose(big);
  }
  struct Row {
    std::string name;
    int32_t code;
  } rows[] = {
      {file("missing.bin"), 39},
      {file("folder"), 39},
      {file("fifo"), 39},  // refused at once, never waited on
      {file("big.bin"), 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    newLog();
    EXPECT_FALSE(csp().signFile(1, u"box", u"", row.name, 1).has_value());
    EXPECT_EQ(code(), row.code);
    // hashSignFile must report the same code as signFile for the same file.
    EXPECT_TRUE(csp().hashSignFile(1, u"box", u"", row.name).empty());
    EXPECT_EQ(code(), row.code);
    std::string log = newLog();
    // The file's name is logged even when the file is refused.
    EXPECT_NE(log.find("File to sign: [" + row.name + "]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Acquiring CSP context"), std::string::npos) << log;
  }
}

// The largest file there may be: one byte more is refused with 40 (above).
TEST_F(CspTest, FileOfExactlyTheLimitIsSigned) {
  makeContainer({1, u"box", ""});
  std::FILE* limit = std::fopen(file("limit.bin").c_str(), "wb");
  ASSERT_NE(limit, nullptr);
  // 104857600 bytes, that is 100 × 1048576, is the largest size accepted.
  ASSERT_EQ(::ftruncate(::fileno(limit), 104857600), 0);  // sparse
  std::fclose(limit);
  EXPECT_TRUE(csp().signFile(1, u"box", u"", file("limit.bin"), 1).has_value());
  EXPECT_EQ(code(), 0);
  EXPECT_NE(logText().find("File size: [104857600] bytes"), std::string::npos);
}

// The file is written under a UTF-8 name, but the operation receives the name as the single-byte
// string below and must still open that same file.
TEST_F(CspTest, FileNameInTheSystemCodePageReachesTheFile) {
  makeContainer({1, u"box", ""});
  writeFile("данные.bin", {'x', 0, 'y'});
  // "данные" in Windows-1251.
  std::string name = file("\xE4\xE0\xED\xED\xFB\xE5.bin");
  auto result = csp().hashSignFile(1, u"box", u"", name);
  // A successful hashSign result has three elements, the same count as for the right PIN below.
  // The log is printed if the check fails.
  EXPECT_EQ(result.size(), 3u) << logText();
  EXPECT_EQ(code(), 0);
}

// A missing container gives code 7 from all three operations. A wrong PIN gives 47 after PIN
// attempts are logged for both key kinds. An empty PIN sets no PIN. The PIN text never appears in
// the log.
TEST_F(CspTest, MissingContainerWrongPinAndEmptyPin) {
  // The container is on provider 3, has PIN 1234 and holds only a signature key.
  makeContainer({3, u"guarded", "1234", {AT_SIGNATURE}});
  EXPECT_FALSE(csp().signDataW(3, u"no-such", u"", u"data", 0).has_value());
  EXPECT_EQ(code(), 7);
  EXPECT_TRUE(csp().hashSignDataW(3, u"no-such", u"", u"data").empty());
  EXPECT_EQ(code(), 7);
  EXPECT_FALSE(csp().getSubjectName(3, u"no-such").has_value());
  EXPECT_EQ(code(), 7);

  newLog();
  EXPECT_FALSE(csp().signDataA(3, u"guarded", u"0000", "data", 0).has_value());
  EXPECT_EQ(code(), 47);
  std::string log = newLog();
  // Both PIN attempts are logged, one for the exchange key and one for the signature key.
  EXPECT_NE(log.find("Trying to set KEYEXCHANGE PIN for container"), std::string::npos);
  EXPECT_NE(log.find("Trying to set SIGNATURE PIN for container"), std::string::npos);
  // The wrong PIN's digits must not appear anywhere in the new lines.
  EXPECT_EQ(log.find("0000"), std::string::npos) << "the PIN is never logged";
  EXPECT_TRUE(csp().hashSignDataA(3, u"guarded", u"0000", "data").empty());
  EXPECT_EQ(code(), 47);

  // No PIN sets none: the provider asks for it (the answer here is cancel) and signing fails.
  newLog();
  // Only a nonzero code is required here, because the refusal comes from the provider and not from
  // TokenCSP's checks.
  EXPECT_FALSE(csp().signDataA(3, u"guarded", u"", "data", 0).has_value());
  EXPECT_NE(code(), 0);
  EXPECT_EQ(newLog().find("Trying to set"), std::string::npos);

  // The right PIN, and the key found on the second try: the signature key.
  EXPECT_EQ(csp().hashSignDataA(3, u"guarded", u"1234", "data").size(), 3u);
  EXPECT_EQ(code(), 0);
  // The whole log, from construction on, must not contain the right PIN either.
  EXPECT_EQ(logText().find("1234"), std::string::npos) << "the PIN is never logged";
}

}  // namespace
}  // namespace csptest
