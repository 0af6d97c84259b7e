// DovelPluginGeneralAPI: the one object of the process behind every scripting call.
//
// It owns the two back ends (TokenApi, TokenCSP) and the UUID generator, and has one operation
// (a "body") per scripting member: the body writes the banner, times the call where it is timed,
// has a back end do the work, decides whether the call succeeded, writes the success line and
// builds the script result. Bodies take their arguments by value, PINs as SecretText (wiped when
// the body ends), and are always called under an ApiGuard (api_guard.h), which binds the object
// to the calling instance first.
//
// The bodies live in one file per family: general_token.cpp (token, prefix zlg),
// general_csp.cpp (providers, prefix csp), general_misc.cpp (versions, UUIDs, opening files, the
// log history). general_api.cpp holds construction, binding and the common banner steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_guard.h"
#include "secret_text.h"
#include "variant.h"

class Logger;
class TokenApi;
class TokenCSP;
class UuidGenerator;
namespace dovel::csp {
enum class CertificateSource : uint8_t;
}

class DovelPluginGeneralAPI {
 public:
  // Binds to `context`, then creates the UUID generator and both back ends (the token back end
  // loads and initialises the PKCS#11 libraries) and logs their timings.
  explicit DovelPluginGeneralAPI(SessionContext& context);
  // Destroys the UUID generator, finalises and unloads the PKCS#11 libraries, destroys the
  // provider back end; its lines go to the instance bound last.
  ~DovelPluginGeneralAPI();
  DovelPluginGeneralAPI(const DovelPluginGeneralAPI&) = delete;
  DovelPluginGeneralAPI& operator=(const DovelPluginGeneralAPI&) = delete;

  // Points the logger, the name and both error codes at `context`.
  void bindSession(SessionContext& context);

  // Token bodies (prefix zlg). Texts: "" on failure; 1/0 results; lists of wide texts.
  std::u16string zlgSignData(int32_t slot, std::u16string id, SecretText userPin,
                             std::u16string data, int32_t detached);
  std::u16string zlgSignDataAny(int32_t slot, std::u16string id, SecretText userPin,
                                std::string data, int32_t detached);
  std::u16string zlgSignDataBase64(int32_t slot, std::u16string id, SecretText userPin,
                                   std::u16string base64Data, int32_t detached);
  std::u16string zlgSignFile(int32_t slot, std::u16string id, SecretText userPin,
                             std::u16string fileName, int32_t detached);
  int32_t zlgGetKeyCount(int32_t slot);
  int32_t zlgSetUserPin(int32_t slot, SecretText userPin, SecretText newPin);
  FB::VariantList zlgHashSignData(int32_t slot, std::u16string id, SecretText userPin,
                                  std::u16string data);
  FB::VariantList zlgHashSignDataAny(int32_t slot, std::u16string id, SecretText userPin,
                                     std::string data);
  FB::VariantList zlgHashSignDataBase64(int32_t slot, std::u16string id, SecretText userPin,
                                        std::u16string base64Data);
  FB::VariantList zlgHashSignFile(int32_t slot, std::u16string id, SecretText userPin,
                                  std::u16string fileName);
  std::u16string zlgGetCertificate(int32_t slot, std::u16string id);
  std::u16string zlgGetCertInfo(int32_t slot, std::u16string id);
  std::u16string zlgGetSubjectName(int32_t slot, std::u16string id);
  std::u16string zlgGetSubjectDN(int32_t slot, std::u16string id);
  FB::VariantList zlgGetKeyList(int32_t slot);
  std::u16string zlgGenKeyCSR(int32_t slot, SecretText userPin, std::u16string subjectDN);
  std::u16string zlgGenKeyCSRById(int32_t slot, std::u16string id, SecretText userPin,
                                  std::u16string subjectDN, int32_t usageType);
  int32_t zlgDelKey(int32_t slot, std::u16string id, SecretText userPin);
  int32_t zlgPutCertificate(int32_t slot, std::u16string id, SecretText userPin,
                            std::u16string certificateBase64);
  int32_t zlgDelCertificate(int32_t slot, std::u16string id, SecretText userPin);
  std::u16string zlgGetTokenSerial(int32_t slot);
  FB::VariantList get_zlgTokenSerialList();
  int32_t get_zlgSlotCount();
  int32_t get_zlgErrorCode();
  // Not reached by any scripting name.
  int32_t zlgSetAdminPin(int32_t slot, SecretText adminPin, SecretText newAdminPin);
  int32_t zlgUnblockUserPin(int32_t slot, SecretText adminPin);
  int32_t zlgInitToken(int32_t slot, SecretText adminPin, SecretText userPin, std::u16string label);

  // Provider bodies (prefix csp). The bodies without a container argument first let the user
  // choose a certificate (pickCertificateFromStore) and sign with its container and an empty PIN.
  int32_t cspClearStore();
  int32_t cspFillStore();
  int32_t cspPrepareStore();
  std::u16string cspSignFile(std::u16string fileName, int32_t detached);
  std::u16string cspSignFileById(int32_t cspNumber, std::u16string container, SecretText userPin,
                                 std::u16string fileName, int32_t detached);
  FB::VariantList cspHashSignData(std::u16string data);
  FB::VariantList cspHashSignDataById(int32_t cspNumber, std::u16string container,
                                      SecretText userPin, std::u16string data);
  FB::VariantList cspHashSignFile(std::u16string fileName);
  int32_t get_cspErrorCode();
  FB::VariantList cspGetKeyList();
  int32_t get_cspKeyCount();
  std::u16string cspSignData(std::u16string data, int32_t detached);
  std::u16string cspSignDataById(int32_t cspNumber, std::u16string container, SecretText userPin,
                                 std::u16string data, int32_t detached);
  std::u16string cspSignDataAny(std::string data, int32_t detached);
  FB::VariantList cspHashSignDataAny(std::string data);
  FB::VariantList cspHashSignDataAnyById(int32_t cspNumber, std::u16string container,
                                         SecretText userPin, std::string data);
  std::u16string cspGetSubjectName();
  std::u16string cspGetCertificate();
  // Serves the scripting name cspDeleteKeyById.
  int32_t cspDeleteKey(int32_t cspNumber, std::u16string container, SecretText userPin);
  std::u16string cspGetCertificateById(int32_t cspNumber, std::u16string container);
  // Not reached by any scripting name.
  int32_t cspPutCertificateById(int32_t cspNumber, std::u16string container, SecretText userPin,
                                std::u16string certificateBase64);
  std::u16string cspGenKeyCSRById(int32_t cspNumber, std::u16string container, SecretText userPin,
                                  std::u16string subjectDN, std::u16string customOids,
                                  int32_t usageType);
  // The selection step: true when a certificate was chosen; then its provider number and
  // container name are in the outputs (left untouched otherwise).
  bool pickCertificateFromStore(int32_t& cspNumber, std::u16string& container);

  // General bodies. The four static ones use nothing of the object and write no log line; the
  // scripting object still calls them under its guard.
  static std::string version();
  static std::string fullVersion();
  std::u16string genUuid();
  std::u16string genUuidByFio(std::u16string fio);
  // 100: the shell opened path; 50: no such file or directory; 0..32: the shell's refusal.
  static int32_t cmdLaunch(std::u16string path, int32_t show);
  // The path chosen in the open-file dialog, or "" when cancelled or failed.
  static std::u16string selectFile();
  void StartStoreLogInBuffer();
  // Serves the scripting name StopStoreLogInBuffer.
  void StopStoreInHistoryBuffer();
  FB::VariantList GetLogBuffer();

 private:
  // The banner and success line of a body, to the bound logger. The banner's closing run of
  // hyphens is 26 long unless a body gives its own.
  void banner(const char* body, int closingHyphens = 26);
  void success(const char* body);
  // A wide argument (Base64 data, a file name) in the system code page, converted whole. When it
  // holds a zero code unit (the conversion would cut it there) or cannot be converted, the body
  // fails by itself before any back-end call: `message` at ERROR, then code 33 (argument
  // rejected) set through the back end of the body's family, so that the page never reads the
  // code of an earlier call after this failure.
  enum class Family { Token, Csp };
  std::optional<std::string> toSystemCodePage(const std::u16string& text, Family family,
                                              const char* message);

  // Script lists of wide texts: the back end's texts in order, or `count` empty texts.
  static FB::VariantList textList(std::vector<std::u16string>&& texts);
  static FB::VariantList emptyTexts(size_t count);

  // The common steps of the token bodies (timed): a text with success test "text", a 1/0
  // result with test "yes", a list with test "code" and the given failure list.
  template <class Call>
  std::u16string tokenText(const char* body, Call call);
  template <class Call>
  int32_t tokenYes(const char* body, Call call);
  template <class Call>
  FB::VariantList tokenList(const char* body, size_t failureTexts, Call call);
  // The common steps of the provider bodies (untimed), likewise.
  template <class Call>
  std::u16string cspText(const char* body, Call call, int closingHyphens = 26);
  template <class Call>
  int32_t cspYes(const char* body, Call call);
  template <class Call>
  FB::VariantList cspList(const char* body, Call call);
  // The selection step, then `sign` given the chosen provider number and container; `Result()`
  // when nothing was chosen.
  template <class Result, class Sign>
  Result withChosenCertificate(Sign sign);
  // A text read from the current selection, whichever instance made it, by the provider body
  // `body`; without a selection only the banner, and the error code stays as it was.
  using SelectionRead = std::optional<std::u16string> (TokenCSP::*)(int32_t, const std::u16string&,
                                                                    dovel::csp::CertificateSource);
  std::u16string fromSelection(const char* body, SelectionRead read);

  std::string name;
  std::unique_ptr<TokenApi> tokenApi;
  std::unique_ptr<TokenCSP> tokenCsp;
  Logger* logger = nullptr;
  int32_t* cspErrorCode = nullptr;
  int32_t* tokenErrorCode = nullptr;
  std::unique_ptr<UuidGenerator> uuidGenerator;
};
