/*
 * Maps DER parameter-set identifiers to engine parameter-set names, makes GOST R 34.10-2001 keys
 * through the engine, and converts public points between the 64-byte little-endian form and
 * OpenSSL EC points. keyForParamset and generateKeyPair both start from paramgenContext, which
 * refuses any name outside kParamsets before the engine sees it. keyForParamset stops after
 * parameter generation; generateKeyPair goes on to key generation on the same context.
 * setPublicKey needs a key that already holds a curve, such as one from keyForParamset.
 */
#include "gost_pubkey.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>

namespace gostmodule::pubkey {

using dovel::ossl::BnPtr, dovel::ossl::PkeyCtxPtr, dovel::ossl::PkeyPtr, dovel::ossl::PointPtr;

namespace {

struct Paramset {
  unsigned char der[kParamsetOidSize];
  const char* name;
};

const Paramset kParamsets[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, "A"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, "B"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, "C"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, "XA"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, "XB"},
};

// The byte length of one coordinate: x fills le64[0..31] and y fills le64[32..63].
constexpr std::size_t kHalf = kPublicKeySize / 2;

// The engine keeps GOST keys as EC keys behind the legacy key interface.
const EC_KEY* ecOf(const EVP_PKEY* key) { return static_cast<const EC_KEY*>(EVP_PKEY_get0(key)); }

// The match is exact and case-sensitive, so "a" or "xa" is refused; a null name is refused too.
bool knownParamset(const char* name) {
  if (name == nullptr) return false;
  for (const auto& p : kParamsets)
    if (std::strcmp(p.name, name) == 0) return true;
  return false;
}

int gostKeyType() { return OBJ_txt2nid("GOST R 34.10-2001"); }

PkeyCtxPtr paramgenContext(const char* paramset, KeyError* why) {
  // why may be null, so every report goes through this check; the empty pointer tells the caller
  // that the step failed.
  auto fail = [why](KeyError e) {
    if (why) *why = e;
    return PkeyCtxPtr();
  };
  // Reset first, so a caller that gets a context back sees None.
  if (why) *why = KeyError::None;
  // Only the five names are parameter sets here; the engine would also take
  // lower case, the test set "0" and object identifiers.
  if (!knownParamset(paramset)) return fail(KeyError::Refused);
  const int nid = gostKeyType();
  // OBJ_txt2nid gives 0 when the name is not registered, which happens when the engine has not
  // added its key type.
  if (nid <= 0) return fail(KeyError::NoKeyType);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
  if (!ctx) return fail(KeyError::NoMemory);
  if (EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0)
    return fail(KeyError::Refused);
  return ctx;
}

}  // namespace

const char* paramsetForOid(const unsigned char* der, std::size_t len) {
  // The length must be exactly kParamsetOidSize, so the memcmp below never reads past the caller's
  // buffer.
  if (!der || len != kParamsetOidSize) return nullptr;
  for (const auto& p : kParamsets)
    if (std::memcmp(p.der, der, kParamsetOidSize) == 0) return p.name;
  return nullptr;
}

PkeyPtr keyForParamset(const char* paramset, KeyError* why) {
  PkeyCtxPtr ctx = paramgenContext(paramset, why);
  if (!ctx) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_paramgen(ctx.get(), &raw) <= 0) {
    if (why) *why = KeyError::Refused;
    return nullptr;
  }
  return PkeyPtr(raw);
}

PkeyPtr generateKeyPair(const char* paramset) {
  PkeyCtxPtr ctx = paramgenContext(paramset, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return nullptr;
  return PkeyPtr(raw);
}

bool setPublicKey(EVP_PKEY* key, const unsigned char* le64) {
  if (!key || !le64) return false;
  EC_KEY* ec = const_cast<EC_KEY*>(ecOf(key));
  const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
  if (!group) return false;
  // Each half is reversed on its own because BN_bin2bn reads big-endian: le64[0], the lowest byte
  // of x, lands at be[31], and le64[32], the lowest byte of y, lands at be[63].
  unsigned char be[kPublicKeySize];
  std::reverse_copy(le64, le64 + kHalf, be);
  std::reverse_copy(le64 + kHalf, le64 + kPublicKeySize, be + kHalf);
  BnPtr x(BN_bin2bn(be, kHalf, nullptr));
  BnPtr y(BN_bin2bn(be + kHalf, kHalf, nullptr));
  PointPtr point(EC_POINT_new(group));
  if (!x || !y || !point) return false;
  // The key's public point is replaced only when the coordinates were accepted, so a failed point
  // leaves the key as it was.
  return EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) == 1 &&
         EC_KEY_set_public_key(ec, point.get()) == 1;
}

bool exportPublicKey(const EVP_PKEY* key, unsigned char* le64) {
  const EC_KEY* ec = key ? ecOf(key) : nullptr;
  const EC_POINT* point = ec ? EC_KEY_get0_public_key(ec) : nullptr;
  const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
  if (!point || !group || !le64) return false;
  BnPtr x(BN_new());
  BnPtr y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) != 1)
    return false;
  // BN_bn2binpad writes big-endian with leading zeros up to 32 bytes, so a short coordinate still
  // fills its half. It returns -1 if the value needs more than 32 bytes.
  if (BN_bn2binpad(x.get(), le64, kHalf) != static_cast<int>(kHalf) ||
      BN_bn2binpad(y.get(), le64 + kHalf, kHalf) != static_cast<int>(kHalf))
    return false;
  // Both halves were written big-endian and are turned into little-endian in place.
  std::reverse(le64, le64 + kHalf);
  std::reverse(le64 + kHalf, le64 + kPublicKeySize);
  return true;
}

}  // namespace gostmodule::pubkey
