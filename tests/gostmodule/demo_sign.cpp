// dovel-gostmodule-demo: signs a file through qvPKCS11x.so with a key held on
// the test host's fake token, and shows what the token was asked to do.
//
//   dovel-gostmodule-demo DATA OUTDIR [--detached] [--hash-on-token]
//
// Writes OUTDIR/signature.der (PKCS#7 signed data) and OUTDIR/signer.pem.
#include "testhost.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

std::string hex(const gosttest::Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

int run(int argc, char** argv) {
  using namespace gosttest;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATA OUTDIR [--detached] [--hash-on-token]\n", argv[0]);
    return 2;
  }
  CK_FLAGS flags = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--detached") == 0) {
      flags |= 1;
    } else if (std::strcmp(argv[i], "--hash-on-token") == 0) {
      flags |= 2;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return 2;
    }
  }
  const std::string outDir = argv[2];
  Bytes data = readFile(argv[1]);

  FakeToken token;
  PkeyPtr key = makeGostKey("A");
  X509Ptr cert = makeCertificate(key.get(), "Demo token signer");
  auto objects = token.addKeyPair(key.get(), {0x01, 0x02}, cert.get());
  ModuleHost& host = ModuleHost::instance();
  host.initialize();

  ModuleBuffer out;
  static const CK_BYTE kNothing = 0;
  CK_RV rv = host.main()->lmSignPkcs7(FakeToken::kSession, data.empty() ? &kNothing : data.data(), data.size(),
                                      objects.certificate, out.out(), out.length(), 0, nullptr, 0, flags);
  for (const CallRecord& r : token.calls()) {
    std::printf("token: %-20s rv=0x%lx", r.function.c_str(), r.result);
    if (r.function == "C_SignInit" || r.function == "C_DigestInit") std::printf(" mechanism=0x%lx", r.mechanism);
    if (r.function == "C_Sign") std::printf(" input=%s", hex(r.input).c_str());
    if (r.function == "C_DigestUpdate") std::printf(" %zu bytes", r.input.size());
    std::printf("\n");
  }
  if (rv != CKR_OK) {
    std::fprintf(stderr, "lmSignPkcs7 failed: 0x%lx\n", rv);
    return 1;
  }
  writeFile(outDir + "/signature.der", out.bytes());
  writeFile(outDir + "/signer.pem", toPem(cert.get()));
  std::printf("lmSignPkcs7: %lu bytes of PKCS#7 signed data\n", *out.length());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
