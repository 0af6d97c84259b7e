// Test control of the CryptoAPI stand-in: counters of live handles and a fault switch.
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

// Uses of a certificate context after a CERT_CLOSE_STORE_FORCE_FLAG close of its store freed it
// (as Windows frees it): each such use is refused and counted here, process-wide.
int staleCertificateUses();

// Makes the nth call from now (1 = the next one) of the entry point named `entry`
// (e.g. "CryptSignHashW") fail with `error` as its last error. One shot per entry.
void failCall(const std::string& entry, unsigned nth, DWORD error);
void clearFaults();

}  // namespace dovel::capi::control
