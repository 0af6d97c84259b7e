// Scoped holders for CryptoAPI handles: each releases what it holds when it goes out of scope.
#pragma once

#include "cryptoapi.h"

namespace dovel::capi {

// Holds `h` (zero or null when empty) and gives it to `Release` at the end of its scope.
template <typename Handle, auto Release>
struct ScopedHandle {
  Handle h{};
  ScopedHandle() = default;
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (h) Release(h);
  }
};

inline void releaseContext(HCRYPTPROV h) { CryptReleaseContext(h, 0); }
inline void forceCloseStore(HCERTSTORE h) { CertCloseStore(h, CERT_CLOSE_STORE_FORCE_FLAG); }

using ProvHandle = ScopedHandle<HCRYPTPROV, releaseContext>;
using KeyHandle = ScopedHandle<HCRYPTKEY, CryptDestroyKey>;
using HashHandle = ScopedHandle<HCRYPTHASH, CryptDestroyHash>;
using StoreHandle = ScopedHandle<HCERTSTORE, forceCloseStore>;
using MsgHandle = ScopedHandle<HCRYPTMSG, CryptMsgClose>;

// A certificate context: `c` as the platform names one.
struct CertHandle {
  PCCERT_CONTEXT c = nullptr;
  CertHandle() = default;
  CertHandle(const CertHandle&) = delete;
  CertHandle& operator=(const CertHandle&) = delete;
  ~CertHandle() {
    if (c) CertFreeCertificateContext(c);
  }
};

}  // namespace dovel::capi
