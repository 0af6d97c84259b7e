// TokenApi: the PKCS#11 back end of the plug-in.
//
// It loads the two vendor PKCS#11 libraries (rtPKCS11ZMR and qvpkcs11) from the directory of the
// module that holds this code, opens a session on the n-th slot with a token present and carries
// out one token operation per call. Every operation resets the token error code, checks its
// arguments, and releases every session, buffer and PIN copy it used before it returns, on every
// path. Text results are new values handed to the caller; TokenApi keeps no claim on them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filetosign.h"
#include "owner_link.h"
#include "token_calls.h"

class Logger;
class UuidGenerator;
struct CertificateNames;

namespace dovel::common {
struct TextLimit;
}

namespace dovel::token {

// The length rule of one text argument: its limit, its code and its log lines.
using dovel::common::TextLimit;

// The limits of the argument checks and the token error codes the page reads.
namespace limits {
constexpr int32_t maxSlotNumber = 10;
constexpr size_t maxIdChars = 128;
constexpr size_t maxPinChars = 64;
constexpr size_t maxLabelChars = 128;
constexpr size_t tokenLabelBytes = 32;
constexpr size_t maxCertificateChars = 65536;
constexpr size_t maxFioChars = 256;
constexpr size_t maxSubjectDnChars = 1024;
constexpr size_t maxDataBytes = 4194304;
constexpr size_t maxFileNameBytes = 4096;
constexpr int32_t maxMethod = 2;
constexpr size_t maxDnTexts = 40;
constexpr size_t maxFoundObjects = 128;
constexpr int32_t maxFreeKeyId = 16;
constexpr uint64_t maxFileBytes = 10485760;        // PKCS#7 with the data inside
constexpr uint64_t maxLargeFileBytes = 104857600;  // hashing and detached PKCS#7
}  // namespace limits

namespace code {
constexpr int32_t ok = 0;
constexpr int32_t notInitialized = 1;
constexpr int32_t slotCountFailed = 2;
constexpr int32_t slotListFailed = 3;
constexpr int32_t slotNotFound = 4;
constexpr int32_t openSessionFailed = 5;
constexpr int32_t loginFailed = 6;
constexpr int32_t generateKeyPairFailed = 7;
constexpr int32_t csrFailed = 8;
constexpr int32_t noMemory = 9;
constexpr int32_t base64EncodeFailed = 10;
constexpr int32_t initTokenFailed = 11;
constexpr int32_t initPinFailed = 12;
constexpr int32_t base64DecodeFailed = 13;
constexpr int32_t createObjectFailed = 14;
constexpr int32_t findInitFailed = 15;
constexpr int32_t findFailed = 16;
constexpr int32_t findFinalFailed = 17;
constexpr int32_t destroyObjectFailed = 18;
constexpr int32_t badSlotNumber = 19;
constexpr int32_t badId = 20;
constexpr int32_t badAdminPin = 21;
constexpr int32_t badUserPin = 22;
constexpr int32_t badLabel = 23;
constexpr int32_t badCertificate = 24;
constexpr int32_t badSubject = 25;
constexpr int32_t badData = 27;
constexpr int32_t certificateNotFound = 28;
constexpr int32_t pkcs7Failed = 29;
constexpr int32_t certificateInfoFailed = 30;
constexpr int32_t getAttributeFailed = 31;
constexpr int32_t setPinFailed = 32;
constexpr int32_t badArgument = 33;
constexpr int32_t tokenInfoFailed = 34;
constexpr int32_t keyNotFound = 35;
constexpr int32_t dataNotFound = 36;
constexpr int32_t digestInitFailed = 37;
constexpr int32_t digestFailed = 38;
constexpr int32_t signInitFailed = 39;  // also: the file to sign cannot be opened
constexpr int32_t signFailed = 40;      // also: the file to sign is too large
constexpr int32_t badFileName = 42;
}  // namespace code

// A byte buffer that is wiped before its memory is given back (PIN copies).
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const char* data, size_t length);
  explicit SecretBytes(size_t length);  // zero-filled, to be written in place
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();
  void clear();
  bool empty() const { return bytes_.empty(); }
  CK_UTF8CHAR_PTR data() { return bytes_.data(); }
  CK_ULONG size() const { return bytes_.size(); }

 private:
  std::vector<CK_UTF8CHAR> bytes_;
};

}  // namespace dovel::token

class TokenApi : public OwnerLink {
 public:
  using Entries = dovel::token::ExtensionEntries;

  // The owner passes the address of its current Logger pointer and of its current token
  // error-code pointer; TokenApi goes through them at every use.
  TokenApi(Logger** logger, UuidGenerator* uuidGenerator, int32_t** errorCode);
  ~TokenApi();
  TokenApi(const TokenApi&) = delete;
  TokenApi& operator=(const TokenApi&) = delete;

  // Finalises the initialised libraries and unloads both. Safe to call more than once.
  void finalizeModules();

  // The directory part of a module path, ending with its separator; empty when there is none.
  static std::u16string pluginDirectory(const std::u16string& modulePath);

  // Error code.
  bool setErrorCode(int32_t code);
  bool resetErrorCode();

  // Argument checks: true when accepted. A too long or out-of-range argument sets the check's
  // own code; the operation that called it then sets 33.
  bool validateSlotNumber(int32_t slot);
  bool validateId(const std::u16string& id);
  bool validateAdminPin(const std::u16string& pin);
  bool validateUserPin(const std::u16string& pin);
  bool validateLabel(const std::u16string& label);
  bool validateCertificate(const std::u16string& certificate);
  bool validateFio(const std::u16string& fio);
  bool validateSubjectDn(const std::u16string& subjectDn);
  bool validateDataW(const std::u16string& data);
  bool validateData(const std::string& data);
  bool validateFileName(const std::string& fileName);
  bool validateMethod(int32_t method);

  // Certificates.
  bool putCertificate(int32_t slot, const std::u16string& id, const std::u16string& userPin,
                      const std::u16string& certificateBase64);
  std::optional<std::u16string> getCertificate(int32_t slot, const std::u16string& id);
  bool deleteCertificate(int32_t slot, const std::u16string& id, const std::u16string& userPin);
  std::optional<std::u16string> getCertificateText(int32_t slot, const std::u16string& id);
  std::optional<std::u16string> getSubjectName(int32_t slot, const std::u16string& id);
  std::optional<std::u16string> getSubjectDN(int32_t slot, const std::u16string& id);
  uint32_t getCertificateCount(int32_t slot);

  // Certificates kept as a chain of data objects of at most 200 bytes each, for readers that
  // cannot hold a certificate object. The text and PKCS#7 forms only assemble the certificate:
  // they give no result.
  bool putCertificateInfomat(int32_t slot, const std::u16string& id, const std::u16string& userPin,
                             const std::u16string& certificateBase64);
  std::optional<std::u16string> getCertificateInfomat(int32_t slot, const std::u16string& id);
  bool deleteCertificateInfomat(int32_t slot, const std::u16string& id,
                                const std::u16string& userPin);
  std::optional<std::u16string> getCertificateTextInfomat(int32_t slot, const std::u16string& id);
  std::optional<std::u16string> signPkcs7Infomat(int32_t slot, const std::u16string& id,
                                                 const std::u16string& userPin, const uint8_t* data,
                                                 size_t length, int32_t detached);

  // PKCS#7 signatures (Base64 of the SignedData). Detached for any non-zero value.
  std::optional<std::u16string> signDataW(int32_t slot, const std::u16string& id,
                                          const std::u16string& userPin, const std::u16string& data,
                                          int32_t detached);
  std::optional<std::u16string> signDataA(int32_t slot, const std::u16string& id,
                                          const std::u16string& userPin, const std::string& data,
                                          int32_t detached);
  std::optional<std::u16string> signDataBase64(int32_t slot, const std::u16string& id,
                                               const std::u16string& userPin,
                                               const std::string& base64Data, int32_t detached);
  std::optional<std::u16string> signFile(int32_t slot, const std::u16string& id,
                                         const std::u16string& userPin, const std::string& fileName,
                                         int32_t detached);

  // Hash and raw signature: Base64 of the hash, of the signature and of the reversed signature;
  // empty on failure.
  std::vector<std::u16string> hashSignDataW(int32_t slot, const std::u16string& id,
                                            const std::u16string& userPin,
                                            const std::u16string& data);
  std::vector<std::u16string> hashSignDataA(int32_t slot, const std::u16string& id,
                                            const std::u16string& userPin, const std::string& data);
  std::vector<std::u16string> hashSignDataBase64(int32_t slot, const std::u16string& id,
                                                 const std::u16string& userPin,
                                                 const std::string& base64Data);
  std::vector<std::u16string> hashSignFile(int32_t slot, const std::u16string& id,
                                           const std::u16string& userPin,
                                           const std::string& fileName);

  // Key pairs and certificate requests (Base64 of the PKCS#10 request).
  std::optional<std::u16string> generateKeyPairCsrById(int32_t slot, const std::u16string& id,
                                                       const std::u16string& userPin,
                                                       const std::u16string& subjectDn,
                                                       int32_t usageType);
  std::optional<std::u16string> generateKeyPairCsr(int32_t slot, const std::u16string& userPin,
                                                   const std::u16string& subjectDn);
  int32_t findFreeKeyId(int32_t slot, const std::u16string& userPin);
  bool deleteKeyPair(int32_t slot, const std::u16string& id, const std::u16string& userPin);

  // PINs, token initialisation, serial numbers and lists.
  bool setUserPin(int32_t slot, const std::u16string& userPin, const std::u16string& newUserPin);
  bool setAdminPin(int32_t slot, const std::u16string& adminPin, const std::u16string& newAdminPin);
  bool unblockUserPin(int32_t slot, const std::u16string& adminPin);
  bool initToken(int32_t slot, const std::u16string& adminPin, const std::u16string& userPin,
                 const std::u16string& label);
  uint32_t getSlotCount();
  std::optional<std::u16string> getTokenSerial(int32_t slot);
  std::vector<std::u16string> getTokenSerialList();
  std::vector<std::u16string> getKeyList(int32_t slot);

 private:
  // The tests' way to the inner steps that no operation runs on its own.
  friend struct TokenApiTestAccess;

  struct Library {
    Library(const char* file, const char* display, bool isRutoken)
        : fileName(file), displayName(display), rutoken(isRutoken) {}
    const char* fileName;
    const char* displayName;  // for the log lines: "Rutoken ECP" / "zeltak"
    bool rutoken;
    void* handle = nullptr;
    dovel::token::Pkcs11Functions functions;
    Entries entries;
    bool initialized = false;
  };
  class OperationScope;
  class ModuleBuffer;
  // A library call that failed: its name, its return code and the error code it stands for.
  struct CallFailure {
    const char* name = nullptr;
    CK_RV rv = CKR_OK;
    int32_t errorCode = 0;
  };

  bool checkLength(size_t length, const dovel::token::TextLimit& rule);
  // checkLength, then the text must convert whole (no zero unit, no lone surrogate).
  bool checkText(const std::u16string& text, const dovel::token::TextLimit& rule);
  // The checks of the slot, the key id and the user PIN, in that order (the first refusal ends
  // them), that most operations start with.
  bool checkSlotIdPin(int32_t slot, const std::u16string& id, const std::u16string& userPin);

  // Libraries and sessions.
  bool loadModule(bool rutoken);
  void unloadModule(Library& library);
  bool initializeModules();
  void selectModule(Library& library);
  bool selectSlot(int32_t slot);
  // slotListed tells whether the library has a token for the number (so that a failure was the
  // session's own).
  bool openSlotSession(int32_t slot, Library& library, bool& slotListed);
  bool readSlotList(const dovel::token::Pkcs11Functions& functions, const char* countLabel);
  void initVariables(const std::u16string* id);
  void closeSession();
  void closeOwnSession();

  // Slot n of one library, for the operations that work on a library of their own choosing:
  // the slot list read, the slot found (else code 4) and its id taken.
  bool accessSlot(int32_t slot, Library& library, const char* countLabel);

  // Steps shared by the operations.
  bool login(CK_USER_TYPE user, dovel::token::SecretBytes& pin);
  bool loginUser(const std::u16string& userPin);
  // The objects that match the first `count` attributes, at most 128, into `found`. A search that
  // is a step of the operation logs its lines (`findingLine` among them) and times its calls, and
  // a failure ends the operation. With `quiet`, a check beside the steps: no line, no timing, and
  // a failure is left in *quiet with the search ended and the session still open.
  bool findObjects(CK_ATTRIBUTE* attributes, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& found,
                   const char* findingLine, CallFailure* quiet = nullptr);
  // C_DestroyObject, timed; a failure is code 18.
  bool destroyObject(CK_OBJECT_HANDLE object);
  // A key template: class, token, label, GOST parameters, id (the id last).
  void keyTemplate(bool privateKey, std::array<CK_BYTE, 9>& params, CK_ATTRIBUTE (&attributes)[5]);
  // Which private keys are under the operation's id: class and id only, so that every private key
  // with the id counts whatever its label or parameter set. Without the id (count 1), every
  // private key of the token.
  void privateKeysTemplate(CK_ATTRIBUTE (&attributes)[2]);
  // The certificate template: class, token, label, the operation's id.
  void certificateTemplate(CK_ATTRIBUTE (&attributes)[4]);
  bool findCertificateById();
  // The start of an operation on the certificate with that id: reset, slot and id checks, the
  // slot's session and the certificate found (certificates_[0]); false once any of them failed.
  bool openCertificateById(int32_t slot, const std::u16string& id);
  bool findCertificates();
  bool findPrivateKeyById(const std::u16string& userPin);
  bool findPrivateKeys(const std::u16string& userPin);
  bool findKeyById(bool privateKey);
  // The key template's first `count` attributes (without the id when 4), into privateKeys_ or
  // publicKeys_.
  bool findKeys(bool privateKey, CK_ULONG count, const char* findingLine, const char* notFoundLine);
  bool findDataObjects(std::vector<CK_OBJECT_HANDLE>& found);
  bool findDataObjectsById(std::vector<CK_OBJECT_HANDLE>& found);
  bool findChunks(bool byId, std::vector<CK_OBJECT_HANDLE>& found);
  std::optional<std::vector<uint8_t>> assembleCertificate(
      const std::vector<CK_OBJECT_HANDLE>& objects);
  std::optional<std::vector<uint8_t>> readChunkedCertificate(int32_t slot,
                                                             const std::u16string& id);
  // The DER bytes of a certificate object (CKA_VALUE, its length asked for first); a failure is
  // code 31. As a step of getCertificate it writes its lines and times its calls; not `logged`, it
  // only reads, beside the operation's steps (no line, no timing).
  std::optional<std::vector<uint8_t>> readCertificateValue(CK_OBJECT_HANDLE certificate,
                                                           bool logged);
  // A certificate's description from its library, a failure code 30. With `asText`, the text a
  // page receives, with the log lines of each step of its making; without, the call alone (its
  // text is not needed) and an empty text.
  std::optional<std::u16string> readCertificateInfo(CK_OBJECT_HANDLE certificate, bool asText);
  // The names of a certificate object, read from its own value without a line or a timing; a
  // value that is no certificate is code 30. The operation that asks has read the description:
  // the step its log shows, whose failure it reports as it always did.
  std::optional<CertificateNames> certificateNames(CK_OBJECT_HANDLE certificate);
  // One name of the certificate with that id, logged under `label`.
  using NamePart = std::u16string CertificateNames::*;
  std::optional<std::u16string> readSubject(int32_t slot, const std::u16string& id, NamePart part,
                                            const char* label);
  std::optional<std::string> encodeBase64(const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> decodeBase64(const std::string& text,
                                                   const NumberLine& allocatingLine);
  // The certificate a put operation stores (its text in the system code page), logged and
  // decoded; nothing decodable is refused.
  std::optional<std::vector<uint8_t>> decodeCertificate(const std::string& certBase64A,
                                                        const NumberLine& sizeLine,
                                                        int decodedLevel,
                                                        const NumberLine& decodedLine);
  // The end of an operation whose result is Base64: encoded, logged under `heading`, session
  // closed.
  std::optional<std::u16string> base64Result(const uint8_t* data, size_t length,
                                             const char* heading);
  // The bytes each form of the data signs (the 8-bit text's own bytes are signed in place), after
  // the slot, id and PIN checks and the form's own check; with the form's log lines. A refusal
  // or a failure has set its code.
  std::optional<std::vector<uint8_t>> wideDataToSign(int32_t slot, const std::u16string& id,
                                                     const std::u16string& userPin,
                                                     const std::u16string& data);
  bool acceptDataToSign(int32_t slot, const std::u16string& id, const std::u16string& userPin,
                        const std::string& data);
  std::optional<std::vector<uint8_t>> base64DataToSign(int32_t slot, const std::u16string& id,
                                                       const std::u16string& userPin,
                                                       const std::string& base64Data);
  std::optional<dovel::common::FileBytes> fileToSign(int32_t slot, const std::u16string& id,
                                                     const std::u16string& userPin,
                                                     const std::string& fileName, uint64_t limit);
  // Beside the steps (no line, no timing): the DER of the first certificate with the operation's
  // id (nullopt when it has none). A failing call ends the operation with its code.
  bool readIdCertificate(std::optional<std::vector<uint8_t>>& der);
  // The end of a signature that the certificate of the id would not verify: code 35, the CKR
  // line of the call that said so (if a call did), `reason` with the id, the session closed.
  bool failKeyMismatch(const char* reason, const char* call = nullptr, CK_RV rv = CKR_OK);
  std::optional<std::u16string> signPkcs7(int32_t slot, const std::u16string& id,
                                          const std::u16string& userPin, const uint8_t* data,
                                          size_t length, int32_t detached);
  std::vector<std::u16string> hashSign(int32_t slot, const std::u16string& id,
                                       const std::u16string& userPin, const uint8_t* data,
                                       size_t length);
  // The steps of generateKeyPairCsrById. An id the page names that already holds a private key
  // is refused with 7 before anything is made. The new key pair must be the only one with its id:
  // when another pair holds the id as well (made elsewhere at the same moment), the new pair is
  // removed again and `idTaken` set, with no request; for an id the page named that is code 7,
  // while with `ownId` (a free id found just before) the caller looks for another.
  std::optional<std::u16string> generateKeyPairCsrWithId(int32_t slot, const std::u16string& id,
                                                         const std::u16string& userPin,
                                                         const std::u16string& subjectDn,
                                                         int32_t usageType, bool ownId,
                                                         bool& idTaken);
  // How many private keys hold the operation's id. A search that fails gives nullopt and its call
  // in `failure`, with nothing logged and the session still open, so that the caller can still
  // remove what it made.
  std::optional<size_t> privateKeysOfId(CallFailure& failure);
  // Removes both halves of a key pair the operation made, each tried whatever the other gave; a
  // half that stays adds its call to `failures`.
  void removeNewKeyPair(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey,
                        std::vector<CallFailure>& failures);
  // setUserPin (CKU_USER) and setAdminPin (CKU_SO): the PIN checks of that user, its login, then
  // C_SetPIN.
  bool changePin(int32_t slot, CK_USER_TYPE user, const std::u16string& pin,
                 const std::u16string& newPin);
  bool initTokenOnModule(int32_t slot, const std::u16string& adminPin,
                         const std::u16string& userPin, const std::u16string& label,
                         Library& library);
  std::optional<std::u16string> getTokenSerialOnModule(int32_t slot, Library& library);
  std::vector<std::u16string> getTokenSerialListOnModule(Library& library);
  std::u16string serialOf(const CK_TOKEN_INFO& info);

  // Call timing through the caller's Logger.
  void startTiming(const char* label);
  void stopTiming();

  // Library calls, each form named by what a failure does. Each is timed under the function's
  // timing label when it has one, and a result that the function's check refuses is a failure.
  // callOrEnd: a step of the operation; a failure sets `errorCode`, logs the call's CKR line and
  // ends the operation (failCall: the session closed).
  template <typename Function, typename Sound, typename... Args>
  bool callOrEnd(const dovel::token::LibraryFunction<Function, Sound>& function, int32_t errorCode,
                 Args&&... args);
  // callOrReport: a failure sets `errorCode` and logs the CKR line (reportCall); the operation
  // goes on with its session, for the caller to end or to try elsewhere.
  template <typename Function, typename Sound, typename... Args>
  bool callOrReport(const dovel::token::LibraryFunction<Function, Sound>& function,
                    int32_t errorCode, Args&&... args);
  // callQuietly: no line at all, the code returned: cleanups whose failure changes nothing, and
  // calls whose codes lead different ways, which the caller weighs itself.
  template <typename Function, typename Sound, typename... Args>
  CK_RV callQuietly(const dovel::token::LibraryFunction<Function, Sound>& function, Args&&... args);
  // The code line, then the call's CKR line; the session is left as it is.
  bool reportCall(const char* name, CK_RV rv, int32_t errorCode);
  // The fail* endings end the operation: the code, their lines, then the session closed.
  bool failCall(const char* name, CK_RV rv, int32_t errorCode);
  // The end of an operation that more than one call failed: the first one's code, then the CKR
  // line of each, then the session closed.
  bool failCalls(const std::vector<CallFailure>& failures);
  bool fail(int32_t errorCode);
  // The code, then the message, then the session closed.
  bool failNotFound(int32_t errorCode, const char* message);
  bool rejectArguments();

  UuidGenerator* uuidGenerator_;

  Library rutoken_{"rtPKCS11ZMR.so", "Rutoken ECP", true};
  Library zeltak_{"qvpkcs11.so", "zeltak", false};
  // The library the operation works on (selectModule).
  dovel::token::Pkcs11Functions functions_;
  Entries entries_;

  // State of the running operation; reset by initVariables, released by closeSession.
  std::optional<std::string> id_;  // key id in the system code page
  std::vector<CK_SLOT_ID> slots_;
  CK_ULONG slotCount_ = 0;
  CK_SLOT_ID slotId_ = 0;
  CK_SESSION_HANDLE session_ = 0;
  dovel::token::Pkcs11Functions sessionFunctions_;  // the library that opened session_
  bool operationOpen_ = false;  // from initVariables to the closeSession that ends the operation
  CK_BBOOL ckTrue_ = CK_TRUE;
  CK_OBJECT_CLASS certificateClass_ = CKO_CERTIFICATE;
  CK_OBJECT_CLASS publicKeyClass_ = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS privateKeyClass_ = CKO_PRIVATE_KEY;
  std::string certificateLabel_ = "Certificate";
  std::string privateKeyLabel_ = "Private Key";
  std::string publicKeyLabel_ = "Public Key";
  std::vector<CK_OBJECT_HANDLE> certificates_;
  std::vector<CK_OBJECT_HANDLE> privateKeys_;
  std::vector<CK_OBJECT_HANDLE> publicKeys_;
  dovel::token::SecretBytes adminPinU_, adminPinNewU_, userPinU_, userPinNewU_;
};
