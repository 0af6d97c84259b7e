// The exports of one vendor build of the soft token. Compiled once per library:
// DOVEL_TOKEN_RUTOKEN selects the rtPKCS11ZMR names (with user PIN unblocking), otherwise the
// qvpkcs11 names.
#include "dovel_token_control.h"
#include "extensions.h"
#include "softtoken.h"

// Default visibility exports these functions even when the library is built with hidden symbols by
// default.
#define DOVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace dovel::softtoken {
DovelTokenControl* controlTable();
}

using namespace dovel::softtoken;

#if DOVEL_TOKEN_RUTOKEN
// Each extension export below is defined under these macro names, so the same source gives either
// vendor's symbols, and kExtensionNames lists the same names.
#define EXT_CREATE_CSR C_EX_CreateCSR
#define EXT_PKCS7_SIGN C_EX_PKCS7Sign
#define EXT_CERT_INFO C_EX_GetCertificateInfoText
#define EXT_FREE_BUFFER C_EX_FreeBuffer
#else
#define EXT_CREATE_CSR createCSR
#define EXT_PKCS7_SIGN pkcs7Sign
#define EXT_CERT_INFO getCertificateInfo
#define EXT_FREE_BUFFER freeBuffer
#endif
// The two steps make the argument expand first: EXT_NAME(EXT_CREATE_CSR) gives "C_EX_CreateCSR" or
// "createCSR", not "EXT_CREATE_CSR".
#define EXT_NAME_(x) #x
#define EXT_NAME(x) EXT_NAME_(x)

namespace {
// The list ends with a null entry, so a reader can walk it without knowing its length.
const char* const kExtensionNames[] = {EXT_NAME(EXT_CREATE_CSR),
                                       EXT_NAME(EXT_PKCS7_SIGN),
                                       EXT_NAME(EXT_CERT_INFO),
                                       EXT_NAME(EXT_FREE_BUFFER),
#if DOVEL_TOKEN_RUTOKEN
                                       "C_EX_UnblockUserPIN",
#endif
                                       nullptr};
}  // namespace

// Built once, on first call, as a function-local static.
const Vendor& dovel::softtoken::vendor() {
  static const Vendor v = {DOVEL_TOKEN_LIBRARY, "Dovel", DOVEL_TOKEN_LIBRARY, kExtensionNames,
                           DOVEL_TOKEN_RUTOKEN ? 0x20001UL : 0x10001UL};
  return v;
}

// The do/while(0) makes the macro act as one statement. When injectedFailure reports an armed
// failure for `name`, the export returns that code before doing any work.
#define EXT_ENTRY(name)                                     \
  do {                                                      \
    CK_RV injected_ = CKR_OK;                               \
    if (injectedFailure(name, injected_)) return injected_; \
  } while (0)

DOVEL_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  EXT_ENTRY("C_GetFunctionList");
  // The injection check runs first, so an armed failure is returned even for a null argument.
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = softtokenFunctionList();
  return CKR_OK;
}

// This export has no EXT_ENTRY, so an armed failure never blocks access to the control table.
DOVEL_EXPORT CK_RV dovelTokenControl(DovelTokenControl** table) {
  if (!table) return CKR_ARGUMENTS_BAD;
  *table = controlTable();
  return CKR_OK;
}

DOVEL_EXPORT CK_RV EXT_CREATE_CSR(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                  CK_CHAR_PTR* dn, CK_ULONG dnCount, CK_BYTE_PTR* csr,
                                  CK_ULONG* csrLength, CK_OBJECT_HANDLE privateKey,
                                  CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                                  CK_CHAR_PTR* extensions, CK_ULONG extensionCount) {
  EXT_ENTRY(EXT_NAME(EXT_CREATE_CSR));
  return extensionCreateCsr(session, publicKey, dn, dnCount, csr, csrLength, privateKey, attributes,
                            attributeCount, extensions, extensionCount);
}

DOVEL_EXPORT CK_RV EXT_PKCS7_SIGN(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                  CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* envelope,
                                  CK_ULONG* envelopeLength, CK_OBJECT_HANDLE privateKey,
                                  CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount,
                                  CK_ULONG flags) {
  EXT_ENTRY(EXT_NAME(EXT_PKCS7_SIGN));
  return extensionPkcs7Sign(session, data, length, certificate, envelope, envelopeLength,
                            privateKey, certificates, certificateCount, flags);
}

DOVEL_EXPORT CK_RV EXT_CERT_INFO(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                 CK_CHAR_PTR* info, CK_ULONG* infoLength) {
  EXT_ENTRY(EXT_NAME(EXT_CERT_INFO));
  return extensionCertificateInfo(session, certificate, info, infoLength);
}

DOVEL_EXPORT CK_RV EXT_FREE_BUFFER(CK_BYTE_PTR buffer) {
  EXT_ENTRY(EXT_NAME(EXT_FREE_BUFFER));
  return extensionFreeBuffer(buffer);
}

#if DOVEL_TOKEN_RUTOKEN
DOVEL_EXPORT CK_RV C_EX_UnblockUserPIN(CK_SESSION_HANDLE session) {
  EXT_ENTRY("C_EX_UnblockUserPIN");
  return unblockUserPin(session);
}
#endif
