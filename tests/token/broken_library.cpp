// Stand-ins for a vendor library that is broken in one way, built with one of:
// NO_FUNCTION_LIST (C_GetFunctionList fails), NO_UNBLOCK (every rtPKCS11ZMR export but
// C_EX_UnblockUserPIN), NO_FREE_BUFFER (the qvpkcs11 exports without freeBuffer).
#include <p11-kit/pkcs11.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
CK_RV unused() { return CKR_FUNCTION_NOT_SUPPORTED; }
}  // namespace

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
#ifdef NO_FUNCTION_LIST
  *list = nullptr;
  return CKR_GENERAL_ERROR;
#else
  // An empty list: loading must stop at the missing export before anything calls into it.
  static CK_FUNCTION_LIST empty{};
  *list = &empty;
  return CKR_OK;
#endif
}

#if defined(NO_FUNCTION_LIST) || defined(NO_UNBLOCK)
EXPORT CK_RV C_EX_CreateCSR() { return unused(); }
EXPORT CK_RV C_EX_PKCS7Sign() { return unused(); }
EXPORT CK_RV C_EX_GetCertificateInfoText() { return unused(); }
EXPORT CK_RV C_EX_FreeBuffer() { return unused(); }
#endif
#if defined(NO_FUNCTION_LIST)
EXPORT CK_RV C_EX_UnblockUserPIN() { return unused(); }
#endif
#if defined(NO_FREE_BUFFER)
EXPORT CK_RV createCSR() { return unused(); }
EXPORT CK_RV pkcs7Sign() { return unused(); }
EXPORT CK_RV getCertificateInfo() { return unused(); }
#endif
