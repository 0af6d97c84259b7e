#pragma once
// Searches memory given back to the heap for a secret. A program that links freed_memory.cpp
// replaces the global operator new and delete with its own pair over malloc and free (for every
// module it loads, too); while a search runs, each block freed through operator delete is
// searched for the secret's bytes before it goes back to the heap.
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

}  // namespace dovel::testmemory
