#include "freed_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// What the freeing side looks for; plain storage, so that watching allocates nothing.
constexpr size_t kPatterns = 4;
char watched[kPatterns][256];
size_t watchedLength[kPatterns] = {};
size_t watchedCount = 0;
size_t hits[kPatterns] = {};

void* allocate(size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  for (size_t i = 0; i < watchedCount; ++i) {
    if (watchedLength[i] != 0 && memmem(p, malloc_usable_size(p), watched[i], watchedLength[i]) != nullptr)
      ++hits[i];
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace dovel::testmemory {

std::vector<size_t> freedCopies(const std::vector<std::string>& patterns,
                                const std::function<void()>& run) {
  if (patterns.size() > kPatterns) throw std::invalid_argument("too many patterns");
  std::vector<size_t> counts(patterns.size(), 0);
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].size() >= sizeof watched[i]) throw std::invalid_argument("a pattern of 256 bytes or more");
    std::memcpy(watched[i], patterns[i].data(), patterns[i].size());
    watchedLength[i] = patterns[i].size();
    hits[i] = 0;
  }
  watchedCount = patterns.size();
  run();
  watchedCount = 0;
  for (size_t i = 0; i < patterns.size(); ++i) counts[i] = hits[i];
  return counts;
}

}  // namespace dovel::testmemory
