// The GOST engine's own ciphers, MAC and digest, used as the independent reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gost89test {

using Bytes = std::vector<uint8_t>;

// Engine names of the parameter sets of S-box indices 1..5.
const char* cipherParamsetName(int sboxIndex);

// Runs the engine cipher `name` ("gost89", "gost89-cnt", "gost89-cbc") with the parameter set
// chosen through the engine's CRYPT_PARAMS control, feeding the data in one call.
Bytes engineCipher(const std::string& name, int sboxIndex, const Bytes& key, const Bytes& iv,
                   bool encrypt, const Bytes& data);

// ECB of whole blocks by the engine, which has no ECB cipher: its CBC mode with a zero IV, each
// block's input XORed with the cipher text before it on encryption, and the output with it on
// decryption, so that the chaining cancels out.
Bytes engineEcb(int sboxIndex, const Bytes& key, bool encrypt, const Bytes& data);

// The engine's "gost-mac" (4 bytes) of data under the key, with the parameter set of sboxIndex.
Bytes engineMac(int sboxIndex, const Bytes& key, const Bytes& data);

// The engine's "md_gost94" digest.
Bytes engineDigest(const Bytes& data);

// Deterministic test bytes.
Bytes pattern(std::size_t size, uint32_t seed);

std::string hex(const Bytes& b);

}  // namespace gost89test
