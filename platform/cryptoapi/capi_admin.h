// Administration of the CryptoAPI stand-in, beyond what the Windows interface offers:
// installing providers and issuing certificates for container keys. Used by dovel-capi and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winapi.h"

namespace dovel::capi {

// The name of a Windows or CryptoAPI error value ("NTE_BAD_KEYSET", "ERROR_ACCESS_DENIED"), or its
// number as 0x%08X when it has none here.
std::string errorName(DWORD code);

}  // namespace dovel::capi

namespace dovel::capi::admin {

struct Provider {
  std::string name;  // UTF-8
  DWORD type = 0;
};

// The directory that holds providers, containers and the store (created 0700 on first write).
std::string homeDirectory();

// The installed providers; false with `error` set when their list cannot be read (a list that is
// there and unreadable is not an empty one).
bool installedProviders(std::vector<Provider>& providers, std::string& error);
// Adds a provider; installing one that is already there (its name in any case) changes nothing.
// False with `error` set on failure.
bool installProvider(const std::string& name, DWORD type, std::string& error);

struct KeyRef {
  std::string provider;   // UTF-8
  std::string container;  // UTF-8
  std::string pin;        // system code page; empty: no PIN given
  DWORD keySpec = 0;      // AT_KEYEXCHANGE or AT_SIGNATURE
};

// Generates a key for `key` with parameter set "A" or "XA" (the container must exist and hold no
// key of that kind).
bool generateKey(const KeyRef& key, const std::string& paramSet, std::string& error);

// Issues a certificate for `subjectKey` with the subject given as an X.500 text ("CN=..., O=...,
// C=RU", most significant part last), signed by `issuerKey`, or by the subject key itself when
// `issuerKey.container` is empty; `ca` marks it as a CA certificate. The DER is returned.
bool issueCertificate(const KeyRef& subjectKey, const std::u16string& subject,
                      const KeyRef& issuerKey, int days, bool ca, std::vector<uint8_t>& der,
                      std::string& error);

}  // namespace dovel::capi::admin
