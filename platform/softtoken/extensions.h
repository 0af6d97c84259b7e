// The vendor extension functions: thin adapters over the GOST module qvPKCS11x.so, loaded from
// the directory of this library and handed this library's PKCS#11 function list.
#pragma once

#include <p11-kit/pkcs11.h>

namespace dovel::softtoken {

CK_FUNCTION_LIST* softtokenFunctionList();

CK_RV extensionCreateCsr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn,
                         CK_ULONG dnCount, CK_BYTE_PTR* csr, CK_ULONG* csrLength,
                         CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
                         CK_ULONG attributeCount, CK_CHAR_PTR* extensions, CK_ULONG extensionCount);
CK_RV extensionPkcs7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                         CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* envelope,
                         CK_ULONG* envelopeLength, CK_OBJECT_HANDLE privateKey,
                         CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount, CK_ULONG flags);
CK_RV extensionCertificateInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                               CK_CHAR_PTR* info, CK_ULONG* infoLength);
CK_RV extensionFreeBuffer(CK_BYTE_PTR buffer);
// Resets the user PIN's retry counter; the session must be logged in as the SO.
CK_RV unblockUserPin(CK_SESSION_HANDLE session);

}  // namespace dovel::softtoken
