// The library functions TokenApi calls, each held with the name its log lines give it: the
// PKCS#11 functions of a library's list and the vendor extensions looked up by name, with the
// symbols each library exports them under. This is the one place where a function and its names
// meet; the calls themselves (and what a failure does) are TokenApi's callOrEnd, callOrReport and
// callQuietly.
#pragma once

#include <p11-kit/pkcs11.h>

namespace dovel::token {

// The check of a function whose CKR_OK vouches for its result.
struct Vouched {
  bool operator()() const { return true; }
};

// A library function and the names it carries in the log: its own on its CKR line, and its
// timing's (the same unless a step gives another; null: the call is not timed). For a function
// whose CKR_OK does not vouch for its result, `sound()` checks the result after a CKR_OK: a
// result it refuses makes the call fail with `unsoundCode` all the same.
template <typename Function, typename Sound = Vouched>
struct LibraryFunction {
  LibraryFunction(Function function, const char* callName)
      : LibraryFunction(function, callName, callName) {}
  LibraryFunction(Function function, const char* callName, const char* timingName,
                  CK_RV unsound = CKR_OK, Sound check = Sound())
      : entry(function), name(callName), timing(timingName), unsoundCode(unsound), sound(check) {}

  // The same function timed under another label, or not at all.
  LibraryFunction timedAs(const char* label) const {
    return {entry, name, label, unsoundCode, sound};
  }
  LibraryFunction untimed() const { return timedAs(nullptr); }
  // The same function with its result checked.
  template <typename Check>
  LibraryFunction<Function, Check> checked(CK_RV code, Check check) const {
    return {entry, name, timing, code, check};
  }
  // The code of a call that returned `rv`.
  CK_RV result(CK_RV rv) const { return rv == CKR_OK && !sound() ? unsoundCode : rv; }

  Function entry = nullptr;
  const char* name = nullptr;
  const char* timing = nullptr;
  CK_RV unsoundCode = CKR_OK;
  Sound sound;
};

// One library's PKCS#11 function list (null: no library). Each function is taken from the list
// at the moment it is called, with its name: the list is the library's to keep, never copied.
class Pkcs11Functions {
 public:
  explicit Pkcs11Functions(CK_FUNCTION_LIST_PTR functionList = nullptr) : list(functionList) {}

  auto initialize() const { return take(list->C_Initialize, "C_Initialize"); }
  auto finalize() const { return take(list->C_Finalize, "C_Finalize"); }
  auto getSlotList() const { return take(list->C_GetSlotList, "C_GetSlotList"); }
  auto getTokenInfo() const { return take(list->C_GetTokenInfo, "C_GetTokenInfo"); }
  auto initToken() const { return take(list->C_InitToken, "C_InitToken"); }
  auto initPin() const { return take(list->C_InitPIN, "C_InitPIN"); }
  auto setPin() const { return take(list->C_SetPIN, "C_SetPIN"); }
  auto openSession() const { return take(list->C_OpenSession, "C_OpenSession"); }
  auto closeSession() const { return take(list->C_CloseSession, "C_CloseSession"); }
  auto login() const { return take(list->C_Login, "C_Login"); }
  auto logout() const { return take(list->C_Logout, "C_Logout"); }
  auto createObject() const { return take(list->C_CreateObject, "C_CreateObject"); }
  auto destroyObject() const { return take(list->C_DestroyObject, "C_DestroyObject"); }
  auto getAttributeValue() const { return take(list->C_GetAttributeValue, "C_GetAttributeValue"); }
  auto findObjectsInit() const { return take(list->C_FindObjectsInit, "C_FindObjectsInit"); }
  auto findObjects() const { return take(list->C_FindObjects, "C_FindObjects"); }
  auto findObjectsFinal() const { return take(list->C_FindObjectsFinal, "C_FindObjectsFinal"); }
  auto generateKeyPair() const { return take(list->C_GenerateKeyPair, "C_GenerateKeyPair"); }
  auto digestInit() const { return take(list->C_DigestInit, "C_DigestInit"); }
  auto digest() const { return take(list->C_Digest, "C_Digest"); }
  auto signInit() const { return take(list->C_SignInit, "C_SignInit"); }
  auto sign() const { return take(list->C_Sign, "C_Sign"); }

  CK_FUNCTION_LIST_PTR list;

 private:
  template <typename Function>
  static LibraryFunction<Function> take(Function function, const char* name) {
    return {function, name};
  }
};

// Entry points of the vendor extensions (looked up by name in each library).
using CreateCsrFunction = CK_RV (*)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                    CK_CHAR_PTR* dn, CK_ULONG dnCount, CK_BYTE_PTR* csr,
                                    CK_ULONG* csrLength, CK_OBJECT_HANDLE privateKey,
                                    CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                                    CK_CHAR_PTR* extensions, CK_ULONG extensionCount);
using Pkcs7SignFunction = CK_RV (*)(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                    CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* envelope,
                                    CK_ULONG* envelopeLength, CK_OBJECT_HANDLE privateKey,
                                    CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount,
                                    CK_ULONG flags);
using CertificateInfoFunction = CK_RV (*)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                          CK_CHAR_PTR* info, CK_ULONG* infoLength);
using FreeBufferFunction = CK_RV (*)(CK_BYTE_PTR buffer);
using UnblockFunction = CK_RV (*)(CK_SESSION_HANDLE session);

// The extensions under the names the log gives them, whatever each library exports them as.
struct ExtensionEntries {
  LibraryFunction<CreateCsrFunction> createCSR{nullptr, "createCSR"};
  LibraryFunction<Pkcs7SignFunction> pkcs7Sign{nullptr, "pkcs7Sign"};
  LibraryFunction<CertificateInfoFunction> getCertificateInfo{nullptr, "getCertificateInfo"};
  // A buffer is given back untimed, and the unblock extension is called untimed.
  LibraryFunction<FreeBufferFunction> freeBuffer{nullptr, "freeBuffer", nullptr};
  LibraryFunction<UnblockFunction> unblock{nullptr, "unblock_User_PIN", nullptr};
};

// The symbols a library is looked up by. Every library hands out its function list under the
// standard name, which is also the name the log gives that call (untimed).
inline LibraryFunction<CK_C_GetFunctionList> functionListExport() {
  return {nullptr, "C_GetFunctionList", nullptr};
}

// The symbol each library exports an extension under (null: that library has none). A failed
// look-up is reported under the qvpkcs11 symbol, or the rtPKCS11ZMR one where qvpkcs11 has none.
struct ExtensionExport {
  const char* qvpkcs11;
  const char* rtPKCS11ZMR;
  const char* reportedAs() const { return qvpkcs11 != nullptr ? qvpkcs11 : rtPKCS11ZMR; }
};

// Calls visit(entry, export) for each extension, in the order a library is searched.
template <typename Visit>
void forEachExtensionExport(ExtensionEntries& entries, Visit visit) {
  // clang-format off
  //                                               qvpkcs11              rtPKCS11ZMR
  visit(entries.createCSR,          ExtensionExport{"createCSR",          "C_EX_CreateCSR"});
  visit(entries.pkcs7Sign,          ExtensionExport{"pkcs7Sign",          "C_EX_PKCS7Sign"});
  visit(entries.getCertificateInfo, ExtensionExport{"getCertificateInfo", "C_EX_GetCertificateInfoText"});
  visit(entries.freeBuffer,         ExtensionExport{"freeBuffer",         "C_EX_FreeBuffer"});
  visit(entries.unblock,            ExtensionExport{nullptr,              "C_EX_UnblockUserPIN"});
  // clang-format on
}

}  // namespace dovel::token
