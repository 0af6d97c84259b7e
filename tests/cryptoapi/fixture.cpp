/*
 * Implements the CryptoAPI test fixture and its free helpers. SetUp gives each test a fresh
 * directory and points DOVEL_CAPI_HOME, DOVEL_ANSWERS and TMPDIR into it, then records the misuse
 * count. TearDown checks that no handle stayed live and no new misuse was counted, clears injected
 * faults and deletes the directory. Containers are made through the CryptoAPI calls and the admin
 * helpers. The other helpers read key certificates, run programs and verify signatures through
 * OpenSSL with the GOST engine.
 */
#include "fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "capi_admin.h"
#include "capi_counts.h"
#include "test_process.h"

namespace capitest {

const char16_t kProvider[] = u"Halvark GOST R 34.10-2001 Cryptographic Service Provider";
const char kProviderUtf8[] = "Halvark GOST R 34.10-2001 Cryptographic Service Provider";

void CapiTest::SetUp() {
  // Each test points TMPDIR at its own directory; new ones go where the first one did.
  static const std::string parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string base = parent + "/capi-test.XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> path(base.begin(), base.end());
  path.push_back('\0');
  ASSERT_NE(::mkdtemp(path.data()), nullptr);
  dir_ = path.data();
  ::setenv("DOVEL_CAPI_HOME", (dir_ + "/home").c_str(), 1);
  ::setenv("DOVEL_ANSWERS", file("answers").c_str(), 1);
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // Creates the answers file empty, so a PIN prompt with nothing queued finds no answer and
  // cancels.
  std::ofstream(file("answers")).close();
  misuseAtStart_ = dovel::capi::control::misuse();
}

void CapiTest::TearDown() {
  // Every handle is released by the test's end, whatever was open before it.
  dovel::testcapi::expectNothingLeftOrMisused(dovel::capi::control::LiveHandles{}, misuseAtStart_);
  dovel::capi::control::clearFaults();
  // FTW_DEPTH visits entries before their directory, so remove() can delete each one. FTW_PHYS
  // keeps links from being followed, so links made by a test are removed rather than their
  // targets.
  if (!dir_.empty())
    ::nftw(
        dir_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void CapiTest::installProvider(const std::string& name) {
  std::string error;
  ASSERT_TRUE(dovel::capi::admin::installProvider(name, PROV_GOST_2001_DH, error)) << error;
}

void CapiTest::makeContainer(const std::u16string& name, const std::string& pin,
                             const std::vector<DWORD>& keySpecs, bool withCertificates) {
  {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov.h, name.c_str(), kProvider, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
    if (!pin.empty()) {
      // PIN_CHANGE_RECORD takes a non-const char pointer, so it is handed a copy of the PIN.
      std::string copy = pin;
      PIN_CHANGE_RECORD record{0, copy.data()};
      ASSERT_TRUE(
          CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0));
    }
    for (DWORD keySpec : keySpecs) {
      Key key;
      // Each generated key's handle is released at once; the key itself stays in the container.
      ASSERT_TRUE(CryptGenKey(prov.h, keySpec, 0, &key.h)) << std::hex << GetLastError();
    }
  }
  if (!withCertificates) return;
  std::string container = dovel::capi::toUtf8(name);
  for (DWORD keySpec : keySpecs) {
    dovel::capi::admin::KeyRef ref{kProviderUtf8, container, pin, keySpec};
    Bytes der;
    std::string error;
    ASSERT_TRUE(dovel::capi::admin::issueCertificate(ref, u"CN=" + name, {}, 30, false, der, error))
        << error;
  }
}

void CapiTest::answer(const std::string& line) {
  // Append mode, so each call queues one more line behind those already written.
  std::ofstream out(file("answers"), std::ios::app);
  out << line << "\n";
}

void CapiTest::writeFile(const std::string& name, const Bytes& data) const {
  std::ofstream(file(name), std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes CapiTest::readFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep the first argument from being read as a function declaration.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Size protocol on KP_CERTIFICATE. A missing key or a key with no certificate gives an empty
// Bytes, so callers test for emptiness.
Bytes keyCertificate(HCRYPTPROV prov, DWORD keySpec) {
  Key key;
  if (!CryptGetUserKey(prov, keySpec, &key.h)) return Bytes();
  DWORD size = 0;
  if (!CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &size, 0)) return Bytes();
  Bytes der(size);
  if (!CryptGetKeyParam(key.h, KP_CERTIFICATE, der.data(), &size, 0)) return Bytes();
  return der;
}

int run(const std::vector<std::string>& argv, std::string* output) {
  dovel::testprocess::Result result = dovel::testprocess::run(argv);
  if (output != nullptr) *output = result.output;
  return result.status;
}

std::string pem(const Bytes& der, const std::string& label) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With an empty header string, only the label lines around the Base64 body are written.
  PEM_write_bio(bio, label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string hex(const Bytes& data) { return dovel::capi::toHex(data); }

// Loads the GOST engine first so a GOST public key can be decoded. Unreadable DER gives a null
// key. The OpenSSL error queue is cleared so a failure here does not show up in a later check.
dovel::capi::PkeyPtr publicKeyOfCertificate(const Bytes& der) {
  dovel::capi::gostEngine();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
  X509_free(cert);
  ERR_clear_error();
  return dovel::capi::PkeyPtr(key);
}

// Verifies a signature over a ready digest. Only a result of exactly 1 counts, since
// EVP_PKEY_verify gives 0 for a bad signature and a negative value for an error.
bool verifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, dovel::capi::gostEngine());
  bool ok =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0 &&
      EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

}  // namespace capitest
