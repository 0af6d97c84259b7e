#include "answers.h"

#include "atomicfile.h"
#include "filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace dovel::win {
namespace {

std::function<void(const std::string&)>& answerObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

constexpr size_t kMaxAnswersFile = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool sameKind(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The whole answers file, read without following a symbolic link; nullopt (the reason on
// stderr) when it cannot be read as the user's own regular file.
std::optional<std::string> readAnswers(const std::string& path) {
  std::string why;
  UniqueFd file = openStateFile(path, O_RDONLY, why);
  if (file.get() < 0) {
    if (!why.empty()) std::cerr << "[answers] " << path << ": " << why << ": not read" << std::endl;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    std::cerr << "[answers] " << path << ": it belongs to another user: not read" << std::endl;
    return std::nullopt;
  }
  return readAll(file.get(), kMaxAnswersFile);
}

std::optional<std::string> takeFromFile(const std::string& path, const std::string& kind) {
  // One lock file beside the answers file keeps processes that ask at the same time apart, each
  // taking a line of its own; the answers file itself is replaced whole.
  FileLock lock(path + ".lock", true);
  if (!lock.ok()) {
    std::cerr << "[answers] " << path << ".lock: " << lock.why() << ": not read" << std::endl;
    return std::nullopt;
  }
  auto text = readAnswers(path);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);

  // Line ends of either kind, blanks around the kind and the value, and the kind's letter case
  // are all accepted.
  std::optional<std::string> answer;
  size_t taken = lines.size();
  for (size_t i = 0; i < lines.size() && !answer; ++i) {
    const std::string l = trimmed(lines[i]);
    if (l.empty() || l[0] == '#') continue;
    size_t end = 0;
    while (end < l.size() && !isBlank(l[end])) ++end;
    if (!sameKind(l.substr(0, end), kind)) continue;
    answer = trimmed(l.substr(end));
    taken = i;
  }
  if (!answer) return std::nullopt;

  std::string rest;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != taken) rest += lines[i] + '\n';
  }
  if (!writeFileAtomic(path, rest)) {
    // Taking the line again next time would repeat the answer: better none at all.
    std::cerr << "[answers] " << path << " cannot be rewritten: answer not taken" << std::endl;
    return std::nullopt;
  }
  return answer;
}

}  // namespace

void setAnswerObserver(std::function<void(const std::string& kind)> observer) {
  answerObserver() = std::move(observer);
}

std::optional<std::string> askAnswer(const std::string& kind, const std::string& prompt) {
  std::cerr << "[" << kind << "] " << prompt << std::endl;
  if (answerObserver()) answerObserver()(kind);
  const char* path = std::getenv("DOVEL_ANSWERS");
  if (path != nullptr && path[0] != '\0') {
    auto answer = takeFromFile(path, kind);
    // PINs and passwords are never echoed.
    const bool secret =
        kind.find("pin") != std::string::npos || kind.find("password") != std::string::npos;
    std::cerr << "[" << kind << "] answer: "
              << (!answer  ? std::string("(cancel)")
                  : secret ? std::string("(given)")
                           : *answer)
              << std::endl;
    return answer;
  }
  if (::isatty(STDIN_FILENO)) {
    std::cerr << "> " << std::flush;
    std::string line;
    if (std::getline(std::cin, line)) return trimmed(line);
  }
  std::cerr << "[" << kind << "] answer: (cancel)" << std::endl;
  return std::nullopt;
}

}  // namespace dovel::win
