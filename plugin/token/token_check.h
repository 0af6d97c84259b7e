// TokenApi: what OpenSSL tells of a certificate the token holds or is given: whether some bytes
// are one certificate, and whether a signature made with one of the token's keys is the
// certificate's. The token's own objects are read elsewhere; these checks see only bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovel::token {

// Whether the bytes are one X.509 certificate in DER throughout: DER by its own rules
// (isStrictDer), no default value of the certificate's fields written out (version 1, an
// extension not critical), read by OpenSSL whole with no byte left over and written back by
// OpenSSL as the very same bytes.
bool isOneCertificate(const std::vector<uint8_t>& der);

// Whether the public key of the certificate (DER) verifies a raw GOST R 34.10-2001 signature of a
// hash, in the byte order the token's C_Sign gives it. False also when the certificate cannot
// be read.
bool certificateVerifiesHash(const std::vector<uint8_t>& certificate, const uint8_t* hash,
                             size_t hashLength, const uint8_t* signature, size_t signatureLength);

// Whether a PKCS#7 SignedData of one signer names the certificate (DER) as its signer, carries
// `data` byte for byte unless detached, and the certificate's public key made its signature. A
// signature over signed attributes is checked over them, without hashing the data again (their
// messageDigest is the signer's); one without them, over the data's digest. The certificate's
// chain is not looked at.
bool certificateVerifiesSignedData(const std::vector<uint8_t>& certificate,
                                   const uint8_t* signedData, size_t signedDataLength,
                                   const uint8_t* data, size_t dataLength);

}  // namespace dovel::token
