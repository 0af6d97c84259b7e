// Low-level GOST R 34.10-2001 operations on keys the caller holds in software:
// verification, key pairs, public key export, VKO key agreement.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "gost_pubkey.h"
#include "module.h"

using dovel::ossl::PkeyCtxPtr;
using dovel::ossl::PkeyPtr;
using gostmodule::pubkey::kPublicKeySize;

namespace {

// Fixed sizes the callers' buffers must have, since no length travels with them: a 32-byte digest,
// a 64-byte signature, an 8-byte UKM and a 32-byte derived key.
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kUkmSize = 8;
constexpr std::size_t kDerivedSize = 32;

CK_BBOOL ok(bool b) { return b ? CK_TRUE : CK_FALSE; }

}  // namespace

extern "C" {

// Returns CK_TRUE only when the engine accepts the signature. A null pointer, an unknown parameter
// set, a public key that setPublicKey rejects, or any failing OpenSSL step gives CK_FALSE.
CK_BBOOL lmLowVerifySignature(const CK_BYTE* publicKey, const CK_BYTE* digest,
                              const CK_BYTE* signature, const char* paramset) {
  if (!publicKey || !digest || !signature) return CK_FALSE;
  // Callers hand the signature in the token's byte order: the engine's encoding reversed as a
  // whole.
  unsigned char engineOrder[kSignatureSize];
  std::reverse_copy(signature, signature + kSignatureSize, engineOrder);
  PkeyPtr key = gostmodule::pubkey::keyForParamset(paramset);
  if (!key || !gostmodule::pubkey::setPublicKey(key.get(), publicKey)) return CK_FALSE;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return CK_FALSE;
  return ok(EVP_PKEY_verify(ctx.get(), engineOrder, kSignatureSize, digest, kDigestSize) > 0);
}

// On success the caller owns *key and releases it with lmLowFreeKey. On failure *key is left as it
// was.
CK_BBOOL lmLowGenerateKeyPair(EVP_PKEY** key, const char* paramset) {
  if (!key) return CK_FALSE;
  PkeyPtr made = gostmodule::pubkey::generateKeyPair(paramset);
  if (!made) return CK_FALSE;
  *key = made.release();
  return CK_TRUE;
}

CK_BBOOL lmLowExportPublicKey(EVP_PKEY* key, CK_BYTE* out) {
  if (!key || !out) return CK_FALSE;
  return ok(gostmodule::pubkey::exportPublicKey(key, out));
}

// One context built on own serves first to generate the empty peer key and then for the
// derivation. Any failing step gives CK_FALSE.
CK_BBOOL lmLowDeriveKey(EVP_PKEY* own, const CK_BYTE* ukm, const CK_BYTE* peerPublicKey,
                        CK_BYTE* out) {
  if (!own || !ukm || !peerPublicKey || !out) return CK_FALSE;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0) return CK_FALSE;
  // The peer's key gets the own key's curve, then the peer's point.
  EVP_PKEY* rawPeer = nullptr;
  if (EVP_PKEY_paramgen(ctx.get(), &rawPeer) <= 0) return CK_FALSE;
  PkeyPtr peer(rawPeer);
  if (EVP_PKEY_copy_parameters(peer.get(), own) <= 0 ||
      !gostmodule::pubkey::setPublicKey(peer.get(), peerPublicKey))
    return CK_FALSE;
  // The UKM goes into a local buffer because the ctrl call takes a non-const pointer.
  unsigned char ukmCopy[kUkmSize];
  std::memcpy(ukmCopy, ukm, kUkmSize);
  // EVP_PKEY_derive may change length. Any answer other than exactly 32 bytes counts as failure.
  size_t length = kDerivedSize;
  return ok(EVP_PKEY_derive_init(ctx.get()) > 0 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
            EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, kUkmSize, ukmCopy) > 0 &&
            EVP_PKEY_derive(ctx.get(), out, &length) > 0 && length == kDerivedSize);
}

// Nulls the caller's pointer after freeing, so a second call, or a call with a null key, does
// nothing.
void lmLowFreeKey(EVP_PKEY** key) {
  if (!key || !*key) return;
  EVP_PKEY_free(*key);
  *key = nullptr;
}

}  // extern "C"
