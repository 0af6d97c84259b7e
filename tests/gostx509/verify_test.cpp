// PKCS#7 and certificate-chain verification against signatures, certificates
// and CRLs that the openssl tool makes.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "testhost.h"

namespace {

using gosttest::Bytes;
using gosttest::FakeToken;

using gostx509test::kSession;
using gostx509test::openssl;

// Parses the first PEM certificate in the file, or returns an empty pointer that the caller
// reports. BIO_new_mem_buf reads `pem` in place, so the buffer must live until the parse ends; it
// does, as a local.
gosttest::X509Ptr readPem(const std::string& path) {
  const Bytes pem = gosttest::readFile(path);
  std::unique_ptr<BIO, void (*)(BIO*)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free_all);
  return gosttest::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Takes the bytes by value and flips the lowest bit at `index`. at() throws for an index past the
// end instead of writing out of range.
Bytes changedAt(Bytes bytes, std::size_t index) {
  bytes.at(index) ^= 0x01;
  return bytes;
}

// Returns the first match's offset, or npos, the sentinel callers compare against. An empty needle
// yields 0.
std::size_t find(const Bytes& haystack, const Bytes& needle) {
  auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return at == haystack.end() ? std::string::npos : static_cast<std::size_t>(at - haystack.begin());
}

// SetUp uses the openssl tool to make a fresh key and a self-signed certificate. It then signs
// content_ twice with -noattr, so the signature covers the content itself: once with the content
// inside (attached_) and once without it (detached_).
class Pkcs7Verification : public gostx509test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    gosttest::writeFile(dir_.file("data.bin"), content_);
    ASSERT_TRUE(openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:A", "-out",
                         dir_.file("k.pem")}));
    ASSERT_TRUE(openssl({"req", "-new", "-x509", "-key", dir_.file("k.pem"), "-subj", "/CN=Signer",
                         "-days", "30", "-md_gost94", "-out", dir_.file("c.pem")}));
    for (const bool detached : {false, true}) {
      std::vector<std::string> args = {
          "smime",    "-sign",
          "-binary",  "-noattr",
          "-md",      "md_gost94",
          "-in",      dir_.file("data.bin"),
          "-signer",  dir_.file("c.pem"),
          "-inkey",   dir_.file("k.pem"),
          "-outform", "DER",
          "-out",     dir_.file(detached ? "detached.p7" : "attached.p7")};
      // smime -sign leaves the content out by default; -nodetach is what embeds it in attached_.
      if (!detached) args.push_back("-nodetach");
      ASSERT_TRUE(openssl(args));
    }
    attached_ = gosttest::readFile(dir_.file("attached.p7"));
    detached_ = gosttest::readFile(dir_.file("detached.p7"));
  }

  // A null content pointer is passed as a null buffer with length 0.
  CK_RV verify(const Bytes& signature, const Bytes* content) {
    return lm_->lmVerifyPkcs7(signature.data(), signature.size(),
                              content ? content->data() : nullptr, content ? content->size() : 0);
  }

  // The Cyrillic UTF-8 text makes the content bytes distinctive enough for find() to locate them
  // inside attached_.
  const std::string text_ = "Платёжное поручение №17";
  const Bytes content_ = Bytes(text_.begin(), text_.end());
  Bytes attached_, detached_;
};

TEST_F(Pkcs7Verification, SignaturesFromOpensslVerifyAndAnyChangedByteIsRefused) {
  // The content is stored verbatim in the attached signature, so its offset lets one case change a
  // signed content byte rather than the surrounding structure.
  const std::size_t contentAt = find(attached_, content_);
  ASSERT_NE(contentAt, std::string::npos);
  const Bytes changedContent = changedAt(content_, 3);
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  // The first GOST R 34.11-94 identifier is the signature's digest list; 1.2.643.2.2.127 names no
  // algorithm.
  const std::size_t digestAt = find(detached_, {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x09});
  ASSERT_NE(digestAt, std::string::npos);
  Bytes unknownDigest = detached_;
  // Index 7 is the last byte of the 8-byte OID encoding searched for. Replacing it gives the
  // identifier named in the comment above, while every length in the DER stays valid.
  unknownDigest[digestAt + 7] = 0x7F;
  const std::size_t attachedDigestAt =
      find(attached_, {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x09});
  ASSERT_NE(attachedDigestAt, std::string::npos);
  Bytes attachedUnknownDigest = attached_;
  attachedUnknownDigest[attachedDigestAt + 7] = 0x7F;
  // Across the table, input that is not PKCS#7 gives CKR_ATTRIBUTE_VALUE_INVALID. Every mismatch
  // gives CKR_SIGNATURE_INVALID: in content, digest algorithm or signature, and also missing
  // content or content given twice.
  struct Case {
    const char* what;
    Bytes signature;
    const Bytes* content;
    CK_RV expected;
  } cases[] = {
      {"attached", attached_, nullptr, CKR_OK},
      {"attached, one content byte changed", changedAt(attached_, contentAt + 5), nullptr,
       CKR_SIGNATURE_INVALID},
      {"attached, last signature byte changed", changedAt(attached_, attached_.size() - 1), nullptr,
       CKR_SIGNATURE_INVALID},
      {"detached with its content", detached_, &content_, CKR_OK},
      {"detached without content", detached_, nullptr, CKR_SIGNATURE_INVALID},
      {"detached with one byte of content changed", detached_, &changedContent,
       CKR_SIGNATURE_INVALID},
      {"detached, last signature byte changed", changedAt(detached_, detached_.size() - 1),
       &content_, CKR_SIGNATURE_INVALID},
      // The digest set up for the check fails: nothing of the check may stay allocated (leak
      // check).
      {"detached, digest list names an unknown algorithm", unknownDigest, &content_,
       CKR_SIGNATURE_INVALID},
      {"attached, digest list names an unknown algorithm", attachedUnknownDigest, nullptr,
       CKR_SIGNATURE_INVALID},
      {"attached, and the content given again", attached_, &content_, CKR_SIGNATURE_INVALID},
      {"not PKCS#7", garbage, nullptr, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.signature, c.content), c.expected) << c.what;
}

TEST_F(Pkcs7Verification, SignatureMadeByTheModuleVerifiesThere) {
  // The module's own signing slot, with the signer's key on the token, and its verification slot.
  const auto key = gosttest::makeGostKey("B");
  const auto certificate = gosttest::makeCertificate(key.get(), "Module Signer");
  const auto objects = token_.addKeyPair(key.get(), Bytes{0x42}, certificate.get(), "B");
  gosttest::ModuleBuffer signature;
  // A signature from the module's signing slot must verify against the same content and fail for a
  // one-bit change. This shows the two slots agree on the format.
  ASSERT_EQ(lm_->lmSignPkcs7(kSession, content_.data(), content_.size(), objects.certificate,
                             signature.out(), signature.length(), 0, nullptr, 0, 1),
            CKR_OK);
  const Bytes der = signature.bytes();
  EXPECT_EQ(verify(der, &content_), CKR_OK);
  const Bytes changed = changedAt(content_, 0);
  EXPECT_EQ(verify(der, &changed), CKR_SIGNATURE_INVALID);
}

// A CA, a leaf it issued, and two CRLs of the CA: one empty, one revoking the leaf.
class ChainVerification : public gostx509test::ModuleTest {
 protected:
  // SetUp writes a config with a CA section, a leaf section and a minimal ca database. It makes
  // two self-signed CAs ("Chain CA" and the unrelated "Other CA") and a leaf with serial 7 signed
  // by Chain CA. It then issues a CRL before and another after revoking the leaf, converts both to
  // DER, and stores the three certificates on the fake token.
  void SetUp() override {
    ModuleTest::SetUp();
    const std::string cnf = dir_.file("ca.cnf");
    gosttest::writeFile(
        cnf,
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Chain CA\n"
        "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "[v3_leaf]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
        "authorityKeyIdentifier = keyid\n"
        "[ca]\ndefault_ca = own\n[own]\ndatabase = " +
            dir_.file("index.txt") + "\ncrlnumber = " + dir_.file("crlnumber") +
            "\ndefault_md = md_gost94\ndefault_crl_days = 30\n");
    // openssl ca needs the index and crlnumber files to exist. The empty index means the first CRL
    // lists no revocations.
    gosttest::writeFile(dir_.file("index.txt"), std::string());
    gosttest::writeFile(dir_.file("crlnumber"), std::string("01\n"));
    for (const char* name : {"ca", "leaf", "other"})
      ASSERT_TRUE(openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:A", "-out",
                           dir_.file(std::string(name) + ".key")}));
    ASSERT_TRUE(
        openssl({"req", "-config", cnf, "-new", "-x509", "-key", dir_.file("ca.key"), "-extensions",
                 "v3_ca", "-days", "30", "-md_gost94", "-out", dir_.file("ca.pem")}));
    ASSERT_TRUE(openssl({"req", "-config", cnf, "-new", "-x509", "-key", dir_.file("other.key"),
                         "-extensions", "v3_ca", "-subj", "/CN=Other CA", "-days", "30",
                         "-md_gost94", "-out", dir_.file("other.pem")}));
    ASSERT_TRUE(openssl({"req", "-config", cnf, "-new", "-key", dir_.file("leaf.key"), "-subj",
                         "/CN=Chain Leaf", "-md_gost94", "-out", dir_.file("leaf.csr")}));
    ASSERT_TRUE(
        openssl({"x509", "-req", "-in", dir_.file("leaf.csr"), "-CA", dir_.file("ca.pem"), "-CAkey",
                 dir_.file("ca.key"), "-set_serial", "7", "-days", "30", "-md_gost94", "-extfile",
                 cnf, "-extensions", "v3_leaf", "-out", dir_.file("leaf.pem")}));
    const std::vector<std::string> ca = {
        "ca", "-config", cnf, "-keyfile", dir_.file("ca.key"), "-cert", dir_.file("ca.pem")};
    auto with = [&ca](std::vector<std::string> more) {
      std::vector<std::string> all = ca;
      all.insert(all.end(), more.begin(), more.end());
      return all;
    };
    // The order matters: clean.crl is generated before -revoke records the leaf in the index, and
    // revoked.crl after.
    ASSERT_TRUE(openssl(with({"-gencrl", "-out", dir_.file("clean.crl")})));
    ASSERT_TRUE(openssl(with({"-revoke", dir_.file("leaf.pem")})));
    ASSERT_TRUE(openssl(with({"-gencrl", "-out", dir_.file("revoked.crl")})));
    for (const char* crl : {"clean", "revoked"})
      ASSERT_TRUE(openssl({"crl", "-in", dir_.file(std::string(crl) + ".crl"), "-outform", "DER",
                           "-out", dir_.file(std::string(crl) + ".der")},
                          nullptr, false));
    cleanCrl_ = gosttest::readFile(dir_.file("clean.der"));
    revokedCrl_ = gosttest::readFile(dir_.file("revoked.der"));

    caCert_ = onToken("ca.pem");
    otherCa_ = onToken("other.pem");
    leaf_ = onToken("leaf.pem");
  }

  // Stores the certificate's DER on the token as a certificate object and returns its handle. A
  // parse failure is reported with the file name.
  CK_OBJECT_HANDLE onToken(const char* pem) {
    auto certificate = readPem(dir_.file(pem));
    EXPECT_TRUE(certificate) << pem;
    return tokenCertificate(gosttest::toDer(certificate.get()));
  }

  Bytes cleanCrl_, revokedCrl_;
  CK_OBJECT_HANDLE caCert_ = 0, otherCa_ = 0, leaf_ = 0;
};

TEST_F(ChainVerification, CrlsDecideAboutAChainThatOtherwiseVerifies) {
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  struct Case {
    const char* what;
    std::vector<CK_OBJECT_HANDLE> cas;
    bool withCrlArray;
    std::vector<const Bytes*> crls;
    CK_RV expected;
  } cases[] = {
      {"trusted CA, no CRL array", {caCert_}, false, {}, CKR_OK},
      {"trusted CA twice", {caCert_, caCert_}, false, {}, CKR_OK},
      {"CA and an unrelated CA", {otherCa_, caCert_}, false, {}, CKR_OK},
      {"CRL that revokes nothing", {caCert_}, true, {&cleanCrl_}, CKR_OK},
      {"CRL that revokes the leaf", {caCert_}, true, {&revokedCrl_}, CKR_GENERAL_ERROR},
      {"CRL array of count 0 asks for CRLs", {caCert_}, true, {}, CKR_GENERAL_ERROR},
      {"no trusted CA", {}, false, {}, CKR_GENERAL_ERROR},
      {"only an unrelated CA", {otherCa_}, false, {}, CKR_GENERAL_ERROR},
      {"CRL that is not DER", {caCert_}, true, {&garbage}, CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    std::vector<const CK_BYTE*> pointers;
    std::vector<CK_ULONG> lengths;
    for (const Bytes* crl : c.crls) {
      pointers.push_back(crl->data());
      lengths.push_back(crl->size());
    }
    // `none` gives the slot a valid pointer when a case has no CAs. `emptyArray` gives a non-null
    // CRL array with count 0, so "count 0 asks for CRLs" differs from passing no array at all.
    const CK_OBJECT_HANDLE none = 0;
    const CK_BYTE* emptyArray[1] = {nullptr};
    const CK_BYTE* const* crlArray = nullptr;
    if (c.withCrlArray) crlArray = pointers.empty() ? emptyArray : pointers.data();
    // Expected codes: a revoked leaf, an empty CRL array or a missing trust anchor gives
    // CKR_GENERAL_ERROR. A CRL that cannot be parsed gives CKR_FUNCTION_FAILED.
    EXPECT_EQ(lm_->lmVerifyCertificate(kSession, leaf_, c.cas.empty() ? &none : c.cas.data(),
                                       c.cas.size(), nullptr, 0, crlArray,
                                       lengths.empty() ? nullptr : lengths.data(), pointers.size()),
              c.expected)
        << c.what;
  }
}

// The leaf's real issuer passed only as untrusted cannot anchor the chain when the trusted list
// holds just otherCa_. The second call passes an untrusted count of 0, so the pointer it gives is
// not read.
TEST_F(ChainVerification, UntrustedCertificatesOnlyHelpBuildTheChain) {
  // The CA given as untrusted does not make the leaf trusted ...
  EXPECT_EQ(
      lm_->lmVerifyCertificate(kSession, leaf_, &otherCa_, 1, &caCert_, 1, nullptr, nullptr, 0),
      CKR_GENERAL_ERROR);
  // ... and an empty untrusted list changes nothing.
  EXPECT_EQ(
      lm_->lmVerifyCertificate(kSession, leaf_, &caCert_, 1, &otherCa_, 0, nullptr, nullptr, 0),
      CKR_OK);
}

TEST_F(ChainVerification, HostFailuresAndBadCertificatesPassThrough) {
  // The token's own error code reaches the caller unchanged rather than being replaced by a
  // generic failure.
  token_.failCall("C_GetAttributeValue", 3,
                  CKR_DEVICE_REMOVED);  // the leaf takes two calls, then the CA
  EXPECT_EQ(lm_->lmVerifyCertificate(kSession, leaf_, &caCert_, 1, nullptr, 0, nullptr, nullptr, 0),
            CKR_DEVICE_REMOVED);
  // 0x04 starts an OCTET STRING, not the SEQUENCE a certificate needs. Whether it is the leaf or
  // the CA, the slot answers CKR_ATTRIBUTE_VALUE_INVALID.
  const Bytes notDer = {0x04, 0x01, 0x00};
  const CK_OBJECT_HANDLE broken = tokenCertificate(notDer);
  EXPECT_EQ(
      lm_->lmVerifyCertificate(kSession, broken, &caCert_, 1, nullptr, 0, nullptr, nullptr, 0),
      CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(lm_->lmVerifyCertificate(kSession, leaf_, &broken, 1, nullptr, 0, nullptr, nullptr, 0),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
