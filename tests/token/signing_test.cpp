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

  std::string certificatePath_;
};

std::u16string wide8(const std::string& utf8) {
  auto text = utf8ToWide(utf8.c_str());
  return text ? std::u16string(text.get()) : std::u16string();
}

std::string bytesOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The hash is GOST R 34.11-94 of exactly the input bytes (as openssl computes it), the signature
// verifies with the certificate's key, and the third text is the signature reversed.
TEST_F(SigningTest, HashAndSignOfEveryInputForm) {
  const std::u16string pin = wide(kUserPin);
  std::string zeroFirst("\0\x01\x02 Base64", 10);
  struct Case {
    const char* name;
    std::function<std::vector<std::u16string>(TokenApi&)> call;
    std::string signedBytes;
  } cases[] = {
      {"wide text as UTF-16LE", [&](TokenApi& a) { return a.hashSignDataW(1, kId, pin, u"AB\u0416"); },
       std::string("A\0B\0\x16\x04", 6)},
      {"8-bit text with a zero byte",
       [&](TokenApi& a) { return a.hashSignDataA(1, kId, pin, std::string("a\0b", 3)); },
       std::string("a\0b", 3)},
      {"Base64 starting with a zero byte",
       [&](TokenApi& a) {
         return a.hashSignDataBase64(1, kId, pin,
                                     base64Of(std::vector<uint8_t>(zeroFirst.begin(), zeroFirst.end())));
       },
       zeroFirst},
      {"file", [&](TokenApi& a) { return a.hashSignFile(1, kId, pin, file("data.bin", "file\ncontent")); },
       "file\ncontent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> result = c.call(api());
    ASSERT_EQ(code(), 0) << newLog();
    ASSERT_EQ(result.size(), 3u);
    std::vector<uint8_t> hash = unbase64(result[0]), signature = unbase64(result[1]),
                         mirror = unbase64(result[2]);
    ASSERT_EQ(hash.size(), 32u);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(std::equal(signature.rbegin(), signature.rend(), mirror.begin(), mirror.end()));

    std::string input = file("input.bin", c.signedBytes);
    dovel::testprocess::Result digest =
        run({"openssl", "dgst", "-engine", "gost", "-md_gost94", "-binary", "-out", dir_ + "/hash.bin", input});
    ASSERT_EQ(digest.status, 0) << digest.output;
    EXPECT_EQ(bytesOf(hash), readFile(dir_ + "/hash.bin"));

    file("hash.sig.in", bytesOf(hash));
    file("sig.bin", bytesOf(signature));
    dovel::testprocess::Result verified =
        run({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-certin", "-inkey", certificatePath_,
             "-keyform", "DER", "-in", dir_ + "/hash.sig.in", "-sigfile", dir_ + "/sig.bin"});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;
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
  const std::u16string pin = wide(kUserPin);
  std::string binary("\0\xff\x10 binary\0tail", 14);
  for (int detached : {0, 1}) {
    struct Case {
      const char* name;
      std::function<std::optional<std::u16string>(TokenApi&)> call;
      std::string signedBytes;
    } cases[] = {
        {"wide text", [&](TokenApi& a) { return a.signDataW(1, kId, pin, u"AB", detached); },
         std::string("A\0B\0", 4)},
        {"8-bit text", [&](TokenApi& a) { return a.signDataA(1, kId, pin, binary, detached); },
         binary},
        {"Base64",
         [&](TokenApi& a) {
           return a.signDataBase64(1, kId, pin,
                                   base64Of(std::vector<uint8_t>(binary.begin(), binary.end())),
                                   detached);
         },
         binary},
        {"file",
         [&](TokenApi& a) { return a.signFile(1, kId, pin, file("doc.txt", "document\n"), detached); },
         "document\n"},
        // The name arrives in the system code page; the file itself is named in UTF-8.
        {"file with a Cyrillic name",
         [&](TokenApi& a) {
           std::string path = file("Документ.txt", "текст\n");
           return a.signFile(1, kId, pin, wideToAnsiString(wide8(path).c_str()), detached);
         },
         "текст\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (detached ? ", detached" : ", attached"));
      auto signature = c.call(api());
      ASSERT_TRUE(signature.has_value()) << newLog();
      ASSERT_EQ(code(), 0);
      file("signature.der", bytesOf(unbase64(*signature)));
      std::string content = file("content.bin", c.signedBytes);
      std::vector<std::string> verify = {"openssl", "cms", "-verify", "-engine", "gost",
                                         "-binary", "-inform", "DER", "-in",
                                         dir_ + "/signature.der", "-CAfile", caPath(), "-out",
                                         dir_ + "/verified.bin"};
      if (detached) {
        verify.push_back("-content");
        verify.push_back(content);
      }
      dovel::testprocess::Result verified = run(verify);
      EXPECT_EQ(verified.status, 0) << verified.output;
      EXPECT_EQ(readFile(dir_ + "/verified.bin"), c.signedBytes);
      EXPECT_EQ(openSessions(), 0u);
    }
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
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("a", 10 * MiB), 0).has_value(); }, 0},
      {"attached, 10 MiB + 1",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("b", 10 * MiB + 1), 0).has_value(); },
       40},
      {"attached, 11 MiB",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("c", 11 * MiB), 0).has_value(); }, 40},
      {"detached, 11 MiB",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("c", 11 * MiB), 1).has_value(); }, 0},
      {"hash, 100 MiB",
       [&](TokenApi& a) { return !a.hashSignFile(1, kId, pin, sparse("d", 100 * MiB)).empty(); }, 0},
      {"hash, 100 MiB + 1",
       [&](TokenApi& a) { return !a.hashSignFile(1, kId, pin, sparse("e", 100 * MiB + 1)).empty(); },
       40},
      {"detached, 100 MiB + 1",
       [&](TokenApi& a) { return a.signFile(1, kId, pin, sparse("e", 100 * MiB + 1), 1).has_value(); },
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
