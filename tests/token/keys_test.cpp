// Key pairs, certificate requests, PINs, serial numbers and lists.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "test_paths.h"
#include "textconv.h"

#include "token_fixture.h"

namespace tokentest {
namespace {

class KeysTest : public TokenApiTest {
 protected:
  void SetUp() override {
    TokenApiTest::SetUp();
    layout(1, 1, 1, 1);
  }
  std::string openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    dovel::testprocess::Result result = run(argv);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }
  CK_ULONG pinTries(SoftLibrary& library, CK_USER_TYPE user) {
    CK_ULONG tries = 0;
    library.control->getPinTries(0, user, &tries);
    return tries;
  }
  // The public key of a DER request (the last 64 bytes of its SubjectPublicKeyInfo), as the token
  // keeps it in CKA_VALUE.
  std::vector<uint8_t> requestKey(const std::string& derPath) {
    std::string pem =
        openssl({"req", "-engine", "gost", "-inform", "DER", "-in", derPath, "-noout", "-pubkey"});
    size_t begin = pem.find("-----BEGIN PUBLIC KEY-----\n"),
           end = pem.find("-----END PUBLIC KEY-----");
    if (begin == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << pem;
      return {};
    }
    std::string body = pem.substr(begin + 27, end - begin - 27);
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    std::vector<uint8_t> spki = unbase64(wide(body));
    return spki.size() < 64 ? spki : std::vector<uint8_t>(spki.end() - 64, spki.end());
  }
  // A key pair made by dovel-token keygen under `id`, with the options given after it; the tool and
  // the back end share the token's folder.
  void toolKeygen(const std::string& id, const std::vector<std::string>& options = {}) {
    api();
    const std::string pinFile = dir_ + "/user.pin";
    writeFile(pinFile, std::string(kUserPin) + "\n");
    ASSERT_EQ(chmod(pinFile.c_str(), 0600), 0);
    std::vector<std::string> argv = {dovel::testpaths::outDir() + "/dovel-token",
                                     "--module",
                                     "rtPKCS11ZMR",
                                     "keygen",
                                     "--id",
                                     id,
                                     "--pin-file",
                                     pinFile};
    argv.insert(argv.end(), options.begin(), options.end());
    dovel::testprocess::Result made = run(argv);
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // The id whose public key is `value`; empty when no key on the token has it.
  static std::string idOfKey(const std::map<std::string, KeysOfId>& keys,
                             const std::vector<uint8_t>& value) {
    for (const auto& [id, held] : keys)
      for (const std::vector<uint8_t>& candidate : held.publicValues)
        if (candidate == value) return id;
    return "";
  }
};

const std::u16string kSubject =
    u"CN=Иван Петров, O=Организация, C=RU, 1.2.643.100.3=12345678901, "
    u"1.2.643.3.131.1.1=123456789012, 1.2.643.100.1=1234567890123, 1.2.643.100.5=123456789012345";

// A request made on the token verifies with openssl and carries the subject (the four
// registration numbers as NumericString), key usage, extended key usage and policies; a
// certificate issued for it is stored, listed, counted and deleted together with its keys.
TEST_F(KeysTest, RequestCertificateListAndDeletion) {
  const std::u16string pin = wide(kUserPin);
  struct Usage {
    int32_t type;
    const char* id;
    std::vector<std::string> purposes;
  } usages[] = {
      {1,
       "4",
       {"TLS Web Client Authentication", "E-mail Protection", "1.2.643.2.2.34.6",
        "1.2.643.3.205.110.1"}},
      {2, "6", {"TLS Web Client Authentication", "E-mail Protection", "1.2.643.2.2.34.5"}},
  };
  for (const Usage& usage : usages) {
    SCOPED_TRACE(usage.type);
    auto request = api().generateKeyPairCsrById(1, wide(usage.id), pin, kSubject, usage.type);
    ASSERT_TRUE(request.has_value()) << newLog();
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(openSessions(), 0u);
    std::vector<uint8_t> der = unbase64(*request);
    std::string stem = dir_ + "/req" + usage.id;
    writeFile(stem + ".der", std::string(der.begin(), der.end()));
    std::string text = openssl({"req", "-engine", "gost", "-inform", "DER", "-in", stem + ".der",
                                "-verify", "-noout", "-text", "-nameopt", "RFC2253,-esc_msb"});
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("CN=Иван Петров"), std::string::npos) << text;
    EXPECT_NE(text.find("O=Организация"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment"),
              std::string::npos)
        << text;
    for (const std::string& purpose : usage.purposes)
      EXPECT_NE(text.find(purpose), std::string::npos) << purpose << "\n" << text;
    if (usage.type != 1) {
      EXPECT_EQ(text.find("1.2.643.2.2.34.6"), std::string::npos) << text;
    }
    // openssl names the policies 1.2.643.100.113.1 and .2.
    EXPECT_NE(text.find("Policy: Class of Signing Tool KC1"), std::string::npos) << text;
    EXPECT_NE(text.find("Policy: Class of Signing Tool KC2"), std::string::npos) << text;
    std::string asn1 = openssl({"asn1parse", "-inform", "DER", "-in", stem + ".der"});
    for (const char* number : {"12345678901", "123456789012", "1234567890123", "123456789012345"})
      EXPECT_NE(asn1.find(std::string("NUMERICSTRING     :") + number), std::string::npos)
          << number << "\n"
          << asn1;
  }

  // Certificate for the first request, issued by the test CA, stored under the request's id.
  openssl({"req", "-engine", "gost", "-inform", "DER", "-in", dir_ + "/req4.der", "-out",
           dir_ + "/req4.pem"});
  openssl({"x509", "-engine", "gost", "-req", "-in", dir_ + "/req4.pem", "-CA", caPath(), "-CAkey",
           dir_ + "/ca.key", "-set_serial", "77", "-days", "30", "-outform", "DER", "-out",
           dir_ + "/cert4.der"});
  std::string cert = readFile(dir_ + "/cert4.der");
  ASSERT_TRUE(api().putCertificate(1, u"4", pin,
                                   wide(base64Of(std::vector<uint8_t>(cert.begin(), cert.end())))));
  EXPECT_EQ(api().getCertificateCount(1), 1u);
  EXPECT_EQ(api().getKeyList(1), std::vector<std::u16string>{u"4::Иван Петров::Test CA"});
  EXPECT_EQ(api().getSubjectName(1, u"4"), std::optional<std::u16string>(u"Иван Петров"));
  auto subject = api().getSubjectDN(1, u"4");
  ASSERT_TRUE(subject.has_value());
  EXPECT_NE(subject->find(u"CN=Иван Петров"), std::u16string::npos) << narrow(*subject);
  EXPECT_NE(subject->find(u"O=Организация"), std::u16string::npos);
  auto text = api().getCertificateText(1, u"4");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(u"Test CA"), std::u16string::npos);
  auto stored = api().getCertificate(1, u"4");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(unbase64(*stored), std::vector<uint8_t>(cert.begin(), cert.end()));

  // The key signs, and openssl verifies the signature with the issued certificate.
  auto signature = api().signDataA(1, u"4", pin, "payload", 1);
  ASSERT_TRUE(signature.has_value()) << newLog();
  std::vector<uint8_t> signatureDer = unbase64(*signature);
  writeFile(dir_ + "/payload.sig", std::string(signatureDer.begin(), signatureDer.end()));
  writeFile(dir_ + "/payload", "payload");
  openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
           dir_ + "/payload.sig", "-content", dir_ + "/payload", "-CAfile", caPath(), "-out",
           dir_ + "/payload.out"});

  EXPECT_TRUE(api().deleteCertificate(1, u"4", pin));
  EXPECT_TRUE(api().deleteKeyPair(1, u"4", pin));
  EXPECT_EQ(api().getCertificateCount(1), 0u);
  EXPECT_EQ(code(), 28);
  EXPECT_FALSE(api().deleteKeyPair(1, u"4", pin));
  EXPECT_EQ(code(), 35);
  EXPECT_EQ(openSessions(), 0u);
}

// The free id is the smallest of 1..16 no private key holds; ids are read whole; with all 16
// taken no key pair is made.
TEST_F(KeysTest, FreeKeyIdSearch) {
  const std::u16string pin = wide(kUserPin);
  struct Case {
    std::vector<std::string> ids;  // in creation (and find) order
    int32_t freeId;
  } cases[] = {
      {{"1", "2", "4"}, 3},
      {{"1", "10", "2"}, 3},    // "2" read after "10" is 2, not 20
      {{"x7", "+5", " 1"}, 2},  // no leading digits marks nothing; blanks and sign are read
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freeId);
    dropApi();
    layout(1, 1, 1, 1);  // a fresh token
    for (const std::string& id : c.ids) makeKeyPair(rutoken(), 0, id);
    EXPECT_EQ(api().findFreeKeyId(1, pin), c.freeId);
    EXPECT_EQ(code(), 0);
    CK_ULONG pairsBefore = 0, pairsAfter = 0;
    rutoken().control->callCount("C_GenerateKeyPair", &pairsBefore);
    auto request = api().generateKeyPairCsr(1, pin, u"CN=Free id");
    rutoken().control->callCount("C_GenerateKeyPair", &pairsAfter);
    if (c.freeId == 0) {
      EXPECT_FALSE(request.has_value());
      EXPECT_EQ(code(), 7);
      EXPECT_EQ(pairsAfter, pairsBefore) << "a key pair was made without a free id";
    } else {
      ASSERT_TRUE(request.has_value()) << newLog();
      EXPECT_EQ(code(), 0);
      // The new pair took the free id: the next free one is higher.
      EXPECT_GT(api().findFreeKeyId(1, pin), c.freeId);
    }
    EXPECT_EQ(openSessions(), 0u);
  }
}

// A key removed between the search and the reading of its id (a pair given up by a request
// elsewhere) holds no id; any other failure to read an id still ends the search with 31.
TEST_F(KeysTest, FreeKeyIdSearchPassesOverAKeyRemovedMeanwhile) {
  const std::u16string pin = wide(kUserPin);
  for (const char* id : {"1", "2"}) makeKeyPair(rutoken(), 0, id);
  struct Case {
    CK_RV firstRead;
    int32_t freeId;
    int32_t code;
  } cases[] = {{CKR_OBJECT_HANDLE_INVALID, 1, 0}, {CKR_DEVICE_ERROR, 0, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstRead);
    ASSERT_EQ(rutoken().control->failCall("C_GetAttributeValue", 1, c.firstRead), CKR_OK);
    EXPECT_EQ(api().findFreeKeyId(1, pin), c.freeId);
    EXPECT_EQ(code(), c.code);
  }
  EXPECT_EQ(openSessions(), 0u);
}

// Requests made by processes that start at one moment (two each), beside two dovel-token processes
// that generate under the ids 1 to 6 in turn: each id ends up with exactly one key pair, each pair
// is one that a request handed out or a keygen reported made, and each request's certificate,
// stored under the id of its key, verifies a signature made with that id.
TEST_F(KeysTest, RequestsAndTheToolStartedTogetherTakeOneIdEach) {
  const std::u16string pin = wide(kUserPin);
  const int requests = 4, rounds = 2, tools = 2, toolIds = 6;
  const std::string pinFile = dir_ + "/user.pin";
  writeFile(pinFile, std::string(kUserPin) + "\n");
  ASSERT_EQ(chmod(pinFile.c_str(), 0600), 0);
  api();  // the libraries are loaded and initialised before the processes part
  std::vector<int> statuses = dovel::testprocess::runTogether(requests + tools, [&](int i) {
    if (i >= requests) {
      // Each keygen makes its pair or gives the id up in words; anything else ends the loop.
      std::string made;
      dovel::testprocess::Options options;
      options.stderrTo = dovel::testprocess::Stderr::separate;
      for (int id = 1; id <= toolIds; ++id) {
        dovel::testprocess::Result r =
            run({dovel::testpaths::outDir() + "/dovel-token", "--module", "rtPKCS11ZMR", "keygen",
                 "--id", std::to_string(id), "--pin-file", pinFile},
                options);
        if (r.status == 0) made += std::to_string(id) + "\n";
        else if (r.status != 1 ||
                 (r.err.find("is already used on the token") == std::string::npos &&
                  r.err.find("another key pair took id") == std::string::npos))
          return 50 + id;
      }
      writeFile(dir_ + "/tool" + std::to_string(i) + ".ids", made);
      return 0;
    }
    for (int round = 0; round < rounds; ++round) {
      auto request = api().generateKeyPairCsr(1, pin, u"CN=Process " + wide(std::to_string(i)));
      if (!request) return 100 + code();  // the token error code, shown if the test fails
      std::vector<uint8_t> der = unbase64(*request);
      writeFile(dir_ + "/request" + std::to_string(i * rounds + round) + ".der",
                std::string(der.begin(), der.end()));
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(requests + tools, 0)) << logText();

  std::map<std::string, KeysOfId> keys = keysById(rutoken(), 0);
  for (const auto& [id, held] : keys) {
    EXPECT_EQ(held.privateKeys, 1u) << "id " << id;
    EXPECT_EQ(held.publicValues.size(), 1u) << "id " << id;
  }
  // Whoever was told of a pair: every id once, and every pair on the token told of.
  std::multiset<std::string> told;
  for (int i = requests; i < requests + tools; ++i) {
    std::istringstream made(readFile(dir_ + "/tool" + std::to_string(i) + ".ids"));
    for (std::string id; std::getline(made, id);) told.insert(id);
  }
  for (int i = 0; i < requests * rounds; ++i) {
    SCOPED_TRACE(i);
    std::string stem = dir_ + "/request" + std::to_string(i);
    if (readFile(stem + ".der").empty()) continue;
    std::string id = idOfKey(keys, requestKey(stem + ".der"));
    ASSERT_FALSE(id.empty()) << "the request's key is not on the token";
    told.insert(id);

    // clang-format off
    openssl({"x509", "-engine", "gost", "-req", "-inform", "DER", "-in", stem + ".der", "-CA",
             caPath(), "-CAkey", dir_ + "/ca.key", "-set_serial", std::to_string(100 + i), "-days",
             "30", "-outform", "DER", "-out", stem + ".cert"});
    // clang-format on
    std::string cert = readFile(stem + ".cert");
    ASSERT_TRUE(api().putCertificate(
        1, wide(id), pin, wide(base64Of(std::vector<uint8_t>(cert.begin(), cert.end())))));
    auto signature = api().signDataA(1, wide(id), pin, "payload " + id, 0);
    ASSERT_TRUE(signature.has_value()) << newLog();
    std::vector<uint8_t> der = unbase64(*signature);
    writeFile(stem + ".sig", std::string(der.begin(), der.end()));
    openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", stem + ".sig",
             "-CAfile", caPath(), "-out", stem + ".out"});
    EXPECT_EQ(readFile(stem + ".out"), "payload " + id);
  }
  std::set<std::string> held;
  for (const auto& entry : keys) held.insert(entry.first);
  EXPECT_EQ(told.size(), keys.size()) << "an id was handed out twice";
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), held);
  EXPECT_EQ(openSessions(), 0u);
}

// A request under an id that already holds a private key makes nothing and says why (code 7):
// whether the key came from the token tool or has its certificate beside it. Deleting the key
// pair frees the id again.
TEST_F(KeysTest, RequestByIdRefusesAnIdThatHoldsAPrivateKey) {
  const std::u16string pin = wide(kUserPin);
  struct Case {
    const char* id;
    std::function<void()> makeKey;
  } cases[] = {
      {"1", [&] { toolKeygen("1"); }},
      {"2", [&] { makeKeyAndCertificate(rutoken(), 0, "2", "/CN=First"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.makeKey();
    const size_t objects = objectCount(rutoken(), 0);
    CK_ULONG pairsBefore = 0, pairsAfter = 0;
    rutoken().control->callCount("C_GenerateKeyPair", &pairsBefore);
    newLog();
    EXPECT_FALSE(api().generateKeyPairCsrById(1, wide(c.id), pin, u"CN=Second", 1).has_value());
    EXPECT_EQ(code(), 7);
    rutoken().control->callCount("C_GenerateKeyPair", &pairsAfter);
    EXPECT_EQ(pairsAfter, pairsBefore) << "a key pair was generated";
    EXPECT_EQ(objectCount(rutoken(), 0), objects);
    EXPECT_NE(newLog().find(std::string("Key id [") + c.id + "] already holds a private key"),
              std::string::npos);
    EXPECT_EQ(openSessions(), 0u);

    EXPECT_TRUE(api().deleteKeyPair(1, wide(c.id), pin));
    EXPECT_TRUE(api().generateKeyPairCsrById(1, wide(c.id), pin, u"CN=Second", 1).has_value())
        << newLog();
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(keysById(rutoken(), 0)[c.id].privateKeys, 1u);
  }
}

// The private keys under an id are every private key with that id, whatever its label or
// parameter set: a key made by the token tool with parameter set B, or one with another label,
// holds its id against a request by id (7, nothing made) and against the free-id search (the
// request without an id takes the next id). zlgDelKey removes only a pair with the plug-in's own
// labels and parameter set: it fails on such a key with 35 and removes nothing.
TEST_F(KeysTest, EveryPrivateKeyOfAnIdHoldsIt) {
  const std::u16string pin = wide(kUserPin);
  struct Case {
    const char* what;
    std::function<void()> makeKey;  // under the id "1"
  } cases[] = {
      {"made by the token tool with parameter set B",
       [&] {
         toolKeygen("1", {"--paramset", "B"});
       }},
      {"with another label", [&] { makeKeyPair(rutoken(), 0, "1", "Other Key"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dropApi();
    layout(1, 1, 1, 1);  // a fresh token
    c.makeKey();
    const size_t objects = objectCount(rutoken(), 0);
    CK_ULONG pairsBefore = 0, pairsAfter = 0;
    rutoken().control->callCount("C_GenerateKeyPair", &pairsBefore);
    newLog();
    EXPECT_FALSE(api().generateKeyPairCsrById(1, u"1", pin, u"CN=Second", 1).has_value());
    EXPECT_EQ(code(), 7);
    rutoken().control->callCount("C_GenerateKeyPair", &pairsAfter);
    EXPECT_EQ(pairsAfter, pairsBefore) << "a key pair was generated";
    EXPECT_EQ(objectCount(rutoken(), 0), objects);
    EXPECT_NE(newLog().find("Key id [1] already holds a private key"), std::string::npos);

    EXPECT_EQ(api().findFreeKeyId(1, pin), 2);
    ASSERT_TRUE(api().generateKeyPairCsr(1, pin, u"CN=Next").has_value()) << newLog();
    std::map<std::string, KeysOfId> keys = keysById(rutoken(), 0);
    EXPECT_EQ(keys["1"].privateKeys, 1u);
    EXPECT_EQ(keys["2"].privateKeys, 1u);

    EXPECT_FALSE(api().deleteKeyPair(1, u"1", pin));
    EXPECT_EQ(code(), 35);
    EXPECT_EQ(objectCount(rutoken(), 0), objects + 2) << "only the request's pair is new";
    EXPECT_EQ(openSessions(), 0u);
  }
}

// Another pair stored under the request's id right after its own (as a process that generated at
// that moment would): the request removes its pair and makes one under the next id, whose key
// is the request's; the other pair keeps the first id.
TEST_F(KeysTest, RequestGivesUpAnIdAnotherPairTookMeanwhile) {
  const std::u16string pin = wide(kUserPin);
  ASSERT_EQ(rutoken().control->twinKeyPairs(1), CKR_OK);
  auto request = api().generateKeyPairCsr(1, pin, u"CN=Second id");
  ASSERT_TRUE(request.has_value()) << newLog();
  EXPECT_EQ(code(), 0);
  std::map<std::string, KeysOfId> keys = keysById(rutoken(), 0);
  ASSERT_EQ(keys.size(), 2u);
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(keys[id].privateKeys, 1u) << id;
    EXPECT_EQ(keys[id].publicValues.size(), 1u) << id;
  }
  std::vector<uint8_t> der = unbase64(*request);
  writeFile(dir_ + "/request.der", std::string(der.begin(), der.end()));
  EXPECT_EQ(idOfKey(keys, requestKey(dir_ + "/request.der")), "2");
  EXPECT_NE(logText().find("Key id [1] was taken by another key pair meanwhile, removing ours"),
            std::string::npos);
  EXPECT_EQ(openSessions(), 0u);
}

// When the request cannot tell whether another pair shares its id, or cannot remove a half of its
// pair, it removes what it can and fails with the code of the first failing call, each failure's
// CKR line in the log: no new key stays under an id another key may hold. Calls counted as the
// request makes them: the free-id search (by id: the search for a key under the id) is the first
// search, the check after generating the second; the private key is removed first. A request by
// id checks after generating as well: when another pair took its id meanwhile, the request's own
// pair goes and the call fails with 7.
TEST_F(KeysTest, RequestThatCannotCheckItsIdRemovesWhatItCan) {
  const std::u16string pin = wide(kUserPin);
  struct Armed {
    const char* function;
    CK_ULONG nth;
  };
  struct Case {
    std::vector<Armed> failures;
    bool twin;  // another pair is stored under the id right after the request's
    int32_t code;
    size_t privateKeys, publicKeys;  // left under the id
    bool byId = false;               // zlgGenKeyCSRById under the id "1"
  } cases[] = {
      {{{"C_FindObjectsInit", 2}}, false, 15, 0, 0},
      {{{"C_FindObjects", 2}}, true, 16, 1, 1},
      {{{"C_FindObjectsFinal", 2}}, true, 17, 1, 1},
      {{{"C_DestroyObject", 1}}, true, 18, 2, 1},
      {{{"C_DestroyObject", 2}}, true, 18, 1, 2},
      {{{"C_FindObjects", 2}, {"C_DestroyObject", 1}}, false, 16, 1, 0},
      {{}, true, 7, 1, 1, true},
      {{{"C_FindObjectsInit", 2}}, false, 15, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.byId ? "by id, " : "") +
                 (c.failures.empty() ? "twin" : c.failures.front().function) + " " +
                 std::to_string(c.failures.size()));
    dropApi();
    layout(1, 1, 1, 1);  // a fresh token
    ASSERT_EQ(rutoken().control->twinKeyPairs(c.twin ? 1 : 0), CKR_OK);
    for (const Armed& armed : c.failures)
      ASSERT_EQ(rutoken().control->failCall(armed.function, armed.nth, CKR_DEVICE_ERROR), CKR_OK);
    newLog();
    EXPECT_FALSE((c.byId ? api().generateKeyPairCsrById(1, u"1", pin, u"CN=Unchecked", 1)
                         : api().generateKeyPairCsr(1, pin, u"CN=Unchecked"))
                     .has_value());
    EXPECT_EQ(code(), c.code);
    std::string log = newLog();
    for (const Armed& armed : c.failures)
      EXPECT_NE(log.find(std::string("Error in function ") + armed.function +
                         ", code = 0x30 (CKR_DEVICE_ERROR)"),
                std::string::npos)
          << log;
    std::map<std::string, KeysOfId> keys = keysById(rutoken(), 0);
    EXPECT_EQ(keys["1"].privateKeys, c.privateKeys);
    EXPECT_EQ(keys["1"].publicValues.size(), c.publicKeys);
    EXPECT_EQ(keys.size(), 1u) << "a key under another id";
    EXPECT_EQ(openSessions(), 0u);
  }
}

// A check whose search failed midway still ends that search before it removes the new pair in the
// same session (a token may refuse other work while a search is open): both searches of the
// request, the free-id search and the check, are ended.
TEST_F(KeysTest, CheckThatFailedMidwayEndsItsSearch) {
  ASSERT_EQ(rutoken().control->failCall("C_FindObjects", 2, CKR_DEVICE_ERROR), CKR_OK);
  EXPECT_FALSE(api().generateKeyPairCsr(1, wide(kUserPin), u"CN=Unchecked").has_value());
  EXPECT_EQ(code(), 16);
  CK_ULONG ended = 0;
  ASSERT_EQ(rutoken().control->callCount("C_FindObjectsFinal", &ended), CKR_OK);
  EXPECT_EQ(ended, 2u);
}

TEST_F(KeysTest, UserAndAdminPinChanges) {
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin);
  EXPECT_FALSE(api().setUserPin(1, u"wrong", u"new-user"));
  EXPECT_EQ(code(), 6);
  EXPECT_TRUE(api().setUserPin(1, pin, u"new-user"));
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(api().findFreeKeyId(1, u"new-user"), 1);  // logs in with the new PIN
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(api().findFreeKeyId(1, pin), 0);
  EXPECT_EQ(code(), 6);

  EXPECT_TRUE(api().setAdminPin(1, so, u"new-admin"));
  EXPECT_FALSE(api().unblockUserPin(1, so));
  EXPECT_EQ(code(), 6);
  EXPECT_TRUE(api().unblockUserPin(1, u"new-admin"));
  EXPECT_EQ(openSessions(), 0u);

  // A PIN that cannot be converted whole (a lone surrogate, a zero unit inside) is refused as a
  // bad argument before any session is opened; a lone zero never logs in as an empty PIN.
  for (const std::u16string& bad : {std::u16string(1, char16_t(0xD800)), std::u16string(1, u'\0'),
                                    std::u16string(u"new-user\0tail", 13)}) {
    EXPECT_FALSE(api().setUserPin(1, u"new-user", bad));
    EXPECT_EQ(code(), 33);
    EXPECT_FALSE(api().setUserPin(1, bad, u"other"));
    EXPECT_EQ(code(), 33);
  }
  EXPECT_EQ(openSessions(), 0u);
  EXPECT_EQ(api().findFreeKeyId(1, u"new-user"), 1);  // the PIN is still the one set above
  EXPECT_EQ(code(), 0);
  // No PIN ever reaches the log.
  std::string log = logText();
  for (const char* secret : {"new-user", "new-admin", kSoPin})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Wrong PINs count down to a lock; rtPKCS11ZMR.so unblocks it, qvpkcs11.so cannot and says so.
TEST_F(KeysTest, LockedPinIsUnblockedThroughRutokenOnly) {
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin);
  CK_ULONG tries = pinTries(rutoken(), CKU_USER);
  ASSERT_GT(tries, 0u);
  for (CK_ULONG i = 0; i < tries; ++i) {
    EXPECT_EQ(api().findFreeKeyId(1, u"wrong"), 0);
    EXPECT_EQ(code(), 6);
    EXPECT_EQ(pinTries(rutoken(), CKU_USER), tries - i - 1);
  }
  newLog();
  EXPECT_EQ(api().findFreeKeyId(1, pin), 0);
  EXPECT_NE(newLog().find("CKR_PIN_LOCKED"), std::string::npos);
  EXPECT_TRUE(api().unblockUserPin(1, so));
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(api().findFreeKeyId(1, pin), 1);

  // The same through qvpkcs11.so (no token on rtPKCS11ZMR.so): refused, never a false success.
  dropApi();
  layout(1, 0, 1, 1);
  ASSERT_EQ(zeltak().control->setPinTries(0, CKU_USER, 0), CKR_OK);
  newLog();
  EXPECT_FALSE(api().unblockUserPin(1, so));
  EXPECT_EQ(code(), 6);
  EXPECT_NE(newLog().find("Error in function unblock_User_PIN, code = 0x54 "
                          "(CKR_FUNCTION_NOT_SUPPORTED)"),
            std::string::npos);
  EXPECT_EQ(openSessions(), 0u);
}

// The qvpkcs11 library's own extension names are wired up as well: request, certificate text,
// PKCS#7, and a failing extension reported with its code.
TEST_F(KeysTest, ZeltakExtensions) {
  dropApi();
  layout(1, 0, 1, 1);
  const std::u16string pin = wide(kUserPin);
  ASSERT_TRUE(api().generateKeyPairCsrById(1, u"2", pin, u"CN=Zeltak user", 1).has_value())
      << newLog();
  makeKeyAndCertificate(zeltak(), 0, "9", "/CN=Zeltak signer");
  EXPECT_EQ(api().getSubjectName(1, u"9"), std::optional<std::u16string>(u"Zeltak signer"));
  EXPECT_EQ(api().getKeyList(1), std::vector<std::u16string>{u"9::Zeltak signer::Test CA"});
  auto signature = api().signDataA(1, u"9", pin, "zeltak data", 0);
  ASSERT_TRUE(signature.has_value());
  std::vector<uint8_t> der = unbase64(*signature);
  writeFile(dir_ + "/z.sig", std::string(der.begin(), der.end()));
  openssl({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", dir_ + "/z.sig",
           "-CAfile", caPath(), "-out", dir_ + "/z.out"});
  EXPECT_EQ(readFile(dir_ + "/z.out"), "zeltak data");
  ASSERT_EQ(zeltak().control->failCall("pkcs7Sign", 1, CKR_FUNCTION_FAILED), CKR_OK);
  EXPECT_FALSE(api().signDataA(1, u"9", pin, "zeltak data", 0).has_value());
  EXPECT_EQ(code(), 29);
  EXPECT_EQ(openSessions(), 0u);
}

// Every buffer that an extension hands out goes back, once, to the library that made it.
TEST_F(KeysTest, ExtensionBuffersGoBackToTheirLibrary) {
  const std::u16string pin = wide(kUserPin);
  struct Side {
    bool rutokenSide;
    const char* freeName;
  } sides[] = {{true, "C_EX_FreeBuffer"}, {false, "freeBuffer"}};
  struct Case {
    const char* name;
    std::function<bool(TokenApi&)> run;
  } cases[] = {
      {"text", [](TokenApi& a) { return a.getCertificateText(1, u"9").has_value(); }},
      {"PKCS#7", [&](TokenApi& a) { return a.signDataA(1, u"9", pin, "data", 0).has_value(); }},
      {"request",
       [&](TokenApi& a) {
         return a.generateKeyPairCsrById(1, u"3", pin, u"CN=New", 1).has_value();
       }},
  };
  for (const Side& side : sides) {
    dropApi();
    layout(1, side.rutokenSide ? 1 : 0, 1, 1);
    SoftLibrary& library = side.rutokenSide ? rutoken() : zeltak();
    makeKeyAndCertificate(library, 0, "9", "/CN=Buffered");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(side.freeName) + ": " + c.name);
      CK_ULONG before = 0, after = 0;
      library.control->callCount(side.freeName, &before);
      ASSERT_TRUE(c.run(api())) << newLog();
      library.control->callCount(side.freeName, &after);
      EXPECT_EQ(after - before, 1u);
    }
  }
}

// A certificate text with nothing decodable stores nothing (13) instead of an empty object.
TEST_F(KeysTest, CertificateImportNeedsBase64Content) {
  const std::u16string pin = wide(kUserPin);
  for (const char16_t* text : {u"!!!!", u"====", u"-._~"}) {
    EXPECT_FALSE(api().putCertificate(1, u"1", pin, text));
    EXPECT_EQ(code(), 13);
  }
  EXPECT_EQ(api().getCertificateCount(1), 0u);
  EXPECT_EQ(openSessions(), 0u);
}

// Only exactly one DER X.509 certificate is stored; anything else that decodes is refused with 13
// and stores nothing, so that the token's lists keep working.
TEST_F(KeysTest, CertificateImportTakesExactlyOneDerCertificate) {
  const std::u16string pin = wide(kUserPin);
  const std::vector<uint8_t> cert = issueCertificate(makeKeyPair(rutoken(), 0, "1"), "/CN=Stored");
  // Outer header 30 82 HI LO; the signature last, a BIT STRING of 64 bytes: 03 41 00 ...
  ASSERT_TRUE(cert.size() > 256 && cert[0] == 0x30 && cert[1] == 0x82 &&
              cert[cert.size() - 67] == 0x03)
      << base64Of(cert);
  using Bytes = std::vector<uint8_t>;
  const Bytes contents(cert.begin() + 4, cert.end());
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  auto sequence = [&](const Bytes& inside) {
    return join({{0x30, 0x82, uint8_t(inside.size() >> 8), uint8_t(inside.size())}, inside});
  };
  Bytes notBitString = cert;
  notBitString[cert.size() - 67] = 0x04;
  // The to-be-signed part, first in the contents: its header (30 81 LL or 30 82 HI LO), its
  // contents, and what follows it (the signature's algorithm and value).
  const size_t tbsHeader = cert[5] == 0x82 ? 4 : 3;
  const size_t tbsLength = tbsHeader == 4 ? size_t(cert[6]) << 8 | cert[7] : cert[6];
  const Bytes tbsContents(contents.begin() + tbsHeader, contents.begin() + tbsHeader + tbsLength);
  const Bytes afterTbs(contents.begin() + tbsHeader + tbsLength, contents.end());
  ASSERT_EQ(cert[4], 0x30);
  ASSERT_FALSE(afterTbs.empty());
  // The certificate is of version 1, which DER leaves out; written out, as [0] INTEGER 0 first in
  // the to-be-signed part, every length is right and only what the fields say is not DER.
  ASSERT_NE(tbsContents[0], 0xA0) << "the certificate names its version";
  const Bytes versionOne = join({{0xA0, 0x03, 0x02, 0x01, 0x00}, tbsContents});
  ASSERT_TRUE(versionOne.size() >= 0x80 && versionOne.size() <= 0xFF);
  const Bytes versionWrittenOut =
      sequence(join({{0x30, 0x81, uint8_t(versionOne.size())}, versionOne, afterTbs}));
  // The CA's certificate with its basic constraints marked not critical in so many words, where
  // DER leaves the default out.
  openssl({"x509", "-in", caPath(), "-outform", "DER", "-out", dir_ + "/ca.der"});
  const std::string ca = readFile(dir_ + "/ca.der");
  const std::string critical("\x06\x03\x55\x1D\x13\x01\x01\xFF", 8);
  ASSERT_NE(ca.find(critical), std::string::npos);
  Bytes notCriticalWrittenOut(ca.begin(), ca.end());
  notCriticalWrittenOut[ca.find(critical) + critical.size() - 1] = 0x00;
  const struct {
    const char* what;
    Bytes bytes;
  } refused[] = {
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"trailing byte", join({cert, {0x00}})},
      {"two certificates", join({cert, cert})},
      {"truncated", Bytes(cert.begin(), cert.end() - 1)},
      {"length not in its shortest form", join({{0x30, 0x83, 0x00, cert[2], cert[3]}, contents})},
      {"indefinite length", join({{0x30, 0x80}, contents, {0x00, 0x00}})},
      {"signature not a BIT STRING", notBitString},
      {"an element more", sequence(join({contents, {0x05, 0x00}}))},
      {"empty SEQUENCE", {0x30, 0x00}},
      {"to-be-signed part of indefinite length",
       sequence(join({{0x30, 0x80}, tbsContents, {0x00, 0x00}, afterTbs}))},
      {"to-be-signed length not in its shortest form",
       sequence(join({{0x30, 0x84, 0x00, 0x00, uint8_t(tbsLength >> 8), uint8_t(tbsLength)},
                      tbsContents,
                      afterTbs}))},
      {"default version written out", versionWrittenOut},
      {"default of an extension's flag written out", notCriticalWrittenOut},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(api().putCertificate(1, u"1", pin, wide(base64Of(r.bytes))));
    EXPECT_EQ(code(), 13);
    EXPECT_EQ(api().getCertificateCount(1), 0u);
  }
  ASSERT_EQ(sequence(contents), cert);  // the helper makes the real certificate again
  EXPECT_TRUE(api().putCertificate(1, u"1", pin, wide(base64Of(cert))));
  EXPECT_EQ(code(), 0);
  // The CA's own certificate, with an extension marked critical, is DER as it is.
  EXPECT_TRUE(api().putCertificate(1, u"2", pin, wide(base64Of(Bytes(ca.begin(), ca.end())))));
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(api().getKeyList(1),
            (std::vector<std::u16string>{u"1::Stored::Test CA", u"2::Test CA::Test CA"}));
  EXPECT_EQ(openSessions(), 0u);
}

// What OpenSSL does not read as one certificate, and Base64 text with data after the end that
// decoding takes, are refused with 13 and leave the token as it was: its key list still works.
TEST_F(KeysTest, CertificateImportRefusesWhatIsNotOneCertificate) {
  const std::u16string pin = wide(kUserPin);
  const std::vector<uint8_t> publicValue = makeKeyPair(rutoken(), 0, "1");
  // A certificate whose Base64 text ends in "=" padding (two lengths in three do).
  std::string name = "Padded";
  std::vector<uint8_t> cert = issueCertificate(publicValue, "/CN=" + name);
  while (cert.size() % 3 == 0) cert = issueCertificate(publicValue, "/CN=" + (name += "x"));
  const std::string certText = base64Of(cert);
  ASSERT_EQ(certText.back(), '=');
  auto request = api().generateKeyPairCsrById(1, u"2", pin, u"CN=Request", 1);
  ASSERT_TRUE(request.has_value()) << newLog();
  const struct {
    const char* what;
    std::u16string text;
  } refused[] = {
      {"the shape of a certificate and nothing in it",
       wide(base64Of({0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00}))},
      {"a PKCS#10 request", *request},
      {"data after the padding", wide(certText + "QUJD")},
      {"a second certificate after the padding", wide(certText + "\n" + certText)},
      {"data after a group that ends decoding", wide(certText + "=QUJD")},
  };
  const size_t objects = objectCount(rutoken(), 0);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(api().putCertificate(1, u"1", pin, r.text));
    EXPECT_EQ(code(), 13);
    EXPECT_EQ(objectCount(rutoken(), 0), objects) << "an object was stored";
    EXPECT_EQ(openSessions(), 0u);
  }
  // The same certificate alone, with line breaks or without its padding, is stored.
  std::string unpadded = certText.substr(0, certText.find('='));
  for (const std::string& text :
       {certText, certText.substr(0, 10) + "\r\n" + certText.substr(10), unpadded}) {
    EXPECT_TRUE(api().putCertificate(1, u"1", pin, wide(text))) << newLog();
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(api().getKeyList(1), std::vector<std::u16string>{u"1::" + wide(name) + u"::Test CA"});
    EXPECT_TRUE(api().deleteCertificate(1, u"1", pin));
  }
}

std::string tokenLabel(SoftLibrary& library, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(library.functions->C_GetTokenInfo(slot, &info), CKR_OK);
  return std::string(reinterpret_cast<const char*>(info.label), sizeof info.label);
}

// Token initialisation: the label is blank-padded to 32 bytes; a wrong SO PIN on rtPKCS11ZMR
// stops there and never goes on to initialise (and empty) the qvpkcs11 token.
TEST_F(KeysTest, TokenInitialisation) {
  const std::u16string pin = wide(kUserPin), so = wide(kSoPin);
  makeKeyPair(zeltak(), 0, "1");
  EXPECT_FALSE(api().initToken(1, u"wrong-so", pin, u"other"));
  EXPECT_EQ(code(), 11);
  EXPECT_EQ(api().findFreeKeyId(1, pin), 1);  // rtPKCS11ZMR token, no keys
  CK_ULONG initCalls = 0;
  zeltak().control->callCount("C_InitToken", &initCalls);
  EXPECT_EQ(initCalls, 0u);

  EXPECT_TRUE(api().initToken(1, so, u"fresh-user", u"short"));
  EXPECT_EQ(tokenLabel(rutoken(), 0), "short" + std::string(27, ' '));
  EXPECT_EQ(api().findFreeKeyId(1, u"fresh-user"), 1);

  // A slot number beyond rtPKCS11ZMR's tokens goes to qvpkcs11.
  dropApi();
  layout(1, 0, 1, 1);
  EXPECT_TRUE(api().initToken(1, so, u"zeltak-user", u"zeltak"));
  EXPECT_EQ(tokenLabel(zeltak(), 0), "zeltak" + std::string(26, ' '));
  EXPECT_EQ(openSessions(), 0u);
}

// Slot count and serial list: the rtPKCS11ZMR tokens when it has any, else the qvpkcs11 ones,
// never the sum.
TEST_F(KeysTest, SlotCountAndSerialList) {
  struct Case {
    CK_ULONG rtCount, rtPresent, qvCount, qvPresent;
    uint32_t slots;
    size_t serials;
    int32_t listCode;
  } cases[] = {
      {1, 0b1, 2, 0b11, 1, 1, 0},
      {1, 0, 2, 0b11, 2, 2, 0},
      {3, 0b101, 1, 0b1, 2, 2, 0},
      {1, 0, 1, 0, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rtPresent) + "/" + std::to_string(c.qvPresent));
    dropApi();
    layout(c.rtCount, c.rtPresent, c.qvCount, c.qvPresent);
    EXPECT_EQ(api().getSlotCount(), c.slots);
    EXPECT_EQ(code(), 0);
    std::vector<std::u16string> serials = api().getTokenSerialList();
    EXPECT_EQ(code(), c.listCode);
    ASSERT_EQ(serials.size(), c.serials);
    for (size_t k = 0; k < serials.size(); ++k) {
      EXPECT_EQ(serials[k].size(), 16u);
      EXPECT_EQ(api().getTokenSerial(int32_t(k + 1)), std::optional<std::u16string>(serials[k]));
    }
    if (c.serials == 0) {
      EXPECT_FALSE(api().getTokenSerial(1).has_value());
      EXPECT_EQ(code(), 4);
    }
    EXPECT_EQ(openSessions(), 0u);
  }
}

// A token's searches see the first 128 objects of a kind: of 130 certificates the count and the
// key list give 128, with code 0.
TEST_F(KeysTest, SearchesSeeTheFirst128Certificates) {
  layout(1, 1, 1, 0);
  std::vector<uint8_t> der = makeKeyAndCertificate(rutoken(), 0, "1", "/CN=Many");
  CK_FUNCTION_LIST_PTR f = rutoken().functions;
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  std::string pin = kUserPin;
  ASSERT_EQ(
      f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
      CKR_OK);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  std::string label = "Certificate";
  for (int k = 2; k <= 130; ++k) {
    std::string id = std::to_string(k);
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_LABEL, label.data(), label.size()},
                                 {CKA_ID, id.data(), id.size()},
                                 {CKA_VALUE, der.data(), der.size()}};
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(f->C_CreateObject(session, attributes, 5, &created), CKR_OK) << k;
  }
  f->C_CloseSession(session);

  EXPECT_EQ(api().getCertificateCount(1), 128u);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(api().getKeyList(1).size(), 128u);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(openSessions(), 0u);
}

}  // namespace
}  // namespace tokentest
