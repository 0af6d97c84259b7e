// TokenApi: what OpenSSL tells of a certificate the token is given: whether some bytes are one
// certificate. The token's own objects are read elsewhere; these checks see only bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovel::token {

// Whether the bytes are one DER X.509 certificate as OpenSSL reads it: read whole, no byte left
// over, and written back by OpenSSL as the very same bytes (so no other encoding of it passes).
bool isOneCertificate(const std::vector<uint8_t>& der);

}  // namespace dovel::token
