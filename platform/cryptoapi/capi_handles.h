// Scoped holders for CryptoAPI handles: each releases what it holds when it goes out of scope.
#pragma once

#include "cryptoapi.h"

namespace dovel::capi {

struct ProvHandle {
  HCRYPTPROV h = 0;
  ProvHandle() = default;
  ProvHandle(const ProvHandle&) = delete;
  ProvHandle& operator=(const ProvHandle&) = delete;
  ~ProvHandle() {
    if (h) CryptReleaseContext(h, 0);
  }
};
struct KeyHandle {
  HCRYPTKEY h = 0;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (h) CryptDestroyKey(h);
  }
};
struct HashHandle {
  HCRYPTHASH h = 0;
  HashHandle() = default;
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;
  ~HashHandle() {
    if (h) CryptDestroyHash(h);
  }
};
struct CertHandle {
  PCCERT_CONTEXT c = nullptr;
  CertHandle() = default;
  CertHandle(const CertHandle&) = delete;
  CertHandle& operator=(const CertHandle&) = delete;
  ~CertHandle() {
    if (c) CertFreeCertificateContext(c);
  }
};
struct StoreHandle {
  HCERTSTORE h = nullptr;
  StoreHandle() = default;
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  ~StoreHandle() {
    if (h) CertCloseStore(h, CERT_CLOSE_STORE_FORCE_FLAG);
  }
};
struct MsgHandle {
  HCRYPTMSG h = nullptr;
  MsgHandle() = default;
  MsgHandle(const MsgHandle&) = delete;
  MsgHandle& operator=(const MsgHandle&) = delete;
  ~MsgHandle() {
    if (h) CryptMsgClose(h);
  }
};

}  // namespace dovel::capi
