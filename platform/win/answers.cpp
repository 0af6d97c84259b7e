#include "answers.h"

#include "filelock.h"

#include <unistd.h>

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

std::optional<std::string> takeFromFile(const std::string& path, const std::string& kind) {
  // The answers file stays locked for the length of one question, so that processes that ask
  // at the same time each take a line of their own.
  FileLock lock(path, false);
  if (!lock.ok()) return std::nullopt;
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  in.close();

  std::optional<std::string> answer;
  size_t taken = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || l[0] == '#') continue;
    size_t end = l.find(' ');
    std::string lineKind = l.substr(0, end);
    if (lineKind != kind) continue;
    answer = (end == std::string::npos) ? std::string() : l.substr(end + 1);
    taken = i;
    break;
  }
  if (!answer) return std::nullopt;

  // Rewrite in place (the lock is on this inode, so no rename).
  std::ostringstream rest;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != taken) rest << lines[i] << '\n';
  }
  std::ofstream out(path, std::ios::trunc);
  out << rest.str();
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
    const bool secret = kind.find("pin") != std::string::npos || kind.find("password") != std::string::npos;
    std::cerr << "[" << kind << "] answer: "
              << (!answer ? std::string("(cancel)") : secret ? std::string("(given)") : *answer)
              << std::endl;
    return answer;
  }
  if (::isatty(STDIN_FILENO)) {
    std::cerr << "> " << std::flush;
    std::string line;
    if (std::getline(std::cin, line)) return line;
  }
  std::cerr << "[" << kind << "] answer: (cancel)" << std::endl;
  return std::nullopt;
}

}  // namespace dovel::win
