// The GOST module's certificate inputs: a certificate request, a certificate to describe as
// text, and a certificate on the token checked against itself as CA with any CRL.
#include <string>

#include "gost_host.h"

using namespace gosttest;

namespace {

Bytes ulongBytes(CK_ULONG value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  return Bytes(p, p + sizeof value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LM_FUNCTION_LIST* lm = fuzzutil::gostModule();
  fuzzutil::Input in(data, size);
  const uint8_t choice = in.byte() % 3;
  if (choice == 0) {
    std::string request = in.rest();
    lm->lmVerifyCertificateRequest(reinterpret_cast<const CK_BYTE*>(request.data()),
                                   request.size());
  } else if (choice == 1) {
    std::string certificate = in.rest();
    ModuleBuffer text;
    lm->lmCertificateBufferToText(reinterpret_cast<const CK_BYTE*>(certificate.data()),
                                  certificate.size(), text.text(), text.length());
  } else {
    std::string crl = in.piece();
    std::string der = in.rest();
    FakeToken token;  // a fresh token for each input: nothing piles up
    CK_OBJECT_HANDLE certificate = token.addObject({{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)},
                                                    {CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509)},
                                                    {CKA_VALUE, Bytes(der.begin(), der.end())}});
    const CK_BYTE* crls[] = {reinterpret_cast<const CK_BYTE*>(crl.data())};
    const CK_ULONG crlLengths[] = {crl.size()};
    lm->lmVerifyCertificate(FakeToken::kSession, certificate, &certificate, 1, nullptr, 0,
                            crl.empty() ? nullptr : crls, crl.empty() ? nullptr : crlLengths,
                            crl.empty() ? 0 : 1);
  }
  return 0;
}
