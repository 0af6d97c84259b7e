// Test control of the CryptoAPI stand-in: counters of live handles, counters of misuse and a fault
// switch.
#pragma once

#include <string>

#include "winapi.h"

namespace dovel::capi::control {

struct LiveHandles {
  int providers = 0;     // provider contexts not released
  int keys = 0;          // key handles not destroyed
  int hashes = 0;        // hash handles not destroyed
  int stores = 0;        // certificate stores not closed
  int certificates = 0;  // certificate contexts not freed (each reference counts)
  int messages = 0;      // messages not closed
  int total() const { return providers + keys + hashes + stores + certificates + messages; }
};

LiveHandles liveHandles();

// What Windows punishes and the stand-in refuses, counted process-wide so that a test can require
// none of it.
struct Misuse {
  // A handle or certificate context used after it was released: freed, destroyed, closed or
  // released a second time, or passed to any other call.
  int releasedHandleUses = 0;
  // A key, hash or message used after the provider context it was made with (or signs with) was
  // released: Windows invalidates them with the context. Destroying or closing one then counts
  // too; the handle is gone with its context.
  int orphanUses = 0;
  // A certificate context used after a CERT_CLOSE_STORE_FORCE_FLAG close of its store freed it
  // (as Windows frees it).
  int staleCertificateUses = 0;
  int total() const { return releasedHandleUses + orphanUses + staleCertificateUses; }
};

Misuse misuse();

// Makes the nth call from now (1 = the next one) of the entry point named `entry`
// (e.g. "CryptSignHashW") fail with `error` as its last error, and the `calls` - 1 calls after it
// too. One fault per entry at a time.
void failCall(const std::string& entry, unsigned nth, DWORD error, unsigned calls = 1);
void clearFaults();

}  // namespace dovel::capi::control
