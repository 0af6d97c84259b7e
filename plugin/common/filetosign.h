// The one reader of files to sign, shared by both back ends: regular files only, opened
// non-blocking (a FIFO cannot hold the call) and checked with fstat, a 64-bit size, the whole
// file read in a loop. Each back end gives it its own error codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Logger;

namespace dovel::common {

// Room for bytes that a read fills at once: elements made without a value are not zeroed first,
// which for a file of 100 MiB is a pass over its memory of its own.
template <typename T>
struct UnzeroedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <typename U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// The bytes of a file to sign.
using FileBytes = std::vector<uint8_t, UnzeroedAllocator<uint8_t>>;

enum class FileReadStatus {
  Ok,
  CannotOpen,  // missing, unreadable, not a regular file, or a name with a zero byte or a "?"
               // (a character the code page lacks) inside
  TooLarge,    // larger than the limit; `size` holds the file's size
  NoMemory,    // no buffer of the file's size could be had
  ReadFailed,  // the file shrank or a read failed: never sign a partly read file
};

struct FileToSign {
  FileReadStatus status = FileReadStatus::CannotOpen;
  uint64_t size = 0;  // known from TooLarge on (the file was opened)
  FileBytes bytes;
};

// `fileName` is in the system code page; the file system names files in UTF-8.
FileToSign readFileToSign(const std::string& fileName, uint64_t limit);

// A back end's error codes for a file it cannot sign.
struct FileToSignCodes {
  int32_t cannotRead;  // CannotOpen and ReadFailed
  int32_t tooLarge;
  int32_t noMemory;
};

// The same read for a back end, with the lines both write about it ("File to sign: [...]", its
// size, the failure; `logger` may be null): the whole file, or nullopt after the failure's code
// from `codes` was handed to `setErrorCode`.
std::optional<FileBytes> readFileToSignLogged(Logger* logger, const std::string& fileName,
                                              uint64_t limit, const FileToSignCodes& codes,
                                              const std::function<void(int32_t)>& setErrorCode);

}  // namespace dovel::common
