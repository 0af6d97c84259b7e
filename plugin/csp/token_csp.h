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

class Logger;
class UuidGenerator;

class TokenCSP {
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
  int32_t getErrorCode() const;

  // The current selection: -1 and an empty text until a certificate has been chosen.
  int32_t getSelectedCspNumber() const;
  std::u16string getSelectedContainer() const;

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

  // Certificate selection through the dialog over the current user's "MY" store: the provider
  // number in decimal digits and the container name, or an empty list (codes 1, 20, 48). A
  // successful selection replaces the current one.
  std::vector<std::u16string> selectCertificate();

  // Certificate (Base64 of its DER bytes) and subject display name of a container's key.
  std::optional<std::u16string> getCertificate(int32_t cspNumber, const std::u16string& container);
  std::optional<std::u16string> getSubjectName(int32_t cspNumber, const std::u16string& container);

  // Hash and raw signature: Base64 of the hash, of the signature and of the reversed signature;
  // empty on failure. An empty PIN sets no PIN on the container. File names are in the system
  // code page.
  std::vector<std::u16string> hashSignDataW(int32_t cspNumber, const std::u16string& container,
                                            const std::u16string& userPin,
                                            const std::u16string& data);
  std::vector<std::u16string> hashSignDataA(int32_t cspNumber, const std::u16string& container,
                                            const std::u16string& userPin,
                                            const std::string& data);
  std::vector<std::u16string> hashSignFile(int32_t cspNumber, const std::u16string& container,
                                           const std::u16string& userPin,
                                           const std::string& fileName);

  // CMS SignedData, Base64; detached for any non-zero value.
  std::optional<std::u16string> signDataW(int32_t cspNumber, const std::u16string& container,
                                          const std::u16string& userPin,
                                          const std::u16string& data, int32_t detached);
  std::optional<std::u16string> signDataA(int32_t cspNumber, const std::u16string& container,
                                          const std::u16string& userPin, const std::string& data,
                                          int32_t detached);
  std::optional<std::u16string> signFile(int32_t cspNumber, const std::u16string& container,
                                         const std::u16string& userPin,
                                         const std::string& fileName, int32_t detached);

  // The current user's "MY" store, containers and key lists.
  bool clearStore();
  bool fillStore();
  bool prepareStore();
  bool listCSP();
  std::vector<std::u16string> getKeyList();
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
  // Fields, common steps (resetState, cleanup, acquiring contexts, container PINs, user keys
  // and their certificates), the selection dialog, the signing workers and the store, list
  // and request steps are private; they are added by the files that implement them.
};
