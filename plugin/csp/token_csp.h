// TokenCSP: the CryptoAPI back end of the plug-in.
//
// It carries out every operation on the six GOST R 34.10-2001 providers of the provider table
// (cspapi.h): certificate selection, certificates and subject names of key containers, CMS
// signatures and hash-and-sign, the current user's "MY" store, container lists and counts,
// container deletion, requests, certificate import and container PINs. Every operation resets
// its state and the CSP error code, checks its arguments, and releases every handle, buffer and
// PIN copy it used before it returns, on every path. Text results are new values handed to the
// caller; TokenCSP keeps no claim on them. The only state kept between calls is the current
// selection (the provider number and container of the certificate last chosen in the dialog).
//
// All CryptoAPI calls go through the CspApi table. TokenCSP has no lock: the general API object
// calls it under the process-wide scripting lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cryptoapi.h"
#include "csp_codes.h"
#include "filetosign.h"
#include "owner_link.h"

class Logger;
class UuidGenerator;

namespace dovel::common {
struct TextLimit;
}

namespace dovel::csp {

// A heap block owned by TokenCSP: held or not (the cleanup logs only the held ones), wiped
// before its memory is given back when it holds a secret.
class Buffer {
 public:
  explicit Buffer(bool secret = false) : secret_(secret) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }
  bool held() const { return held_; }
  // A zeroed block of `size` bytes; false when it cannot be had.
  bool allocate(size_t size);
  void assign(const void* data, size_t size);
  void release();  // wipes a secret, frees, empties
  void forget() {
    held_ = false;
    bytes_.clear();
  }  // empties without wiping (already released)
  BYTE* data() { return bytes_.data(); }
  const BYTE* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void resize(size_t size) { bytes_.resize(size); }

 private:
  std::vector<BYTE> bytes_;
  bool held_ = false;
  bool secret_;
};

// The certificate an operation on a container stands for: the one the container keeps with its
// key, or the one last chosen in the selection dialog (kept with the selection), which a
// container's certificate must never replace.
enum class CertificateSource : uint8_t { Container, Chosen };

// A name that CertGetNameStringW wrote into a fixed buffer, as long as the count it returned
// (its terminator included) says: a NUL inside the name neither ends nor empties it, and shows as
// "\00", as on the token road. Where the buffer's end cut a surrogate pair in two, the first half
// is dropped too: the name ends before the character.
std::u16string nameFromBuffer(const std::u16string& buffer, DWORD returned);
// Conversions with the system code page; empty when the text cannot be converted.
std::string toAnsiText(const std::u16string& text);
std::u16string fromAnsiText(const std::string& text);

}  // namespace dovel::csp

class TokenCSP : public OwnerLink {
 public:
  // The owner passes the address of its current Logger pointer and of its current CSP
  // error-code pointer; TokenCSP goes through them at every use.
  TokenCSP(Logger** logger, UuidGenerator* uuidGenerator, int32_t** errorCode);
  ~TokenCSP();
  TokenCSP(const TokenCSP&) = delete;
  TokenCSP& operator=(const TokenCSP&) = delete;

  // Error code of the calling instance.
  bool setErrorCode(int32_t code);
  bool resetErrorCode();

  // The current selection: -1 and an empty text until a certificate has been chosen.
  int32_t getSelectedCspNumber() const;
  std::u16string getSelectedContainer() const;

  using CertificateSource = dovel::csp::CertificateSource;

  // Argument checks: true when accepted. A failed check logs its message (and sets its own
  // code when over the limit); the operation that called it then sets 33.
  bool validateCspNumber(int32_t cspNumber);
  bool validateUuid(int32_t cspNumber, const std::u16string& container);
  bool validateUserPin(const std::u16string& userPin);
  bool validateDataW(const std::u16string& data);
  bool validateData(const std::string& data);
  bool validateFileName(const std::string& fileName);
  bool validateSubjectDn(const std::u16string& subjectDn);
  bool validateCustomOids(const std::optional<std::u16string>& customOids);
  bool validateCertificate(const std::u16string& certificateBase64);
  bool validateFio(const std::u16string& fio);
  // The checks most operations start with: the provider number, the container name and the user
  // PIN, in that order (the first refusal ends them).
  bool checkContainerArguments(int32_t cspNumber, const std::u16string& container,
                               const std::u16string& userPin);

  // Certificate selection through the dialog over the current user's "MY" store: the provider
  // number in decimal digits and the container name, or an empty list (codes 1, 20, 48). A
  // successful selection replaces the current one.
  std::vector<std::u16string> selectCertificate();

  // Certificate (Base64 of its DER bytes) and subject display name of a container's key, or of
  // the certificate last chosen (whose container is still opened, as for the container's own).
  std::optional<std::u16string> getCertificate(
      int32_t cspNumber, const std::u16string& container,
      CertificateSource source = CertificateSource::Container);
  std::optional<std::u16string> getSubjectName(
      int32_t cspNumber, const std::u16string& container,
      CertificateSource source = CertificateSource::Container);

  // Hash and raw signature: Base64 of the hash, of the signature and of the reversed signature;
  // empty on failure. An empty PIN sets no PIN on the container. File names are in the system
  // code page. Each signs only as its certificate (`source`): a certificate that is not the
  // signing key's fails the call with code 13.
  std::vector<std::u16string> hashSignDataW(
      int32_t cspNumber, const std::u16string& container, const std::u16string& userPin,
      const std::u16string& data, CertificateSource source = CertificateSource::Container);
  std::vector<std::u16string> hashSignDataA(
      int32_t cspNumber, const std::u16string& container, const std::u16string& userPin,
      const std::string& data, CertificateSource source = CertificateSource::Container);
  std::vector<std::u16string> hashSignFile(int32_t cspNumber, const std::u16string& container,
                                           const std::u16string& userPin,
                                           const std::string& fileName,
                                           CertificateSource source = CertificateSource::Container);

  // CMS SignedData, Base64; detached for any non-zero value. It carries the certificate of
  // `source`.
  std::optional<std::u16string> signDataW(int32_t cspNumber, const std::u16string& container,
                                          const std::u16string& userPin, const std::u16string& data,
                                          int32_t detached,
                                          CertificateSource source = CertificateSource::Container);
  std::optional<std::u16string> signDataA(int32_t cspNumber, const std::u16string& container,
                                          const std::u16string& userPin, const std::string& data,
                                          int32_t detached,
                                          CertificateSource source = CertificateSource::Container);
  std::optional<std::u16string> signFile(int32_t cspNumber, const std::u16string& container,
                                         const std::u16string& userPin, const std::string& fileName,
                                         int32_t detached,
                                         CertificateSource source = CertificateSource::Container);

  // The current user's "MY" store, containers and key lists.
  bool clearStore();
  bool fillStore();
  bool prepareStore();
  bool listCSP();
  // The key list; `unreadCode`, when given, gets 0, or the code of the last installed provider
  // whose containers could not be read (a provider that is not installed is no such failure).
  std::vector<std::u16string> getKeyList(int32_t* unreadCode = nullptr);
  int32_t getKeyContainerCountAll();
  bool deleteKeyContainer(int32_t cspNumber, const std::u16string& container,
                          const std::u16string& userPin);

  // Requests, certificate import and container PINs.
  bool importCertificate(int32_t cspNumber, const std::u16string& container,
                         const std::u16string& userPin, const std::u16string& certificateBase64);
  std::optional<std::u16string> generateCsr(int32_t cspNumber, const std::u16string& container,
                                            const std::u16string& userPin,
                                            const std::u16string& subjectDn,
                                            const std::optional<std::u16string>& customOids,
                                            int32_t usageType);
  bool changeContainerPin(int32_t cspNumber, const std::u16string& container,
                          const std::u16string& userPin, const std::u16string& newUserPin);

 private:
  using Buffer = dovel::csp::Buffer;

  // Common steps (token_csp.cpp). Each failing step sets its code and runs the cleanup.
  void resetState();
  void cleanup();
  void releaseCertAndKey();
  void forgetCertAndKey();
  void releaseBuffer(Buffer& buffer, const char* name);
  // Each releases what its field holds, with its line, and empties the field; nothing when the
  // field is empty.
  void freeCertificate(PCCERT_CONTEXT& context, const char* line);
  void destroyUserKey();
  void releaseContext(HCRYPTPROV& provider, const char* line);
  bool acquireContext(HCRYPTPROV* into, const char16_t* container, DWORD flags,
                      int32_t failureCode);
  // The context of a container of the GOST provider `cspNumber` names, into provider_, after
  // the line that says what it is for.
  bool acquireContainer(int32_t cspNumber, const std::u16string& container, DWORD flags,
                        int32_t failureCode, const char* acquiringLine);
  bool setContainerPin(const std::u16string& userPin);
  bool getUserKey();
  bool getContainerCertificate();
  // The four steps of getContainerCertificate without its cleanup: 0, or the code of the
  // failing step (13 to 16); the caller releases what they took (store fill and key list).
  int32_t readKeyCertificate();
  // The container of a GOST provider by its name, the user PIN set on it when one is given, its
  // user key and that key's certificate, then the certificate of `source` in certificate_
  // (token_csp_select.cpp).
  bool openContainerCertificate(int32_t cspNumber, const std::u16string& container,
                                const char* acquiringLine, CertificateSource source,
                                const std::u16string* userPin = nullptr);
  // The same for signing: the key must be the one certificate_ certifies. For the chosen
  // certificate that is the container's exchange key, else its signature key; otherwise the key
  // that getUserKey found. A mismatch logs that the two do not match and fails with 13.
  bool openSigningKey(int32_t cspNumber, const std::u16string& container, const char* acquiringLine,
                      CertificateSource source, const std::u16string& userPin);
  // 0 when certificate_ certifies the key keySpec_ of provider_; 13 when it certifies another
  // key, 36 when the key's public key cannot be read. Sets nothing.
  int32_t compareKeyWithCertificate();
  // A text in the system code page into a buffer, zero-terminated; the intermediate copy is
  // wiped. False when the text cannot be converted whole (isCodePageText).
  bool putAnsiSecret(const std::u16string& text, Buffer& into);
  bool rejectArguments();  // sets 33, returns false
  // Refuses (logging "VALIDATOR: <name> cannot be converted") a text that cannot be passed on
  // whole, to the code page too when `inCodePage`; the caller then sets 33.
  bool checkWholeText(const std::u16string& text, const char* name, bool inCodePage = false);
  // The shared length check with this back end's code lines: an empty argument logs its rule's
  // empty line (when the rule has one), one over the limit sets the rule's code and logs its
  // limit line.
  bool checkLength(size_t size, const dovel::common::TextLimit& rule);
  // The checks of a text argument: its length (its size counted as the caller says), then
  // checkWholeText under `name`.
  bool checkText(const std::u16string& text, size_t size, const dovel::common::TextLimit& rule,
                 const char* name, bool inCodePage = false);
  bool fail(int32_t code);  // sets the code, runs the cleanup, returns false

  // Allocates `out` for the Base64 text of `length` bytes (logging `allocLine` with its size at
  // `allocLevel`; failure 9), then encodes (logging `encodeLine` at `encodeLevel`; failure 10).
  bool encodeBase64(const BYTE* data, size_t length, Buffer& out, int allocLevel,
                    const NumberLine& allocLine, int encodeLevel, const char* encodeLine);
  // The zero-terminated text of a Base64 buffer, widened.
  static std::u16string base64Text(const Buffer& buffer);
  // The end of an operation whose result is one Base64 text: the heading and the text logged,
  // the cleanup run, the text widened.
  std::u16string base64Result(const Buffer& base64, const char* heading);

  // Selection, certificates, signing (token_csp_select.cpp, token_csp_sign.cpp).
  PCCERT_CONTEXT showSelectCertificateDialog(HCERTSTORE store);
  bool openMyStore();
  // The whole file a file form signs, after its argument checks and with its log lines; nullopt
  // once the arguments were refused or the file could not be read (the code is set).
  std::optional<dovel::common::FileBytes> fileToSign(int32_t cspNumber,
                                                     const std::u16string& container,
                                                     const std::u16string& userPin,
                                                     const std::string& fileName);
  std::vector<std::u16string> hashSign(int32_t cspNumber, const std::u16string& container,
                                       const std::u16string& userPin, const BYTE* data,
                                       size_t length, CertificateSource source);
  std::optional<std::u16string> signPkcs7(int32_t cspNumber, const std::u16string& container,
                                          const std::u16string& userPin, const BYTE* data,
                                          size_t length, int32_t detached,
                                          CertificateSource source);

  // Store, containers and key lists (token_csp_store.cpp); requests, import and PINs
  // (token_csp_request.cpp). Their own private steps are declared here.
  bool fillStoreByProv(const char16_t* providerName, DWORD providerType);
  bool addContainerCertToStore();
  // `unread` gets the code when the provider is installed and its containers cannot be read.
  std::vector<std::u16string> getKeyListByProv(const char16_t* providerName, DWORD providerType,
                                               int32_t& unread);
  std::vector<std::u16string> getKeyInfo();
  int32_t getKeyContainerCount(const char16_t* providerName, DWORD providerType);
  bool checkContainerPin(HCRYPTPROV provider);
  void dumpCertProperties(PCCERT_CONTEXT certificate);
  // One PP_ENUMCONTAINERS step: a name, the end of the list (the provider's "no more items"), or
  // a failure to read the list. `direct` calls the function itself instead of the table entry.
  enum class EnumStep { Name, End, Failed };
  EnumStep nextContainer(HCRYPTPROV provider, std::vector<char>& name, DWORD flags, bool direct);
  void setContainerNameW(const std::string& name);  // from the system code page
  // The key `keySpec` of the walked container and its certificate: 0, or the failing step's code
  // (12 to 16), without any release.
  int32_t readWalkedKeyCertificate();
  const char16_t* containerNameText() const;
  void logLastErrorAgain();
  // CryptEncodeObject twice (size, then the value) into a new buffer, with the three log lines.
  bool encodeObject(LPCSTR structType, const void* structInfo, Buffer& into, const char* sizeLine,
                    const NumberLine& allocateLine, const char* encodeLine);
  // The request steps after its container was made; on failure the code is set and the cleanup
  // has run.
  std::optional<std::u16string> makeCsr(int32_t cspNumber, const std::u16string& userPin,
                                        const std::u16string& subjectDn,
                                        const std::optional<std::u16string>& customOids,
                                        int32_t usageType);

  UuidGenerator* uuidGenerator_;  // handed over and never used

  // Handles of the running operation, released by cleanup.
  HCERTSTORE store_ = nullptr;
  HCRYPTPROV provider_ = 0;
  HCRYPTPROV containerProvider_ = 0;
  HCRYPTKEY userKey_ = 0;
  HCRYPTHASH hashObject_ = 0;
  PCCERT_CONTEXT certificate_ = nullptr;
  PCCERT_CONTEXT lastCertificate_ = nullptr;
  PCCERT_CONTEXT currentCertificate_ = nullptr;

  // Encoding buffers of the request, and two that no operation fills.
  Buffer pubKeyInfo_, pbHashVal_, pbKeyAttr_, pbKeyUsage_, pbEnhKeyUsage_, pbCertExtensions_,
      pbSubjectName_;

  const char16_t* providerName_ = nullptr;  // points into the provider table
  DWORD providerType_ = PROV_GOST_2001_DH;
  Buffer containerNameW_;  // UTF-16 bytes of the container being walked, with its terminator
  DWORD keySpec_ = AT_KEYEXCHANGE;
  Buffer userPinA_{true}, userPinNewA_{true};  // PINs in the system code page, wiped
  std::u16string subjectName_, issuerName_;
  DWORD subjectNameCapacity_ = 250, issuerNameCapacity_ = 250;

  Buffer cert_;
  DWORD certLength_ = 0;
  Buffer certBase64A_;
  Buffer csr_;
  DWORD csrLength_ = 0;
  Buffer csrBase64A_;
  Buffer signedData_;
  DWORD signedDataLength_ = 0;
  Buffer signedDataBase64A_;
  BYTE hashValue_[32] = {};
  DWORD hashLength_ = 32;
  Buffer hashBase64A_;
  BYTE signature_[64] = {};
  BYTE mirroredSignature_[64] = {};
  DWORD signatureLength_ = 64;
  Buffer signatureBase64A_, signatureMirrorBase64A_;

  // The current selection, kept between calls and shared by every instance: the chosen
  // certificate's container and provider, and the certificate itself (its DER bytes).
  std::u16string selectedContainer_;
  int32_t selectedCspNumber_ = -1;
  std::vector<BYTE> selectedCertificate_;
};
