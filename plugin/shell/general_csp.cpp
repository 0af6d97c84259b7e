// The provider bodies of the general API (prefix csp): banner, one TokenCSP operation, its
// success test and the script result. None is timed. The bodies without a container argument
// first let the user choose a certificate and sign with its container and an empty PIN. Every
// argument check and error code belongs to TokenCSP; the bodies only convert file names to the
// system code page.
#include <utility>

#include "general_api.h"
#include "logger.h"
#include "token_csp.h"

namespace {

// The provider number as the selection hands it over: decimal digits; anything else is 0, which
// the back end's check then refuses.
int32_t readNumber(const std::u16string& digits) {
  if (digits.empty() || digits.size() > 9) return 0;
  int32_t value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
  }
  return value;
}

const char kFileNameNotConverted[] = "Error while convert file name to ANSI";
const char16_t kNoPin[] = u"";
// The bodies of the selection sign as, and read, the certificate the user chose.
constexpr TokenCSP::CertificateSource kChosen = TokenCSP::CertificateSource::Chosen;

}  // namespace

template <class Call>
std::u16string DovelPluginGeneralAPI::cspText(const char* body, Call call, int closingHyphens) {
  banner(body, closingHyphens);
  std::optional<std::u16string> text = call();
  if (!text || tokenCsp->getErrorCode() != 0) return std::u16string();
  success(body);
  return std::move(*text);
}

template <class Call>
int32_t DovelPluginGeneralAPI::cspYes(const char* body, Call call) {
  banner(body);
  if (!call()) return 0;
  success(body);
  return 1;
}

// The hash-and-sign bodies: three empty texts on failure.
template <class Call>
FB::VariantList DovelPluginGeneralAPI::cspList(const char* body, Call call) {
  banner(body);
  std::vector<std::u16string> texts = call();
  if (tokenCsp->getErrorCode() != 0) return emptyTexts(3);
  FB::VariantList result = textList(std::move(texts));
  success(body);
  return result;
}

template <class Result, class Sign>
Result DovelPluginGeneralAPI::withChosenCertificate(Sign sign) {
  int32_t number = 0;
  std::u16string container;
  if (!pickCertificateFromStore(number, container)) return Result();
  return sign(number, container);
}

bool DovelPluginGeneralAPI::pickCertificateFromStore(int32_t& cspNumber,
                                                     std::u16string& container) {
  std::vector<std::u16string> chosen = tokenCsp->selectCertificate();
  if (chosen.empty()) return false;
  cspNumber = readNumber(chosen[0]);
  container = chosen.size() > 1 ? std::move(chosen[1]) : std::u16string();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Store

int32_t DovelPluginGeneralAPI::cspClearStore() {
  return cspYes("cspClearStore", [&] { return tokenCsp->clearStore(); });
}

int32_t DovelPluginGeneralAPI::cspFillStore() {
  return cspYes("cspFillStore", [&] { return tokenCsp->fillStore(); });
}

int32_t DovelPluginGeneralAPI::cspPrepareStore() {
  return cspYes("cspPrepareStore", [&] { return tokenCsp->prepareStore(); });
}

// ---------------------------------------------------------------------------------------------
// Named containers

int32_t DovelPluginGeneralAPI::cspDeleteKey(int32_t cspNumber, std::u16string container,
                                            SecretText userPin) {
  return cspYes("cspDeleteKey",
                [&] { return tokenCsp->deleteKeyContainer(cspNumber, container, userPin); });
}

int32_t DovelPluginGeneralAPI::cspPutCertificateById(int32_t cspNumber, std::u16string container,
                                                     SecretText userPin,
                                                     std::u16string certificateBase64) {
  return cspYes("cspPutCertificateById", [&] {
    return tokenCsp->importCertificate(cspNumber, container, userPin, certificateBase64);
  });
}

std::u16string DovelPluginGeneralAPI::cspGetCertificateById(int32_t cspNumber,
                                                            std::u16string container) {
  return cspText(
      "cspGetCertificateById", [&] { return tokenCsp->getCertificate(cspNumber, container); }, 22);
}

std::u16string DovelPluginGeneralAPI::cspSignDataById(int32_t cspNumber, std::u16string container,
                                                      SecretText userPin, std::u16string data,
                                                      int32_t detached) {
  return cspText(
      "cspSignDataById",
      [&] { return tokenCsp->signDataW(cspNumber, container, userPin, data, detached); }, 16);
}

std::u16string DovelPluginGeneralAPI::cspSignFileById(int32_t cspNumber, std::u16string container,
                                                      SecretText userPin, std::u16string fileName,
                                                      int32_t detached) {
  return cspText("cspSignFileById", [&]() -> std::optional<std::u16string> {
    std::optional<std::string> ansi =
        toSystemCodePage(fileName, Family::Csp, kFileNameNotConverted);
    if (!ansi) return std::nullopt;
    return tokenCsp->signFile(cspNumber, container, userPin, *ansi, detached);
  });
}

std::u16string DovelPluginGeneralAPI::cspGenKeyCSRById(int32_t cspNumber, std::u16string container,
                                                       SecretText userPin, std::u16string subjectDN,
                                                       std::u16string customOids,
                                                       int32_t usageType) {
  return cspText("cspGenKeyCSRById", [&] {
    return tokenCsp->generateCsr(cspNumber, container, userPin, subjectDN,
                                 std::optional<std::u16string>(customOids), usageType);
  });
}

FB::VariantList DovelPluginGeneralAPI::cspHashSignDataById(int32_t cspNumber,
                                                           std::u16string container,
                                                           SecretText userPin,
                                                           std::u16string data) {
  return cspList("cspHashSignDataById",
                 [&] { return tokenCsp->hashSignDataW(cspNumber, container, userPin, data); });
}

FB::VariantList DovelPluginGeneralAPI::cspHashSignDataAnyById(int32_t cspNumber,
                                                              std::u16string container,
                                                              SecretText userPin,
                                                              std::string data) {
  return cspList("cspHashSignDataAnyById",
                 [&] { return tokenCsp->hashSignDataA(cspNumber, container, userPin, data); });
}

// ---------------------------------------------------------------------------------------------
// The certificate chosen in the dialog

using ChosenText = std::optional<std::u16string>;
using ChosenList = std::vector<std::u16string>;

std::u16string DovelPluginGeneralAPI::cspSignData(std::u16string data, int32_t detached) {
  return cspText(
      "cspSignData",
      [&] {
        return withChosenCertificate<ChosenText>(
            [&](int32_t number, const std::u16string& container) {
              return tokenCsp->signDataW(number, container, kNoPin, data, detached, kChosen);
            });
      },
      20);
}

std::u16string DovelPluginGeneralAPI::cspSignDataAny(std::string data, int32_t detached) {
  return cspText("cspSignDataAny", [&] {
    return withChosenCertificate<ChosenText>([&](int32_t number, const std::u16string& container) {
      return tokenCsp->signDataA(number, container, kNoPin, data, detached, kChosen);
    });
  });
}

// The file name is converted once a certificate is chosen, as the back end is then called.
std::u16string DovelPluginGeneralAPI::cspSignFile(std::u16string fileName, int32_t detached) {
  return cspText("cspSignFile", [&] {
    return withChosenCertificate<ChosenText>(
        [&](int32_t number, const std::u16string& container) -> ChosenText {
          std::optional<std::string> ansi =
              toSystemCodePage(fileName, Family::Csp, kFileNameNotConverted);
          if (!ansi) return std::nullopt;
          return tokenCsp->signFile(number, container, kNoPin, *ansi, detached, kChosen);
        });
  });
}

FB::VariantList DovelPluginGeneralAPI::cspHashSignData(std::u16string data) {
  return cspList("cspHashSignData", [&] {
    return withChosenCertificate<ChosenList>([&](int32_t number, const std::u16string& container) {
      return tokenCsp->hashSignDataW(number, container, kNoPin, data, kChosen);
    });
  });
}

FB::VariantList DovelPluginGeneralAPI::cspHashSignDataAny(std::string data) {
  return cspList("cspHashSignDataAny", [&] {
    return withChosenCertificate<ChosenList>([&](int32_t number, const std::u16string& container) {
      return tokenCsp->hashSignDataA(number, container, kNoPin, data, kChosen);
    });
  });
}

FB::VariantList DovelPluginGeneralAPI::cspHashSignFile(std::u16string fileName) {
  return cspList("cspHashSignFile", [&] {
    return withChosenCertificate<ChosenList>(
        [&](int32_t number, const std::u16string& container) -> ChosenList {
          std::optional<std::string> ansi =
              toSystemCodePage(fileName, Family::Csp, kFileNameNotConverted);
          if (!ansi) return {};
          return tokenCsp->hashSignFile(number, container, kNoPin, *ansi, kChosen);
        });
  });
}

// The current selection, whichever instance made it. Without one, nothing is asked of the back
// end and the error code stays as it was.
std::u16string DovelPluginGeneralAPI::cspGetSubjectName() {
  return fromSelection("cspGetSubjectName", &TokenCSP::getSubjectName);
}

std::u16string DovelPluginGeneralAPI::cspGetCertificate() {
  return fromSelection("cspGetCertificate", &TokenCSP::getCertificate);
}

std::u16string DovelPluginGeneralAPI::fromSelection(const char* body, SelectionRead read) {
  int32_t number = tokenCsp->getSelectedCspNumber();
  std::u16string container = tokenCsp->getSelectedContainer();
  if (number == -1 || container.empty()) {
    banner(body);
    return std::u16string();
  }
  return cspText(body, [&] { return (tokenCsp.get()->*read)(number, container, kChosen); });
}

// ---------------------------------------------------------------------------------------------
// Numbers and the key list

int32_t DovelPluginGeneralAPI::get_cspErrorCode() {
  const char* body = "get_cspErrorCode";
  banner(body);
  int32_t code = tokenCsp->getErrorCode();
  logger->formatMessage("errorCode = %d", code);
  logger->infoMessage();
  success(body);
  return code;
}

// The code left is that of the count alone, never of an earlier call.
int32_t DovelPluginGeneralAPI::get_cspKeyCount() {
  const char* body = "get_cspKeyCount";
  banner(body);
  tokenCsp->resetErrorCode();
  int32_t count = tokenCsp->getKeyContainerCountAll();
  success(body);
  return count;
}

// The entries of every provider that could be read. Providers that are not installed and
// containers passed over leave code 0; an installed provider whose containers could not be read
// leaves its code, so that a short list is not taken for a whole one.
FB::VariantList DovelPluginGeneralAPI::cspGetKeyList() {
  const char* body = "cspGetKeyList";
  banner(body);
  int32_t unread = 0;
  FB::VariantList result = textList(tokenCsp->getKeyList(&unread));
  if (unread == 0) tokenCsp->resetErrorCode();
  else if (tokenCsp->getErrorCode() != unread) tokenCsp->setErrorCode(unread);
  success(body);
  return result;
}
