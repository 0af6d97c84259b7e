// The back end's check of a PKCS#7 signature that a library handed back, on signatures that the
// openssl tool makes: the certificate's key must have made it, and a signature over signed
// attributes is checked over them, without the data's digest computed again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_process.h"
#include "token_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SignedDataCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dovel::testfiles::writeFile(file("data"), kData);
    // Two certificates with one name and serial: the signer's, and one of another key that a
    // signature naming the signer (by issuer and serial) would also match.
    for (const char* key : {"signer", "other"}) {
      openssl({"genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt", "paramset:A",
               "-out", file(std::string(key) + ".key")});
      openssl({"req", "-engine", "gost", "-new", "-x509", "-key", file(std::string(key) + ".key"),
               "-subj", "/CN=Signer", "-set_serial", "7", "-days", "30", "-md_gost94", "-outform",
               "DER", "-out", file(std::string(key) + ".der")});
    }
    sign("detached", {});
    sign("attached", {"-nodetach"});
    sign("detached-noattr", {"-noattr"});
  }

  void openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    dovel::testprocess::Result ran = dovel::testprocess::run(arguments);
    ASSERT_EQ(ran.status, 0) << ran.output;
  }

  // A signature of the data by the signer's key, as `openssl cms -sign` makes it.
  void sign(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"cms",       "-sign",
                                          "-engine",   "gost",
                                          "-binary",   "-md",
                                          "md_gost94", "-nosmimecap",
                                          "-signer",   file("signer.der"),
                                          "-inkey",    file("signer.key"),
                                          "-in",       file("data"),
                                          "-outform",  "DER",
                                          "-out",      file(name + ".p7s")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    openssl(arguments);
  }

  Bytes bytes(const std::string& name) {
    const std::string text = dovel::testfiles::readFile(file(name));
    return Bytes(text.begin(), text.end());
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  const std::string kData = "A payment order of 1000 roubles\n";
  dovel::testfiles::ScratchDir dir_{"signed-data-check"};
};

TEST_F(SignedDataCheck, TheCertificatesKeyMustHaveMadeTheSignature) {
  const Bytes data(kData.begin(), kData.end());
  Bytes changed = data;
  changed.back() ^= 1;
  struct Case {
    const char* name;
    const char* signature;
    const char* certificate;
    const Bytes* data;  // null: no data given at all
    bool verifies;
  } cases[] = {
      // Over signed attributes: the data is not hashed again, so a detached signature is
      // checked without it.
      {"detached, the data", "detached.p7s", "signer.der", &data, true},
      {"detached, no data given", "detached.p7s", "signer.der", nullptr, true},
      {"attached, the data it carries", "attached.p7s", "signer.der", &data, true},
      {"attached, other data than it carries", "attached.p7s", "signer.der", &changed, false},
      {"another key's certificate of the same name and serial", "detached.p7s", "other.der", &data,
       false},
      {"attached, another key's certificate", "attached.p7s", "other.der", &data, false},
      // Without signed attributes the signature is over the data's digest itself.
      {"no signed attributes, the data", "detached-noattr.p7s", "signer.der", &data, true},
      {"no signed attributes, other data", "detached-noattr.p7s", "signer.der", &changed, false},
      {"no signed attributes, another key's certificate", "detached-noattr.p7s", "other.der", &data,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes signature = bytes(c.signature);
    const uint8_t* given = c.data != nullptr ? c.data->data() : nullptr;
    const size_t length = c.data != nullptr ? c.data->size() : 0;
    EXPECT_EQ(dovel::token::certificateVerifiesSignedData(bytes(c.certificate), signature.data(),
                                                          signature.size(), given, length),
              c.verifies);
  }
}

}  // namespace
