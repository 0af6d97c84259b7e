/*
 * Counts where a secret's bytes survive a call: in heap blocks freed while it ran, and on the
 * stack it ran on. The replaced operators send every allocation through malloc and every operator
 * delete through release, which searches a block only while freedCopies holds watchedCount above
 * zero. stackCopies needs no hook: it runs the call on a thread over a fresh mapping and scans
 * that mapping after the join.
 */
#include "freed_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

// What the freeing side looks for; plain storage, so that watching allocates nothing.
constexpr size_t kPatterns = 4;
char watched[kPatterns][256];
size_t watchedLength[kPatterns] = {};
// Zero outside a search, so release frees a block without looking into it.
size_t watchedCount = 0;
size_t hits[kPatterns] = {};

void* allocate(size_t size) {
  // A request for zero bytes still gets a block of its own; running out throws bad_alloc, as plain
  // operator new must.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  for (size_t i = 0; i < watchedCount; ++i) {
    // The whole usable block is searched, not just the size asked for, and a block counts once
    // however many copies it holds.
    if (watchedLength[i] != 0 &&
        memmem(p, malloc_usable_size(p), watched[i], watchedLength[i]) != nullptr)
      ++hits[i];
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace dovel::testmemory {

std::vector<size_t> freedCopies(const std::vector<std::string>& patterns,
                                const std::function<void()>& run) {
  // Patterns are checked and copied before watchedCount is set, so a throw here starts no search.
  if (patterns.size() > kPatterns) throw std::invalid_argument("too many patterns");
  std::vector<size_t> counts(patterns.size(), 0);
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].size() >= sizeof watched[i])
      throw std::invalid_argument("a pattern of 256 bytes or more");
    std::memcpy(watched[i], patterns[i].data(), patterns[i].size());
    watchedLength[i] = patterns[i].size();
    hits[i] = 0;
  }
  watchedCount = patterns.size();
  run();
  // Set back to zero at once, so the blocks freed while the counts are copied out are not
  // searched.
  watchedCount = 0;
  for (size_t i = 0; i < patterns.size(); ++i) counts[i] = hits[i];
  return counts;
}

namespace {

// Large enough for a whole signing call through the plug-in, the token library and OpenSSL, with
// a sanitizer's larger frames.
constexpr size_t kStackSize = 16 << 20;

void* runCall(void* call) {
  (*static_cast<const std::function<void()>*>(call))();
  return nullptr;
}

}  // namespace

std::vector<size_t> stackCopies(const std::vector<std::string>& patterns,
                                const std::function<void()>& run) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) throw std::invalid_argument("an empty pattern");
  }
  // A fresh anonymous mapping reads as zeros, so any copy found afterwards was written while run
  // ran.
  void* stack =
      mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  struct Unmap {
    void* at;
    ~Unmap() { munmap(at, kStackSize); }
  } mapped{stack};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstack(&attributes, stack, kStackSize);
  pthread_t thread;
  if (error == 0)
    error = pthread_create(&thread, &attributes, runCall, const_cast<std::function<void()>*>(&run));
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  pthread_join(thread, nullptr);
  std::vector<size_t> counts;
  const char* begin = static_cast<const char*>(stack);
  const char* end = begin + kStackSize;
  for (const std::string& pattern : patterns) {
    size_t count = 0;
    for (const char* at = begin;
         (at = static_cast<const char*>(
              memmem(at, size_t(end - at), pattern.data(), pattern.size()))) != nullptr;
         ++at) {
      ++count;
    }
    counts.push_back(count);
  }
  return counts;
}

}  // namespace dovel::testmemory
