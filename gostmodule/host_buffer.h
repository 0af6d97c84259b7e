// Buffers the module hands to the host: malloc'd copies that the host releases
// with lmFreeBuffer.
#pragma once

#include <p11-kit/pkcs11.h>
#include <openssl/bio.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ossl_ptr.h"

namespace gostmodule {

// Copies what the memory buffer holds into a malloc'd buffer for the host,
// with a terminating zero (counted in the length) for texts.
template <typename Byte>
CK_RV handOut(BIO* bio, bool terminate, Byte** output, CK_ULONG* outputLength) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || (size > 0 && data == nullptr)) return CKR_HOST_MEMORY;
  const std::size_t length = static_cast<std::size_t>(size) + (terminate ? 1 : 0);
  auto* buffer = static_cast<Byte*>(std::malloc(length == 0 ? 1 : length));
  if (buffer == nullptr) return CKR_HOST_MEMORY;
  if (size > 0) std::memcpy(buffer, data, static_cast<std::size_t>(size));
  if (terminate) buffer[size] = 0;
  *output = buffer;
  *outputLength = static_cast<CK_ULONG>(length);
  return CKR_OK;
}

// Hands out the DER encoding of an OpenSSL object.
template <typename Object, int (*Encode)(BIO*, const Object*)>
CK_RV handOutDer(Object* object, CK_BYTE** output, CK_ULONG* outputLength) {
  dovel::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || Encode(bio.get(), object) != 1) return CKR_HOST_MEMORY;
  return handOut(bio.get(), false, output, outputLength);
}

}  // namespace gostmodule
