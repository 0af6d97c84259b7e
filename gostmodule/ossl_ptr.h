// Owning pointers for OpenSSL objects: OsslPtr<X509, X509_free>, OsslPtr<BIO, BIO_free>
// and the like.  What a free function returns, where it returns anything, is of no use
// to an owner and is dropped.
#pragma once

#include <memory>

namespace gostmodule {

template <typename T, auto Free>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};

template <typename T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<T, Free>>;

}  // namespace gostmodule
