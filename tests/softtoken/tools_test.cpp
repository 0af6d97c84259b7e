// The soft token from the outside: OpenSC's pkcs11-tool, dovel-token, and the vendor extensions
// over the GOST module, with every signature checked by OpenSSL and its GOST engine.
#include "token_fixture.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <thread>

using namespace softtoken_test;

namespace {

const std::string kPin = "1234";
const std::string kSoPin = "87654321";

class ToolTest : public ::testing::TestWithParam<const char*> {
 public:
  TempDir dir;
  std::string log = dir.file("log");

  std::string f(const std::string& name) const { return dir.file(name); }
  // `foreignLeaks`: pkcs11-tool never frees the subject name it decodes to show a certificate.
  int pkcs11Tool(const std::string& module, std::vector<std::string> args,
                 bool foreignLeaks = false) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", libraryPath(module)});
    return run(args, log, true, foreignLeaks);
  }
  int token(const std::string& module, std::vector<std::string> args) {
    args.insert(args.begin(), {outDir() + "/dovel-token", "--module", module});
    return run(args, log);
  }
  // A file holding `pin`, for dovel-token's --pin-file.
  std::string pinFile(const std::string& pin) const {
    std::string name = f("pin-" + pin);
    writeFile(name, pin + "\n");
    return name;
  }
  int openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return run(args, log);
  }
  std::string output() const { return readText(log); }
  // `init` of the token, with its SO PIN and user PIN from files.
  int initToken(const std::string& module) {
    return token(module, {"init", "--label", "test", "--so-pin-file", pinFile(kSoPin), "--pin-file",
                          pinFile(kPin)});
  }

  // A CA of our own, once per test.
  void makeCa() {
    ASSERT_EQ(openssl({"genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt",
                       "paramset:A", "-out", f("ca.key")}),
              0)
        << output();
    ASSERT_EQ(openssl({"req", "-engine", "gost", "-new", "-x509", "-key", f("ca.key"), "-subj",
                       "/CN=Test CA", "-days", "30", "-out", f("ca.pem")}),
              0)
        << output();
  }

  // A token with a key pair under `id` and a certificate that the CA issued for its public key.
  void provision(const std::string& module, const std::string& id) {
    std::string pub = f(module + "-pub.pem"), cert = f(module + "-cert.pem");
    ASSERT_EQ(token(module, {"init", "--label", "test", "--so-pin-file", pinFile(kSoPin),
                             "--pin-file", pinFile(kPin)}),
              0)
        << output();
    ASSERT_EQ(token(module, {"keygen", "--pin-file", pinFile(kPin), "--id", id}), 0) << output();
    ASSERT_EQ(token(module, {"pubkey", "--id", id, "--out", pub}), 0) << output();
    ASSERT_EQ(openssl({"x509", "-engine", "gost", "-new", "-subj", "/CN=Token User/O=Dovel",
                       "-force_pubkey", pub, "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-days",
                       "30", "-out", cert}),
              0)
        << output();
    ASSERT_EQ(
        token(module, {"import-cert", "--pin-file", pinFile(kPin), "--id", id, "--file", cert}), 0)
        << output();
  }

  int cmsVerify(const std::string& signature, const std::string& content = "") {
    std::vector<std::string> args = {"cms",       "-engine", "gost",       "-verify", "-binary",
                                     "-inform",   "DER",     "-in",        signature, "-CAfile",
                                     f("ca.pem"), "-out",    f("verified")};
    if (!content.empty()) args.insert(args.end(), {"-content", content});
    return openssl(args);
  }
};

INSTANTIATE_TEST_SUITE_P(Vendors, ToolTest, ::testing::ValuesIn(kLibraries));

TEST_P(ToolTest, Pkcs11ToolInitialisesGeneratesSignsAndRefusesAWrongPin) {
  const std::string m = GetParam();
  ASSERT_EQ(pkcs11Tool(m, {"--list-slots"}), 0) << output();
  EXPECT_NE(output().find("Slot 0"), std::string::npos);
  ASSERT_EQ(pkcs11Tool(m, {"--init-token", "--label", "tool", "--so-pin", kSoPin}), 0) << output();
  ASSERT_EQ(pkcs11Tool(m, {"--init-pin", "--so-pin", kSoPin, "--pin", kPin}), 0) << output();
  // Id 31 is the text "1", as the plug-in names keys.
  ASSERT_EQ(pkcs11Tool(m, {"--login", "--pin", kPin, "--keypairgen", "--key-type",
                           "GOSTR3410-2001:A", "--id", "31", "--label", "Public Key"}),
            0)
      << output();
  ASSERT_EQ(pkcs11Tool(m, {"--list-objects", "--login", "--pin", kPin}), 0) << output();
  EXPECT_NE(output().find("Private Key Object; GOSTR3410"), std::string::npos) << output();
  EXPECT_NE(output().find("Public Key Object; GOSTR3410"), std::string::npos) << output();

  Bytes hash(32);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<unsigned char>(i * 7 + 1);
  writeFile(f("hash"), std::string(hash.begin(), hash.end()));
  ASSERT_EQ(pkcs11Tool(m, {"--login", "--pin", kPin, "--sign", "--mechanism", "GOSTR3410", "--id",
                           "31", "--input-file", f("hash"), "--output-file", f("sig")}),
            0)
      << output();
  ASSERT_EQ(readFile(f("sig")).size(), 64u);
  // The raw signature is in the order the GOST engine verifies.
  ASSERT_EQ(token(m, {"pubkey", "--id", "1", "--out", f("pub.pem")}), 0) << output();
  EXPECT_EQ(openssl({"pkeyutl", "-engine", "gost", "-verify", "-pubin", "-inkey", f("pub.pem"),
                     "-in", f("hash"), "-sigfile", f("sig")}),
            0)
      << output();

  EXPECT_NE(pkcs11Tool(m, {"--list-objects", "--login", "--pin", "9999"}), 0);
  EXPECT_NE(output().find("CKR_PIN_INCORRECT"), std::string::npos) << output();
}

TEST_P(ToolTest, Pkcs7SignatureFromTheExtensionVerifiesWithOpenssl) {
  const std::string m = GetParam();
  makeCa();
  provision(m, "1");
  // The stored certificate shows with its subject, without a login.
  ASSERT_EQ(pkcs11Tool(m, {"--list-objects", "--type", "cert"}, true), 0) << output();
  EXPECT_NE(output().find("CN=Token User"), std::string::npos) << output();
  writeFile(f("data.txt"), "data to be signed\n");
  ASSERT_EQ(token(m, {"sign", "--pin-file", pinFile(kPin), "--id", "1", "--in", f("data.txt"),
                      "--out", f("det.p7s"), "--detached"}),
            0)
      << output();
  EXPECT_EQ(cmsVerify(f("det.p7s"), f("data.txt")), 0) << output();
  ASSERT_EQ(token(m, {"sign", "--pin-file", pinFile(kPin), "--id", "1", "--in", f("data.txt"),
                      "--out", f("att.p7s")}),
            0)
      << output();
  EXPECT_EQ(cmsVerify(f("att.p7s")), 0) << output();
  EXPECT_EQ(readText(f("verified")), "data to be signed\n");

  writeFile(f("other.txt"), "data to be signeD\n");
  EXPECT_NE(cmsVerify(f("det.p7s"), f("other.txt")), 0);
  EXPECT_NE(token(m, {"sign", "--pin-file", pinFile("9999"), "--id", "1", "--in", f("data.txt"),
                      "--out", f("x")}),
            0);
}

TEST_P(ToolTest, RequestFromTheExtensionIsSignedByTheTokenKey) {
  const std::string m = GetParam();
  makeCa();
  provision(m, "2");
  ASSERT_EQ(token(m, {"request", "--pin-file", pinFile(kPin), "--id", "2", "--subject",
                      "CN=Request User,O=Dovel", "--out", f("req.der")}),
            0)
      << output();
  EXPECT_EQ(openssl({"req", "-engine", "gost", "-verify", "-noout", "-inform", "DER", "-in",
                     f("req.der")}),
            0)
      << output();
  ASSERT_EQ(openssl({"req", "-engine", "gost", "-noout", "-subject", "-inform", "DER", "-in",
                     f("req.der")}),
            0);
  EXPECT_NE(output().find("Request User"), std::string::npos) << output();
}

// request signs with the one private key under its id, whatever its label or parameter set: one
// made by keygen with parameter set B, or one that pkcs11-tool labelled otherwise. An id that holds
// two private keys names no one key: request refuses it. keygen refuses an id any key holds.
TEST_P(ToolTest, RequestTakesThePrivateKeyOfItsIdWhateverItsLabel) {
  const std::string m = GetParam();
  ASSERT_EQ(initToken(m), 0) << output();
  // pkcs11-tool takes ids in hex: 32 is "2", 33 is "3".
  auto otherLabel = [&](const char* hexId) {
    return pkcs11Tool(m, {"--login", "--pin", kPin, "--keypairgen", "--key-type",
                          "GOSTR3410-2001:A", "--id", hexId, "--label", "Other Key"});
  };
  ASSERT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "1", "--paramset", "B"}), 0)
      << output();
  ASSERT_EQ(otherLabel("32"), 0) << output();
  ASSERT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "3"}), 0) << output();
  ASSERT_EQ(otherLabel("33"), 0) << output();
  for (const std::string id : {"1", "2"}) {
    SCOPED_TRACE(id);
    const std::string request = f("req" + id + ".der");
    EXPECT_EQ(token(m, {"request", "--pin-file", pinFile(kPin), "--id", id, "--subject",
                        "CN=Key " + id, "--out", request}),
              0)
        << output();
    EXPECT_EQ(
        openssl({"req", "-engine", "gost", "-verify", "-noout", "-inform", "DER", "-in", request}),
        0)
        << output();
    size_t before = output().size();
    EXPECT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", id}), 1);
    EXPECT_NE(output().find("is already used on the token", before), std::string::npos) << output();
  }
  size_t before = output().size();
  EXPECT_EQ(token(m, {"request", "--pin-file", pinFile(kPin), "--id", "3", "--subject", "CN=Key 3",
                      "--out", f("req3.der")}),
            1);
  EXPECT_NE(output().find("dovel-token: id \"3\" holds 2 private keys; which one is the id's "
                          "cannot be told",
                          before),
            std::string::npos)
      << output();
  EXPECT_FALSE(std::ifstream(f("req3.der")).good());
}

// The vendor extension's PKCS#7 signature and buffer release.
using Pkcs7Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                            CK_BYTE_PTR*, CK_ULONG*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG,
                            CK_ULONG);
using FreeBuffer = CK_RV (*)(CK_BYTE_PTR);

// A CA, and a key pair with its certificate under id "1" on both libraries' tokens.
struct BothLibrariesProvisioned : ToolTest {
  BothLibrariesProvisioned() {
    makeCa();
    for (const char* m : kLibraries) provision(m, "1");
  }
  void TestBody() override {}
};

// A session of the library logged in as the user, and the token's one certificate.
void openWithCertificate(Library& library, CK_SESSION_HANDLE& session, CK_OBJECT_HANDLE& cert) {
  CK_FUNCTION_LIST* f = library.f;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  ASSERT_EQ(login(f, session, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &cls, sizeof cls};
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjectsInit(session, &search, 1), CKR_OK);
  ASSERT_EQ(f->C_FindObjects(session, &cert, 1, &n), CKR_OK);
  ASSERT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  ASSERT_EQ(n, 1u);
}

// Both libraries in one process share one GOST module; each extension call must reach the
// module with its own library's function list.
TEST(ExtensionTest, BothLibrariesSignThroughOneModuleInOneProcess) {
  BothLibrariesProvisioned t;
  if (::testing::Test::HasFatalFailure()) return;

  using CertInfo = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG*);
  Library qv("qvpkcs11"), rt("rtPKCS11ZMR");
  struct Side {
    Library* lib;
    const char* sign;
    const char* release;
    const char* info;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE cert = 0;
  } sides[] = {{&qv, "pkcs7Sign", "freeBuffer", "getCertificateInfo"},
               {&rt, "C_EX_PKCS7Sign", "C_EX_FreeBuffer", "C_EX_GetCertificateInfoText"}};
  for (Side& side : sides) {
    openWithCertificate(*side.lib, side.session, side.cert);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::string data = "signed twice over";
  writeFile(t.f("data"), data);
  // qvpkcs11, then rtPKCS11ZMR, then qvpkcs11 again: the module's host list changes each time.
  for (int round = 0; round < 3; ++round) {
    Side& side = sides[round % 2];
    auto sign = reinterpret_cast<Pkcs7Sign>(side.lib->symbol(side.sign));
    auto release = reinterpret_cast<FreeBuffer>(side.lib->symbol(side.release));
    ASSERT_TRUE(sign && release);
    CK_BYTE_PTR out = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(sign(side.session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), side.cert,
                   &out, &len, 0, nullptr, 0, 1),
              CKR_OK)
        << "round " << round;
    std::string name = t.f("sig" + std::to_string(round));
    writeFile(name, std::string(reinterpret_cast<char*>(out), len));
    EXPECT_EQ(release(out), CKR_OK);
    EXPECT_EQ(t.cmsVerify(name, t.f("data")), 0) << t.output();
  }

  // Hashing on the token (flag bit 1): the module digests through C_DigestInit/Update/Final.
  {
    auto sign = reinterpret_cast<Pkcs7Sign>(qv.symbol("pkcs7Sign"));
    auto release = reinterpret_cast<FreeBuffer>(qv.symbol("freeBuffer"));
    CK_BYTE_PTR out = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(sign(sides[0].session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(),
                   sides[0].cert, &out, &len, 0, nullptr, 0, 3),
              CKR_OK);
    std::string hashed = t.f("sig-hashed");
    writeFile(hashed, std::string(reinterpret_cast<char*>(out), len));
    release(out);
    CK_ULONG updates = 0;
    ASSERT_EQ(qv.control->callCount("C_DigestUpdate", &updates), CKR_OK);
    EXPECT_GE(updates, 1u);
    EXPECT_EQ(t.cmsVerify(hashed, t.f("data")), 0) << t.output();
  }

  // The certificate text comes from the module as a zero-terminated text.
  auto info = reinterpret_cast<CertInfo>(rt.symbol(sides[1].info));
  CK_CHAR_PTR text = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(info(sides[1].session, sides[1].cert, &text, &len), CKR_OK);
  ASSERT_GT(len, 0u);
  EXPECT_EQ(text[len - 1], 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(text)).find("Token User"), std::string::npos);
  reinterpret_cast<FreeBuffer>(rt.symbol("C_EX_FreeBuffer"))(text);
}

// Both libraries sign at once from two threads: each signature is made on its own library's
// token, with its key, whatever the other library does meanwhile in the one module they share.
TEST(ExtensionTest, BothLibrariesSignAtOnceFromTwoThreads) {
  BothLibrariesProvisioned t;
  if (::testing::Test::HasFatalFailure()) return;

  constexpr int kSignatures = 12;
  Library qv("qvpkcs11"), rt("rtPKCS11ZMR");
  struct Side {
    Library* lib;
    const char* sign;
    const char* release;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE cert = 0;
    Bytes certificate;
    std::vector<std::string> data;
    std::vector<CK_RV> results;
    std::vector<Bytes> signatures;
  } sides[] = {{&qv, "pkcs7Sign", "freeBuffer", 0, 0, {}, {}, {}, {}},
               {&rt, "C_EX_PKCS7Sign", "C_EX_FreeBuffer", 0, 0, {}, {}, {}, {}}};
  for (Side& side : sides) {
    openWithCertificate(*side.lib, side.session, side.cert);
    if (::testing::Test::HasFatalFailure()) return;
    CK_FUNCTION_LIST* f = side.lib->f;
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    ASSERT_EQ(f->C_GetAttributeValue(side.session, side.cert, &value, 1), CKR_OK);
    side.certificate.resize(value.ulValueLen);
    value.pValue = side.certificate.data();
    ASSERT_EQ(f->C_GetAttributeValue(side.session, side.cert, &value, 1), CKR_OK);
    for (int i = 0; i < kSignatures; ++i)
      side.data.push_back(std::string(side.sign) + " signs " + std::to_string(i));
  }
  ASSERT_NE(sides[0].certificate, sides[1].certificate);

  auto signAll = [](Side* side) {
    auto sign = reinterpret_cast<Pkcs7Sign>(side->lib->symbol(side->sign));
    auto release = reinterpret_cast<FreeBuffer>(side->lib->symbol(side->release));
    for (std::string& data : side->data) {
      CK_BYTE_PTR out = nullptr;
      CK_ULONG length = 0;
      side->results.push_back(sign(side->session, reinterpret_cast<CK_BYTE_PTR>(data.data()),
                                   data.size(), side->cert, &out, &length, 0, nullptr, 0, 1));
      side->signatures.emplace_back(out, out + (out != nullptr ? length : 0));
      if (out != nullptr) release(out);
    }
  };
  std::thread first(signAll, &sides[0]), second(signAll, &sides[1]);
  first.join();
  second.join();

  for (Side& side : sides) {
    SCOPED_TRACE(side.sign);
    const unsigned char* p = side.certificate.data();
    X509* signer = d2i_X509(nullptr, &p, static_cast<long>(side.certificate.size()));
    ASSERT_NE(signer, nullptr);
    STACK_OF(X509)* signers = sk_X509_new_null();
    sk_X509_push(signers, signer);
    for (int i = 0; i < kSignatures; ++i) {
      ASSERT_EQ(side.results[i], CKR_OK) << "signature " << i;
      const unsigned char* q = side.signatures[i].data();
      PKCS7* signedData = d2i_PKCS7(nullptr, &q, static_cast<long>(side.signatures[i].size()));
      BIO* content = BIO_new_mem_buf(side.data[i].data(), static_cast<int>(side.data[i].size()));
      EXPECT_EQ(PKCS7_verify(signedData, signers, nullptr, content, nullptr,
                             PKCS7_NOINTERN | PKCS7_NOVERIFY | PKCS7_BINARY),
                1)
          << "signature " << i << " is not by this library's key over its data";
      BIO_free(content);
      PKCS7_free(signedData);
    }
    sk_X509_pop_free(signers, X509_free);
  }
}

// A token is one device for every process: what another process writes is seen here, and what
// is written here keeps it.
TEST_P(ToolTest, ChangesFromAnotherProcessAreSeenAndKept) {
  const std::string m = GetParam();
  Library lib(m);
  ASSERT_EQ(lib.control->initToken(0, "shared", kSoPin.c_str(), kPin.c_str()), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(lib.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
  ASSERT_EQ(login(lib.f, s, CKU_USER, kPin), CKR_OK);

  ASSERT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "5"}), 0) << output();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(lib.f->C_FindObjectsInit(s, &byClass, 1), CKR_OK);
  ASSERT_EQ(lib.f->C_FindObjects(s, &key, 1, &n), CKR_OK);
  ASSERT_EQ(lib.f->C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
  ASSERT_EQ(lib.f->C_SignInit(s, &mech, key), CKR_OK);
  CK_BYTE hash[32] = {3}, sig[64];
  CK_ULONG len = sizeof sig;
  EXPECT_EQ(lib.f->C_Sign(s, hash, 32, sig, &len), CKR_OK);  // still logged in, same token key

  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE der[8] = {0x30, 0x06};
  CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_VALUE, der, sizeof der}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(lib.f->C_CreateObject(s, cert, 3, &h), CKR_OK);
  ASSERT_EQ(token(m, {"list", "--pin-file", pinFile(kPin)}), 0) << output();
  std::string listed = output();
  EXPECT_NE(listed.find("private key  id \"5\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("certificate"), std::string::npos) << listed;
}

// Another pair stored under the id right after keygen's own (as a program generating at that
// moment would): keygen removes its pair and fails with the reason, the other pair keeps the id,
// and a keygen under another id goes through.
TEST_P(ToolTest, KeygenGivesUpAnIdAnotherPairTookMeanwhile) {
  const std::string m = GetParam();
  ASSERT_EQ(token(m, {"init", "--label", "test", "--so-pin-file", pinFile(kSoPin), "--pin-file",
                      pinFile(kPin)}),
            0)
      << output();
  Library lib(
      m, false);  // armed twins reach the tool through the token's folder; the end disarms them
  ASSERT_EQ(lib.control->twinKeyPairs(1), CKR_OK);
  EXPECT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "1"}), 1);
  EXPECT_NE(
      output().find(
          "dovel-token: another key pair took id \"1\" while this one was generated; the new key "
          "pair was removed; choose another id"),
      std::string::npos)
      << output();
  auto listed = [&] {
    size_t before = output().size();
    EXPECT_EQ(token(m, {"list", "--pin-file", pinFile(kPin)}), 0) << output();
    return output().substr(before);
  };
  EXPECT_NE(listed().find("public key   id \"1\" label \"Public Key\"\nprivate key  id \"1\" label "
                          "\"Private Key\"\n"
                          "2 objects\n"),
            std::string::npos)
      << output();
  EXPECT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "2"}), 0) << output();
  EXPECT_NE(listed().find("4 objects"), std::string::npos) << output();
}

// A control armed by a process that has ended since (a test that died) is met by no program: a
// keygen goes through, and its pair is the only one under its id. The same control armed by a
// process still running reaches dovel-token through the token's folder.
TEST_P(ToolTest, ArmedControlsEndWithTheProcessThatArmedThem) {
  const std::string m = GetParam();
  ASSERT_EQ(initToken(m), 0) << output();
  Library lib(m, false);
  struct Case {
    const char* what;
    CK_RV (*arm)(DovelTokenControl*);
    const char* whenRunning;  // what keygen says when the control reaches it
  } cases[] = {
      {"twin", [](DovelTokenControl* c) { return c->twinKeyPairs(1); }, "another key pair took id"},
      // keygen's first search looks for the id before generating, the second checks it after.
      {"failure",
       [](DovelTokenControl* c) { return c->failCall("C_FindObjectsInit", 2, CKR_DEVICE_ERROR); },
       "cannot search the token: CKR_DEVICE_ERROR"},
  };
  auto privateKeysUnder = [&](const std::string& id) {
    size_t before = output().size();
    EXPECT_EQ(token(m, {"list", "--pin-file", pinFile(kPin)}), 0) << output();
    std::string listed = output().substr(before), line = "private key  id \"" + id + "\"";
    size_t n = 0;
    for (size_t at = listed.find(line); at != std::string::npos; at = listed.find(line, at + 1))
      ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto armInAChild = [&](int) { return int(c.arm(lib.control)); };
    ASSERT_EQ(dovel::testprocess::runTogether(1, armInAChild), std::vector<int>{int(CKR_OK)});
    const std::string ended = std::string(c.what) + " armed by an ended process";
    EXPECT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", ended}), 0) << output();
    EXPECT_EQ(privateKeysUnder(ended), 1u);

    ASSERT_EQ(c.arm(lib.control), CKR_OK);
    size_t before = output().size();
    EXPECT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", c.what}), 1);
    EXPECT_NE(output().find(c.whenRunning, before), std::string::npos) << output();
  }
}

// keygen looks for its id again after generating; when that search fails it cannot tell whether
// another pair took the id, so its own new pair goes, and it says so and fails. When a half of
// the pair cannot be removed, it says that instead.
TEST_P(ToolTest, KeygenRemovesItsPairWhenTheCheckAfterGeneratingFails) {
  const std::string m = GetParam();
  ASSERT_EQ(initToken(m), 0) << output();
  Library lib(m, false);  // armed failures reach the tool through the token's folder
  const std::string failed = "dovel-token: cannot search the token: CKR_DEVICE_ERROR; ";
  struct Case {
    std::vector<std::pair<const char*, CK_ULONG>> failures;  // function, nth call
    std::string said;
    const char* left;
  } cases[] = {
      {{{"C_FindObjectsInit", 2}}, failed + "the new key pair was removed\n", "0 objects\n"},
      // The search before generating finds nothing in its first C_FindObjects.
      {{{"C_FindObjects", 2}}, failed + "the new key pair was removed\n", "0 objects\n"},
      // The private key's removal comes first.
      {{{"C_FindObjectsInit", 2}, {"C_DestroyObject", 1}},
       failed + "the new key pair could not be removed whole: CKR_DEVICE_ERROR\n",
       "\nprivate key  id \"1\" label \"Private Key\"\n1 object\n"},
  };
  // What a run added to the output ends so (a warning on the PIN file's mode may come first).
  auto endsWith = [&](size_t before, const std::string& end) {
    std::string added = output().substr(before);
    return added.size() >= end.size() &&
           added.compare(added.size() - end.size(), end.size(), end) == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures.size() == 1 ? c.failures[0].first : "destroy fails too");
    for (const auto& [function, nth] : c.failures)
      ASSERT_EQ(lib.control->failCall(function, nth, CKR_DEVICE_ERROR), CKR_OK);
    size_t before = output().size();
    EXPECT_EQ(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "1"}), 1);
    EXPECT_TRUE(endsWith(before, "\n" + c.said)) << output();
    before = output().size();
    EXPECT_EQ(token(m, {"list", "--pin-file", pinFile(kPin)}), 0);
    EXPECT_TRUE(endsWith(before, c.left)) << output();
  }
}

TEST_P(ToolTest, ArmedFailureOfAnExtensionReachesTheCaller) {
  Library lib(GetParam());
  bool rutoken = std::string(GetParam()) == "rtPKCS11ZMR";
  const char* name = rutoken ? "C_EX_PKCS7Sign" : "pkcs7Sign";
  ASSERT_EQ(lib.control->failCall(name, 1, CKR_DEVICE_REMOVED), CKR_OK);
  using Pkcs7Sign =
      CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*, CK_ULONG*,
                CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG);
  auto sign = reinterpret_cast<Pkcs7Sign>(lib.symbol(name));
  CK_BYTE data = 1;
  CK_BYTE_PTR out = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(sign(1, &data, 1, 1, &out, &len, 0, nullptr, 0, 0), CKR_DEVICE_REMOVED);
  EXPECT_EQ(out, nullptr);
  CK_ULONG calls = 0;
  ASSERT_EQ(lib.control->callCount(name, &calls), CKR_OK);
  EXPECT_EQ(calls, 1u);
}

}  // namespace

namespace {

// The tokens' folder holds the PIN records: one that is not the user's own is refused, with the
// reason on stderr, and nothing is written into it.
// A token whose lock file cannot be opened is refused, with the reason, and is left as it was.
TEST_P(ToolTest, TokenThatCannotBeLockedIsRefused) {
  const std::string m = GetParam();
  ASSERT_EQ(token(m, {"init", "--label", "test", "--so-pin-file", pinFile(kSoPin), "--pin-file",
                      pinFile(kPin)}),
            0)
      << output();
  const std::string state = dir.path() + "/tokens/" + m, lock = state + "/lock";
  const std::string before = readText(state + "/token-0");
  writeFile(f("elsewhere"), "");
  ASSERT_EQ(std::remove(lock.c_str()), 0);
  ASSERT_EQ(symlink(f("elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_NE(token(m, {"keygen", "--pin-file", pinFile(kPin), "--id", "1"}), 0);
  EXPECT_NE(output().find("cannot take the lock " + lock + ": it is a symbolic link"),
            std::string::npos)
      << output();
  EXPECT_EQ(readText(state + "/token-0"), before);
  EXPECT_EQ(readText(f("elsewhere")), "");
}

TEST_P(ToolTest, StateFolderThatIsNotTheUsersOwnIsRefused) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    void (*prepare)(const std::string& folder, const std::string& real);
    const char* reason;
  } cases[] = {
      {"writable by all",
       [](const std::string& f, const std::string&) {
         mkdir(f.c_str(), 0700), chmod(f.c_str(), 0777);
       },
       "writable by group or others"},
      {"a link to a private folder",
       [](const std::string& f, const std::string& r) {
         mkdir(r.c_str(), 0700), symlink(r.c_str(), f.c_str());
       },
       "symbolic link"},
      {"owned by another user",
       [](const std::string& f, const std::string&) {
         mkdir(f.c_str(), 0700), chown(f.c_str(), 65534, 65534);
       },
       "owned by another user"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && std::string(c.reason) == "owned by another user")
      continue;  // needs root to hand over
    const std::string folder = f("state" + std::to_string(n)), real = f("real" + std::to_string(n));
    ++n;
    c.prepare(folder, real);
    setenv("DOVEL_TOKEN_DIR", folder.c_str(), 1);
    const std::string soPin = pinFile(kSoPin), userPin = pinFile(kPin);
    std::remove(log.c_str());
    EXPECT_NE(token(GetParam(),
                    {"init", "--label", "test", "--so-pin-file", soPin, "--pin-file", userPin}),
              0);
    EXPECT_NE(output().find("refusing the folder " + folder + ": it is "), std::string::npos)
        << output();
    EXPECT_NE(output().find(c.reason), std::string::npos) << output();
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::is_symlink(folder) ? real : folder));
  }
}

}  // namespace
