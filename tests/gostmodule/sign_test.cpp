// PKCS#7 signatures made with the token's key through the module.
#include "testhost.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <thread>

namespace gosttest {
namespace {

// Bits of the flags argument of lmSignPkcs7 and lmSignPkcs7WithCertificate; they combine, so 3
// asks for both.
constexpr CK_FLAGS kDetached = 1;
constexpr CK_FLAGS kHashOnToken = 2;

Bytes sampleData(size_t size) {
  Bytes data(size);
  // Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, and for i = 37 the value 262 wraps to 6,
  // so the data is never constant.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  return data;
}

// The data's bytes; empty data is still passed as a valid pointer.
const CK_BYTE* bytesOf(const Bytes& data) {
  static const CK_BYTE kNothing = 0;
  return data.empty() ? &kNothing : data.data();
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// Parses the module's output; null when it is not a PKCS#7 structure.
std::unique_ptr<PKCS7, Pkcs7Free> parsePkcs7(const Bytes& der) {
  const unsigned char* p = der.data();
  // d2i_PKCS7 advances p, which is why a copy of the pointer is passed; the unique_ptr frees the
  // result with PKCS7_free.
  return std::unique_ptr<PKCS7, Pkcs7Free>(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

class TokenSigning : public ::testing::Test {
 protected:
  // Each test gets a new FakeToken holding one key pair with CKA_ID 4B 31, then reinitializes the
  // shared ModuleHost, which also turns the hash-on-token switch off (see
  // InitializeClearsTheHashOnTokenSwitch).
  void SetUp() override {
    key = makeGostKey("A");
    cert = makeCertificate(key.get(), "Token signer");
    objects = token.addKeyPair(key.get(), {0x4B, 0x31}, cert.get());
    ModuleHost::instance().initialize();
    lm = ModuleHost::instance().main();
  }

  // A privateKey of 0 leaves the module to find the key by the certificate's CKA_ID; an empty list
  // of further certificates is passed as nullptr with count 0.
  CK_RV sign(const Bytes& data, CK_FLAGS flags, ModuleBuffer& out, CK_OBJECT_HANDLE privateKey,
             const std::vector<CK_OBJECT_HANDLE>& further = {}) {
    return lm->lmSignPkcs7(FakeToken::kSession, bytesOf(data), data.size(), objects.certificate,
                           out.out(), out.length(), privateKey,
                           further.empty() ? nullptr : further.data(), further.size(), flags);
  }

  CK_RV signWithCertificate(const Bytes& data, CK_FLAGS flags, ModuleBuffer& out) {
    // The certificate goes in as DER bytes rather than as an object handle, and the fixture's key
    // handle is always named, since this slot refuses a key of 0.
    Bytes der = toDer(cert.get());
    return lm->lmSignPkcs7WithCertificate(FakeToken::kSession, bytesOf(data), data.size(),
                                          der.data(), der.size(), out.out(), out.length(),
                                          objects.privateKey, nullptr, 0, flags);
  }

  // Checks what the token saw for one signature over `data`, made as `out`: it signs the hash of
  // the signed attributes, whose messageDigest is the data's hash; hashing on the token, it
  // hashes the data, then those attributes.
  void expectTokenCalls(const Bytes& data, bool hashedOnToken, const ModuleBuffer& out) {
    auto signInits = token.callsOf("C_SignInit");
    auto signs = token.callsOf("C_Sign");
    ASSERT_EQ(signInits.size(), 1u);
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signInits[0].mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_GOSTR3410));
    EXPECT_EQ(signs[0].session, FakeToken::kSession);
    auto p7 = parsePkcs7(out.bytes());
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASSERT_NE(info, nullptr);
    ASN1_TYPE* digest = PKCS7_get_signed_attribute(info, NID_pkcs9_messageDigest);
    ASSERT_TRUE(digest != nullptr && digest->type == V_ASN1_OCTET_STRING);
    const ASN1_OCTET_STRING* recorded = digest->value.octet_string;
    EXPECT_EQ(Bytes(recorded->data, recorded->data + recorded->length), gostHash(data));
    unsigned char* der = nullptr;
    // The signed attributes are encoded as a SET OF, the form that is hashed and signed, not with
    // the [0] tag they carry inside the structure; the token's C_Sign input must equal the GOST
    // hash of exactly these bytes.
    int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &der,
                               ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    ASSERT_GT(length, 0);
    const Bytes attributes(der, der + length);
    OPENSSL_free(der);
    EXPECT_EQ(signs[0].input, gostHash(attributes))
        << "the token signs the GOST R 34.11-94 hash of the signed attributes";

    // Hashing on the token makes two digest operations, the data first and the attributes second.
    // The C_DigestUpdate inputs joined in order must therefore equal the data followed by the
    // attributes; with empty data only the attributes remain, whether or not an empty update was
    // sent.
    auto digestInits = token.callsOf("C_DigestInit");
    if (hashedOnToken) {
      ASSERT_EQ(digestInits.size(), 2u);
      for (const CallRecord& r : digestInits)
        EXPECT_EQ(r.mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_GOSTR3411));
      Bytes hashed;
      for (const CallRecord& r : token.callsOf("C_DigestUpdate"))
        hashed.insert(hashed.end(), r.input.begin(), r.input.end());
      Bytes expected = data;
      expected.insert(expected.end(), attributes.begin(), attributes.end());
      EXPECT_EQ(hashed, expected);
      EXPECT_EQ(token.callsOf("C_DigestFinal").size(), 2u);
    } else {
      EXPECT_TRUE(digestInits.empty());
      EXPECT_TRUE(token.callsOf("C_DigestUpdate").empty());
    }
    // No digest or signing operation may be left open on the session after the call returns.
    EXPECT_FALSE(token.operationOpen());
  }

  // Attached output must carry the data back out; detached output must verify only when the data
  // is supplied alongside it.
  void expectVerifies(const ModuleBuffer& out, const Bytes& data, bool detached) {
    Bytes signedData = out.bytes();
    auto p7 = parsePkcs7(signedData);
    ASSERT_TRUE(p7);
    EXPECT_EQ(PKCS7_type_is_signed(p7.get()), 1);
    EXPECT_EQ(PKCS7_get_detached(p7.get()), detached ? 1 : 0);
    std::string diagnostics;
    Bytes content;
    EXPECT_TRUE(
        opensslVerifies(signedData, cert.get(), detached ? &data : nullptr, &content, &diagnostics))
        << diagnostics;
    if (!detached) {
      EXPECT_EQ(content, data);
    } else {
      // Appending one zero byte changes the content, so a detached signature that still verified
      // would not cover its data.
      Bytes changed = data;
      changed.push_back(0);
      EXPECT_FALSE(opensslVerifies(signedData, cert.get(), &changed))
          << "a detached signature binds its content";
    }
  }

  FakeToken token;
  PkeyPtr key;
  X509Ptr cert;
  // Handles of the fixture's certificate and private key on the token, used by sign and
  // signWithCertificate.
  FakeToken::KeyObjects objects;
  LM_FUNCTION_LIST* lm = nullptr;
};

TEST_F(TokenSigning, SignaturesVerifyWithOpensslWithAndWithoutHashingOnTheToken) {
  struct Case {
    const char* name;
    bool withCertificateSlot;
    CK_FLAGS flags;
    bool hashOnTokenSwitch;
    size_t dataSize;
    bool hashedOnToken;
  };
  // Either the kHashOnToken flag or the switch turns on token hashing for lmSignPkcs7; the fifth
  // case has flags 0 with the switch on. lmSignPkcs7WithCertificate hashes in software even with
  // both set.
  const Case cases[] = {
      {"attached, software hash", false, 0, false, 100, false},
      {"detached, software hash", false, kDetached, false, 100, false},
      {"attached, hash on token by flag", false, kHashOnToken, false, 100, true},
      {"detached, hash on token by flag, large data", false, kDetached | kHashOnToken, false,
       100000, true},
      {"attached, hash on token by switch", false, 0, true, 5000, true},
      {"detached, empty data, hash on token", false, kDetached | kHashOnToken, false, 0, true},
      {"certificate slot, attached", true, 0, false, 100, false},
      {"certificate slot never hashes on token", true, kDetached | kHashOnToken, true, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = sampleData(c.dataSize);
    // Every case sets the switch itself, so one case's setting never carries into the next.
    ASSERT_EQ(lm->lmSetHashOnToken(c.hashOnTokenSwitch ? CK_TRUE : CK_FALSE),
              static_cast<CK_RV>(CKR_OK));
    // Clearing the log first makes expectTokenCalls count only this case's calls.
    token.clearCalls();
    ModuleBuffer out;
    CK_RV rv = c.withCertificateSlot ? signWithCertificate(data, c.flags, out)
                                     : sign(data, c.flags, out, objects.privateKey);
    ASSERT_EQ(rv, static_cast<CK_RV>(CKR_OK));
    expectTokenCalls(data, c.hashedOnToken, out);
    expectVerifies(out, data, (c.flags & kDetached) != 0);
  }
}

TEST_F(TokenSigning, KeyIsFoundByTheCertificateIdAndFurtherCertificatesAreIncluded) {
  PkeyPtr caKey = makeGostKey("XA");
  X509Ptr caCert = makeCertificate(caKey.get(), "Another key");
  auto caObjects = token.addKeyPair(caKey.get(), {0x43, 0x41}, caCert.get(), "XA");
  Bytes data = sampleData(300);
  token.clearCalls();
  ModuleBuffer out;
  // A key of 0 makes the module look the key up, and the other pair's certificate goes in as a
  // further certificate.
  ASSERT_EQ(sign(data, 0, out, 0, {caObjects.certificate}), static_cast<CK_RV>(CKR_OK));

  auto finds = token.callsOf("C_FindObjectsInit");
  ASSERT_EQ(finds.size(), 1u);
  // There is one search, by CKA_CLASS and then CKA_ID, and it is ended with C_FindObjectsFinal.
  EXPECT_EQ(finds[0].attributes, (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_ID}));
  EXPECT_EQ(token.callsOf("C_FindObjectsFinal").size(), 1u);
  expectTokenCalls(data, false, out);
  expectVerifies(out, data, false);  // signed with the key of CKA_ID 4B 31, not the other one
  auto p7 = parsePkcs7(out.bytes());
  ASSERT_TRUE(p7);
  // Two certificates: the signer's own and the further one.
  EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 2);
}

// Private keys that share the certificate's id (a token that another program filled may hold
// them): without a key named, the one whose signature the certificate verifies signs, wherever
// the search finds it; when none does, or a key named is not the certificate's, no signature
// comes back (CKR_KEY_HANDLE_INVALID).
TEST_F(TokenSigning, OfSeveralKeysUnderTheIdTheCertificatesKeySigns) {
  const Bytes id = {0x77};
  PkeyPtr strangerKey = makeGostKey("A");
  // The stranger has no certificate of its own and shares id 77 with the signer; because it is
  // added first, the search meets it first.
  auto stranger = token.addKeyPair(strangerKey.get(), id, nullptr);  // found first
  PkeyPtr signerKey = makeGostKey("A");
  X509Ptr signerCert = makeCertificate(signerKey.get(), "Second under the id");
  auto signer = token.addKeyPair(signerKey.get(), id, signerCert.get());
  PkeyPtr lostKey = makeGostKey("A");
  X509Ptr lostCert = makeCertificate(lostKey.get(), "No key of it on the token");
  // A certificate object under the same id whose key is not on the token at all.
  CK_OBJECT_HANDLE lost = token.addObject({{CKA_CLASS, Bytes(sizeof(CK_OBJECT_CLASS), 1)},
                                           {CKA_ID, id},
                                           {CKA_VALUE, toDer(lostCert.get())}});
  const Bytes data = sampleData(100);
  for (CK_FLAGS flags : {CK_FLAGS(0), kDetached, kHashOnToken}) {
    SCOPED_TRACE(flags);
    token.clearCalls();
    ModuleBuffer out;
    ASSERT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data.data(), data.size(), signer.certificate,
                              out.out(), out.length(), 0, nullptr, 0, flags),
              static_cast<CK_RV>(CKR_OK));
    // There are two C_Sign calls for each flag set, hash on token included: the stranger's
    // signature does not verify against the certificate, and the signer's signature is the one
    // returned.
    EXPECT_EQ(token.callsOf("C_Sign").size(), 2u) << "the stranger's signature comes first";
    std::string diagnostics;
    const Bytes* detached = (flags & kDetached) ? &data : nullptr;
    EXPECT_TRUE(opensslVerifies(out.bytes(), signerCert.get(), detached, nullptr, &diagnostics))
        << diagnostics;
    EXPECT_FALSE(token.operationOpen());
  }
  // A stranger met first that cannot sign (the token refuses C_SignInit or C_Sign for it) does
  // not end the call: the next key is tried, and the certificate's own key signs.
  for (const char* refusing : {"C_SignInit", "C_Sign"}) {
    SCOPED_TRACE(refusing);
    token.clearCalls();
    // Only the first call of that name fails, which is the stranger's; the second, the signer's,
    // goes through, so the log holds two.
    token.failCall(refusing, 1, CKR_KEY_FUNCTION_NOT_PERMITTED);
    ModuleBuffer out;
    ASSERT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data.data(), data.size(), signer.certificate,
                              out.out(), out.length(), 0, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(token.callsOf(refusing).size(), 2u);
    std::string diagnostics;
    EXPECT_TRUE(opensslVerifies(out.bytes(), signerCert.get(), nullptr, nullptr, &diagnostics))
        << diagnostics;
    EXPECT_FALSE(token.operationOpen());
  }
  struct Refused {
    const char* name;
    CK_OBJECT_HANDLE certificate, privateKey;
  } refused[] = {
      {"a certificate no key under the id belongs to", lost, 0},
      {"another key named", signer.certificate, stranger.privateKey},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    ModuleBuffer out;
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data.data(), data.size(), r.certificate,
                              out.out(), out.length(), r.privateKey, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
    EXPECT_EQ(out.data(), nullptr);
    EXPECT_FALSE(token.operationOpen());
  }
  Bytes der = toDer(signerCert.get());
  ModuleBuffer out;
  // The certificate slot refuses, in the same way, a named key that is not the certificate's.
  EXPECT_EQ(lm->lmSignPkcs7WithCertificate(FakeToken::kSession, data.data(), data.size(),
                                           der.data(), der.size(), out.out(), out.length(),
                                           stranger.privateKey, nullptr, 0, 0),
            static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
}

// The token's call log as "function" or "function attribute" lines.
std::vector<std::string> callSequence(const FakeToken& token) {
  std::vector<std::string> out;
  for (const CallRecord& r : token.calls()) {
    std::string line = r.function;
    for (CK_ATTRIBUTE_TYPE type : r.attributes) {
      // Attribute types other than these three show as " ?", so an unexpected attribute still
      // changes the line.
      line += type == CKA_ID      ? " ID"
              : type == CKA_VALUE ? " VALUE"
              : type == CKA_CLASS ? " CLASS"
                                  : " ?";
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(TokenSigning, HostCallsComeInTheirOrder) {
  PkeyPtr otherKey = makeGostKey("B");
  X509Ptr otherCert = makeCertificate(otherKey.get(), "Further");
  auto other = token.addKeyPair(otherKey.get(), {0x0F}, otherCert.get(), "B");
  // Looking the key up reads CKA_ID twice, then runs one search by class and id. Each certificate
  // value, the signer's and then any further one, is read with two C_GetAttributeValue calls.
  const std::vector<std::string> lookup = {"C_GetAttributeValue ID", "C_GetAttributeValue ID",
                                           "C_FindObjectsInit CLASS ID", "C_FindObjects",
                                           "C_FindObjectsFinal"};
  const std::vector<std::string> readValue = {"C_GetAttributeValue VALUE",
                                              "C_GetAttributeValue VALUE"};
  const std::vector<std::string> tokenHash = {"C_DigestInit", "C_DigestUpdate", "C_DigestFinal"};
  const std::vector<std::string> tokenSign = {"C_SignInit", "C_Sign"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    bool lookUpKey;
    bool furtherCertificate;
    CK_FLAGS flags;
    std::vector<std::string> expected;
  };
  // A named key skips the lookup entirely. Hashing on the token runs two full digests, the data's
  // and then the attributes', before the single C_SignInit and C_Sign.
  const Case cases[] = {
      {"given key", false, false, 0, join({readValue, tokenSign})},
      {"key looked up, further certificate", true, true, 0,
       join({lookup, readValue, readValue, tokenSign})},
      {"key looked up, hash on token", true, false, kHashOnToken | kDetached,
       join({lookup, readValue, tokenHash, tokenHash, tokenSign})},
  };
  const Bytes data = sampleData(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    token.clearCalls();
    ModuleBuffer out;
    std::vector<CK_OBJECT_HANDLE> further;
    if (c.furtherCertificate) further.push_back(other.certificate);
    ASSERT_EQ(sign(data, c.flags, out, c.lookUpKey ? 0 : objects.privateKey, further),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(callSequence(token), c.expected);
  }
}

TEST_F(TokenSigning, MissingArgumentsAreRefusedBeforeTheTokenIsUsed) {
  Bytes data = sampleData(10);
  Bytes der = toDer(cert.get());
  CK_BYTE* buffer = nullptr;
  CK_ULONG length = 0;
  const CK_OBJECT_HANDLE c = objects.certificate, k = objects.privateKey;
  const CK_SESSION_HANDLE s = FakeToken::kSession;
  struct Case {
    const char* name;
    CK_RV rv;
  };
  // Each call is made while the array is built, before any check below, and every one passes
  // length 10. A private key of 0 is refused only in the certificate slot, since lmSignPkcs7 takes
  // 0 as a request to look the key up.
  const Case cases[] = {
      {"null data", lm->lmSignPkcs7(s, nullptr, 10, c, &buffer, &length, k, nullptr, 0, 0)},
      {"no certificate",
       lm->lmSignPkcs7(s, data.data(), 10, 0, &buffer, &length, k, nullptr, 0, 0)},
      {"null output", lm->lmSignPkcs7(s, data.data(), 10, c, nullptr, &length, k, nullptr, 0, 0)},
      {"null output length",
       lm->lmSignPkcs7(s, data.data(), 10, c, &buffer, nullptr, k, nullptr, 0, 0)},
      {"cert slot: null data",
       lm->lmSignPkcs7WithCertificate(s, nullptr, 10, der.data(), der.size(), &buffer, &length, k,
                                      nullptr, 0, 0)},
      {"cert slot: null certificate",
       lm->lmSignPkcs7WithCertificate(s, data.data(), 10, nullptr, 0, &buffer, &length, k, nullptr,
                                      0, 0)},
      {"cert slot: null output",
       lm->lmSignPkcs7WithCertificate(s, data.data(), 10, der.data(), der.size(), nullptr, &length,
                                      k, nullptr, 0, 0)},
      {"cert slot: null output length",
       lm->lmSignPkcs7WithCertificate(s, data.data(), 10, der.data(), der.size(), &buffer, nullptr,
                                      k, nullptr, 0, 0)},
      {"cert slot: no private key",
       lm->lmSignPkcs7WithCertificate(s, data.data(), 10, der.data(), der.size(), &buffer, &length,
                                      0, nullptr, 0, 0)},
  };
  for (const Case& cs : cases) EXPECT_EQ(cs.rv, static_cast<CK_RV>(CKR_ARGUMENTS_BAD)) << cs.name;
  EXPECT_EQ(buffer, nullptr);
  // An empty log shows that the arguments are checked before the token is touched.
  EXPECT_TRUE(token.calls().empty());
}

TEST_F(TokenSigning, UnusableCertificatesAndKeysGiveTheirResultCodes) {
  Bytes data = sampleData(10);
  // This object has the same id as the fixture's pair, but its value does not parse as a
  // certificate.
  CK_OBJECT_HANDLE notDer = token.addObject({{CKA_CLASS, Bytes(sizeof(CK_OBJECT_CLASS), 1)},
                                             {CKA_ID, {0x4B, 0x31}},
                                             {CKA_VALUE, {0x30, 0x03, 0x02, 0x01}}});
  // A valid certificate under id 99, where the token has no private key.
  CK_OBJECT_HANDLE orphan = token.addObject({{CKA_CLASS, Bytes(sizeof(CK_OBJECT_CLASS), 1)},
                                             {CKA_ID, {0x99}},
                                             {CKA_VALUE, toDer(cert.get())}});
  Bytes garbage = {0x30, 0x82, 0x01};
  CK_BYTE* buffer = nullptr;
  CK_ULONG length = 0;
  const CK_SESSION_HANDLE s = FakeToken::kSession;

  EXPECT_EQ(lm->lmSignPkcs7(s, data.data(), 10, notDer, &buffer, &length, objects.privateKey,
                            nullptr, 0, 0),
            static_cast<CK_RV>(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_EQ(lm->lmSignPkcs7WithCertificate(s, data.data(), 10, garbage.data(), garbage.size(),
                                           &buffer, &length, objects.privateKey, nullptr, 0, 0),
            static_cast<CK_RV>(CKR_ATTRIBUTE_VALUE_INVALID));
  token.clearCalls();
  // With no key under the id at all, the result is CKR_OBJECT_HANDLE_INVALID. That differs from
  // CKR_KEY_HANDLE_INVALID, which comes back when keys exist under the id but none is the
  // certificate's. The search is still ended and nothing is signed.
  EXPECT_EQ(lm->lmSignPkcs7(s, data.data(), 10, orphan, &buffer, &length, 0, nullptr, 0, 0),
            static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(token.callsOf("C_FindObjectsFinal").size(), 1u);
  EXPECT_TRUE(token.callsOf("C_SignInit").empty());
  EXPECT_EQ(buffer, nullptr);
  EXPECT_FALSE(token.operationOpen());
}

TEST_F(TokenSigning, HostFailuresGiveTheirResultCodesAndLeaveNothingBehind) {
  const CK_RV kFailed = CKR_FUNCTION_FAILED;
  struct Case {
    const char* function;
    int nth;
    CK_RV hostRv;
    CK_FLAGS flags;
    bool lookUpKey;
    bool furtherCertificate;
    CK_RV expected;
  };
  // nth picks which call of that name fails, counted in the order shown by
  // HostCallsComeInTheirOrder. With the key looked up, C_GetAttributeValue #2 is the second CKA_ID
  // read. With a named key, #1 and #2 are the signer certificate's two value reads and #3 is the
  // further certificate's first.
  const Case cases[] = {
      // Reading objects and finding the key: the host's own code comes back.
      {"C_GetAttributeValue", 1, CKR_OBJECT_HANDLE_INVALID, 0, true, false,
       CKR_OBJECT_HANDLE_INVALID},
      {"C_GetAttributeValue", 2, CKR_DEVICE_ERROR, 0, true, false, CKR_DEVICE_ERROR},
      {"C_GetAttributeValue", 1, CKR_SESSION_HANDLE_INVALID, 0, false, false,
       CKR_SESSION_HANDLE_INVALID},
      {"C_GetAttributeValue", 2, CKR_DEVICE_MEMORY, 0, false, false, CKR_DEVICE_MEMORY},
      {"C_GetAttributeValue", 3, CKR_DEVICE_REMOVED, 0, false, true, CKR_DEVICE_REMOVED},
      {"C_FindObjectsInit", 1, CKR_OPERATION_ACTIVE, 0, true, false, CKR_OPERATION_ACTIVE},
      {"C_FindObjects", 1, CKR_DEVICE_ERROR, 0, true, false, CKR_DEVICE_ERROR},
      {"C_FindObjectsFinal", 1, CKR_DEVICE_REMOVED, 0, true, false, CKR_DEVICE_REMOVED},
      // Token callbacks inside OpenSSL's signing: the signing fails.
      {"C_SignInit", 1, CKR_KEY_HANDLE_INVALID, 0, false, false, kFailed},
      {"C_Sign", 1, CKR_DEVICE_ERROR, 0, false, false, kFailed},
      {"C_Sign", 1, CKR_PIN_EXPIRED, kHashOnToken, false, false, kFailed},
      {"C_DigestInit", 1, CKR_DEVICE_ERROR, kHashOnToken, false, false, kFailed},
      {"C_DigestUpdate", 1, CKR_DEVICE_ERROR, kHashOnToken, false, false, kFailed},
      {"C_DigestFinal", 1, CKR_DEVICE_ERROR, kHashOnToken | kDetached, false, false, kFailed},
      // Answers that leave the token's operation open: the module must close it.
      {"C_DigestFinal", 1, CKR_BUFFER_TOO_SMALL, kHashOnToken, false, false, kFailed},
      {"C_Sign", 1, CKR_BUFFER_TOO_SMALL, 0, false, false, kFailed},
  };
  PkeyPtr software = makeGostKey("B");
  const Bytes probe = sampleData(77);
  const Bytes probeHash = gostHash(probe);
  PkeyPtr otherKey = makeGostKey("A");
  X509Ptr otherCert = makeCertificate(otherKey.get(), "Other");
  // The further certificate, under id 7, for the cases that pass one.
  auto other = token.addKeyPair(otherKey.get(), {7}, otherCert.get());

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    Bytes data = sampleData(2000);
    token.clearCalls();
    token.failCall(c.function, c.nth, c.hostRv);
    ModuleBuffer out;
    std::vector<CK_OBJECT_HANDLE> further;
    if (c.furtherCertificate) further.push_back(other.certificate);
    EXPECT_EQ(sign(data, c.flags, out, c.lookUpKey ? 0 : objects.privateKey, further), c.expected);
    // Whatever the code, no output buffer is handed back.
    EXPECT_EQ(out.data(), nullptr);

    // Nothing stays open on the token, and every search that began was ended.
    EXPECT_FALSE(token.operationOpen());
    // An init that failed opened no search, so only successful ones are counted, and each
    // C_FindObjectsFinal closes one.
    size_t searches = 0;
    for (const CallRecord& r : token.calls()) {
      if (r.function == "C_FindObjectsInit" && r.result == CKR_OK) ++searches;
      if (r.function == "C_FindObjectsFinal") --searches;
    }
    EXPECT_EQ(searches, 0u);

    // OpenSSL's own GOST hashing and signing are as before.
    EXPECT_EQ(gostHash(probe), probeHash);
    EXPECT_TRUE(softwareSignAndVerify(software.get(), probe));

    // And the next signing call works, hashing in software.
    token.clearCalls();
    ModuleBuffer again;
    // A failure must not spoil the module for the next call. This one uses flags 0 and a named
    // key, so the token does no hashing.
    ASSERT_EQ(sign(data, 0, again, objects.privateKey), static_cast<CK_RV>(CKR_OK));
    expectTokenCalls(data, false, again);
    expectVerifies(again, data, false);
  }
}

TEST_F(TokenSigning, ConcurrentSigningCallsAreSerialised) {
  // Each signature hashes on the token, which has one digest and one signing
  // operation per session: overlapping frames would collide there.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  // There are twenty signatures in all. Each thread writes only its own slots, t * 5 to t * 5 + 4,
  // so the vectors need no lock; a slot left unwritten keeps CKR_GENERAL_ERROR and fails.
  std::vector<Bytes> data(kThreads * kPerThread);
  std::vector<Bytes> signatures(data.size());
  std::vector<CK_RV> results(data.size(), CKR_GENERAL_ERROR);
  // Sizes differ per item, from 1000 bytes at i = 0 to 18309 at i = 19 (1000 + 19 * 911).
  for (size_t i = 0; i < data.size(); ++i) data[i] = sampleData(1000 + i * 911);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        size_t i = static_cast<size_t>(t * kPerThread + n);
        ModuleBuffer out;
        results[i] = sign(data[i], kDetached | kHashOnToken, out, objects.privateKey);
        signatures[i] = out.bytes();
      }
    });
  }
  // All threads are joined before the results are read, so every slot has been written.
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(token.operationOpen());
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i], static_cast<CK_RV>(CKR_OK));
    std::string diagnostics;
    EXPECT_TRUE(opensslVerifies(signatures[i], cert.get(), &data[i], nullptr, &diagnostics))
        << diagnostics;
  }
}

TEST_F(TokenSigning, AHostCallingBackIntoTheModuleDuringASignatureNeitherHangsNorNests) {
  Bytes data = sampleData(3000);
  Bytes inner = sampleData(10);
  const Bytes garbage = {0x30, 0x01};
  CK_RV innerSign = CKR_OK;
  CK_RV innerVerify = CKR_OK;
  // The hooks fire from inside the outer signing. The first C_DigestUpdate, present because the
  // outer call hashes on the token, starts a verification of bytes that are not PKCS#7. The C_Sign
  // hook starts a second signing.
  token.onNextCall("C_DigestUpdate", [&] {
    innerVerify = lm->lmVerifyPkcs7(garbage.data(), garbage.size(), nullptr, 0);
  });
  token.onNextCall("C_Sign", [&] {
    ModuleBuffer nested;
    innerSign = sign(inner, 0, nested, objects.privateKey);
  });
  ModuleBuffer out;
  ASSERT_EQ(sign(data, kHashOnToken, out, objects.privateKey), static_cast<CK_RV>(CKR_OK));
  // The nested signing is refused rather than waiting for the outer one, and the verification of
  // the malformed bytes only has to fail; the outer signature still verifies afterwards.
  EXPECT_EQ(innerSign, static_cast<CK_RV>(CKR_FUNCTION_FAILED))
      << "a signing call inside a signing call is refused";
  EXPECT_NE(innerVerify, static_cast<CK_RV>(CKR_OK));
  EXPECT_FALSE(token.operationOpen());
  expectVerifies(out, data, false);
}

TEST_F(TokenSigning, InitializeClearsTheHashOnTokenSwitch) {
  Bytes data = sampleData(50);
  // The switch is on before initialize and the flags are 0, so token hashing here could only come
  // from a switch that survived initialization.
  ASSERT_EQ(lm->lmSetHashOnToken(CK_TRUE), static_cast<CK_RV>(CKR_OK));
  ModuleHost::instance().initialize();
  token.clearCalls();
  ModuleBuffer out;
  ASSERT_EQ(sign(data, 0, out, objects.privateKey), static_cast<CK_RV>(CKR_OK));
  expectTokenCalls(data, false, out);
}

}  // namespace
}  // namespace gosttest
