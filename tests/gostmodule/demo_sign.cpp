// dovel-gostmodule-demo: signs a file through qvPKCS11x.so with a key held on
// the test host's fake token, and shows what the token was asked to do.
//
//   dovel-gostmodule-demo DATA OUTDIR [--detached] [--hash-on-token]
//
// Writes OUTDIR/signature.der (PKCS#7 signed data) and OUTDIR/signer.pem.
#include "testhost.h"

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <exception>
#include <fstream>
#include <string>

#include "ckrname.h"
#include "cli.h"

namespace {

namespace cli = dovel::cli;
const char* const kTool = "dovel-gostmodule-demo";

const char* const kUsageText =
    "usage: dovel-gostmodule-demo DATA OUTDIR [--detached] [--hash-on-token]\n"
    "Signs DATA through qvPKCS11x.so with a key on the test host's fake token and writes\n"
    "OUTDIR/signature.der (PKCS#7 signed data, DER) and OUTDIR/signer.pem.\n"
    "  --detached        leave the data out of the signature\n"
    "  --hash-on-token   let the token hash the data\n";

// Lower-case hex, two digits per byte, high nibble first. The byte 0x3A becomes "3a": 3 from b >>
// 4, then 'a' from b & 15, which is 10. Empty input gives an empty string.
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
  cli::Parsed parsed;
  const std::vector<cli::Option> options = {{"detached", false}, {"hash-on-token", false}};
  // Any status other than kGoOn from the option parser ends the run with that status, before the
  // words are counted.
  if (int status = cli::start(kTool, argc, argv, options, kUsageText, false, parsed);
      status != cli::kGoOn)
    return status;
  if (parsed.words.size() != 2) {
    cli::error(kTool, "give DATA and OUTDIR (try --help)");
    return cli::kUsage;
  }
  CK_FLAGS flags = 0;
  // Each parsed option adds its bit: --detached sets 1 and --hash-on-token sets 2, so giving both
  // makes 3.
  for (const auto& option : parsed.options) flags |= option.first == "detached" ? 1 : 2;
  const std::string outDir = parsed.words[1];
  std::string why;
  // Both output paths are checked against DATA before anything is read or written, and a refusal
  // counts as a usage error.
  for (const char* name : {"/signature.der", "/signer.pem"}) {
    if (!cli::distinctOutput(outDir + name, {parsed.words[0]}, why)) {
      cli::error(kTool, why);
      return cli::kUsage;
    }
  }
  // Opening DATA here first means errno still describes the failed open when it is reported.
  if (!std::ifstream(parsed.words[0])) {
    cli::error(kTool, "cannot read " + parsed.words[0] + ": " + std::strerror(errno));
    return cli::kFailed;
  }
  Bytes data = readFile(parsed.words[0]);

  FakeToken token;
  PkeyPtr key = makeGostKey("A");
  X509Ptr cert = makeCertificate(key.get(), "Demo token signer");
  // No private key handle is passed to the module below, so it must find the key through this
  // pair's CKA_ID 01 02.
  auto objects = token.addKeyPair(key.get(), {0x01, 0x02}, cert.get());
  ModuleHost& host = ModuleHost::instance();
  host.initialize();

  ModuleBuffer out;
  // An empty vector's data() may be null, so a static byte gives the module a non-null pointer
  // alongside a length of 0.
  static const CK_BYTE kNothing = 0;
  CK_RV rv = host.main()->lmSignPkcs7(FakeToken::kSession, data.empty() ? &kNothing : data.data(),
                                      data.size(), objects.certificate, out.out(), out.length(), 0,
                                      nullptr, 0, flags);
  // The token's call log is printed before the result is checked, so a failed signing still shows
  // what the token was asked.
  for (const CallRecord& r : token.calls()) {
    std::printf("token: %-20s rv=0x%lx", r.function.c_str(), r.result);
    if (r.function == "C_SignInit" || r.function == "C_DigestInit")
      std::printf(" mechanism=0x%lx", r.mechanism);
    if (r.function == "C_Sign") std::printf(" input=%s", hex(r.input).c_str());
    if (r.function == "C_DigestUpdate") std::printf(" %zu bytes", r.input.size());
    std::printf("\n");
  }
  if (rv != CKR_OK) {
    // ckrKnownName gives null for a code it does not name, and the raw value is then printed in
    // hex.
    const char* name = ckrKnownName(rv);
    if (name) cli::error(kTool, std::string("the module could not sign: ") + name);
    else
      std::fprintf(stderr, "%s: the module could not sign: 0x%lx\n", kTool,
                   static_cast<unsigned long>(rv));
    return cli::kFailed;
  }
  const Bytes signature = out.bytes();
  // Because of ||, signer.pem is not written when writing the signature fails; why carries the
  // message of the write that failed.
  if (!cli::writeOutput(outDir + "/signature.der", std::string(signature.begin(), signature.end()),
                        why) ||
      !cli::writeOutput(outDir + "/signer.pem", toPem(cert.get()), why)) {
    cli::error(kTool, why);
    return cli::kFailed;
  }
  std::printf("lmSignPkcs7: %lu bytes of PKCS#7 signed data\n", *out.length());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A std::exception thrown anywhere in run is reported under the tool's name and ends the
    // program with kFailed.
    return run(argc, argv);
  } catch (const std::exception& e) {
    cli::error(kTool, e.what());
    return cli::kFailed;
  }
}
