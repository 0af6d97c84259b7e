// The GOST 28147-89 MAC: low-level contexts and the main slots over host key objects.
#include "keyobject.h"

#include <openssl/crypto.h>

#include <new>

using dovel::gost89::kMacSize;

// Heap object behind the opaque LmMacContext pointer the host keeps. It is created by
// lmLowMacCreate and deleted by lmLowMacFree, which lmMacFree also uses.
struct LmMacContext {
  LmMacContext(int sbox, bool meshing, const CK_BYTE* key, const CK_BYTE* iv)
      : mac(sbox, meshing, key, iv) {}
  dovel::gost89::Mac mac;
};

namespace {

using namespace gostmodule;

// Finishes the MAC and compares it with the host's in constant time.
CK_RV verifyFinal(LmMacContext* context, const CK_BYTE* expected) {
  // The computed MAC is kept in CleansedBytes, so it is wiped once the comparison is done.
  CleansedBytes<kMacSize> mac;
  context->mac.final(mac.data());
  return CRYPTO_memcmp(mac.data(), expected, kMacSize) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

extern "C" {

CK_BBOOL lmLowMacCreate(LmMacContext** context, CK_BYTE sboxIndex, CK_BYTE keyMeshing,
                        const CK_BYTE* key32, const CK_BYTE* iv8) {
  // The S-box index is checked against the gost89 list before anything is built. iv8 is not
  // checked here.
  if (context == nullptr || key32 == nullptr || dovel::gost89::sboxByIndex(sboxIndex) == nullptr)
    return CK_FALSE;
  *context = new (std::nothrow) LmMacContext(sboxIndex, keyMeshing != 0, key32, iv8);
  return *context != nullptr ? CK_TRUE : CK_FALSE;
}

CK_BBOOL lmLowMacUpdate(LmMacContext* context, const CK_BYTE* data, CK_ULONG length) {
  // validData accepts null data only with length zero, so an empty update succeeds.
  if (context == nullptr || !validData(data, length)) return CK_FALSE;
  context->mac.update(data, length);
  return CK_TRUE;
}

CK_BBOOL lmLowMacFinal(LmMacContext* context, CK_BYTE* mac4) {
  if (context == nullptr || mac4 == nullptr) return CK_FALSE;
  context->mac.final(mac4);
  return CK_TRUE;
}

void lmLowMacFree(LmMacContext** context) {
  if (context == nullptr) return;
  delete *context;  // cleanses the key schedule and the chaining state
  *context = nullptr;
}

// Checks run in this order: mechanism, IV, pointers, then key. A wrong mechanism therefore reports
// CKR_MECHANISM_INVALID even when the pointers are null. On success *context owns a new context
// that the host releases with lmMacFree.
CK_RV lmMacInit(LmMacContext** context, CK_MECHANISM mechanism, const HostKeyObject* key) {
  if (mechanism.mechanism != kMechGost28147Mac) return CKR_MECHANISM_INVALID;
  CK_BYTE iv[kIvSize];
  if (!mechanismIv(mechanism, iv)) return CKR_MECHANISM_PARAM_INVALID;
  if (context == nullptr || key == nullptr) return CKR_ARGUMENTS_BAD;
  SecretKey secret;
  // A successful readSecretKey leaves a non-null paramset, which the create call dereferences for
  // its S-box index.
  if (!readSecretKey(*key, secret)) return CKR_KEY_TYPE_INCONSISTENT;
  // Key meshing is always on for the MAC, whatever the parameter set.
  LmMacContext* made = nullptr;
  if (!lmLowMacCreate(&made, CK_BYTE(secret.paramset->sboxIndex), CK_TRUE, secret.value.data(),
                      iv)) {
    // lmLowMacFree deletes whatever create left in made; deleting null does nothing.
    lmLowMacFree(&made);
    return CKR_FUNCTION_FAILED;
  }
  *context = made;
  return CKR_OK;
}

CK_RV lmMacUpdate(LmMacContext* context, const CK_BYTE* data, CK_ULONG length) {
  return lmLowMacUpdate(context, data, length) ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV lmMacSignFinal(LmMacContext* context, CK_BYTE* mac4) {
  return lmLowMacFinal(context, mac4) ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV lmMacVerifyFinal(LmMacContext* context, const CK_BYTE* mac4) {
  if (context == nullptr || mac4 == nullptr) return CKR_ARGUMENTS_BAD;
  return verifyFinal(context, mac4);
}

// One-shot form: the whole input goes through a single update, followed by final on the same
// context.
CK_RV lmMacSign(LmMacContext* context, const CK_BYTE* data, CK_ULONG length, CK_BYTE* mac4) {
  if (context == nullptr || mac4 == nullptr || !validData(data, length)) return CKR_ARGUMENTS_BAD;
  context->mac.update(data, length);
  context->mac.final(mac4);
  return CKR_OK;
}

CK_RV lmMacVerify(LmMacContext* context, const CK_BYTE* data, CK_ULONG length,
                  const CK_BYTE* mac4) {
  if (context == nullptr || mac4 == nullptr || !validData(data, length)) return CKR_ARGUMENTS_BAD;
  context->mac.update(data, length);
  return verifyFinal(context, mac4);
}

CK_ULONG lmGetMacLength(void) { return kMacSize; }

CK_RV lmMacFree(LmMacContext** context) {
  lmLowMacFree(context);
  return CKR_OK;
}

}  // extern "C"
