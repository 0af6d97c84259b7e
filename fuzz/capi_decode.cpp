// The CryptoAPI stand-in's decoding of outside input: a certificate's encoding (and the names
// read from it) and a distinguished name's text.
#include <string>
#include <vector>

#include "cryptoapi.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::stateDir();
  fuzzutil::Input in(data, size);
  // The low bit chooses between a certificate's DER and a name's text; for text, bit 1 chooses
  // whether CERT_NAME_STR_REVERSE_FLAG is added.
  const uint8_t choice = in.byte();
  if (choice & 1) {
    std::string der = in.rest();
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          reinterpret_cast<const BYTE*>(der.data()),
                                                          static_cast<DWORD>(der.size()));
    if (context == nullptr) return 0;
    // Flags 0 read the subject's display name, CERT_NAME_ISSUER_FLAG the issuer's.
    for (DWORD flags : {DWORD(0), CERT_NAME_ISSUER_FLAG}) {
      // A null buffer asks only for the size in WCHARs; the second call fills a buffer of that
      // size.
      DWORD needed =
          CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
      if (needed > 0) {
        std::vector<WCHAR> name(needed);
        CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(),
                           needed);
      }
    }
    CertFreeCertificateContext(context);
    return 0;
  }
  const DWORD strType =
      (choice & 2) ? CERT_OID_NAME_STR : (CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
  std::u16string text = in.restUtf16();
  DWORD encodedSize = 0;
  LPCWSTR error = nullptr;
  // The first call only measures; text it refuses ends the input quietly.
  if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), strType, nullptr, nullptr, &encodedSize,
                      &error))
    return 0;
  std::vector<BYTE> encoded(encodedSize);
  // A second call given the measured size must succeed, or the two calls disagree and the fuzzer
  // traps.
  if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), strType, nullptr, encoded.data(),
                      &encodedSize, &error))
    __builtin_trap();
  return 0;
}
