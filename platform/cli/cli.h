// Command-line conventions shared by the project's tools (dovel-token, dovel-capi and the demo
// drivers): options are long options parsed with getopt_long; an unknown option, a missing value
// or a malformed number is refused with a message naming it and exit status 2; --help prints the
// usage to stdout and exits 0; every error goes to stderr as "TOOL: message".
// Not here: what each option means, which belongs to each tool.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dovel::cli {

// Exit statuses: done, failed while doing it, refused the command line.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Option {
  const char* name;  // without the leading "--"
  bool takesValue;
};

struct Parsed {
  std::vector<std::pair<std::string, std::string>> options;  // in command-line order
  std::vector<std::string> words;                            // everything that is not an option
  bool help = false;                                         // --help or -h was given
};

// Writes "TOOL: MESSAGE" to stderr, the message escaped as dovel::win::escapeUtf8 escapes it.
void error(const char* tool, const std::string& message);

// Parses argv with getopt_long over `table` plus --help/-h. False when an option is unknown,
// ambiguous or lacks its value, or a flag is given a value; the message has been written.
bool parse(const char* tool, int argc, char** argv, const std::vector<Option>& table, Parsed& out);

// parse() and its usual endings: --help prints `usage` to stdout (status kOk); a refused line, or
// no word at all when `needsCommand`, is refused (status kUsage). kGoOn: carry on with `out`.
constexpr int kGoOn = -1;
int start(const char* tool, int argc, char** argv, const std::vector<Option>& table,
          const char* usage, bool needsCommand, Parsed& out);

// A whole decimal number from `min` to `max`; otherwise writes "TOOL: WHAT: ..." and is false.
// `what` names the option ("--days") or the argument ("SLOT").
bool number(const char* tool, const std::string& what, const std::string& text, unsigned long min,
            unsigned long max, unsigned long& value);

// A secret's first line (without CR/LF) read from a file, from standard input, or from the
// terminal with echo off after showing `prompt`. False with `why` set on failure. A file that
// group or others may read is still taken, with a warning on stderr ("TOOL: warning: ...").
bool readSecretFile(const char* tool, const std::string& path, std::string& secret,
                    std::string& why);
bool readSecretLine(std::string& secret, std::string& why);  // next line of standard input
bool promptSecret(const std::string& prompt, std::string& secret, std::string& why);
// Standard input is a terminal, so that a prompt can be answered.
bool interactive();

// A whole input file. False with `why` ("cannot read PATH: " and the system's reason) when it
// cannot be opened or read, a folder among them.
bool readInputFile(const std::string& path, std::string& content, std::string& why);

// A certificate file, DER or PEM (the first certificate), as DER. Anything else is refused with
// `why` set, so that no other file is stored as a certificate.
bool readCertificateFile(const std::string& path, std::vector<unsigned char>& der,
                         std::string& why);

// An output file must not be an input: false, with `why` naming both, when `output` is the same
// file as one of `inputs` (same device and inode, symbolic links followed). Inputs that are
// empty or missing, and an output that does not exist yet, are no conflict.
bool distinctOutput(const std::string& output, const std::vector<std::string>& inputs,
                    std::string& why);

// Writes a tool's output file so that a failure never leaves it half-written or emptied: the
// content goes to a new file in the same folder, which is renamed over `path` (over the file a
// symbolic link names, when `path` is one). A file the user could not open for writing is refused
// and kept. The new file keeps the mode of the file it replaces, else gets 0666 less the umask. A
// device or pipe (/dev/stdout) is written as it stands. False with `why` (the system's reason) on
// failure.
bool writeOutput(const std::string& path, const std::string& content, std::string& why);

// A PIN or other secret held by a tool: its bytes are overwritten when it is dropped.
class Secret {
 public:
  Secret() = default;
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string text;
};

}  // namespace dovel::cli
