// qvPKCS11x: the GOST module that a host PKCS#11 library loads.
//
// The host calls the two exports to obtain the main table (46 slots) and the
// low-level table (17 slots), hands the module its own PKCS#11 function list
// through lmInitialize and from then on calls table slots. Everything here is
// laid out natively (x86_64, p11-kit's pkcs11.h): PKCS#11 quantities are
// CK_ULONG and the host records below are pinned by static_assert.
#pragma once

#include <p11-kit/pkcs11.h>
#include <openssl/crypto.h>
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

// ---------------------------------------------------------------------------
// Host records that cross the boundary. The host allocates and owns them; the
// module never frees what the host allocated. Arrays inside are dynamic
// arrays laid out as one allocator word followed by begin, end and
// end-of-storage pointers.

struct LmCipherContext;  // GOST 28147-89 cipher context (opaque to the host)
struct LmMacContext;     // GOST 28147-89 MAC context (opaque to the host)

// The host's per-session operation record passed to the cipher and digest slots.
struct LmOperationState {
  LmCipherContext* encryptContext;
  LmCipherContext* decryptContext;
  EVP_MD_CTX* digestContext;
};
static_assert(offsetof(LmOperationState, encryptContext) == 0, "LmOperationState layout");
static_assert(offsetof(LmOperationState, decryptContext) == 8, "LmOperationState layout");
static_assert(offsetof(LmOperationState, digestContext) == 16, "LmOperationState layout");
static_assert(sizeof(LmOperationState) == 24, "LmOperationState layout");

// One attribute of a host key object. An empty value has null pointers.
struct ObjectAttribute {
  CK_ATTRIBUTE_TYPE type;
  std::uintptr_t valueAllocator;
  CK_BYTE* valueBegin;
  CK_BYTE* valueEnd;
  CK_BYTE* valueStorageEnd;
};
static_assert(offsetof(ObjectAttribute, type) == 0, "ObjectAttribute layout");
static_assert(offsetof(ObjectAttribute, valueAllocator) == 8, "ObjectAttribute layout");
static_assert(offsetof(ObjectAttribute, valueBegin) == 16, "ObjectAttribute layout");
static_assert(offsetof(ObjectAttribute, valueEnd) == 24, "ObjectAttribute layout");
static_assert(offsetof(ObjectAttribute, valueStorageEnd) == 32, "ObjectAttribute layout");
static_assert(sizeof(ObjectAttribute) == 40, "ObjectAttribute layout");

// A secret key as the host keeps it. The module reads only the attribute array.
struct HostKeyObject {
  std::uintptr_t hostField;
  void* hostPointer;
  std::uintptr_t attributesAllocator;
  ObjectAttribute* attributesBegin;
  ObjectAttribute* attributesEnd;
  ObjectAttribute* attributesStorageEnd;
  std::uint8_t hostFlag;
  std::uintptr_t hostTrailer;
};
static_assert(offsetof(HostKeyObject, hostField) == 0, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, hostPointer) == 8, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, attributesAllocator) == 16, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, attributesBegin) == 24, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, attributesEnd) == 32, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, attributesStorageEnd) == 40, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, hostFlag) == 48, "HostKeyObject layout");
static_assert(offsetof(HostKeyObject, hostTrailer) == 56, "HostKeyObject layout");
static_assert(sizeof(HostKeyObject) == 64, "HostKeyObject layout");

// The host's function list: version and the 68 functions of PKCS#11 v2.
static_assert(sizeof(CK_FUNCTION_LIST) == 8 + 68 * sizeof(void*), "host function list layout");
static_assert(offsetof(CK_FUNCTION_LIST, C_GetAttributeValue) == 8 + 24 * sizeof(void*),
              "host function list layout");
static_assert(offsetof(CK_FUNCTION_LIST, C_Sign) == 8 + 43 * sizeof(void*),
              "host function list layout");
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 8 + 67 * sizeof(void*),
              "host function list layout");

// ---------------------------------------------------------------------------
// Slots. Main slots return a CK_RV (host errors passed through unchanged);
// length queries return the number itself; low-level slots return a one-byte
// boolean (non-zero = success).

extern "C" {

// Main table, in slot order.
void lmInitialize(CK_FUNCTION_LIST hostList);
CK_RV lmEncryptInit(LmOperationState* state, CK_MECHANISM mechanism, const HostKeyObject* key);
CK_RV lmEncrypt(LmOperationState* state, const CK_BYTE* input, CK_ULONG length, CK_BYTE* output);
CK_ULONG lmGetEncryptOutputLength(CK_ULONG inputLength);
CK_RV lmEncryptUpdate(LmOperationState* state, const CK_BYTE* input, CK_ULONG length,
                      CK_BYTE* output);
CK_RV lmEncryptFinal(LmOperationState* state, CK_BYTE* output);
CK_ULONG lmGetEncryptFinalLength(LmOperationState* state);
CK_RV lmEncryptFree(LmOperationState* state);
CK_RV lmDecryptInit(LmOperationState* state, CK_MECHANISM mechanism, const HostKeyObject* key);
CK_RV lmDecrypt(LmOperationState* state, const CK_BYTE* input, CK_ULONG length, CK_BYTE* output);
CK_ULONG lmGetDecryptOutputLength(CK_ULONG inputLength);
CK_RV lmDecryptUpdate(LmOperationState* state, const CK_BYTE* input, CK_ULONG length,
                      CK_BYTE* output);
CK_RV lmDecryptFinal(LmOperationState* state, CK_BYTE* output);
CK_ULONG lmGetDecryptFinalLength(LmOperationState* state);
CK_RV lmDecryptFree(LmOperationState* state);
CK_RV lmDigestInit(LmOperationState* state, CK_MECHANISM mechanism);
CK_RV lmDigest(LmOperationState* state, const CK_BYTE* data, CK_ULONG length, CK_BYTE* digest32);
CK_ULONG lmGetDigestLength(void);
CK_RV lmDigestUpdate(LmOperationState* state, const CK_BYTE* data, CK_ULONG length);
CK_RV lmDigestFinal(LmOperationState* state, CK_BYTE* digest32);
CK_RV lmDigestFree(LmOperationState* state);
CK_RV lmWrapKey(CK_MECHANISM mechanism, const HostKeyObject* wrappingKey, const HostKeyObject* key,
                CK_BYTE* wrapped36);
CK_ULONG lmGetWrappedKeyLength(CK_MECHANISM_TYPE mechanism);
CK_RV lmUnwrapKey(CK_MECHANISM mechanism, const HostKeyObject* unwrappingKey,
                  const CK_BYTE* wrapped, CK_ULONG wrappedLength, HostKeyObject** keyObject);
CK_RV lmGetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
CK_RV lmGetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
CK_RV lmDeleteObject(HostKeyObject* keyObject);
CK_RV lmSignPkcs7(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength,
                  CK_OBJECT_HANDLE certificate, CK_BYTE** output, CK_ULONG* outputLength,
                  CK_OBJECT_HANDLE privateKey, const CK_OBJECT_HANDLE* certificates,
                  CK_ULONG certificateCount, CK_FLAGS flags);
CK_RV lmVerifyPkcs7(const CK_BYTE* pkcs7, CK_ULONG pkcs7Length, const CK_BYTE* content,
                    CK_ULONG contentLength);
CK_RV lmVerifyCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                          const CK_OBJECT_HANDLE* caCertificates, CK_ULONG caCount,
                          const CK_OBJECT_HANDLE* untrustedCertificates, CK_ULONG untrustedCount,
                          const CK_BYTE* const* crls, const CK_ULONG* crlLengths,
                          CK_ULONG crlCount);
CK_RV lmCreateCertificateRequest(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                 const char* const* subject, CK_ULONG subjectCount,
                                 CK_BYTE** output, CK_ULONG* outputLength,
                                 CK_OBJECT_HANDLE privateKey, const char* const* attributes,
                                 CK_ULONG attributeCount, const char* const* extensions,
                                 CK_ULONG extensionCount);
CK_RV lmVerifyCertificateRequest(const CK_BYTE* request, CK_ULONG requestLength);
CK_RV lmIssueCertificate(CK_SESSION_HANDLE session, const CK_BYTE* request, CK_ULONG requestLength,
                         CK_OBJECT_HANDLE issuerPrivateKey, const char* serialNumber,
                         const char* const* issuer, CK_ULONG issuerCount, CK_ULONG validityDays,
                         CK_BYTE** output, CK_ULONG* outputLength);
CK_RV lmCertificateToText(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate, char** output,
                          CK_ULONG* outputLength);
CK_RV lmFreeBuffer(void* buffer);
CK_RV lmMacInit(LmMacContext** context, CK_MECHANISM mechanism, const HostKeyObject* key);
CK_RV lmMacSign(LmMacContext* context, const CK_BYTE* data, CK_ULONG length, CK_BYTE* mac4);
CK_RV lmMacVerify(LmMacContext* context, const CK_BYTE* data, CK_ULONG length, const CK_BYTE* mac4);
CK_ULONG lmGetMacLength(void);
CK_RV lmMacUpdate(LmMacContext* context, const CK_BYTE* data, CK_ULONG length);
CK_RV lmMacSignFinal(LmMacContext* context, CK_BYTE* mac4);
CK_RV lmMacVerifyFinal(LmMacContext* context, const CK_BYTE* mac4);
CK_RV lmMacFree(LmMacContext** context);
CK_RV lmSignPkcs7WithCertificate(CK_SESSION_HANDLE session, const CK_BYTE* data,
                                 CK_ULONG dataLength, const CK_BYTE* certificate,
                                 CK_ULONG certificateLength, CK_BYTE** output,
                                 CK_ULONG* outputLength, CK_OBJECT_HANDLE privateKey,
                                 const CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount,
                                 CK_FLAGS flags);
CK_RV lmCertificateBufferToText(const CK_BYTE* certificate, CK_ULONG certificateLength,
                                char** output, CK_ULONG* outputLength);
CK_RV lmSetHashOnToken(CK_BBOOL enabled);

// Low-level table, in slot order. Parameter-set names are "A", "B", "C", "XA", "XB".
void lmLowInitialize(void);
CK_BBOOL lmLowMacCreate(LmMacContext** context, CK_BYTE sboxIndex, CK_BYTE keyMeshing,
                        const CK_BYTE* key32, const CK_BYTE* iv8);
CK_BBOOL lmLowMacUpdate(LmMacContext* context, const CK_BYTE* data, CK_ULONG length);
CK_BBOOL lmLowMacFinal(LmMacContext* context, CK_BYTE* mac4);
void lmLowMacFree(LmMacContext** context);
CK_BBOOL lmLowCipherCreate(LmCipherContext** context, CK_BYTE sboxIndex, CK_BYTE keyMeshing,
                           CK_BYTE mode, CK_BYTE encrypt, const CK_BYTE* key32, const CK_BYTE* iv8);
CK_BBOOL lmLowCipherUpdate(LmCipherContext* context, const CK_BYTE* input, CK_BYTE* output,
                           CK_ULONG length);
void lmLowCipherFree(LmCipherContext** context);
CK_BBOOL lmLowDigestCreate(EVP_MD_CTX** context);
CK_BBOOL lmLowDigestUpdate(EVP_MD_CTX* context, const CK_BYTE* data, CK_ULONG length);
CK_BBOOL lmLowDigestFinal(EVP_MD_CTX* context, CK_BYTE* digest32);
void lmLowDigestFree(EVP_MD_CTX** context);
CK_BBOOL lmLowVerifySignature(const CK_BYTE* publicKey64, const CK_BYTE* digest32,
                              const CK_BYTE* signature64, const char* paramset);
CK_BBOOL lmLowGenerateKeyPair(EVP_PKEY** key, const char* paramset);
CK_BBOOL lmLowExportPublicKey(EVP_PKEY* key, CK_BYTE* publicKey64);
CK_BBOOL lmLowDeriveKey(EVP_PKEY* ownKey, const CK_BYTE* ukm8, const CK_BYTE* peerPublicKey64,
                        CK_BYTE* derived32);
void lmLowFreeKey(EVP_PKEY** key);

}  // extern "C"

// ---------------------------------------------------------------------------
// The two tables and their exports.

struct LM_FUNCTION_LIST {
  std::uint32_t version;  // 6
  decltype(&::lmInitialize) lmInitialize;
  decltype(&::lmEncryptInit) lmEncryptInit;
  decltype(&::lmEncrypt) lmEncrypt;
  decltype(&::lmGetEncryptOutputLength) lmGetEncryptOutputLength;
  decltype(&::lmEncryptUpdate) lmEncryptUpdate;
  decltype(&::lmEncryptFinal) lmEncryptFinal;
  decltype(&::lmGetEncryptFinalLength) lmGetEncryptFinalLength;
  decltype(&::lmEncryptFree) lmEncryptFree;
  decltype(&::lmDecryptInit) lmDecryptInit;
  decltype(&::lmDecrypt) lmDecrypt;
  decltype(&::lmGetDecryptOutputLength) lmGetDecryptOutputLength;
  decltype(&::lmDecryptUpdate) lmDecryptUpdate;
  decltype(&::lmDecryptFinal) lmDecryptFinal;
  decltype(&::lmGetDecryptFinalLength) lmGetDecryptFinalLength;
  decltype(&::lmDecryptFree) lmDecryptFree;
  decltype(&::lmDigestInit) lmDigestInit;
  decltype(&::lmDigest) lmDigest;
  decltype(&::lmGetDigestLength) lmGetDigestLength;
  decltype(&::lmDigestUpdate) lmDigestUpdate;
  decltype(&::lmDigestFinal) lmDigestFinal;
  decltype(&::lmDigestFree) lmDigestFree;
  decltype(&::lmWrapKey) lmWrapKey;
  decltype(&::lmGetWrappedKeyLength) lmGetWrappedKeyLength;
  decltype(&::lmUnwrapKey) lmUnwrapKey;
  decltype(&::lmGetMechanismList) lmGetMechanismList;
  decltype(&::lmGetMechanismInfo) lmGetMechanismInfo;
  decltype(&::lmDeleteObject) lmDeleteObject;
  decltype(&::lmSignPkcs7) lmSignPkcs7;
  decltype(&::lmVerifyPkcs7) lmVerifyPkcs7;
  decltype(&::lmVerifyCertificate) lmVerifyCertificate;
  decltype(&::lmCreateCertificateRequest) lmCreateCertificateRequest;
  decltype(&::lmVerifyCertificateRequest) lmVerifyCertificateRequest;
  decltype(&::lmIssueCertificate) lmIssueCertificate;
  decltype(&::lmCertificateToText) lmCertificateToText;
  decltype(&::lmFreeBuffer) lmFreeBuffer;
  decltype(&::lmMacInit) lmMacInit;
  decltype(&::lmMacSign) lmMacSign;
  decltype(&::lmMacVerify) lmMacVerify;
  decltype(&::lmGetMacLength) lmGetMacLength;
  decltype(&::lmMacUpdate) lmMacUpdate;
  decltype(&::lmMacSignFinal) lmMacSignFinal;
  decltype(&::lmMacVerifyFinal) lmMacVerifyFinal;
  decltype(&::lmMacFree) lmMacFree;
  decltype(&::lmSignPkcs7WithCertificate) lmSignPkcs7WithCertificate;
  decltype(&::lmCertificateBufferToText) lmCertificateBufferToText;
  decltype(&::lmSetHashOnToken) lmSetHashOnToken;
};
static_assert(offsetof(LM_FUNCTION_LIST, lmInitialize) == 8, "main table layout");
static_assert(offsetof(LM_FUNCTION_LIST, lmSignPkcs7) == 8 + 27 * sizeof(void*),
              "main table layout");
static_assert(sizeof(LM_FUNCTION_LIST) == 8 + 46 * sizeof(void*), "main table layout");

struct LM_LOW_LEVEL_FUNCTION_LIST {
  std::uint32_t version;  // 1
  decltype(&::lmLowInitialize) lmLowInitialize;
  decltype(&::lmLowMacCreate) lmLowMacCreate;
  decltype(&::lmLowMacUpdate) lmLowMacUpdate;
  decltype(&::lmLowMacFinal) lmLowMacFinal;
  decltype(&::lmLowMacFree) lmLowMacFree;
  decltype(&::lmLowCipherCreate) lmLowCipherCreate;
  decltype(&::lmLowCipherUpdate) lmLowCipherUpdate;
  decltype(&::lmLowCipherFree) lmLowCipherFree;
  decltype(&::lmLowDigestCreate) lmLowDigestCreate;
  decltype(&::lmLowDigestUpdate) lmLowDigestUpdate;
  decltype(&::lmLowDigestFinal) lmLowDigestFinal;
  decltype(&::lmLowDigestFree) lmLowDigestFree;
  decltype(&::lmLowVerifySignature) lmLowVerifySignature;
  decltype(&::lmLowGenerateKeyPair) lmLowGenerateKeyPair;
  decltype(&::lmLowExportPublicKey) lmLowExportPublicKey;
  decltype(&::lmLowDeriveKey) lmLowDeriveKey;
  decltype(&::lmLowFreeKey) lmLowFreeKey;
};
static_assert(sizeof(LM_LOW_LEVEL_FUNCTION_LIST) == 8 + 17 * sizeof(void*),
              "low-level table layout");

extern "C" {
__attribute__((visibility("default"))) void lmGetFunctionList(LM_FUNCTION_LIST** out);
__attribute__((visibility("default"))) void lmGetLowLevelFunctionList(
    LM_LOW_LEVEL_FUNCTION_LIST** out);
}

// ---------------------------------------------------------------------------
// Module-wide state and helpers shared by the slot families.

namespace gostmodule {

// The host's function list: the one this thread last handed to lmInitialize, or, on a thread
// that never called it, the one any thread handed in last; all zero before.
CK_FUNCTION_LIST hostFunctions();

// Loads the GOST engine and makes it OpenSSL's default, once per process.
// Returns true once it has succeeded; a failed start-up is tried again next time.
bool startEngine();

// What every token-using slot does after its argument checks: look the GOST
// engine up again and make it the default. CKR_OK or CKR_FUNCTION_FAILED.
CK_RV refreshEngine();

// The process-wide "hash on the token" switch (lmSetHashOnToken; cleared by lmInitialize).
bool hashOnToken();

// Serialises every signing call: while one runs, the module swaps OpenSSL
// defaults process-wide. Taken by the token signing frame (token_key.h) and
// by engine start-up. Recursive, so that a host function called during a
// signing call may itself call a slot of the module.
std::recursive_mutex& signingMutex();

// Caller data of `length` bytes: a null pointer stands only for no data.
inline bool validData(const CK_BYTE* data, CK_ULONG length) {
  return length == 0 || data != nullptr;
}

// The value of a key's CKA_CLASS must be a CK_OBJECT_CLASS of exactly this size.
constexpr std::size_t kClassValueSize = sizeof(CK_OBJECT_CLASS);

// The exception a malformed CKA_CLASS raises to the host (it catches a CK_RV).
constexpr unsigned long kMalformedClassException = 6;

// One attribute value of a host key object, as a view (no copy).
struct AttributeValue {
  const CK_BYTE* data = nullptr;
  std::size_t size = 0;
};

// The first attribute of `type` in the key's array (first occurrence counts);
// nullptr when the type does not occur. Bounds-checked against a broken array.
// The number of whole attribute records between a host array's begin and end (0 for a null or
// reversed array); an end that falls inside a record does not count that record.
std::size_t wholeAttributeCount(const ObjectAttribute* begin, const ObjectAttribute* end);
const ObjectAttribute* findAttribute(const HostKeyObject& key, CK_ATTRIBUTE_TYPE type);

// The value of the first attribute of `type`; false when absent.
bool attributeValue(const HostKeyObject& key, CK_ATTRIBUTE_TYPE type, AttributeValue& value);

// The key's class: false when CKA_CLASS is absent; throws kMalformedClassException
// (as unsigned long) when its value is not exactly kClassValueSize bytes.
bool keyClass(const HostKeyObject& key, CK_OBJECT_CLASS& objectClass);

// A fixed-size copy of key material that is wiped when it goes out of scope.
template <std::size_t N>
struct CleansedBytes {
  std::array<CK_BYTE, N> bytes{};
  CleansedBytes() = default;
  CleansedBytes(const CleansedBytes&) = delete;
  CleansedBytes& operator=(const CleansedBytes&) = delete;
  ~CleansedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  CK_BYTE* data() { return bytes.data(); }
  const CK_BYTE* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
};

}  // namespace gostmodule
