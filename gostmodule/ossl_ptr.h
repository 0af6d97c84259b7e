// Owning pointers for OpenSSL objects: OsslPtr<X509, X509_free> and the like.
#pragma once

#include <memory>

namespace gostmodule {

template <typename T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslFree<T, Free>>;

}  // namespace gostmodule
