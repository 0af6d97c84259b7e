// GOST R 34.10-2001 public keys as the module exchanges them with its callers:
// 64 bytes, x then y, each 32 bytes with the least significant byte first.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "ossl_ptr.h"

namespace gostmodule::pubkey {

constexpr std::size_t kPublicKeySize = 64;
constexpr std::size_t kParamsetOidSize = 9;

// Engine parameter-set name ("A", "B", "C", "XA", "XB") of a DER object identifier; null when
// unknown.
const char* paramsetForOid(const unsigned char* der, std::size_t len);

// Why a key could not be made: the key type or a context is missing, or the engine refused a step.
enum class KeyError { None, NoKeyType, NoMemory, Refused };

// A GOST R 34.10-2001 key that holds only the curve of the named parameter set.
dovel::ossl::PkeyPtr keyForParamset(const char* paramset, KeyError* why = nullptr);

// A new key pair on the named parameter set; null when the name is unknown or a step fails.
dovel::ossl::PkeyPtr generateKeyPair(const char* paramset);

// Sets the point given as 64 little-endian bytes as the key's public key (the key must hold a
// curve).
bool setPublicKey(EVP_PKEY* key, const unsigned char* le64);

// Writes the key's public point as 64 little-endian bytes.
bool exportPublicKey(const EVP_PKEY* key, unsigned char* le64);

}  // namespace gostmodule::pubkey
