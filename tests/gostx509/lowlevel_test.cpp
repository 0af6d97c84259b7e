// The low-level GOST R 34.10-2001 slots, driven through the module's table.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "testhost.h"

namespace {

using gosttest::Bytes;

// Each test fetches the low-level table from the shared host and calls lmLowInitialize before its
// body runs. The ASSERT ends SetUp when the host has no such table, and gtest then skips the test
// body.
class LowLevelKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    low_ = gosttest::ModuleHost::instance().lowLevel();
    ASSERT_NE(low_, nullptr);
    low_->lmLowInitialize();
  }

  // Returns the handle as the slot left it, starting from null. The parameter set name goes into
  // the failure message, so a loop over sets shows which one broke.
  EVP_PKEY* generate(const char* paramset) {
    EVP_PKEY* key = nullptr;
    EXPECT_TRUE(low_->lmLowGenerateKeyPair(&key, paramset)) << paramset;
    return key;
  }

  Bytes exportKey(EVP_PKEY* key) {
    // The buffer is prefilled with 0xEE, so a slot that writes fewer than 64 bytes leaves visible
    // filler instead of zeros. Zeros could pass for the short coordinates checked in
    // ShortCoordinatesAreExportedWithZeroHighBytes.
    Bytes out(64, 0xEE);
    EXPECT_TRUE(low_->lmLowExportPublicKey(key, out.data()));
    return out;
  }

  LM_LOW_LEVEL_FUNCTION_LIST* low_ = nullptr;
};

// A key handle released through the module.
struct ModuleKey {
  LM_LOW_LEVEL_FUNCTION_LIST* low;
  EVP_PKEY* key;
  // The handle's address is passed so the slot can clear it. The table pointer must outlive the
  // holder.
  ~ModuleKey() { low->lmLowFreeKey(&key); }
};

// The engine's own GOST R 34.10-2001 signature of a digest (in the engine's byte order).
Bytes engineSignature(EVP_PKEY* key, const Bytes& digest) {
  // The unique_ptr frees the context on return even after a failed EXPECT, since EXPECT does not
  // leave the function.
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                             EVP_PKEY_CTX_free);
  Bytes signature(64);
  size_t length = signature.size();
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()), 1);
  // A GOST R 34.10-2001 signature is two 32-byte numbers, so any other length means the engine
  // path changed.
  EXPECT_EQ(length, 64u);
  return signature;
}

// The public key as the engine encodes it in a SubjectPublicKeyInfo: an OCTET
// STRING of x then y, each least significant byte first.
Bytes publicKeyFromSpki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  EXPECT_GT(length, 64);
  // The key's OCTET STRING contents end the DER, so the last 64 bytes are the key whatever the
  // length of the header before them.
  Bytes tail(der + length - 64, der + length);
  OPENSSL_free(der);
  return tail;
}

// These are the names the module accepts; UnknownParamsetsAreRefused checks that near misses of
// them fail.
const char* const kParamsets[] = {"A", "B", "C", "XA", "XB"};

TEST_F(LowLevelKeys, EveryParamsetSignsAndVerifiesInReversedOrder) {
  const Bytes digest = gosttest::gostHash(Bytes{'d', 'a', 't', 'a'});
  for (const char* paramset : kParamsets) {
    SCOPED_TRACE(paramset);
    ModuleKey key{low_, generate(paramset)};
    ASSERT_NE(key.key, nullptr);
    const Bytes publicKey = exportKey(key.key);
    EXPECT_EQ(publicKey, publicKeyFromSpki(key.key));

    const Bytes engineOrder = engineSignature(key.key, digest);
    // The module takes the signature in the opposite byte order to the engine. The next two checks
    // show this: the reversed form passes and the engine's own order fails.
    Bytes reversed(engineOrder.rbegin(), engineOrder.rend());
    EXPECT_TRUE(
        low_->lmLowVerifySignature(publicKey.data(), digest.data(), reversed.data(), paramset));
    EXPECT_FALSE(
        low_->lmLowVerifySignature(publicKey.data(), digest.data(), engineOrder.data(), paramset));

    Bytes otherDigest = digest;
    // Flipping one digest bit must make a valid signature fail, which proves verification reads
    // the digest.
    otherDigest[0] ^= 1;
    EXPECT_FALSE(low_->lmLowVerifySignature(publicKey.data(), otherDigest.data(), reversed.data(),
                                            paramset));
  }
}

TEST_F(LowLevelKeys, UnknownParamsetsAreRefused) {
  const Bytes digest(32, 7);
  const Bytes signature(64, 9);
  EVP_PKEY* valid = generate("A");
  ModuleKey hold{low_, valid};
  const Bytes publicKey = exportKey(valid);
  // The list holds lowercase forms, a trailing space, an empty string, the neighbour "XC", and the
  // OID and long-name spellings. None of them may be accepted as a parameter set name.
  for (const char* paramset : {"D", "", "a", "xb", "0", "XC", "A ", "1.2.643.2.2.35.1",
                               "id-GostR3410-2001-CryptoPro-A-ParamSet"}) {
    SCOPED_TRACE(std::string("paramset \"") + paramset + "\"");
    // Any non-null address works as the marker. After a refused paramset the slot must leave the
    // out parameter as it was, and the next EXPECT checks that.
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(&hold);  // a marker that must stay untouched
    EXPECT_FALSE(low_->lmLowGenerateKeyPair(&key, paramset));
    EXPECT_EQ(key, reinterpret_cast<EVP_PKEY*>(&hold));
    EXPECT_FALSE(
        low_->lmLowVerifySignature(publicKey.data(), digest.data(), signature.data(), paramset));
  }
}

TEST_F(LowLevelKeys, VerificationRefusesPointsOffTheCurve) {
  ModuleKey key{low_, generate("A")};
  const Bytes digest = gosttest::gostHash(Bytes{1, 2, 3});
  const Bytes engineOrder = engineSignature(key.key, digest);
  const Bytes reversed(engineOrder.rbegin(), engineOrder.rend());
  Bytes publicKey = exportKey(key.key);
  // Byte 40 lies in the y half (bytes 32 to 63), so x stays the same and the point leaves the
  // curve.
  publicKey[40] ^= 0x01;  // y no longer matches x
  EXPECT_FALSE(low_->lmLowVerifySignature(publicKey.data(), digest.data(), reversed.data(), "A"));
  // The right point, but on another parameter set's curve.
  EXPECT_FALSE(
      low_->lmLowVerifySignature(exportKey(key.key).data(), digest.data(), reversed.data(), "B"));
}

TEST_F(LowLevelKeys, ShortCoordinatesAreExportedWithZeroHighBytes) {
  // Roughly one key in 256 has an x below 2^248; its last byte of the first half is zero.
  bool found = false;
  // At about 1/256 per key, 4000 tries all miss with odds near e^-15.6, about 2e-7. A false
  // `found` therefore points at the slot, not at chance.
  for (int i = 0; i < 4000 && !found; ++i) {
    ModuleKey key{low_, generate("A")};
    const Bytes publicKey = exportKey(key.key);
    // In least-significant-first order, byte 31 is x's most significant byte.
    if (publicKey[31] != 0) continue;
    found = true;
    EXPECT_EQ(publicKey, publicKeyFromSpki(key.key));
  }
  EXPECT_TRUE(found);
}

TEST_F(LowLevelKeys, VkoPartiesAgreeOnlyWithTheSameUkm) {
  for (const char* paramset : kParamsets) {
    SCOPED_TRACE(paramset);
    ModuleKey alice{low_, generate(paramset)};
    ModuleKey bob{low_, generate(paramset)};
    const Bytes alicePublic = exportKey(alice.key);
    const Bytes bobPublic = exportKey(bob.key);
    const Bytes ukm{1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes otherUkm{1, 2, 3, 4, 5, 6, 7, 9};

    Bytes aliceKey(32), bobKey(32), otherKey(32);
    ASSERT_TRUE(low_->lmLowDeriveKey(alice.key, ukm.data(), bobPublic.data(), aliceKey.data()));
    ASSERT_TRUE(low_->lmLowDeriveKey(bob.key, ukm.data(), alicePublic.data(), bobKey.data()));
    ASSERT_TRUE(
        low_->lmLowDeriveKey(alice.key, otherUkm.data(), bobPublic.data(), otherKey.data()));
    EXPECT_EQ(aliceKey, bobKey);
    EXPECT_NE(aliceKey, otherKey);
    // This guards against a slot that reports success but writes all zeros.
    EXPECT_NE(aliceKey, Bytes(32, 0));
    // Derivation leaves the own key as it was.
    EXPECT_EQ(exportKey(alice.key), alicePublic);
  }
}

TEST_F(LowLevelKeys, VkoRefusesAPeerOffTheOwnCurve) {
  ModuleKey own{low_, generate("A")};
  ModuleKey foreign{low_, generate("B")};
  const Bytes ukm(8, 1);
  Bytes derived(32);
  EXPECT_FALSE(
      low_->lmLowDeriveKey(own.key, ukm.data(), exportKey(foreign.key).data(), derived.data()));
  Bytes broken = exportKey(own.key);
  // Byte 63 is y's most significant byte, and 0x80 toggles its top bit, so the point is no longer
  // on the curve.
  broken[63] ^= 0x80;
  EXPECT_FALSE(low_->lmLowDeriveKey(own.key, ukm.data(), broken.data(), derived.data()));
}

TEST_F(LowLevelKeys, FreeKeyClearsTheHandleAndIgnoresNull) {
  EVP_PKEY* key = generate("XA");
  ASSERT_NE(key, nullptr);
  low_->lmLowFreeKey(&key);
  EXPECT_EQ(key, nullptr);
  // A second free of an already cleared handle must do nothing, and a null pointer to a handle is
  // accepted as well.
  low_->lmLowFreeKey(&key);  // already null: nothing happens
  EXPECT_EQ(key, nullptr);
  low_->lmLowFreeKey(nullptr);
}

}  // namespace
