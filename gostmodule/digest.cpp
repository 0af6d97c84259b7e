// GOST R 34.11-94 digests through OpenSSL with the GOST engine's digest.
#include "keyobject.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

using namespace gostmodule;

// The only parameter the digest mechanism takes: 1.2.643.2.2.30.1, the parameter set the
// engine's digest uses.
constexpr CK_BYTE kDigestParamset[kParamsOidSize] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                     0x02, 0x02, 0x1E, 0x01};
constexpr CK_ULONG kDigestSize = 32;

}  // namespace

extern "C" {

CK_BBOOL lmLowDigestCreate(EVP_MD_CTX** context) {
  if (context == nullptr) return CK_FALSE;
  *context = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname("GOST R 34.11-94");
  if (*context == nullptr || md == nullptr || EVP_DigestInit_ex(*context, md, nullptr) != 1) {
    EVP_MD_CTX_free(*context);
    *context = nullptr;
    return CK_FALSE;
  }
  return CK_TRUE;
}

CK_BBOOL lmLowDigestUpdate(EVP_MD_CTX* context, const CK_BYTE* data, CK_ULONG length) {
  if (context == nullptr || !validData(data, length)) return CK_FALSE;
  return EVP_DigestUpdate(context, data, length) == 1 ? CK_TRUE : CK_FALSE;
}

CK_BBOOL lmLowDigestFinal(EVP_MD_CTX* context, CK_BYTE* digest32) {
  if (context == nullptr || digest32 == nullptr) return CK_FALSE;
  return EVP_DigestFinal_ex(context, digest32, nullptr) == 1 ? CK_TRUE : CK_FALSE;
}

void lmLowDigestFree(EVP_MD_CTX** context) {
  if (context == nullptr || *context == nullptr) return;
  EVP_MD_CTX_free(*context);
  *context = nullptr;
}

CK_RV lmDigestInit(LmOperationState* state, CK_MECHANISM mechanism) {
  if (mechanism.mechanism != kMechGostR3411) return CKR_MECHANISM_INVALID;
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != kParamsOidSize ||
      std::memcmp(mechanism.pParameter, kDigestParamset, kParamsOidSize) != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  EVP_MD_CTX* made = nullptr;
  if (!lmLowDigestCreate(&made)) return CKR_FUNCTION_FAILED;
  // A context already in the field belongs to the host: it may still hold and use it, or the
  // field may never have been set at all. It is replaced, never freed here.
  state->digestContext = made;
  return CKR_OK;
}

CK_RV lmDigestUpdate(LmOperationState* state, const CK_BYTE* data, CK_ULONG length) {
  if (state == nullptr || state->digestContext == nullptr || !validData(data, length))
    return CKR_ARGUMENTS_BAD;
  return lmLowDigestUpdate(state->digestContext, data, length) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV lmDigestFinal(LmOperationState* state, CK_BYTE* digest32) {
  if (state == nullptr || state->digestContext == nullptr || digest32 == nullptr)
    return CKR_ARGUMENTS_BAD;
  return lmLowDigestFinal(state->digestContext, digest32) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV lmDigest(LmOperationState* state, const CK_BYTE* data, CK_ULONG length, CK_BYTE* digest32) {
  CK_RV rv = lmDigestUpdate(state, data, length);
  return rv != CKR_OK ? rv : lmDigestFinal(state, digest32);
}

CK_ULONG lmGetDigestLength(void) { return kDigestSize; }

CK_RV lmDigestFree(LmOperationState* state) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  lmLowDigestFree(&state->digestContext);
  return CKR_OK;
}

}  // extern "C"
