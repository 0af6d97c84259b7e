// Hashing, raw signatures, CMS SignedData and certificate requests, each checked by OpenSSL.
#include <algorithm>
#include <fstream>
#include <functional>

#include "fixture.h"

namespace capitest {
namespace {

// A mutable array rather than a string literal, because `pszObjId` is a non-const `LPSTR` and is
// assigned straight from it.
char kGost94Oid[] = "1.2.643.2.2.9";

// One signer with a GOST R 34.11-94 digest, as the provider back end describes it.
CMSG_SIGNER_ENCODE_INFO signerFor(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD keySpec,
                                  char* hashOid = kGost94Oid) {
  // The struct is zeroed first, so every field not set below, including the hash parameters, the
  // signed and unsigned attributes and their counts, stays empty; callers add attributes
  // afterwards when they need them.
  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = sizeof signer;
  // The signer is identified by the certificate's info, so the encoded message names it by that
  // certificate's issuer and serial number.
  signer.pCertInfo = cert->pCertInfo;
  signer.hCryptProv = prov;
  signer.dwKeySpec = keySpec;
  // Only the OID is set; the algorithm parameters stay empty. The refusal test passes another OID
  // here to check that it is rejected.
  signer.HashAlgorithm.pszObjId = hashOid;
  return signer;
}

// The result stores the `signer` pointer, not a copy, so the caller's signer must outlive every
// use of the returned info. It lists one signer and no certificates; `signedData` adds the
// certificate itself.
CMSG_SIGNED_ENCODE_INFO messageFor(CMSG_SIGNER_ENCODE_INFO* signer) {
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = signer;
  return info;
}

// Each test starts with a container named "signer" holding both key pairs, opened in `prov_` with
// its PIN already given, so signing needs no prompt.
class CapiSignTest : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    installProvider();
    makeContainer(u"signer", "1234", {AT_SIGNATURE, AT_KEYEXCHANGE});
    ASSERT_TRUE(CryptAcquireContextW(&prov_.h, u"signer", kProvider, PROV_GOST_2001_DH, 0));
    // Without this PIN the first signature would ask for it; the test with no PIN relies on
    // exactly that by opening a second context.
    ASSERT_TRUE(
        CryptSetProvParam(prov_.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  }
  void TearDown() override {
    // The member is cleared after release, so it no longer holds a released handle when the base
    // `TearDown` runs.
    if (prov_.h) CryptReleaseContext(prov_.h, 0);
    prov_.h = 0;
    CapiTest::TearDown();
  }

  // A SignedData over `data` made the way the provider back end makes it.
  Bytes signedData(const Bytes& data, DWORD keySpec, bool detached) {
    // The certificate is the one for the key chosen by `keySpec`, so OpenSSL can verify against
    // the same certificate written to cert.pem.
    Bytes der = keyCertificate(prov_.h, keySpec);
    Cert cert;
    cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()));
    // An empty result means failure, and callers read `GetLastError` at once. An empty input still
    // yields a non-empty message.
    if (!cert.c) return Bytes();
    CMSG_SIGNER_ENCODE_INFO signer = signerFor(cert.c, prov_.h, keySpec);
    CERT_BLOB certBlob{cert.c->cbCertEncoded, cert.c->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info = messageFor(&signer);
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
    // The length calculation is only an upper bound. The buffer is sized from it and then shrunk
    // to the size `CryptMsgGetParam` reports.
    DWORD bound =
        CryptMsgCalculateEncodedLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED,
                                       &info, nullptr, static_cast<DWORD>(data.size()));
    Msg msg;
    // With `CMSG_DETACHED_FLAG` the content is hashed but not embedded, which the attached or
    // detached search in the OpenSSL test checks.
    msg.h = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                 detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, nullptr,
                                 nullptr);
    // One update with the final flag set supplies all the data; the signature is computed here, so
    // a PIN failure shows up at this call.
    if (!msg.h || !CryptMsgUpdate(msg.h, data.data(), static_cast<DWORD>(data.size()), TRUE))
      return Bytes();
    Bytes out(bound);
    DWORD size = bound;
    if (!CryptMsgGetParam(msg.h, CMSG_CONTENT_PARAM, 0, out.data(), &size)) return Bytes();
    out.resize(size);
    return out;
  }

  Prov prov_;
};

TEST_F(CapiSignTest, HashEqualsOpenSslAndSignatureVerifiesReversed) {
  // Nine bytes including non-ASCII bytes and a zero byte, so the hash cannot stop early at a NUL.
  Bytes data = {'G', 'O', 'S', 'T', ' ', 0xD0, 0xB4, 0x00, 0x01};
  writeFile("data", data);
  std::string output;
  ASSERT_EQ(run({"openssl", "dgst", "-engine", "gost", "-md_gost94", "-r", file("data")}, &output),
            0)
      << output;

  // Both key pairs must sign. The hash part repeats for each and must give the same digest every
  // time.
  for (DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(prov_.h, CALG_GR3411, 0, 0, &hash.h));
    // Four bytes and then the remaining five, so incremental hashing must match OpenSSL's one-shot
    // digest of the whole file.
    ASSERT_TRUE(CryptHashData(hash.h, data.data(), 4, 0));  // in two parts
    ASSERT_TRUE(CryptHashData(hash.h, data.data() + 4, static_cast<DWORD>(data.size() - 4), 0));
    DWORD hashSize = 0, sizeLength = sizeof hashSize;
    ASSERT_TRUE(
        CryptGetHashParam(hash.h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeLength, 0));
    EXPECT_EQ(hashSize, 32u);
    Bytes value(32);
    DWORD valueSize = 32;
    ASSERT_TRUE(CryptGetHashParam(hash.h, HP_HASHVAL, value.data(), &valueSize, 0));
    // `openssl dgst -r` prints the digest as hex, so finding `hex(value)` shows that `HP_HASHVAL`
    // returns the bytes in the order OpenSSL prints them.
    EXPECT_NE(output.find(hex(value)), std::string::npos) << output;

    DWORD sigSize = 0;
    // A null buffer only asks for the size; the signature is 64 bytes.
    ASSERT_TRUE(CryptSignHashW(hash.h, keySpec, nullptr, 0, nullptr, &sigSize));
    ASSERT_EQ(sigSize, 64u);
    Bytes signature(64);
    ASSERT_TRUE(CryptSignHashW(hash.h, keySpec, nullptr, 0, signature.data(), &sigSize));
    auto key = publicKeyOfCertificate(keyCertificate(prov_.h, keySpec));
    ASSERT_TRUE(key);
    // As returned, the 64 bytes are in the reverse of the order `verifyDigest` accepts, so only
    // the reversed copy verifies.
    EXPECT_FALSE(verifyDigest(key.get(), value, signature));
    std::reverse(signature.begin(), signature.end());
    EXPECT_TRUE(verifyDigest(key.get(), value, signature));

    // A finished hash takes no more data.
    EXPECT_FALSE(CryptHashData(hash.h, data.data(), 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  }
}

TEST_F(CapiSignTest, HashAndSignRefusals) {
  Hash bad;
  EXPECT_FALSE(CryptCreateHash(prov_.h, 0x8004, 0, 0, &bad.h));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CryptCreateHash(prov_.h, CALG_GR3411, 0, 1, &bad.h));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  Hash hash;
  ASSERT_TRUE(CryptCreateHash(prov_.h, CALG_GR3411, 0, 0, &hash.h));
  DWORD size = 64;
  Bytes signature(64);
  // Any nonzero flags are refused before the buffer is looked at.
  EXPECT_FALSE(CryptSignHashW(hash.h, AT_SIGNATURE, nullptr, 1, signature.data(), &size));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  size = 63;
  // The buffer is one byte short. The call fails with `ERROR_MORE_DATA` and writes the needed 64
  // back into `size`.
  EXPECT_FALSE(CryptSignHashW(hash.h, AT_SIGNATURE, nullptr, 0, signature.data(), &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 64u);
  DWORD param = 4;
  EXPECT_FALSE(CryptGetHashParam(hash.h, 1, signature.data(), &param, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);

  // The container holds only an exchange key, so a request for the signature key finds nothing and
  // fails with `NTE_NO_KEY`.
  makeContainer(u"exchange-only", "", {AT_KEYEXCHANGE}, false);
  Prov other;
  ASSERT_TRUE(CryptAcquireContextW(&other.h, u"exchange-only", kProvider, PROV_GOST_2001_DH, 0));
  Hash otherHash;
  ASSERT_TRUE(CryptCreateHash(other.h, CALG_GR3411, 0, 0, &otherHash.h));
  size = 0;
  EXPECT_FALSE(CryptSignHashW(otherHash.h, AT_SIGNATURE, nullptr, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST_F(CapiSignTest, SignedDataVerifiesWithOpenSsl) {
  Bytes cert = keyCertificate(prov_.h, AT_KEYEXCHANGE);
  std::ofstream(file("cert.pem")) << pem(cert, "CERTIFICATE");

  // Lengths 3000 and 0, each attached and detached, give four messages. The empty case checks that
  // signing zero bytes still verifies.
  for (size_t length : {3000, 0}) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(detached ? "detached, " : "attached, ") + std::to_string(length) +
                   " bytes");
      Bytes data(length);
      // Each byte is `i*7` truncated to 8 bits; for example, byte 37 is 259 mod 256, which is 3.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
      writeFile("data", data);
      Bytes message = signedData(data, AT_KEYEXCHANGE, detached);
      ASSERT_FALSE(message.empty()) << std::hex << GetLastError();
      writeFile("message.der", message);
      std::vector<std::string> verify = {
          "openssl", "cms",           "-verify", "-engine",           "gost",    "-binary",
          "-inform", "DER",           "-in",     file("message.der"), "-CAfile", file("cert.pem"),
          "-out",    file("verified")};
      // A detached message carries no content, so OpenSSL must be given the original file to check
      // the digest against.
      if (detached) {
        verify.push_back("-content");
        verify.push_back(file("data"));
      }
      std::string output;
      EXPECT_EQ(run(verify, &output), 0) << output;
      EXPECT_EQ(readFile(file("verified")), data);
      // The data travels with an attached signature only; no signed attributes, one certificate.
      if (!data.empty()) {
        // The search is skipped for empty data, since an empty pattern is always "found" and would
        // make the check meaningless.
        EXPECT_EQ(
            std::search(message.begin(), message.end(), data.begin(), data.end()) != message.end(),
            !detached);
      }
      ASSERT_EQ(
          run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", file("message.der")},
              &output),
          0);
      // This output text marks an empty signed-attribute set, matching the encoder's refusal of
      // signed attributes in the next test.
      EXPECT_NE(output.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << output;
      EXPECT_NE(output.find("algorithm: GOST R 34.11-94 (1.2.643.2.2.9)"), std::string::npos)
          << output;
      size_t first = output.find("d.certificate:");
      EXPECT_NE(first, std::string::npos);
      // The search restarts one character after the first hit, so finding nothing proves exactly
      // one certificate is embedded.
      EXPECT_EQ(output.find("d.certificate:", first + 1), std::string::npos);
    }
  }
}

TEST_F(CapiSignTest, SignedDataRefusesWhatItDoesNotMake) {
  Bytes der = keyCertificate(prov_.h, AT_SIGNATURE);
  Cert cert;
  cert.c =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert.c, nullptr);
  char* gost = kGost94Oid;
  char sha1[] = "1.3.14.3.2.26", attrOid[] = "1.2.840.113549.1.9.3";
  CRYPT_ATTRIBUTE attribute{attrOid, 0, nullptr};
  struct Case {
    const char* what;
    DWORD encoding, flags, type;
    char* hashOid;
    DWORD authAttrs;
    DWORD error;
  } cases[] = {
      {"message type", X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 1, gost, 0, NTE_BAD_TYPE},
      {"encoding", X509_ASN_ENCODING, 0, CMSG_SIGNED, gost, 0, NTE_BAD_TYPE},
      {"flags", X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 8, CMSG_SIGNED, gost, 0, NTE_BAD_FLAGS},
      {"hash algorithm", X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, sha1, 0,
       NTE_BAD_ALGID},
      {"signed attributes", X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, gost, 1,
       E_INVALIDARG},
  };
  for (const auto& c : cases) {
    CMSG_SIGNER_ENCODE_INFO signer = signerFor(cert.c, prov_.h, AT_SIGNATURE, c.hashOid);
    signer.cAuthAttr = c.authAttrs;
    signer.rgAuthAttr = c.authAttrs ? &attribute : nullptr;
    CMSG_SIGNED_ENCODE_INFO info = messageFor(&signer);
    Msg msg;
    msg.h = CryptMsgOpenToEncode(c.encoding, c.flags, c.type, &info, nullptr, nullptr);
    EXPECT_EQ(msg.h, nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    // The length calculation rejects the same input too, returning 0 instead of a bound.
    EXPECT_EQ(CryptMsgCalculateEncodedLength(c.encoding, c.flags, c.type, &info, nullptr, 10), 0u)
        << c.what;
  }
}

TEST_F(CapiSignTest, SignedDataFailsWhenThePinIsNotGiven) {
  Bytes der = keyCertificate(prov_.h, AT_SIGNATURE);
  Prov fresh;  // no PIN given, not silent: asked for, and the answer is cancel
  ASSERT_TRUE(CryptAcquireContextW(&fresh.h, u"signer", kProvider, PROV_GOST_2001_DH, 0));
  Cert cert;
  cert.c =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  CMSG_SIGNER_ENCODE_INFO signer = signerFor(cert.c, fresh.h, AT_SIGNATURE);
  CMSG_SIGNED_ENCODE_INFO info = messageFor(&signer);
  Msg msg;
  msg.h = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info,
                               nullptr, nullptr);
  ASSERT_NE(msg.h, nullptr);
  // The context was opened without the PIN, so signing at the final update has to ask for it. That
  // request is answered with cancel, which is the error checked next.
  EXPECT_FALSE(CryptMsgUpdate(msg.h, reinterpret_cast<const BYTE*>("x"), 1, TRUE));
  EXPECT_EQ(GetLastError(), SCARD_W_CANCELLED_BY_USER);
  DWORD size = 0;
  // Once signing has failed, the message has no content to give, even when only its size is asked
  // for.
  EXPECT_FALSE(CryptMsgGetParam(msg.h, CMSG_CONTENT_PARAM, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_MSG_ERROR);
}

// What Windows punishes is refused and counted: a handle released a second time, and a key, hash
// or message used after the context it depends on was released. Destroying or closing one of those
// counts too, and the handle is gone with its context.
TEST_F(CapiSignTest, MisusedHandlesAreRefusedAndCounted) {
  using dovel::capi::control::misuse;
  Bytes der = keyCertificate(prov_.h, AT_SIGNATURE);
  // A separate context on the same container, so releasing it leaves the fixture's `prov_`
  // untouched.
  auto acquire = [] {
    HCRYPTPROV h = 0;
    EXPECT_TRUE(CryptAcquireContextW(&h, u"signer", kProvider, PROV_GOST_2001_DH, 0));
    return h;
  };
  // A message signing with `prov`; the certificate context is freed at once (the message keeps
  // what it needs of it).
  auto openMessage = [&](HCRYPTPROV prov) {
    Cert cert;
    cert.c =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    CMSG_SIGNER_ENCODE_INFO signer = signerFor(cert.c, prov, AT_SIGNATURE);
    CMSG_SIGNED_ENCODE_INFO info = messageFor(&signer);
    return CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info,
                                nullptr, nullptr);
  };
  const BYTE data[] = {'x'};
  // A handle released twice: the first release works, the second fails with `error`.
  auto releasedTwice = [](auto release, auto handle, DWORD error) {
    EXPECT_TRUE(release(handle));
    EXPECT_FALSE(release(handle));
    EXPECT_EQ(GetLastError(), error);
  };
  struct Row {
    const char* what;
    std::function<void()> misuse;
    int released;  // uses of released handles it counts
    int orphaned;  // uses of keys, hashes and messages of a released context it counts
  };
  // Each row misuses handles in one way and states how many uses each counter should gain.
  const Row rows[] = {
      {"context used after its release",
       [&] {
         // A context used after release counts once as a released handle, not as an orphan.
         HCRYPTPROV h = acquire();
         EXPECT_TRUE(CryptReleaseContext(h, 0));
         DWORD size = 0;
         EXPECT_FALSE(CryptGetProvParam(h, PP_NAME, nullptr, &size, 0));
         EXPECT_EQ(GetLastError(), NTE_BAD_UID);
       },
       1, 0},
      {"key destroyed twice",
       [&] {
         HCRYPTKEY key = 0;
         ASSERT_TRUE(CryptGetUserKey(prov_.h, AT_SIGNATURE, &key));
         // The signature key handle comes from the fixture's context, which stays open, so only
         // the second destroy is counted.
         releasedTwice(CryptDestroyKey, key, NTE_BAD_KEY);
       },
       1, 0},
      {"hash destroyed twice",
       [&] {
         HCRYPTHASH hash = 0;
         ASSERT_TRUE(CryptCreateHash(prov_.h, CALG_GR3411, 0, 0, &hash));
         releasedTwice(CryptDestroyHash, hash, NTE_BAD_HASH);
       },
       1, 0},
      {"store closed twice",
       [&] {
         HCERTSTORE store =
             CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
         // The force flag is part of each close, so the first close succeeds outright and only the
         // second is refused.
         auto close = [](HCERTSTORE s) { return CertCloseStore(s, CERT_CLOSE_STORE_FORCE_FLAG); };
         releasedTwice(close, store, ERROR_INVALID_HANDLE);
       },
       1, 0},
      {"message closed twice",
       [&] {
         HCRYPTMSG msg = openMessage(prov_.h);
         ASSERT_NE(msg, nullptr);
         releasedTwice(CryptMsgClose, msg, ERROR_INVALID_HANDLE);
       },
       1, 0},
      {"key used and destroyed after its context",
       [&] {
         HCRYPTPROV h = acquire();
         HCRYPTKEY key = 0;
         ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
         EXPECT_TRUE(CryptReleaseContext(h, 0));
         DWORD size = 0;
         // Both the use of the key and its destroy come after the context is released, so this row
         // counts two orphan uses and no released handles.
         EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
         EXPECT_FALSE(CryptDestroyKey(key));
       },
       0, 2},
      {"hash used and destroyed after its context",
       [&] {
         HCRYPTPROV h = acquire();
         HCRYPTHASH hash = 0;
         ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411, 0, 0, &hash));
         EXPECT_TRUE(CryptReleaseContext(h, 0));
         EXPECT_FALSE(CryptHashData(hash, data, sizeof data, 0));
         EXPECT_FALSE(CryptDestroyHash(hash));
       },
       0, 2},
      {"message updated and closed after its signer's context",
       [&] {
         HCRYPTPROV h = acquire();
         HCRYPTMSG msg = openMessage(h);
         ASSERT_NE(msg, nullptr);
         // The message was opened on `h`, so releasing `h` leaves the message, and the signing key
         // it refers to, orphaned for the update and the close.
         EXPECT_TRUE(CryptReleaseContext(h, 0));
         EXPECT_FALSE(CryptMsgUpdate(msg, data, sizeof data, TRUE));
         EXPECT_FALSE(CryptMsgClose(msg));
       },
       0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A snapshot is taken before each row, so each comparison sees only the counts that row added,
    // whatever ran before it.
    auto before = misuse();
    row.misuse();
    EXPECT_EQ(misuse().releasedHandleUses - before.releasedHandleUses, row.released);
    EXPECT_EQ(misuse().orphanUses - before.orphanUses, row.orphaned);
    // The handles are gone all the same: only the fixture's context is left.
    EXPECT_EQ(dovel::capi::control::liveHandles().total(), 1);
  }
  // The baseline is moved past this test's deliberate misuse, since those counts are expected
  // here.
  misuseAtStart_ = misuse();  // the counted uses were this test's own
}

// The request the provider back end builds: new container, new exchange key, key usage, extended
// key usage and policies in an extension request attribute, signed by the new key.
TEST_F(CapiSignTest, CertificateRequestVerifiesWithOpenSsl) {
  Prov prov;
  // `CRYPT_NEWKEYSET` creates the "request" container, which starts with no keys.
  ASSERT_TRUE(
      CryptAcquireContextW(&prov.h, u"request", kProvider, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
  Key generated, key;
  ASSERT_TRUE(CryptGenKey(prov.h, AT_KEYEXCHANGE, 0, &generated.h));
  // A second handle to the same generated key, obtained through the container and not from
  // `CryptGenKey`.
  ASSERT_TRUE(CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key.h));

  DWORD size = 0;
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov.h, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
  // Storage is in 8-byte units so the structure is suitably aligned. `size/8+1` elements always
  // cover `size` bytes; for example, 100 bytes need 13 elements, which is 104 bytes.
  std::vector<uint64_t> spkiBuffer(size / 8 + 1);
  auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spkiBuffer.data());
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov.h, AT_KEYEXCHANGE, X509_ASN_ENCODING, spki, &size));
  EXPECT_STREQ(spki->Algorithm.pszObjId, "1.2.643.2.2.19");

  // Encoding takes two calls, one to get the size and one to fill the buffer; the result is shrunk
  // to the length the second call reports.
  auto encode = [](LPCSTR type, const void* info) {
    DWORD n = 0;
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &n));
    Bytes out(n);
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, out.data(), &n));
    out.resize(n);
    return out;
  };
  // Setting the four highest bits of one byte turns on the first four key-usage bits, which
  // OpenSSL prints as the four usages checked below.
  BYTE usageBits = 0xF0;
  CRYPT_BIT_BLOB keyUsage{1, &usageBits, 0};
  Bytes ku = encode(X509_KEY_USAGE, &keyUsage);
  char eku1[] = "1.2.643.2.2.34.6", eku2[] = "1.3.6.1.5.5.7.3.2", eku3[] = "1.3.6.1.5.5.7.3.4";
  LPSTR ekus[] = {eku1, eku2, eku3};
  CERT_ENHKEY_USAGE usage{3, ekus};
  Bytes eku = encode(X509_ENHANCED_KEY_USAGE, &usage);
  char policyOid[] = "1.2.643.100.113.1";
  CERT_POLICY_INFO policy{policyOid, 0, nullptr};
  CERT_POLICIES_INFO policies{1, &policy};
  Bytes cp = encode(X509_CERT_POLICIES, &policies);
  char kuOid[] = "2.5.29.15", cpOid[] = "2.5.29.32", ekuOid[] = "2.5.29.37";
  // All three extensions are non-critical, and each refers to an encoded buffer that must stay
  // alive until the request is signed.
  CERT_EXTENSION extensions[] = {{kuOid, FALSE, {static_cast<DWORD>(ku.size()), ku.data()}},
                                 {cpOid, FALSE, {static_cast<DWORD>(cp.size()), cp.data()}},
                                 {ekuOid, FALSE, {static_cast<DWORD>(eku.size()), eku.data()}}};
  CERT_EXTENSIONS list{3, extensions};
  Bytes exts = encode(X509_EXTENSIONS, &list);

  const char16_t* dn = u"CN=Пётр Сидоров, O=\"Dovel, Ltd\", C=RU";
  DWORD nameSize = 0;
  // `CERT_NAME_STR_REVERSE_FLAG` stores the RDNs with C first. OpenSSL's RFC2253 output lists the
  // last RDN first, so it prints CN first, as the check below expects.
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, dn, CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                             nullptr, nullptr, &nameSize, nullptr));
  Bytes name(nameSize);
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, dn, CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                             nullptr, name.data(), &nameSize, nullptr));

  char attrOid[] = "1.3.6.1.4.1.311.2.1.14";
  CRYPT_ATTR_BLOB value{static_cast<DWORD>(exts.size()), exts.data()};
  CRYPT_ATTRIBUTE attribute{attrOid, 1, &value};
  CERT_REQUEST_INFO request{};
  request.dwVersion = 0;
  request.Subject = {nameSize, name.data()};
  // This copies the structure but not what it points to, so `spkiBuffer` must stay alive until the
  // request is signed.
  request.SubjectPublicKeyInfo = *spki;
  request.cAttribute = 1;
  request.rgAttribute = &attribute;
  char sigOid[] = "1.2.643.2.2.3";
  CRYPT_ALGORITHM_IDENTIFIER algorithm{sigOid, {0, nullptr}};
  DWORD csrSize = 0;
  // A null output only measures the signed request; the second call fills the buffer, and the
  // result is shrunk to the size it reports.
  ASSERT_TRUE(CryptSignAndEncodeCertificate(prov.h, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                            X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                                            nullptr, nullptr, &csrSize));
  Bytes csr(csrSize);
  ASSERT_TRUE(CryptSignAndEncodeCertificate(prov.h, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                            X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                                            nullptr, csr.data(), &csrSize));
  csr.resize(csrSize);
  writeFile("request.der", csr);

  std::string output;
  // `-verify` checks the signature with the request's own public key. `-esc_msb` leaves the UTF-8
  // bytes unescaped, so the Cyrillic name can be matched as written.
  ASSERT_EQ(run({"openssl", "req", "-engine", "gost", "-verify", "-noout", "-text", "-nameopt",
                 "RFC2253,-esc_msb", "-inform", "DER", "-in", file("request.der")},
                &output),
            0)
      << output;
  EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
  // RFC2253 escapes the comma inside the quoted organization as a backslash before the comma,
  // which is what the search string expects.
  EXPECT_NE(output.find("CN=Пётр Сидоров,O=Dovel\\, Ltd,C=RU"), std::string::npos) << output;
  EXPECT_NE(output.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("1.2.643.2.2.34.6, TLS Web Client Authentication, E-mail Protection"),
            std::string::npos)
      << output;
  // OpenSSL names the policy 1.2.643.100.113.1.
  EXPECT_NE(output.find("Policy: Class of Signing Tool KC1"), std::string::npos) << output;

  // Another signature algorithm is refused.
  char rsa[] = "1.2.840.113549.1.1.5";
  CRYPT_ALGORITHM_IDENTIFIER wrong{rsa, {0, nullptr}};
  EXPECT_FALSE(CryptSignAndEncodeCertificate(prov.h, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                             X509_CERT_REQUEST_TO_BE_SIGNED, &request, &wrong,
                                             nullptr, nullptr, &csrSize));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

}  // namespace
}  // namespace capitest
