// The GOST module's signature check on any PKCS#7 and any detached content.
#include <string>

#include "gost_host.h"

using namespace gosttest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LM_FUNCTION_LIST* lm = fuzzutil::gostModule();
  fuzzutil::Input in(data, size);
  const uint8_t choice = in.byte();
  std::string content = (choice & 1) ? in.piece() : std::string();
  std::string pkcs7 = in.rest();
  lm->lmVerifyPkcs7(reinterpret_cast<const CK_BYTE*>(pkcs7.data()), pkcs7.size(),
                    (choice & 1) ? reinterpret_cast<const CK_BYTE*>(content.data()) : nullptr,
                    content.size());
  return 0;
}
