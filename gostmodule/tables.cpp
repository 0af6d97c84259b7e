// The two exported tables. Each export rebuilds its static table on every call
// and hands out the same address every time.
#include "module.h"

// Assigning the whole table on each call puts every slot back even if the struct handed out
// earlier was changed. The address stays that of the static, so pointers from earlier calls still
// point at it.
extern "C" void lmGetFunctionList(LM_FUNCTION_LIST** out) {
  static LM_FUNCTION_LIST table;
  // Entries are positional and must follow LM_FUNCTION_LIST's member order; the leading 6 fills
  // the version field. module.h's static_asserts check only the size and two offsets, not this
  // order.
  table = LM_FUNCTION_LIST{
      6,
      lmInitialize,
      lmEncryptInit,
      lmEncrypt,
      lmGetEncryptOutputLength,
      lmEncryptUpdate,
      lmEncryptFinal,
      lmGetEncryptFinalLength,
      lmEncryptFree,
      lmDecryptInit,
      lmDecrypt,
      lmGetDecryptOutputLength,
      lmDecryptUpdate,
      lmDecryptFinal,
      lmGetDecryptFinalLength,
      lmDecryptFree,
      lmDigestInit,
      lmDigest,
      lmGetDigestLength,
      lmDigestUpdate,
      lmDigestFinal,
      lmDigestFree,
      lmWrapKey,
      lmGetWrappedKeyLength,
      lmUnwrapKey,
      lmGetMechanismList,
      lmGetMechanismInfo,
      lmDeleteObject,
      lmSignPkcs7,
      lmVerifyPkcs7,
      lmVerifyCertificate,
      lmCreateCertificateRequest,
      lmVerifyCertificateRequest,
      lmIssueCertificate,
      lmCertificateToText,
      lmFreeBuffer,
      lmMacInit,
      lmMacSign,
      lmMacVerify,
      lmGetMacLength,
      lmMacUpdate,
      lmMacSignFinal,
      lmMacVerifyFinal,
      lmMacFree,
      lmSignPkcs7WithCertificate,
      lmCertificateBufferToText,
      lmSetHashOnToken,
  };
  // A null out is ignored, but the table is still rebuilt.
  if (out != nullptr) *out = &table;
}

extern "C" void lmGetLowLevelFunctionList(LM_LOW_LEVEL_FUNCTION_LIST** out) {
  static LM_LOW_LEVEL_FUNCTION_LIST table;
  // The same scheme for the 17 low-level slots, with version 1.
  table = LM_LOW_LEVEL_FUNCTION_LIST{
      1,
      lmLowInitialize,
      lmLowMacCreate,
      lmLowMacUpdate,
      lmLowMacFinal,
      lmLowMacFree,
      lmLowCipherCreate,
      lmLowCipherUpdate,
      lmLowCipherFree,
      lmLowDigestCreate,
      lmLowDigestUpdate,
      lmLowDigestFinal,
      lmLowDigestFree,
      lmLowVerifySignature,
      lmLowGenerateKeyPair,
      lmLowExportPublicKey,
      lmLowDeriveKey,
      lmLowFreeKey,
  };
  if (out != nullptr) *out = &table;
}
