// Requests, certificates, PKCS#7 and chain verification, certificate text:
// the module's X.509 slots as a host drives them, checked with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "testhost.h"

namespace {

using gosttest::Bytes;
using gosttest::FakeToken;
using gosttest::ModuleBuffer;
using Texts = std::vector<const char*>;

using gostx509test::classValue;
using gostx509test::kSession;
using gostx509test::openssl;

// This deleter lets ReqPtr free a parsed request on every exit, including an early return from a
// failed ASSERT.
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

ReqPtr parseRequest(const Bytes& der) {
  // d2i moves the pointer it is given, so a local copy leaves `der` untouched. The result is null
  // for malformed input.
  const unsigned char* p = der.data();
  return ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

gosttest::X509Ptr parseCertificate(const Bytes& der) {
  // This works the same way as parseRequest; null means the DER did not parse as a certificate.
  const unsigned char* p = der.data();
  return gosttest::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Returns the raw bytes of the first entry for `field`, or "<absent>" so a failed comparison
// prints a readable value. For example, CN "Иван Петров" yields its UTF-8 bytes and, through
// `type`, V_ASN1_UTF8STRING.
std::string entryText(X509_NAME* name, const char* field, int* type = nullptr) {
  const int nid = OBJ_txt2nid(field);
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "<absent>";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (type != nullptr) *type = ASN1_STRING_type(value);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     ASN1_STRING_length(value));
}

// A self-signed CA certificate (basicConstraints CA:TRUE) for the key.
gosttest::X509Ptr caCertificate(EVP_PKEY* key, const std::string& commonName) {
  gosttest::X509Ptr cert = gosttest::makeCertificate(key, commonName);
  // Adding an extension changes the signed part, so the certificate is signed again below with
  // md_gost94.
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  EXPECT_NE(ext, nullptr);
  EXPECT_EQ(X509_add_ext(cert.get(), ext, -1), 1);
  X509_EXTENSION_free(ext);
  EXPECT_GT(X509_sign(cert.get(), key, EVP_get_digestbyname("md_gost94")), 0);
  return cert;
}

// Counts by NID across the whole list instead of finding the first match, so a duplicated
// extension shows up as 2.
int countExtensions(const STACK_OF(X509_EXTENSION) * list, int nid) {
  int count = 0;
  for (int i = 0; i < sk_X509_EXTENSION_num(list); ++i)
    if (OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(list, i))) == nid) ++count;
  return count;
}

class X509Slots : public gostx509test::ModuleTest {
 protected:
  // A key pair on the token (no certificate), parameter set "A".
  FakeToken::KeyObjects tokenKey(const gosttest::PkeyPtr& key, unsigned char id) {
    // The id byte becomes the CKA_ID of both keys. Reusing an id puts several private keys under
    // one id, as RequestIsSignedByThePairsOwnKeyOfSeveralUnderTheId does.
    return token_.addKeyPair(key.get(), Bytes{id}, nullptr, "A");
  }

  // Counts are numbers of strings, so name/value pairs give even counts, and empty lists go in as
  // a null pointer with count 0. The 0 after out.length() is the private-key argument; the
  // stranger test passes a real handle there.
  CK_RV createRequest(CK_OBJECT_HANDLE publicKey, const Texts& subject, const Texts& extensions,
                      ModuleBuffer& out, const Texts& attributes = {}) {
    return lm_->lmCreateCertificateRequest(
        kSession, publicKey, subject.data(), subject.size(), out.out(), out.length(), 0,
        attributes.empty() ? nullptr : attributes.data(), attributes.size(),
        extensions.empty() ? nullptr : extensions.data(), extensions.size());
  }

  // An empty issuer list goes in as null; WithoutIssuerNamesTheCertificateIsSelfIssued shows the
  // subject is then used as issuer. Validity defaults to 30 days.
  CK_RV issue(const Bytes& request, CK_OBJECT_HANDLE issuerKey, const char* serial,
              const Texts& issuer, ModuleBuffer& out, CK_ULONG days = 30) {
    return lm_->lmIssueCertificate(kSession, request.data(), request.size(), issuerKey, serial,
                                   issuer.empty() ? nullptr : issuer.data(), issuer.size(), days,
                                   out.out(), out.length());
  }
};

// ---------------------------------------------------------------------------
// Requests

TEST_F(X509Slots, RequestCarriesSubjectAttributesAndExtensionsAndOpensslAcceptsIt) {
  const auto key = gosttest::makeGostKey("A");
  const auto objects = tokenKey(key, 0x11);
  // The "NUMERICSTRING:" prefix selects a NumericString and is stripped from the value. The "O"
  // value only contains the word, so it stays UTF8String. The 10 texts make 5 entries.
  const Texts subject = {"CN",
                         "Иван Петров",
                         "INN",
                         "NUMERICSTRING:007701234567",
                         "1.2.643.100.1",
                         "NUMERICSTRING:1027700132195",
                         "C",
                         "RU",
                         "O",
                         "NUMERICSTRINGS are not a prefix"};
  const Texts attributes = {"unstructuredName", "Отдел"};
  // The subjectAltName value names a section that follows after a line break. "ASN1:UTF8String:"
  // gives the custom OID a raw DER value, checked byte for byte further down.
  const Texts extensions = {
      "keyUsage",        "critical,digitalSignature,nonRepudiation",
      "subjectAltName",  "@alt\n[alt]\nemail.1 = user@example.ru\nDNS.1 = example.ru",
      "1.2.643.100.111", "ASN1:UTF8String:Test tool",
  };
  ModuleBuffer out;
  ASSERT_EQ(createRequest(objects.publicKey, subject, extensions, out, attributes), CKR_OK);

  const Bytes der = out.bytes();
  gosttest::writeFile(dir_.file("req.der"), der);
  std::string text;
  ASSERT_TRUE(
      openssl({"req", "-inform", "DER", "-in", dir_.file("req.der"), "-verify", "-noout"}, &text));
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_EQ(lm_->lmVerifyCertificateRequest(der.data(), der.size()), CKR_OK);

  ReqPtr request = parseRequest(der);
  ASSERT_TRUE(request);
  // Version 0 is the only request version, v1.
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key.get()), 1);

  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  ASSERT_EQ(X509_NAME_entry_count(name), 5);
  int type = 0;
  EXPECT_EQ(entryText(name, "CN", &type), "Иван Петров");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(entryText(name, "INN", &type), "007701234567");
  EXPECT_EQ(type, V_ASN1_NUMERICSTRING);
  EXPECT_EQ(entryText(name, "1.2.643.100.1", &type), "1027700132195");
  EXPECT_EQ(type, V_ASN1_NUMERICSTRING);
  EXPECT_EQ(entryText(name, "O", &type), "NUMERICSTRINGS are not a prefix");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  // Entries keep the caller's order, each its own RDN.
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))), NID_commonName);
  // X509_NAME_ENTRY_set returns an entry's RDN index. Entry 4 in RDN 4 means no two entries share
  // a multi-valued RDN.
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 4)), 4);

  EXPECT_GE(X509_REQ_get_attr_by_NID(request.get(), NID_pkcs9_unstructuredName, -1), 0);

  STACK_OF(X509_EXTENSION)* list = X509_REQ_get_extensions(request.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(sk_X509_EXTENSION_num(list), 3);
  const int ku = X509v3_get_ext_by_NID(list, NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  X509_EXTENSION* kuExt = sk_X509_EXTENSION_value(list, ku);
  EXPECT_EQ(X509_EXTENSION_get_critical(kuExt), 1);
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(kuExt));
  ASSERT_NE(bits, nullptr);
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 0));  // digitalSignature
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 1));  // nonRepudiation
  // Bit 5 is keyCertSign, which was not requested.
  EXPECT_FALSE(ASN1_BIT_STRING_get_bit(bits, 5));
  ASN1_BIT_STRING_free(bits);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(
      sk_X509_EXTENSION_value(list, X509v3_get_ext_by_NID(list, NID_subject_alt_name, -1))));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  int nameType = 0;
  auto* email = static_cast<ASN1_IA5STRING*>(
      GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &nameType));
  EXPECT_EQ(nameType, GEN_EMAIL);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(email))),
            "user@example.ru");
  GENERAL_NAMES_free(names);
  ASN1_OBJECT* toolOid = OBJ_txt2obj("1.2.643.100.111", 1);
  const int tool = X509v3_get_ext_by_OBJ(list, toolOid, -1);
  ASN1_OBJECT_free(toolOid);
  ASSERT_GE(tool, 0);
  const ASN1_OCTET_STRING* toolValue = X509_EXTENSION_get_data(sk_X509_EXTENSION_value(list, tool));
  // 0x0C is the UTF8String tag and 9 the length of "Test tool".
  const Bytes expected = {0x0C, 9, 'T', 'e', 's', 't', ' ', 't', 'o', 'o', 'l'};
  EXPECT_EQ(Bytes(ASN1_STRING_get0_data(toolValue),
                  ASN1_STRING_get0_data(toolValue) + ASN1_STRING_length(toolValue)),
            expected);
  // X509_REQ_get_extensions returns a new stack that the caller frees.
  sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);

  // The private key was looked up by the public key's CKA_ID and signed on the token.
  EXPECT_EQ(token_.callsOf("C_FindObjectsInit").size(), 1u);
  const auto signInits = token_.callsOf("C_SignInit");
  ASSERT_EQ(signInits.size(), 1u);
  EXPECT_EQ(signInits[0].mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_GOSTR3410));
  // No token digest is expected because SetUp switches hashing on the token off, so the request is
  // hashed in software.
  EXPECT_TRUE(token_.callsOf("C_DigestInit").empty());
  // No sign or digest operation may be left open on the session after the call.
  EXPECT_FALSE(token_.operationOpen());
}

TEST_F(X509Slots, RequestsForKeysOnEveryKnownParamset) {
  // Each parameter set gets its own CKA_ID so its key pair is not mixed up with the others.
  unsigned char id = 0x30;
  for (const char* paramset : {"A", "B", "C", "XA", "XB"}) {
    SCOPED_TRACE(paramset);
    const auto key = gosttest::makeGostKey(paramset);
    const auto objects = token_.addKeyPair(key.get(), Bytes{id++}, nullptr, paramset);
    gosttest::ModuleBuffer out;
    ASSERT_EQ(createRequest(objects.publicKey, {"CN", paramset}, {}, out), CKR_OK);
    const Bytes der = out.bytes();
    EXPECT_EQ(lm_->lmVerifyCertificateRequest(der.data(), der.size()), CKR_OK);
    ReqPtr request = parseRequest(der);
    ASSERT_TRUE(request);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key.get()), 1);
  }
}

// Several private keys under the public key's id (a token filled by another program may hold
// them): without a key named, the pair's own signs, wherever the search finds it; a key named
// that is not the pair's gives no request (CKR_KEY_HANDLE_INVALID).
TEST_F(X509Slots, RequestIsSignedByThePairsOwnKeyOfSeveralUnderTheId) {
  const auto strangerKey = gosttest::makeGostKey("A");
  // Both pairs share id 0x13, and the stranger is added first so the search meets it first.
  const auto stranger = tokenKey(strangerKey, 0x13);  // found first
  const auto pairKey = gosttest::makeGostKey("A");
  const auto pair = tokenKey(pairKey, 0x13);
  token_.clearCalls();
  ModuleBuffer out;
  ASSERT_EQ(createRequest(pair.publicKey, {"CN", "Second under the id"}, {}, out), CKR_OK);
  // Two C_Sign calls mean a signature by the stranger is made and rejected before the pair's own
  // key signs.
  EXPECT_EQ(token_.callsOf("C_Sign").size(), 2u) << "the stranger's signature comes first";
  const Bytes der = out.bytes();
  EXPECT_EQ(lm_->lmVerifyCertificateRequest(der.data(), der.size()), CKR_OK);
  ReqPtr request = parseRequest(der);
  ASSERT_TRUE(request);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), pairKey.get()), 1);

  // A stranger met first that cannot sign (the token refuses C_SignInit or C_Sign for it) does
  // not end the call: the next key is tried, and the pair's own key signs.
  for (const char* refusing : {"C_SignInit", "C_Sign"}) {
    SCOPED_TRACE(refusing);
    token_.clearCalls();
    // The failure hits the first call, the stranger's. A second call then shows the module went on
    // to the next candidate.
    token_.failCall(refusing, 1, CKR_KEY_FUNCTION_NOT_PERMITTED);
    ModuleBuffer signedByPair;
    ASSERT_EQ(createRequest(pair.publicKey, {"CN", "Stranger cannot sign"}, {}, signedByPair),
              CKR_OK);
    EXPECT_EQ(token_.callsOf(refusing).size(), 2u);
    const Bytes made = signedByPair.bytes();
    EXPECT_EQ(lm_->lmVerifyCertificateRequest(made.data(), made.size()), CKR_OK);
    ReqPtr parsed = parseRequest(made);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(parsed.get()), pairKey.get()), 1);
  }

  const Texts subject = {"CN", "Named stranger"};
  ModuleBuffer refused;
  // The stranger's handle is passed as the private key. Because it is not the pair's key, the call
  // is refused and the output pointer stays null.
  EXPECT_EQ(lm_->lmCreateCertificateRequest(kSession, pair.publicKey, subject.data(),
                                            subject.size(), refused.out(), refused.length(),
                                            stranger.privateKey, nullptr, 0, nullptr, 0),
            static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
  EXPECT_EQ(refused.data(), nullptr);
}

TEST_F(X509Slots, RequestHashedOnTheTokenWhenSwitchedOn) {
  const auto key = gosttest::makeGostKey("A");
  const auto objects = tokenKey(key, 0x12);
  // The switch moves hashing to the token, which shows up as one C_DigestInit with CKM_GOSTR3411.
  ASSERT_EQ(lm_->lmSetHashOnToken(CK_TRUE), CKR_OK);
  ModuleBuffer out;
  ASSERT_EQ(createRequest(objects.publicKey, {"CN", "Hashed on token"}, {}, out), CKR_OK);
  // Hashing goes back to software straight after the request, so only that one call ran with token
  // hashing.
  lm_->lmSetHashOnToken(CK_FALSE);
  const auto digestInits = token_.callsOf("C_DigestInit");
  ASSERT_EQ(digestInits.size(), 1u);
  EXPECT_EQ(digestInits[0].mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_GOSTR3411));
  const Bytes der = out.bytes();
  EXPECT_EQ(lm_->lmVerifyCertificateRequest(der.data(), der.size()), CKR_OK);
  EXPECT_TRUE(gosttest::softwareSignAndVerify(key.get(), der));
}

TEST_F(X509Slots, RequestVerificationRefusesAChangedRequest) {
  const auto key = gosttest::makeGostKey("A");
  const auto objects = tokenKey(key, 0x13);
  ModuleBuffer out;
  ASSERT_EQ(createRequest(objects.publicKey, {"CN", "Changed"}, {}, out), CKR_OK);
  Bytes der = out.bytes();
  Bytes changed = der;
  const std::string cn = "Changed";
  auto at = std::search(changed.begin(), changed.end(), cn.begin(), cn.end());
  ASSERT_NE(at, changed.end());
  *at = 'X';
  EXPECT_EQ(lm_->lmVerifyCertificateRequest(changed.data(), changed.size()), CKR_SIGNATURE_INVALID);
  changed = der;
  changed.back() ^= 0x01;  // last byte of the signature
  EXPECT_EQ(lm_->lmVerifyCertificateRequest(changed.data(), changed.size()), CKR_SIGNATURE_INVALID);
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  // Input that is not a request gives CKR_FUNCTION_FAILED, distinct from the CKR_SIGNATURE_INVALID
  // given for a bad signature.
  EXPECT_EQ(lm_->lmVerifyCertificateRequest(garbage.data(), garbage.size()), CKR_FUNCTION_FAILED);
}

TEST_F(X509Slots, ExtensionTextsThatWouldReadFilesAreRefused) {
  const auto key = gosttest::makeGostKey("A");
  const auto objects = tokenKey(key, 0x14);
  const std::string secret = dir_.file("secret.cnf");
  gosttest::writeFile(secret, std::string("[alt]\nemail.1 = leaked@example.ru\n"));
  // Each refused text tries to reach the file `secret` through a directive. The allowed cases show
  // that ordinary sections and continued value lines still work.
  const std::string include = "@alt\n.include " + secret + "\n";
  const std::string spacedInclude = "@alt\n   .include=" + secret + "\n";
  const std::string pragma = "@alt\n.pragma dollarid:true\n[alt]\nemail.1 = a$b@example.ru\n";
  // The parser joins a line ending in a backslash with the next one, reads
  // "section::name" lines, and ends a line at a '\r' that closes one of its
  // 510-byte read chunks.
  const std::string continued = "@alt\n.incl\\\r\nude " + secret + "\n";
  const std::string prefixed = "@alt\ndefault::.include " + secret + "\n";
  // "k = " plus the 505 'v's fill 509 bytes, so the '\r' is the 510th byte of that line.
  const std::string chunkEnd = "@alt\nk = " + std::string(505, 'v') + "\r.include " + secret + "\n";
  struct Case {
    const char* what;
    const char* text;
    CK_RV expected;
  } cases[] = {
      {".include", include.c_str(), CKR_FUNCTION_FAILED},
      {"indented .include=", spacedInclude.c_str(), CKR_FUNCTION_FAILED},
      {".pragma", pragma.c_str(), CKR_FUNCTION_FAILED},
      {".include continued on the next line", continued.c_str(), CKR_FUNCTION_FAILED},
      {".include after a section prefix", prefixed.c_str(), CKR_FUNCTION_FAILED},
      {".include after a \\r that ends a read chunk", chunkEnd.c_str(), CKR_FUNCTION_FAILED},
      {"continued value line", "@alt\n[alt]\nemail.1 = user@\\\nexample.ru\n", CKR_OK},
      {"sections without directives", "@alt\n[alt]\nemail.1 = user@example.ru\n", CKR_OK},
      {"no line break: empty configuration", "email:user@example.ru", CKR_OK},
      {"a value naming a missing section", "@alt", CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    token_.clearCalls();
    ModuleBuffer out;
    EXPECT_EQ(createRequest(objects.publicKey, {"CN", "Ext"}, {"subjectAltName", c.text}, out),
              c.expected);
    // Output is produced exactly when the call succeeds.
    EXPECT_EQ(out.data() == nullptr, c.expected != CKR_OK);
    if (c.expected != CKR_OK) {
      // A refused text must stop the call before anything is signed on the token.
      EXPECT_TRUE(token_.callsOf("C_Sign").empty());
    }
  }
}

TEST_F(X509Slots, RequestFailuresAndTheirCodes) {
  const auto key = gosttest::makeGostKey("A");
  const auto objects = tokenKey(key, 0x15);
  // A public key on a parameter set the module does not know (1.2.643.2.2.35.4).
  Bytes unknownOid = gosttest::paramsetOid("A");
  // Changing the OID's last byte gives the unknown parameter set named above, which the module
  // reports as CKR_ATTRIBUTE_VALUE_INVALID.
  unknownOid.back() = 0x04;
  const CK_OBJECT_HANDLE unknownKey =
      token_.addObject({{CKA_CLASS, classValue(CKO_PUBLIC_KEY)},
                        {CKA_ID, Bytes{0x15}},
                        {CKA_VALUE, gosttest::publicKeyValue(key.get())},
                        {CKA_GOSTR3410_PARAMS, unknownOid}});
  ModuleBuffer out;
  EXPECT_EQ(createRequest(unknownKey, {"CN", "x"}, {}, out), CKR_ATTRIBUTE_VALUE_INVALID);

  // A public key whose CKA_ID matches no private key.
  const CK_OBJECT_HANDLE orphan =
      token_.addObject({{CKA_CLASS, classValue(CKO_PUBLIC_KEY)},
                        {CKA_ID, Bytes{0x77}},
                        {CKA_VALUE, gosttest::publicKeyValue(key.get())},
                        {CKA_GOSTR3410_PARAMS, gosttest::paramsetOid("A")}});
  // The module finds no private key under id 0x77, and the call fails with
  // CKR_OBJECT_HANDLE_INVALID.
  EXPECT_EQ(createRequest(orphan, {"CN", "x"}, {}, out), CKR_OBJECT_HANDLE_INVALID);

  // Host failures pass through; a failing signature makes the OpenSSL step fail.
  struct HostFailure {
    const char* function;
    CK_RV rv;
    CK_RV expected;
  } failures[] = {
      {"C_GetAttributeValue", CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
      {"C_FindObjectsInit", CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
      {"C_SignInit", CKR_KEY_HANDLE_INVALID, CKR_FUNCTION_FAILED},
      {"C_Sign", CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED},
  };
  // Each row fails the first call of one function. Lookup errors come back unchanged, while
  // signing errors surface as CKR_FUNCTION_FAILED. In every case no output is produced and no
  // operation is left open.
  for (const HostFailure& f : failures) {
    SCOPED_TRACE(f.function);
    token_.failCall(f.function, 1, f.rv);
    ModuleBuffer failed;
    EXPECT_EQ(createRequest(objects.publicKey, {"CN", "x"}, {}, failed), f.expected);
    EXPECT_EQ(failed.data(), nullptr);
    EXPECT_FALSE(token_.operationOpen());
  }
  // The engine signs with software keys again afterwards.
  EXPECT_TRUE(gosttest::softwareSignAndVerify(key.get(), Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Issuing

class Issuing : public X509Slots {
 protected:
  // Sets up a CA key pair with its CA certificate under id 0xCA and a leaf key pair under id 0x01.
  // The CA certificate is written as PEM for `openssl verify`.
  void SetUp() override {
    X509Slots::SetUp();
    caKey_ = gosttest::makeGostKey("A");
    caCert_ = caCertificate(caKey_.get(), "Test CA");
    ca_ = token_.addKeyPair(caKey_.get(), Bytes{0xCA}, caCert_.get(), "A");
    leafKey_ = gosttest::makeGostKey("A");
    leaf_ = tokenKey(leafKey_, 0x01);
    gosttest::writeFile(dir_.file("ca.pem"), gosttest::toPem(caCert_.get()));
  }

  // Makes the leaf's request with a CN and an INN NumericString, plus the given extensions.
  Bytes request(const Texts& extensions) {
    ModuleBuffer out;
    EXPECT_EQ(
        createRequest(leaf_.publicKey, {"CN", "Leaf Person", "INN", "NUMERICSTRING:123456789012"},
                      extensions, out),
        CKR_OK);
    return out.bytes();
  }

  gosttest::PkeyPtr caKey_, leafKey_;
  gosttest::X509Ptr caCert_;
  FakeToken::KeyObjects ca_, leaf_;
};

TEST_F(Issuing, CertificateFromARequestVerifiesWithOpensslAndCarriesTheRequestedFields) {
  // basicConstraints CA:TRUE must be dropped. keyUsage appears twice, and only its first value
  // (digitalSignature) may end up in the certificate.
  const Bytes req =
      request({"basicConstraints", "critical,CA:TRUE", "keyUsage", "critical,digitalSignature",
               "keyUsage", "keyCertSign", "extendedKeyUsage", "emailProtection"});
  token_.clearCalls();
  ModuleBuffer out;
  // "0x1F" is read as hex, giving serial 31.
  ASSERT_EQ(issue(req, ca_.privateKey, "0x1F", {"CN", "Test CA"}, out), CKR_OK);
  const Bytes der = out.bytes();
  gosttest::writeFile(dir_.file("leaf.der"), der);
  ASSERT_TRUE(openssl(
      {"x509", "-inform", "DER", "-in", dir_.file("leaf.der"), "-out", dir_.file("leaf.pem")}));
  std::string text;
  ASSERT_TRUE(openssl({"verify", "-CAfile", dir_.file("ca.pem"), dir_.file("leaf.pem")}, &text));
  EXPECT_NE(text.find(": OK"), std::string::npos) << text;

  auto cert = parseCertificate(der);
  ASSERT_TRUE(cert);
  // Version value 2 means an X.509 v3 certificate.
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_EQ(BN_get_word(serial), 31u);
  BN_free(serial);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), leafKey_.get()), 1);
  int type = 0;
  EXPECT_EQ(entryText(X509_get_subject_name(cert.get()), "INN", &type), "123456789012");
  EXPECT_EQ(type, V_ASN1_NUMERICSTRING);
  EXPECT_EQ(entryText(X509_get_issuer_name(cert.get()), "CN"), "Test CA");
  int days = -1, seconds = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  // notAfter must fall exactly 30 days after notBefore, with no extra seconds.
  EXPECT_EQ(days, 30);
  EXPECT_EQ(seconds, 0);

  // The request's extensions, except that a requester cannot make itself a CA
  // and a repeated extension does not replace the first.
  const STACK_OF(X509_EXTENSION)* list = X509_get0_extensions(cert.get());
  EXPECT_EQ(countExtensions(list, NID_basic_constraints), 0);
  EXPECT_EQ(countExtensions(list, NID_key_usage), 1);
  EXPECT_EQ(countExtensions(list, NID_ext_key_usage), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // Signed on the token with the issuer's private key, no key lookup needed.
  const auto signInits = token_.callsOf("C_SignInit");
  ASSERT_EQ(signInits.size(), 1u);
  // The issuer's private key handle is given directly, so no search is needed.
  EXPECT_TRUE(token_.callsOf("C_FindObjectsInit").empty());
  EXPECT_FALSE(token_.operationOpen());
}

TEST_F(Issuing, WithoutIssuerNamesTheCertificateIsSelfIssued) {
  const Bytes req = request({});
  ModuleBuffer out;
  // There is no issuer list, and the leaf's own private key signs. Serial "12345" is read as
  // decimal.
  ASSERT_EQ(issue(req, leaf_.privateKey, "12345", {}, out), CKR_OK);
  auto cert = parseCertificate(out.bytes());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())), 0);
  EXPECT_EQ(X509_verify(cert.get(), leafKey_.get()), 1);  // signed with the leaf's own token key
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_EQ(BN_get_word(serial), 12345u);
  BN_free(serial);
}

TEST_F(Issuing, RefusedRequestsSerialsAndKeys) {
  const Bytes req = request({});
  Bytes changed = req;
  changed.back() ^= 0x01;
  Bytes unknownOid = gosttest::paramsetOid("A");
  unknownOid.back() = 0x04;
  const CK_OBJECT_HANDLE unknownIssuer = token_.addObject({{CKA_CLASS, classValue(CKO_PRIVATE_KEY)},
                                                           {CKA_ID, Bytes{0x99}},
                                                           {CKA_GOSTR3410_PARAMS, unknownOid}},
                                                          caKey_.get());
  // A properly signed request whose extension request is a text, not a list of extensions.
  ReqPtr unreadable(X509_REQ_new());
  ASSERT_TRUE(unreadable);
  const unsigned char notExtensions[] = "keyUsage";
  ASSERT_EQ(X509_REQ_set_pubkey(unreadable.get(), leafKey_.get()), 1);
  ASSERT_EQ(
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(unreadable.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Odd"), -1, -1, 0),
      1);
  ASSERT_EQ(X509_REQ_add1_attr_by_NID(unreadable.get(), NID_ext_req, V_ASN1_UTF8STRING,
                                      notExtensions, sizeof notExtensions - 1),
            1);
  ASSERT_GT(X509_REQ_sign(unreadable.get(), leafKey_.get(), EVP_get_digestbyname("md_gost94")), 0);
  unsigned char* unreadableDer = nullptr;
  const int unreadableLength = i2d_X509_REQ(unreadable.get(), &unreadableDer);
  ASSERT_GT(unreadableLength, 0);
  const Bytes oddExtensions(unreadableDer, unreadableDer + unreadableLength);
  OPENSSL_free(unreadableDer);
  struct Case {
    const char* what;
    // The request is held by reference; req, changed and oddExtensions all outlive the loop.
    const Bytes& request;
    CK_OBJECT_HANDLE issuerKey;
    const char* serial;
    CK_RV expected;
  } cases[] = {
      {"serial not a number", req, ca_.privateKey, "abc", CKR_FUNCTION_FAILED},
      {"empty serial", req, ca_.privateKey, "", CKR_FUNCTION_FAILED},
      {"request signature broken", changed, ca_.privateKey, "1", CKR_FUNCTION_FAILED},
      {"issuer key on an unknown parameter set", req, unknownIssuer, "1",
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"extension request that cannot be read", oddExtensions, ca_.privateKey, "1",
       CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    token_.clearCalls();
    ModuleBuffer out;
    EXPECT_EQ(issue(c.request, c.issuerKey, c.serial, {"CN", "Test CA"}, out), c.expected);
    EXPECT_EQ(out.data(), nullptr);
    // Every refusal must come before any signature is made on the token.
    EXPECT_TRUE(token_.callsOf("C_Sign").empty());
  }
  // An empty SEQUENCE does not parse as a request.
  const Bytes garbage = {0x30, 0x00};
  ModuleBuffer out;
  EXPECT_EQ(issue(garbage, ca_.privateKey, "1", {}, out), CKR_FUNCTION_FAILED);
}

// ---------------------------------------------------------------------------
// Argument checks

TEST_F(X509Slots, NullOutputsAndMalformedListsAreBadArguments) {
  const auto key = gosttest::makeGostKey("A");
  const auto objects = tokenKey(key, 0x21);
  const Texts subject = {"CN", "x"};
  const Texts odd = {"CN", "x", "O"};
  const Texts withNull = {"CN", nullptr};
  const Bytes der = {0x30, 0x00};
  CK_BYTE* data = nullptr;
  char* text = nullptr;
  CK_ULONG length = 0;
  // These are valid non-null inputs, so in each case only the one argument the case name describes
  // is wrong.
  const CK_OBJECT_HANDLE none[] = {0};
  const CK_BYTE* crl = der.data();
  const CK_BYTE* nullCrl = nullptr;
  const CK_ULONG crlLength = der.size();
  struct Case {
    const char* what;
    CK_RV rv;
  } cases[] = {
      {"request: null output pointer",
       lm_->lmCreateCertificateRequest(kSession, objects.publicKey, subject.data(), 2, nullptr,
                                       &length, 0, nullptr, 0, nullptr, 0)},
      {"request: null output length",
       lm_->lmCreateCertificateRequest(kSession, objects.publicKey, subject.data(), 2, &data,
                                       nullptr, 0, nullptr, 0, nullptr, 0)},
      {"request: odd subject count",
       lm_->lmCreateCertificateRequest(kSession, objects.publicKey, odd.data(), 3, &data, &length,
                                       0, nullptr, 0, nullptr, 0)},
      {"request: null text in a pair",
       lm_->lmCreateCertificateRequest(kSession, objects.publicKey, withNull.data(), 2, &data,
                                       &length, 0, nullptr, 0, nullptr, 0)},
      {"request: odd extension count",
       lm_->lmCreateCertificateRequest(kSession, objects.publicKey, subject.data(), 2, &data,
                                       &length, 0, nullptr, 0, odd.data(), 3)},
      {"request: no subject",
       lm_->lmCreateCertificateRequest(kSession, objects.publicKey, nullptr, 0, &data, &length, 0,
                                       nullptr, 0, nullptr, 0)},
      {"request: public key 0",
       lm_->lmCreateCertificateRequest(kSession, 0, subject.data(), 2, &data, &length, 0, nullptr,
                                       0, nullptr, 0)},
      {"issue: null output pointer",
       lm_->lmIssueCertificate(kSession, der.data(), der.size(), objects.privateKey, "1", nullptr,
                               0, 1, nullptr, &length)},
      {"issue: null output length",
       lm_->lmIssueCertificate(kSession, der.data(), der.size(), objects.privateKey, "1", nullptr,
                               0, 1, &data, nullptr)},
      {"issue: null serial",
       lm_->lmIssueCertificate(kSession, der.data(), der.size(), objects.privateKey, nullptr,
                               nullptr, 0, 1, &data, &length)},
      {"issue: odd issuer count",
       lm_->lmIssueCertificate(kSession, der.data(), der.size(), objects.privateKey, "1",
                               odd.data(), 3, 1, &data, &length)},
      {"text: null output pointer", lm_->lmCertificateToText(kSession, 5, nullptr, &length)},
      {"text: null output length", lm_->lmCertificateToText(kSession, 5, &text, nullptr)},
      {"buffer text: null certificate", lm_->lmCertificateBufferToText(nullptr, 0, &text, &length)},
      {"buffer text: null output pointer",
       lm_->lmCertificateBufferToText(der.data(), der.size(), nullptr, &length)},
      {"buffer text: null output length",
       lm_->lmCertificateBufferToText(der.data(), der.size(), &text, nullptr)},
      {"verify PKCS#7: null signature", lm_->lmVerifyPkcs7(nullptr, 0, nullptr, 0)},
      {"verify request: null request", lm_->lmVerifyCertificateRequest(nullptr, 0)},
      {"chain: certificate 0",
       lm_->lmVerifyCertificate(kSession, 0, none, 1, nullptr, 0, nullptr, nullptr, 0)},
      {"chain: null CA array",
       lm_->lmVerifyCertificate(kSession, 5, nullptr, 0, nullptr, 0, nullptr, nullptr, 0)},
      {"chain: CRLs without lengths",
       lm_->lmVerifyCertificate(kSession, 5, none, 1, nullptr, 0, &crl, nullptr, 1)},
      {"chain: null CRL in the array",
       lm_->lmVerifyCertificate(kSession, 5, none, 1, nullptr, 0, &nullCrl, &crlLength, 1)},
  };
  // Handle 5 never has to exist: each call is refused on its arguments before the token is asked,
  // as the empty call log below confirms.
  for (const Case& c : cases) EXPECT_EQ(c.rv, static_cast<CK_RV>(CKR_ARGUMENTS_BAD)) << c.what;
  // Refused calls leave the caller's output pointers as they were.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(token_.calls().empty());
}

// ---------------------------------------------------------------------------
// Certificate text

TEST_F(X509Slots, CertificateTextsPrintWhatTheirFlagsAsk) {
  const auto key = gosttest::makeGostKey("A");
  const auto issued = gosttest::makeCertificate(key.get(), "Text Subject");
  const CK_OBJECT_HANDLE handle = tokenCertificate(gosttest::toDer(issued.get()));

  ModuleBuffer full;
  // The handle overload reads the certificate from the token and prints the full text.
  ASSERT_EQ(lm_->lmCertificateToText(kSession, handle, full.text(), full.length()), CKR_OK);
  ASSERT_GT(*full.length(), 1u);
  const std::string fullText(reinterpret_cast<const char*>(full.data()));
  // The returned length counts the terminating zero, so it is the text's length plus 1.
  EXPECT_EQ(fullText.size() + 1, *full.length());  // the terminating zero is counted
  for (const char* fragment :
       {"Certificate:", "Version:", "Serial Number:", "Issuer: CN=Text Subject", "Validity",
        "Subject: CN=Text Subject", "Subject Public Key Info", "Signature Value"})
    EXPECT_NE(fullText.find(fragment), std::string::npos) << fragment << "\n" << fullText;

  const Bytes der = gosttest::toDer(issued.get());
  ModuleBuffer brief;
  ASSERT_EQ(lm_->lmCertificateBufferToText(der.data(), der.size(), brief.text(), brief.length()),
            CKR_OK);
  const std::string briefText(reinterpret_cast<const char*>(brief.data()));
  EXPECT_EQ(briefText.size() + 1, *brief.length());
  for (const char* fragment :
       {"Signature Algorithm", "Validity", "Subject:", "CN=Text Subject", "Public Key"})
    EXPECT_NE(briefText.find(fragment), std::string::npos) << fragment << "\n" << briefText;
  // The buffer overload's text leaves out the header fields, issuer and signature that the full
  // text has.
  for (const char* fragment :
       {"Certificate:", "Version:", "Serial Number:", "Issuer:", "Signature Value"})
    EXPECT_EQ(briefText.find(fragment), std::string::npos) << fragment << "\n" << briefText;
}

TEST_F(X509Slots, CertificateTextFailures) {
  const Bytes notDer = {0x01, 0x02, 0x03};
  const CK_OBJECT_HANDLE bad = tokenCertificate(notDer);
  ModuleBuffer out;
  EXPECT_EQ(lm_->lmCertificateToText(kSession, bad, out.text(), out.length()),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(lm_->lmCertificateBufferToText(notDer.data(), notDer.size(), out.text(), out.length()),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // The token's CKR_SESSION_CLOSED on the first attribute read passes through unchanged.
  token_.failCall("C_GetAttributeValue", 1, CKR_SESSION_CLOSED);
  EXPECT_EQ(lm_->lmCertificateToText(kSession, bad, out.text(), out.length()), CKR_SESSION_CLOSED);
  // None of the three failed calls may leave output behind.
  EXPECT_EQ(out.data(), nullptr);
}

}  // namespace
