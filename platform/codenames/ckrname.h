// Names of PKCS#11 return codes for the plug-in's log and the tools' messages.
#pragma once

#include <p11-kit/pkcs11.h>

// The CKR_ name of a PKCS#11 v2.20 return code, or "Unknown function" for CKR_OK,
// CKR_DOMAIN_PARAMS_INVALID, CKR_FUNCTION_REJECTED, undefined and vendor-defined values.
// The result is a static text.
const char* ckrName(CK_RV code);

// The same name, or nullptr where ckrName says "Unknown function" (for callers that show the
// number instead).
const char* ckrKnownName(CK_RV code);
