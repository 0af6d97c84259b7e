// The names of a certificate read from its DER, as a token may hold any bytes: a whole
// certificate, or a name alone so that every kind of attribute value reaches the readers.
#include <openssl/x509.h>

#include "certnames.h"
#include "fuzz_util.h"
#include "ossl_ptr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string der = in.rest();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  if (choice & 1) {
    dovel::ossl::NamePtr name(d2i_X509_NAME(nullptr, &bytes, long(der.size())));
    if (name) {
      distinguishedName(name.get());
      commonName(name.get());
    }
  } else {
    readCertificateNames(bytes, der.size());
  }
  return 0;
}
