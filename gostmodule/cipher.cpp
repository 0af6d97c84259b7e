// GOST 28147-89 encryption and decryption: low-level cipher contexts, the main cipher slots
// over host key objects, and the module's mechanism list and information.
#include "keyobject.h"

#include <new>

using dovel::gost89::Mode;
using dovel::gost89::StreamCipher;

// The context behind the host's opaque pointer. The key schedule is prepared here, once.
struct LmCipherContext {
  // With an unknown mode byte the caller passes Mode::Ecb together with modeKnown false, so the
  // StreamCipher is still built in a valid mode.
  LmCipherContext(int sbox, bool meshing, Mode mode, bool modeKnown, bool encrypt,
                  const CK_BYTE* key, const CK_BYTE* iv)
      : cipher(sbox, meshing, mode, encrypt, key, iv), modeKnown(modeKnown) {}
  StreamCipher cipher;
  bool modeKnown;  // a context made with an unknown mode byte processes nothing
};

namespace {

using namespace gostmodule;

// Only these three Mode values count; any other byte yields a context that refuses every update.
bool knownMode(CK_BYTE mode) {
  return mode == CK_BYTE(Mode::Counter) || mode == CK_BYTE(Mode::Cfb) || mode == CK_BYTE(Mode::Ecb);
}

// Makes a context for the main slots from a mechanism and a host key object.
CK_RV cipherInitFromKeyObject(LmCipherContext** field, const CK_MECHANISM& mechanism,
                              const HostKeyObject* key, bool encrypt) {
  // Zeroed by default; it is filled only for kMechGost28147, and ECB is given no IV at all.
  CK_BYTE iv[kIvSize] = {};
  // The mechanism is checked before the key, so an unknown mechanism returns CKR_MECHANISM_INVALID
  // even when the key is null.
  if (mechanism.mechanism == kMechGost28147Ecb) {
    if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0)
      return CKR_MECHANISM_PARAM_INVALID;
  } else if (mechanism.mechanism == kMechGost28147) {
    if (!mechanismIv(mechanism, iv)) return CKR_MECHANISM_PARAM_INVALID;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  SecretKey secret;
  if (!readSecretKey(*key, secret)) return CKR_KEY_TYPE_INCONSISTENT;
  const CipherParamset& p = *secret.paramset;
  LmCipherContext* context = nullptr;
  bool made;
  // ECB ignores the parameter set's meshing and mode and forces no meshing, Mode::Ecb and no IV;
  // the other mechanism takes both from the parameter set.
  if (mechanism.mechanism == kMechGost28147Ecb)
    made = lmLowCipherCreate(&context, CK_BYTE(p.sboxIndex), CK_FALSE, CK_BYTE(Mode::Ecb), encrypt,
                             secret.value.data(), nullptr);
  else
    made = lmLowCipherCreate(&context, CK_BYTE(p.sboxIndex), p.keyMeshing, CK_BYTE(p.mode), encrypt,
                             secret.value.data(), iv);
  // On every failure path of lmLowCipherCreate the context is still null here, so this call only
  // resets it to null.
  if (!made) {
    lmLowCipherFree(&context);
    return CKR_FUNCTION_FAILED;
  }
  // A context already in the field belongs to the host: it may still hold and use it, or the
  // field may never have been set at all. It is replaced, never freed here.
  *field = context;
  return CKR_OK;
}

// Zero length with null buffers passes, and ECB needs whole blocks. Because an unknown mode is
// stored as Ecb, a 5-byte update on such a context returns badLength rather than
// CKR_FUNCTION_FAILED.
CK_RV cipherData(LmCipherContext* context, const CK_BYTE* input, CK_ULONG length, CK_BYTE* output,
                 CK_RV badLength) {
  if (context == nullptr || (length != 0 && (input == nullptr || output == nullptr)))
    return CKR_ARGUMENTS_BAD;
  if (context->cipher.mode() == Mode::Ecb && length % dovel::gost89::kBlockSize != 0)
    return badLength;
  return lmLowCipherUpdate(context, input, output, length) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Returns CKR_OK even when no context was ever made.
CK_RV cipherFree(LmCipherContext** field) {
  lmLowCipherFree(field);
  return CKR_OK;
}

struct MechanismFlags {
  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
};
// The order here is the order lmGetMechanismList reports, and the flags are what
// lmGetMechanismInfo returns.
const MechanismFlags kMechanisms[] = {
    {kMechGost28147KeyWrap, CKF_WRAP | CKF_UNWRAP}, {kMechGost28147Ecb, CKF_ENCRYPT | CKF_DECRYPT},
    {kMechGost28147, CKF_ENCRYPT | CKF_DECRYPT},    {kMechGostR3411, CKF_DIGEST},
    {kMechGost28147Mac, CKF_SIGN | CKF_VERIFY},
};
constexpr CK_ULONG kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

}  // namespace

extern "C" {

// The key and the S-box index are required, while iv8 may be null. On the early refusals *context
// is left untouched, and only a failed allocation sets it to null.
CK_BBOOL lmLowCipherCreate(LmCipherContext** context, CK_BYTE sboxIndex, CK_BYTE keyMeshing,
                           CK_BYTE mode, CK_BYTE encrypt, const CK_BYTE* key32,
                           const CK_BYTE* iv8) {
  if (context == nullptr || key32 == nullptr || dovel::gost89::sboxByIndex(sboxIndex) == nullptr)
    return CK_FALSE;
  const bool modeKnown = knownMode(mode);
  *context = new (std::nothrow)
      LmCipherContext(sboxIndex, keyMeshing != 0, modeKnown ? Mode(mode) : Mode::Ecb, modeKnown,
                      encrypt != 0, key32, iv8);
  // With nothrow new, running out of memory comes back as CK_FALSE instead of an exception
  // crossing the C interface.
  return *context != nullptr ? CK_TRUE : CK_FALSE;
}

CK_BBOOL lmLowCipherUpdate(LmCipherContext* context, const CK_BYTE* input, CK_BYTE* output,
                           CK_ULONG length) {
  // Null buffers are accepted only for zero length; ECB lengths that are not whole blocks are
  // refused inside StreamCipher::update.
  if (context == nullptr || !context->modeKnown) return CK_FALSE;
  if (length != 0 && (input == nullptr || output == nullptr)) return CK_FALSE;
  return context->cipher.update(input, output, length) ? CK_TRUE : CK_FALSE;
}

// The pointer is set to null afterwards, so a second free does nothing.
void lmLowCipherFree(LmCipherContext** context) {
  if (context == nullptr) return;
  delete *context;  // the stream's destructor cleanses the key schedule
  *context = nullptr;
}

// Encryption and decryption keep separate fields in the state, so both can be set up at once.
CK_RV lmEncryptInit(LmOperationState* state, CK_MECHANISM mechanism, const HostKeyObject* key) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  return cipherInitFromKeyObject(&state->encryptContext, mechanism, key, true);
}

CK_RV lmDecryptInit(LmOperationState* state, CK_MECHANISM mechanism, const HostKeyObject* key) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  return cipherInitFromKeyObject(&state->decryptContext, mechanism, key, false);
}

CK_RV lmEncryptUpdate(LmOperationState* state, const CK_BYTE* input, CK_ULONG length,
                      CK_BYTE* output) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  return cipherData(state->encryptContext, input, length, output, CKR_DATA_LEN_RANGE);
}

// A single-part call is the same as an update, since nothing is held back between calls.
CK_RV lmEncrypt(LmOperationState* state, const CK_BYTE* input, CK_ULONG length, CK_BYTE* output) {
  return lmEncryptUpdate(state, input, length, output);
}

CK_RV lmDecryptUpdate(LmOperationState* state, const CK_BYTE* input, CK_ULONG length,
                      CK_BYTE* output) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  return cipherData(state->decryptContext, input, length, output, CKR_ENCRYPTED_DATA_LEN_RANGE);
}

CK_RV lmDecrypt(LmOperationState* state, const CK_BYTE* input, CK_ULONG length, CK_BYTE* output) {
  return lmDecryptUpdate(state, input, length, output);
}

// Nothing is ever buffered: the output has the input's length and the final parts are empty.
CK_ULONG lmGetEncryptOutputLength(CK_ULONG inputLength) { return inputLength; }
CK_ULONG lmGetDecryptOutputLength(CK_ULONG inputLength) { return inputLength; }
CK_RV lmEncryptFinal(LmOperationState*, CK_BYTE*) { return CKR_OK; }
CK_RV lmDecryptFinal(LmOperationState*, CK_BYTE*) { return CKR_OK; }
CK_ULONG lmGetEncryptFinalLength(LmOperationState*) { return 0; }
CK_ULONG lmGetDecryptFinalLength(LmOperationState*) { return 0; }

CK_RV lmEncryptFree(LmOperationState* state) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  return cipherFree(&state->encryptContext);
}

CK_RV lmDecryptFree(LmOperationState* state) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  return cipherFree(&state->decryptContext);
}

// Two-call pattern: a null list returns the count. A count that is too small, say 3, is raised to
// 5 and the call returns CKR_BUFFER_TOO_SMALL, with the list left unwritten.
CK_RV lmGetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  if (list == nullptr) {
    *count = kMechanismCount;
    return CKR_OK;
  }
  if (*count < kMechanismCount) {
    *count = kMechanismCount;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < kMechanismCount; ++i) list[i] = kMechanisms[i].type;
  *count = kMechanismCount;
  return CKR_OK;
}

CK_RV lmGetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  for (const auto& m : kMechanisms) {
    if (m.type == mechanism) {
      // Key sizes are always reported as 0 for every mechanism here.
      info->ulMinKeySize = 0;
      info->ulMaxKeySize = 0;
      info->flags = m.flags;
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

}  // extern "C"
