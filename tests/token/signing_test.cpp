// Hash-and-sign and PKCS#7 signatures made on the soft token, checked with openssl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "textconv.h"
#include "token_fixture.h"

namespace tokentest {
namespace {

const std::u16string kId = u"3";

class SigningTest : public TokenApiTest {
 protected:
  void SetUp() override {
    TokenApiTest::SetUp();
    layout(1, 1, 1, 0);
    std::vector<uint8_t> der = makeKeyAndCertificate(rutoken(), 0, "3", "/CN=Signer/O=Dovel Test");
    certificatePath_ = dir_ + "/signer.der";
    writeFile(certificatePath_, std::string(der.begin(), der.end()));
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    writeFile(path, content);
    return path;
  }

  // A signing name's call and the bytes it signs.
  template <typename Result>
  struct Form {
    const char* name;
    std::function<Result(TokenApi&)> call;
    std::string signedBytes;
  };
  using Pkcs7Form = Form<std::optional<std::u16string>>;
  using HashForm = Form<std::vector<std::u16string>>;
  // The PKCS#7 names over text, 8-bit text, Base64 and files, and the hash-and-sign names over
  // text, 8-bit text with a zero byte, Base64 starting with a zero byte and a file.
  std::vector<Pkcs7Form> pkcs7Forms(const std::u16string& id, int detached);
  std::vector<HashForm> hashForms(const std::u16string& id);

  // openssl cms verifies the Base64 SignedData with the certificate (DER) as its only possible
  // signer, chained to the test CA; an attached signature carries exactly the signed bytes.
  void expectPkcs7Verifies(const std::u16string& signature, const std::string& signedBytes,
                           int detached, const std::string& certificateDer);
  // The hash is GOST R 34.11-94 of exactly the signed bytes (as openssl computes it), the
  // signature verifies with the certificate's key, and the third text is the signature reversed.
  void expectHashSignVerifies(const std::vector<std::u16string>& result,
                              const std::string& signedBytes, const std::string& certificateDer);

  std::string certificatePath_;
};

std::u16string wide8(const std::string& utf8) {
  auto text = utf8ToWide(utf8.c_str());
  return text ? std::u16string(text.get()) : std::u16string();
}

std::string bytesOf(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<SigningTest::HashForm> SigningTest::hashForms(const std::u16string& id) {
  const std::u16string pin = wide(kUserPin);
  std::string zeroFirst("\0\x01\x02 Base64", 10);
  return {
      {"wide text as UTF-16LE",
       [=](TokenApi& a) { return a.hashSignDataW(1, id, pin, u"AB\u0416"); },
       std::string("A\0B\0\x16\x04", 6)},
      {"8-bit text with a zero byte",
       [=](TokenApi& a) { return a.hashSignDataA(1, id, pin, std::string("a\0b", 3)); },
       std::string("a\0b", 3)},
      {"Base64 starting with a zero byte",
       [=](TokenApi& a) {
         std::vector<uint8_t> bytes(zeroFirst.begin(), zeroFirst.end());
         return a.hashSignDataBase64(1, id, pin, base64Of(bytes));
       },
       zeroFirst},
      {"file",
       [=](TokenApi& a) { return a.hashSignFile(1, id, pin, file("data.bin", "file\ncontent")); },
       "file\ncontent"},
  };
}

std::vector<SigningTest::Pkcs7Form> SigningTest::pkcs7Forms(const std::u16string& id,
                                                            int detached) {
  const std::u16string pin = wide(kUserPin);
  std::string binary("\0\xff\x10 binary\0tail", 14);
  return {
      {"wide text", [=](TokenApi& a) { return a.signDataW(1, id, pin, u"AB", detached); },
       std::string("A\0B\0", 4)},
      {"8-bit text", [=](TokenApi& a) { return a.signDataA(1, id, pin, binary, detached); },
       binary},
      {"Base64",
       [=](TokenApi& a) {
         std::vector<uint8_t> bytes(binary.begin(), binary.end());
         return a.signDataBase64(1, id, pin, base64Of(bytes), detached);
       },
       binary},
      {"file",
       [=](TokenApi& a) { return a.signFile(1, id, pin, file("doc.txt", "document\n"), detached); },
       "document\n"},
      // The name arrives in the system code page; the file itself is named in UTF-8.
      {"file with a Cyrillic name",
       [=](TokenApi& a) {
         std::string path = file("Документ.txt", "текст\n");
         return a.signFile(1, id, pin, wideToAnsiString(wide8(path).c_str()), detached);
       },
       "текст\n"},
  };
}

void SigningTest::expectPkcs7Verifies(const std::u16string& signature,
                                      const std::string& signedBytes, int detached,
                                      const std::string& certificateDer) {
  file("signature.der", bytesOf(unbase64(signature)));
  std::string content = file("content.bin", signedBytes);
  std::string signer = file("signer.der.tmp", certificateDer);
  dovel::testprocess::Result pem =
      run({"openssl", "x509", "-inform", "DER", "-in", signer, "-out", dir_ + "/signer.pem"});
  ASSERT_EQ(pem.status, 0) << pem.output;
  // clang-format off
  std::vector<std::string> verify = {"openssl", "cms", "-verify", "-engine", "gost", "-binary",
                                     "-inform", "DER", "-in", dir_ + "/signature.der", "-nointern",
                                     "-certfile", dir_ + "/signer.pem", "-CAfile", caPath(), "-out",
                                     dir_ + "/verified.bin"};
  // clang-format on
  if (detached) {
    verify.push_back("-content");
    verify.push_back(content);
  }
  dovel::testprocess::Result verified = run(verify);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(readFile(dir_ + "/verified.bin"), signedBytes);
}

void SigningTest::expectHashSignVerifies(const std::vector<std::u16string>& result,
                                         const std::string& signedBytes,
                                         const std::string& certificateDer) {
  ASSERT_EQ(result.size(), 3u);
  std::vector<uint8_t> hash = unbase64(result[0]), signature = unbase64(result[1]),
                       mirror = unbase64(result[2]);
  ASSERT_EQ(hash.size(), 32u);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(std::equal(signature.rbegin(), signature.rend(), mirror.begin(), mirror.end()));

  std::string input = file("input.bin", signedBytes);
  dovel::testprocess::Result digest = run({"openssl", "dgst", "-engine", "gost", "-md_gost94",
                                           "-binary", "-out", dir_ + "/hash.bin", input});
  ASSERT_EQ(digest.status, 0) << digest.output;
  EXPECT_EQ(bytesOf(hash), readFile(dir_ + "/hash.bin"));

  file("hash.sig.in", bytesOf(hash));
  file("sig.bin", bytesOf(signature));
  std::string signer = file("signer.der.tmp", certificateDer);
  dovel::testprocess::Result verified =
      run({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-certin", "-inkey", signer,
           "-keyform", "DER", "-in", dir_ + "/hash.sig.in", "-sigfile", dir_ + "/sig.bin"});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos)
      << verified.output;
}

// Each input form hashes and signs exactly its bytes with the key of the id.
TEST_F(SigningTest, HashAndSignOfEveryInputForm) {
  for (const HashForm& form : hashForms(kId)) {
    SCOPED_TRACE(form.name);
    std::vector<std::u16string> result = form.call(api());
    ASSERT_EQ(code(), 0) << newLog();
    expectHashSignVerifies(result, form.signedBytes, readFile(certificatePath_));
    EXPECT_EQ(openSessions(), 0u);
  }
  // A wrong PIN signs nothing.
  newLog();
  EXPECT_TRUE(api().hashSignDataA(1, kId, u"wrong", "data").empty());
  EXPECT_EQ(code(), 6);
  EXPECT_NE(newLog().find("Error in function C_Login, code = 0xa0 (CKR_PIN_INCORRECT)"),
            std::string::npos);
}

// Attached and detached PKCS#7 from text, 8-bit text, Base64 and files, each verified by
// openssl cms against the test CA; an attached signature carries exactly the signed bytes.
TEST_F(SigningTest, Pkcs7OfEveryInputFormVerifiesWithOpenssl) {
  for (int detached : {0, 1}) {
    for (const Pkcs7Form& form : pkcs7Forms(kId, detached)) {
      SCOPED_TRACE(std::string(form.name) + (detached ? ", detached" : ", attached"));
      auto signature = form.call(api());
      ASSERT_TRUE(signature.has_value()) << newLog();
      ASSERT_EQ(code(), 0);
      expectPkcs7Verifies(*signature, form.signedBytes, detached, readFile(certificatePath_));
      EXPECT_EQ(openSessions(), 0u);
    }
  }
}

// Two key pairs under one id, as a token that another program made may hold them, with the
// certificate of the one or of the other: every signing name signs with the certificate's key.
TEST_F(SigningTest, OfTwoKeyPairsUnderOneIdTheCertificatesKeySigns) {
  const std::u16string pin = wide(kUserPin);
  ASSERT_EQ(rutoken().control->twinKeyPairs(1), CKR_OK);
  makeKeyPair(rutoken(), 0, "5");
  KeysOfId held = keysById(rutoken(), 0)["5"];
  ASSERT_EQ(held.privateKeys, 2u);
  ASSERT_EQ(held.publicValues.size(), 2u);
  for (size_t pair = 0; pair < 2; ++pair) {
    SCOPED_TRACE(pair == 0 ? "certificate of the first pair" : "certificate of the second pair");
    std::vector<uint8_t> der =
        issueCertificate(held.publicValues[pair], "/CN=Pair " + std::to_string(pair));
    const std::string certificate = bytesOf(der);
    ASSERT_TRUE(api().putCertificate(1, u"5", pin, wide(base64Of(der))));
    for (int detached : {0, 1}) {
      for (const Pkcs7Form& form : pkcs7Forms(u"5", detached)) {
        SCOPED_TRACE(std::string(form.name) + (detached ? ", detached" : ", attached"));
        auto signature = form.call(api());
        ASSERT_TRUE(signature.has_value()) << newLog();
        EXPECT_EQ(code(), 0);
        expectPkcs7Verifies(*signature, form.signedBytes, detached, certificate);
      }
    }
    for (const HashForm& form : hashForms(u"5")) {
      SCOPED_TRACE(form.name);
      std::vector<std::u16string> result = form.call(api());
      EXPECT_EQ(code(), 0) << newLog();
      expectHashSignVerifies(result, form.signedBytes, certificate);
    }
    EXPECT_TRUE(api().deleteCertificate(1, u"5", pin));
    EXPECT_EQ(openSessions(), 0u);
  }
}

// No signature comes back that the id's certificate would refuse: a certificate of another key
// under the id gives 35 on both roads, and so do several private keys without a certificate for
// a raw signature, and a library whose PKCS#7 signature another key of the id made. A single key
// without a certificate still hashes and signs; a PKCS#7 signature needs the certificate it carries
// (28).
TEST_F(SigningTest, NoSignatureThatTheCertificateOfTheIdWouldRefuse) {
  const std::u16string pin = wide(kUserPin);
  struct Case {
    const char* name;
    const char* id;
    std::function<void()> make;
    int32_t pkcs7Code, hashCode;
  } cases[] = {
      {"a certificate of another key", "6",
       [&] {
         makeKeyPair(rutoken(), 0, "6");
         std::string other = readFile(certificatePath_);  // the certificate of id 3's key
         ASSERT_TRUE(
             api().putCertificate(1, u"6", pin, wide(base64Of({other.begin(), other.end()}))));
       },
       35, 35},
      {"two private keys, no certificate", "7",
       [&] {
         ASSERT_EQ(rutoken().control->twinKeyPairs(1), CKR_OK);
         makeKeyPair(rutoken(), 0, "7");
       },
       28, 35},
      {"one private key, no certificate", "8", [&] { makeKeyPair(rutoken(), 0, "8"); }, 28, 0},
      // The library answers CKR_OK with a signature that another key of the id made.
      {"a library that signs with another key of the id", "9",
       [&] {
         ASSERT_EQ(rutoken().control->twinKeyPairs(1), CKR_OK);
         makeKeyPair(rutoken(), 0, "9");
         KeysOfId held = keysById(rutoken(), 0)["9"];
         ASSERT_EQ(held.publicValues.size(), 2u);
         std::vector<uint8_t> der = issueCertificate(held.publicValues[0], "/CN=First pair");
         ASSERT_TRUE(api().putCertificate(1, u"9", pin, wide(base64Of(der))));
         ASSERT_EQ(rutoken().control->otherKeySignatures(100), CKR_OK);
       },
       35, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::u16string id = wide(c.id);
    newLog();
    for (int detached : {0, 1}) {
      for (const Pkcs7Form& form : pkcs7Forms(id, detached)) {
        SCOPED_TRACE(form.name);
        EXPECT_FALSE(form.call(api()).has_value());
        EXPECT_EQ(code(), c.pkcs7Code);
      }
    }
    for (const HashForm& form : hashForms(id)) {
      SCOPED_TRACE(form.name);
      EXPECT_EQ(form.call(api()).empty(), c.hashCode != 0);
      EXPECT_EQ(code(), c.hashCode);
    }
    if (c.hashCode == 35 || c.pkcs7Code == 35) {
      EXPECT_NE(newLog().find(std::string("with id=[") + c.id + "]"), std::string::npos);
    }
    EXPECT_EQ(openSessions(), 0u);
  }
}

// Size limits of the file to sign, on sparse files: 10 MiB for an attached PKCS#7, 100 MiB for a
// detached one and for hashing; sizes beyond 32 bits and files that are not regular are refused.
TEST_F(SigningTest, FileSizeLimits) {
  const std::u16string pin = wide(kUserPin);
  auto sparse = [&](const std::string& name, off_t size) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  const off_t MiB = 1024 * 1024;
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<bool(TokenApi&)> call;  // true when a result came back
    int32_t code;
  } cases[] = {
      {"attached, 10 MiB",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("a", 10 * MiB), 0).has_value(); },
       0},
      {"attached, 10 MiB + 1",
       [&](TokenApi& a) {
         return a.signFile(1, kId, pin, sparse("b", 10 * MiB + 1), 0).has_value();
       },
       40},
      {"attached, 11 MiB",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("c", 11 * MiB), 0).has_value(); },
       40},
      {"detached, 11 MiB",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("c", 11 * MiB), 1).has_value(); },
       0},
      {"hash, 100 MiB",
       [&](TokenApi& a) { return !a.hashSignFile(1, kId, pin, sparse("d", 100 * MiB)).empty(); },
       0},
      {"hash, 100 MiB + 1",
       [&](TokenApi& a) {
         return !a.hashSignFile(1, kId, pin, sparse("e", 100 * MiB + 1)).empty();
       },
       40},
      {"detached, 100 MiB + 1",
       [&](TokenApi& a) {
         return a.signFile(1, kId, pin, sparse("e", 100 * MiB + 1), 1).has_value();
       },
       40},
      {"hash, 4 GiB + 1 (beyond 32 bits)",
       [&](TokenApi& a) {
         return !a.hashSignFile(1, kId, pin, sparse("f", 4096 * MiB + 1)).empty();
       },
       40},
      {"missing file",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, dir_ + "/none", 1).has_value(); }, 39},
      {"directory", [&](TokenApi& a) { return a.signFile(1, kId, pin, dir_, 1).has_value(); }, 39},
      {"FIFO", [&](TokenApi& a) { return !a.hashSignFile(1, kId, pin, fifo).empty(); }, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool signedIt = c.call(api());
    EXPECT_EQ(code(), c.code);
    EXPECT_EQ(signedIt, c.code == 0);
    std::filesystem::remove(dir_ + "/a");
    EXPECT_EQ(openSessions(), 0u);
  }
}

}  // namespace
}  // namespace tokentest
