/*
 * Shared command-line helpers for the tools. They parse options with GNU getopt_long, after first
 * matching each long option by its whole name, and a start step turns the result into a usage
 * error, help or going on. They also check numbers against a range and read PINs, input files and
 * certificates. Output goes in place to devices and pipes, and otherwise through
 * win::writeFileAtomic at the end of any symbolic-link chain, keeping the old file's mode. PIN
 * text passes through Secret, which zeroes its buffer when destroyed.
 */
#include "cli.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>

#include "atomicfile.h"
#include "escape.h"
#include "ossl_ptr.h"

namespace dovel::cli {

namespace {

// getopt_long returns kFirstLong plus the table index for each long option, above any single-byte
// value such as 'h', ':' or '?', so the two never collide.
constexpr int kFirstLong = 0x100;
// A PIN file holds one line; anything much larger is not one.
constexpr size_t kSecretFileLimit = 64 * 1024;

// Strips trailing newlines and carriage returns, so "1234\r\n" gives "1234".
void chomp(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

void error(const char* tool, const std::string& message) {
  std::cerr << tool << ": " << win::escapeUtf8(message) << "\n";
}

// Each option found goes to out.options with its value (empty for a flag), and -h or --help sets
// out.help. The words left from optind on become out.words. Any unknown or misused option prints
// one error and returns false.
bool parse(const char* tool, int argc, char** argv, const std::vector<Option>& table, Parsed& out) {
  std::vector<option> longOptions;
  for (size_t i = 0; i < table.size(); ++i)
    longOptions.push_back({table[i].name, table[i].takesValue ? required_argument : no_argument,
                           nullptr, kFirstLong + static_cast<int>(i)});
  longOptions.push_back({"help", no_argument, nullptr, 'h'});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  out = Parsed();
  // getopt_long takes any unambiguous prefix of a long option ("--detach" for "--detached"); a
  // misspelling must not pass for an option, so every long option is first matched whole.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    if (word.rfind("--", 0) != 0) continue;
    // The name stops at '=', so "--out=a.pem" is checked as "out".
    std::string name = word.substr(
        2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    const Option* known = nullptr;
    for (const Option& o : table)
      if (name == o.name) known = &o;
    if (!known && name != "help") {
      error(tool, "unknown option --" + name);
      return false;
    }
    // In "--out a.pem" the next word is the value and is skipped, so a value beginning with "--"
    // is not taken for an option.
    if (known && known->takesValue && word.find('=') == std::string::npos) ++i;  // its value
  }
  // opterr 0 silences getopt's own messages, and the leading ':' in ":h" makes a missing value
  // return ':' rather than '?'.
  opterr = 0;
  optind = 0;  // 0: full re-initialisation of GNU getopt, so that a second parse starts afresh
  for (;;) {
    int previous = optind == 0 ? 1 : optind;
    int c = getopt_long(argc, argv, ":h", longOptions.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      out.help = true;
    } else if (c >= kFirstLong) {
      const Option& o = table[static_cast<size_t>(c - kFirstLong)];
      out.options.emplace_back(o.name, optarg ? optarg : "");
    } else {
      // The word getopt stopped at: the one just before optind, or at `previous` for a cluster.
      std::string word = optind > 0 && optind - 1 < argc ? argv[optind - 1] : "";
      // When optind did not move, getopt is inside a cluster of short options such as "-xh", and
      // the word is still at previous.
      if (optind == previous && previous < argc) word = argv[previous];
      std::string name = word.substr(0, word.find('='));
      if (c == ':') {
        if (optopt >= kFirstLong)
          name = std::string("--") + table[static_cast<size_t>(optopt - kFirstLong)].name;
        error(tool, "option " + name + " needs a value");
      } else if (optopt >= kFirstLong && word.find('=') != std::string::npos) {
        error(tool, "option " + name + " takes no value");
      } else if (optopt != 0 && optopt < kFirstLong && word.rfind("--", 0) != 0) {
        error(tool, std::string("unknown option -") + static_cast<char>(optopt));
      } else {
        error(tool, "unknown option " + name);
      }
      return false;
    }
  }
  // GNU getopt_long moves non-option words after the options, so everything from optind on is
  // positional.
  for (int i = optind; i < argc; ++i) out.words.emplace_back(argv[i]);
  return true;
}

// Returns kUsage for a bad command line, kOk after printing usage for --help, or kGoOn when the
// caller should go on with out. needsCommand demands at least one positional word.
int start(const char* tool, int argc, char** argv, const std::vector<Option>& table,
          const char* usage, bool needsCommand, Parsed& out) {
  if (!parse(tool, argc, argv, table, out)) return kUsage;
  if (out.help) {
    std::fputs(usage, stdout);
    return kOk;
  }
  if (needsCommand && out.words.empty()) {
    error(tool, "no command given (try --help)");
    return kUsage;
  }
  return kGoOn;
}

bool number(const char* tool, const std::string& what, const std::string& text, unsigned long min,
            unsigned long max, unsigned long& value) {
  // Only decimal digits pass, so a sign, leading spaces or an empty text fail here, although
  // strtoul would accept them or turn them into 0.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  errno = 0;
  unsigned long n = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
  // errno is cleared above, so ERANGE means this conversion overflowed; "300" with a max of 255
  // fails and prints both bounds.
  if (!digits || errno == ERANGE || n < min || n > max) {
    error(tool, what + ": \"" + text + "\" is not a whole number from " + std::to_string(min) +
                    " to " + std::to_string(max));
    return false;
  }
  value = n;
  return true;
}

// The PIN is the file's first line. A file that its group or others can read is still used after a
// warning: mode 0644 reports every user, 0640 the file's group.
bool readSecretFile(const char* tool, const std::string& path, std::string& secret,
                    std::string& why) {
  win::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
    why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error(tool, "warning: " + path + " holds a PIN and can be read by " +
                    ((st.st_mode & S_IROTH) != 0 ? "every user" : "the file's group") + " (mode " +
                    mode + "); chmod 600 " + path);
  }
  // Swapping the bytes into content puts them in a Secret, whose destructor zeroes them.
  Secret content;
  errno = 0;
  std::optional<std::string> read = win::readAll(file.get(), kSecretFileLimit);
  // errno was cleared before the read, so a failure that leaves it at 0 is reported as the 64 KiB
  // limit being exceeded.
  if (!read) {
    why = "cannot read " + path + ": " +
          (errno != 0 ? std::strerror(errno) : "it is too large for a PIN file");
    return false;
  }
  content.text.swap(*read);
  secret.assign(content.text, 0, content.text.find('\n'));
  chomp(secret);
  return true;
}

bool readSecretLine(std::string& secret, std::string& why) {
  if (!std::getline(std::cin, secret)) {
    why = "standard input ended before the PIN";
    secret.clear();
    return false;
  }
  chomp(secret);
  return true;
}

// There is no size limit here. If open fails, read stays empty and errno still holds open's
// reason; EIO is reported only when errno is 0.
bool readInputFile(const std::string& path, std::string& content, std::string& why) {
  win::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<std::string> read;
  if (file.get() >= 0) {
    errno = 0;
    read = win::readAll(file.get(), std::numeric_limits<std::size_t>::max());
  }
  if (!read) {
    why = "cannot read " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  content.swap(*read);
  return true;
}

// Accepts one certificate as DER or PEM and always returns its DER encoding, re-encoded with
// i2d_X509.
bool readCertificateFile(const std::string& path, std::vector<unsigned char>& der,
                         std::string& why) {
  std::string raw;
  if (!readInputFile(path, raw, why)) return false;
  if (raw.empty()) {
    why = path + " is empty, not a certificate";
    return false;
  }
  dovel::ossl::X509Ptr cert;
  const auto* begin = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char* p = begin;
  cert.reset(d2i_X509(nullptr, &p, static_cast<long>(raw.size())));
  // DER is tried first and must use every byte; trailing data discards it so the PEM reader gets a
  // turn.
  if (cert && p != begin + raw.size()) cert.reset();  // DER with something after it
  if (!cert) {
    dovel::ossl::BioPtr bio(BIO_new_mem_buf(raw.data(), static_cast<int>(raw.size())));
    if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  // Failed parse attempts leave errors queued in OpenSSL; clearing them keeps later OpenSSL calls
  // from reporting them.
  ERR_clear_error();
  unsigned char* encoded = nullptr;
  int n = cert ? i2d_X509(cert.get(), &encoded) : 0;
  if (n <= 0) {
    why = path + " is not a certificate (DER or PEM)";
    return false;
  }
  der.assign(encoded, encoded + n);
  OPENSSL_free(encoded);
  return true;
}

// Compares device and inode, so a hard link or another path to an input is caught too. An output
// that does not exist yet, or an input that cannot be stat'd, passes.
bool distinctOutput(const std::string& output, const std::vector<std::string>& inputs,
                    std::string& why) {
  struct stat out {};
  if (output.empty() || ::stat(output.c_str(), &out) != 0) return true;
  for (const std::string& input : inputs) {
    struct stat in {};
    if (input.empty() || ::stat(input.c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      why = output + " is the same file as the input " + input +
            ": writing it would destroy that input";
      return false;
    }
  }
  return true;
}

bool writeOutput(const std::string& path, const std::string& content, std::string& why) {
  auto failed = [&](int error) {
    why = "cannot write " + path + ": " + std::strerror(error);
    return false;
  };
  struct stat st {};
  // An existing path that is neither a regular file nor a folder, such as /dev/stdout, is
  // truncated and written in place rather than replaced.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    // A terminal, a pipe or a device has no previous content to lose.
    win::UniqueFd stream(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (stream.get() < 0) return failed(errno);
    if (!win::writeAll(stream.get(), content)) return failed(errno != 0 ? errno : EIO);
    return true;
  }
  // The file a chain of symbolic links ends at is the one replaced; the links stay.
  std::string target = path;
  // Follows links by hand and fails with ELOOP after 40. A relative target is resolved against the
  // link's folder, so "out/cur" pointing at "v2.pem" gives "out/v2.pem".
  for (int hops = 0;; ++hops) {
    struct stat link {};
    if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    if (hops == 40) return failed(ELOOP);
    std::vector<char> buffer(static_cast<size_t>(link.st_size > 0 ? link.st_size : 4096) + 1);
    ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size());
    if (n < 0) return failed(errno);
    std::string next(buffer.data(), static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    target =
        next[0] == '/' || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
  }
  struct stat previous {};
  const bool replacing = ::stat(target.c_str(), &previous) == 0;
  if (replacing) {
    // A rename asks only the folder; the file itself must be one the user could write in place.
    win::UniqueFd writable(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (writable.get() < 0) return failed(errno);
  }
  // A replaced file keeps its permission bits. A new one gets 0666 masked by the umask, which can
  // only be read by setting it, hence the immediate restore: umask 022 gives 0644.
  mode_t mode = previous.st_mode & 07777;
  if (!replacing) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  errno = 0;
  if (!win::writeFileAtomic(target, content, mode)) return failed(errno != 0 ? errno : EIO);
  return true;
}

bool interactive() { return ::isatty(STDIN_FILENO) == 1; }

// The prompt goes to standard error, leaving standard output free. TCSAFLUSH turns echo off and
// drops input typed before the prompt, and echo is restored after the line. If the terminal
// settings cannot be read, the PIN is read with echo.
bool promptSecret(const std::string& prompt, std::string& secret, std::string& why) {
  if (!interactive()) {
    why = "standard input is not a terminal";
    return false;
  }
  std::cerr << prompt << std::flush;
  termios saved{};
  bool echoOff = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (echoOff) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  bool ok = static_cast<bool>(std::getline(std::cin, secret));
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::cerr << "\n";
  if (!ok) {
    why = "no PIN was typed";
    secret.clear();
    return false;
  }
  chomp(secret);
  return true;
}

// Zeroes the whole capacity, not just the size, through a volatile pointer so the stores are not
// dropped as dead writes.
Secret::~Secret() {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.capacity(); ++i) p[i] = 0;
}

}  // namespace dovel::cli
