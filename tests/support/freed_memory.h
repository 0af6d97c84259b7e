#pragma once
// Searches memory left behind for a secret. A program that links freed_memory.cpp replaces the
// global operator new and delete with its own pair over malloc and free (for every module it
// loads, too); while a search runs, each block freed through operator delete is searched for the
// secret's bytes before it goes back to the heap. The stack a call ran on is searched after the
// call returned: a short text lives inside its string object, so a copy on the stack is never
// freed, and stays there until the stack is used again.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dovel::testmemory {

// For each of `patterns` (at most four, each shorter than 256 bytes), the number of blocks freed
// while `run` ran that held it; an empty pattern is never found.
std::vector<size_t> freedCopies(const std::vector<std::string>& patterns,
                                const std::function<void()>& run);

inline size_t freedCopies(const std::string& bytes, const std::function<void()>& run) {
  return freedCopies(std::vector<std::string>{bytes}, run)[0];
}

// For each of `patterns` (non-empty), the number of places that hold it on the stack that `run`
// ran on, once it returned: `run` (which must not throw) is called on a thread of its own, on a
// stack of this function's own that starts out zeroed.
std::vector<size_t> stackCopies(const std::vector<std::string>& patterns,
                                const std::function<void()>& run);

}  // namespace dovel::testmemory
