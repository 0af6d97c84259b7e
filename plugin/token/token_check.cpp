// TokenApi: certificates checked with OpenSSL.
#include "token_check.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "ossl_ptr.h"

using gostmodule::X509Ptr;

namespace dovel::token {
namespace {

// A check that fails leaves nothing in OpenSSL's error queue for whoever looks at it next.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The certificate at the start of the bytes, and where OpenSSL stopped reading.
X509Ptr readCertificate(const std::vector<uint8_t>& der, const unsigned char*& end) {
  end = der.data();
  if (der.empty() || der.size() > size_t(LONG_MAX)) return nullptr;
  return X509Ptr(d2i_X509(nullptr, &end, long(der.size())));
}

}  // namespace

bool isOneCertificate(const std::vector<uint8_t>& der) {
  ErrorMark mark;
  const unsigned char* end = nullptr;
  X509Ptr certificate = readCertificate(der, end);
  if (!certificate || end != der.data() + der.size()) return false;
  unsigned char* written = nullptr;
  int length = i2d_X509(certificate.get(), &written);
  bool same = length > 0 && size_t(length) == der.size() &&
              std::memcmp(written, der.data(), der.size()) == 0;
  OPENSSL_free(written);
  return same;
}

}  // namespace dovel::token
