#pragma once
// FIFOs put where a program keeps its files, and a bound on the call that meets them: a program
// that opens a FIFO as it would open a file waits for the other end for ever. The bound only ends
// a test that has already failed; a sound call returns at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace dovel::testfifo {

// Makes a FIFO at `path` (mode 0600); false when it cannot.
inline bool make(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `call` and waits at most `seconds` for it. A call still running then waits on one of
// `fifos`, maybe again and again: until it returns, their other ends are opened (a reader's end
// held, so that a writer's lines have somewhere to go, and a writer's end opened and closed over
// and over, so that each wait of a reader ends), and false comes back.
template <typename Call>
bool returnsPromptly(Call&& call, const std::vector<std::string>& fifos, int seconds = 20) {
  auto running = std::async(std::launch::async, std::forward<Call>(call));
  if (running.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
    running.get();
    return true;
  }
  std::vector<int> readers;
  for (const std::string& fifo : fifos)
    readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  do {
    for (const std::string& fifo : fifos) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  } while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  for (int reader : readers)
    if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace dovel::testfifo
