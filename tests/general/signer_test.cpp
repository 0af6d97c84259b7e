// The provider names sign only as the certificate they carry or name: a container whose
// certificate is another key's, or an RSA one (any program may put one there), signs nothing under
// any of the ten signing names, and the certificate chosen in the dialog is never swapped for the
// container's own. Every signature that is made is checked with that certificate by OpenSSL.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capi_admin.h"
#include "capi_handles.h"
#include "fixture.h"
#include "internal.h"
#include "test_files.h"
#include "test_paths.h"

namespace generaltest {
namespace {

using API = DovelPluginGeneralAPI;
using dovel::testfiles::readFile;

// One of the ten names that sign: what it signs, and how a page calls it.
struct SigningName {
  const char* name;
  bool byName;          // a ById name; else the certificate chosen in the dialog signs
  bool cms;             // a CMS signature; else hash and sign
  std::string content;  // the bytes it signs
  std::function<std::vector<std::u16string>(Instance&)> call;
};

class SignerTest : public OneInstanceTest {
 protected:
  void SetUp() override {
    GeneralTest::SetUp();
    writeFile("data.txt", "contents");
    makeInstance();
  }

  void capi(std::vector<std::string> args) {
    args.insert(args.begin(), dovel::testpaths::outDir() + "/dovel-capi");
    run(args);
  }
  void makeContainer(const std::string& container, const std::string& keys,
                     const std::string& subject) {
    capi({"create-container", "--provider", narrow(kRutokenCsp), "--container", container, "--keys",
          keys, "--subject", subject});
  }
  // The DER of a certificate a container keeps with its key.
  static std::string storedCertificate(const std::string& container, DWORD keySpec) {
    auto c = dovel::capi::loadContainer(narrow(kRutokenCsp), container);
    const dovel::capi::StoredKey* key = c ? c->key(keySpec) : nullptr;
    return key == nullptr ? std::string() : std::string(key->cert.begin(), key->cert.end());
  }
  // Puts a certificate on a container's key by hand, as any program may: the stand-in's own
  // import refuses a certificate of another key.
  static void putCertificate(const std::string& container, DWORD keySpec, const std::string& der) {
    auto c = dovel::capi::loadContainer(narrow(kRutokenCsp), container);
    ASSERT_TRUE(c.has_value());
    ASSERT_NE(c->key(keySpec), nullptr);
    c->key(keySpec)->cert.assign(der.begin(), der.end());
    ASSERT_TRUE(dovel::capi::saveContainer(*c));
  }
  // A certificate in "MY" linked by hand to a container's key, as any program may link one.
  static void linkInStore(const std::string& der, const std::string& container, DWORD keySpec) {
    dovel::capi::StoreHandle store;
    store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    dovel::capi::CertHandle cert;
    cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()));
    ASSERT_TRUE(store.h && cert.c);
    std::u16string name = wide(container), provider = kRutokenCsp;
    CRYPT_KEY_PROV_INFO info{name.data(), provider.data(), PROV_GOST_2001_DH, 0, 0,
                             nullptr,     keySpec};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(CertAddCertificateContextToStore(store.h, cert.c, CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
  }

  // The ten names; the ById ones with `container` and no PIN.
  std::vector<SigningName> signingNames(const std::u16string& container) const {
    const std::u16string data = u"data", dataFile = wide(file("data.txt"));
    const std::string utf16("d\0a\0t\0a\0", 8), utf8 = "data", contents = "contents";
    auto one = [](const std::u16string& text) { return std::vector<std::u16string>{text}; };
    return {
        {"cspSignData", false, true, utf16,
         [=](Instance& i) { return one(i.call(&API::cspSignData, data, 0)); }},
        {"cspSignDataAny", false, true, utf8,
         [=](Instance& i) { return one(i.call(&API::cspSignDataAny, utf8, 0)); }},
        {"cspSignFile", false, true, contents,
         [=](Instance& i) { return one(i.call(&API::cspSignFile, dataFile, 0)); }},
        {"cspSignDataById", true, true, utf16,
         [=](Instance& i) {
           return one(i.call(&API::cspSignDataById, 2, container, u"", data, 0));
         }},
        {"cspSignFileById", true, true, contents,
         [=](Instance& i) {
           return one(i.call(&API::cspSignFileById, 2, container, u"", dataFile, 0));
         }},
        {"cspHashSignData", false, false, utf16,
         [=](Instance& i) { return texts(i.call(&API::cspHashSignData, data)); }},
        {"cspHashSignDataAny", false, false, utf8,
         [=](Instance& i) { return texts(i.call(&API::cspHashSignDataAny, utf8)); }},
        {"cspHashSignFile", false, false, contents,
         [=](Instance& i) { return texts(i.call(&API::cspHashSignFile, dataFile)); }},
        {"cspHashSignDataById", true, false, utf16,
         [=](Instance& i) {
           return texts(i.call(&API::cspHashSignDataById, 2, container, u"", data));
         }},
        {"cspHashSignDataAnyById", true, false, utf8,
         [=](Instance& i) {
           return texts(i.call(&API::cspHashSignDataAnyById, 2, container, u"", utf8));
         }},
    };
  }

  // Calls a signing name, answering the dialog with `choice` when the name shows it.
  std::vector<std::u16string> sign(const SigningName& name, const std::string& choice) {
    if (!name.byName) answer("certificate " + choice);
    newLines();
    return name.call(dovel());
  }

  // A signature made by `name` checks with the certificate `der`: a CMS signature carries it
  // (and only it) and verifies with it; the hash-and-sign signature verifies with its key, over
  // the hash of what was signed.
  void expectSignedAs(const SigningName& name, const std::vector<std::u16string>& result,
                      const std::string& der) {
    ASSERT_EQ(result.size(), name.cms ? 1u : 3u);
    ASSERT_FALSE(result[0].empty()) << logOf();
    EXPECT_EQ(dovel().cspCode(), 0);
    const std::string pem = pemFile(der);
    if (name.cms) {
      writeFile("signature.der", unbase64(result[0]));
      openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
               file("signature.der"), "-noverify", "-signer", file("signer.pem"), "-out",
               file("content.bin")});
      EXPECT_EQ(readFile(file("content.bin")), name.content);
      EXPECT_EQ(readFile(file("signer.pem")), readFile(pem)) << "the certificate it carries";
      return;
    }
    // The third text is the signature in OpenSSL's byte order.
    const std::string hash = unbase64(result[0]);
    EXPECT_EQ(dovel::win::toHex(reinterpret_cast<const uint8_t*>(hash.data()), hash.size()),
              digestOf(name.content));
    writeFile("hash.bin", hash);
    writeFile("signature.bin", unbase64(result[2]));
    openssl({"pkeyutl", "-engine", "gost", "-verify", "-certin", "-inkey", pem, "-in",
             file("hash.bin"), "-sigfile", file("signature.bin")});
  }

  // A certificate as a PEM file, made once for each certificate.
  std::string pemFile(const std::string& der) {
    auto [at, added] = pems_.emplace(der, file("certificate" + std::to_string(pems_.size())));
    if (added) {
      writeFile("certificate.der", der);
      openssl({"x509", "-inform", "DER", "-in", file("certificate.der"), "-out", at->second});
    }
    return at->second;
  }
  // The GOST R 34.11-94 hash of `content` by OpenSSL, in hexadecimal, made once for each content.
  std::string digestOf(const std::string& content) {
    auto [at, added] = digests_.emplace(content, std::string());
    if (added) {
      writeFile("content.bin", content);
      std::string line =
          openssl({"dgst", "-engine", "gost", "-md_gost94", "-r", file("content.bin")});
      size_t end = line.find(" *");
      at->second = end == std::string::npos ? line : line.substr(end - 64, 64);
    }
    return at->second;
  }

  // The name failed with its failure value and code 13, and its log says why.
  void expectRefused(const SigningName& name, const std::vector<std::u16string>& result) {
    EXPECT_EQ(result, std::vector<std::u16string>(name.cms ? 1 : 3, u""));
    EXPECT_EQ(dovel().cspCode(), 13);
    bool said = false;
    for (const LogLine& line : newLines()) {
      EXPECT_EQ(line.text.find(" - SUCCESS"), std::string::npos) << line.text;
      said |= line.level == "ERROR" &&
              line.text == "The container's key and the certificate do not match";
    }
    EXPECT_TRUE(said);
  }

 private:
  std::map<std::string, std::string> pems_, digests_;
};

// Alice's container given Bob's certificate, then an RSA one, then its own back. The "MY" store
// is filled anew from it each time, so the dialog offers what the container holds.
TEST_F(SignerTest, ACertificateOfAnotherKeyOrRsaSignsNothingUnderAnyName) {
  makeContainer("alice", "exchange", "CN=Alice");
  makeContainer("bob", "exchange", "CN=Bob");
  const std::string own = storedCertificate("alice", AT_KEYEXCHANGE),
                    bob = storedCertificate("bob", AT_KEYEXCHANGE);
  capi({"delete-container", "--provider", narrow(kRutokenCsp), "--container", "bob"});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("rsa.key"), "-subj",
           "/CN=Alice", "-days", "1", "-outform", "DER", "-out", file("rsa.der")});
  const std::string rsa = readFile(file("rsa.der"));
  const std::vector<SigningName> names = signingNames(u"alice");
  for (const auto& [what, der] :
       {std::pair{"another key's", bob}, {"RSA", rsa}, {"its own", own}}) {
    SCOPED_TRACE(what);
    putCertificate("alice", AT_KEYEXCHANGE, der);
    ASSERT_EQ(dovel().call(&API::cspPrepareStore), 1);
    for (const SigningName& name : names) {
      SCOPED_TRACE(name.name);
      std::vector<std::u16string> result = sign(name, "1");
      if (der == own) {
        expectSignedAs(name, result, own);
      } else {
        expectRefused(name, result);
      }
    }
  }
}

TEST_F(SignerTest, TheChosenCertificateIsNeverSwappedForTheContainersOwn) {
  std::vector<SigningName> chosenNames;
  for (const SigningName& name : signingNames(u""))
    if (!name.byName) chosenNames.push_back(name);

  // Alice's certificate in "MY", linked to Bob's container (whose own certificate is Bob's): the
  // key is not Alice's, so nothing is signed, least of all as Bob; the chosen one stays Alice's.
  makeContainer("alice", "exchange", "CN=Alice");
  makeContainer("bob", "exchange", "CN=Bob");
  const std::string alice = storedCertificate("alice", AT_KEYEXCHANGE);
  linkInStore(alice, "bob", AT_KEYEXCHANGE);
  for (const SigningName& name : chosenNames) {
    SCOPED_TRACE(name.name);
    expectRefused(name, sign(name, "1"));
  }
  EXPECT_EQ(dovel().call(&API::cspGetSubjectName), u"Alice");
  EXPECT_EQ(unbase64(dovel().call(&API::cspGetCertificate)), alice);

  // A container with both keys, each with a certificate of its own: whichever is chosen signs,
  // with its own key, and stays the chosen certificate.
  makeContainer("both", "signature", "CN=Both Signature");
  const std::string provider = narrow(kRutokenCsp);
  std::string error;
  ASSERT_TRUE(dovel::capi::admin::generateKey({provider, "both", "", AT_KEYEXCHANGE}, "XA", error))
      << error;
  std::vector<uint8_t> made;
  ASSERT_TRUE(dovel::capi::admin::issueCertificate({provider, "both", "", AT_KEYEXCHANGE},
                                                   u"CN=Both Exchange", {}, 30, false, made, error))
      << error;
  ASSERT_EQ(dovel().call(&API::cspPrepareStore), 1);
  for (const auto& [subject, keySpec] :
       {std::pair{"Both Signature", AT_SIGNATURE}, {"Both Exchange", AT_KEYEXCHANGE}}) {
    for (const SigningName& name : chosenNames) {
      SCOPED_TRACE(std::string(name.name) + " as " + subject);
      expectSignedAs(name, sign(name, std::string("subject:") + subject),
                     storedCertificate("both", keySpec));
    }
    EXPECT_EQ(narrow(dovel().call(&API::cspGetSubjectName)), subject);
    EXPECT_EQ(unbase64(dovel().call(&API::cspGetCertificate)), storedCertificate("both", keySpec));
  }
}

}  // namespace
}  // namespace generaltest
