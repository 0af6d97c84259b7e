// The token bodies of the general API (prefix zlg): banner, timing, one TokenApi operation, its
// success test and the script result. Every argument check and error code belongs to TokenApi;
// the bodies only convert the Base64 data and file names to the system code page.
#include <utility>

#include "general_api.h"
#include "logger.h"
#include "token_api.h"

namespace {

// The timing of one body, "total " + its name. Created before the banner; reported (with the
// back end's own timings of the call) only when the body succeeds.
class BodyTiming {
 public:
  // Clearing the profiler first drops entries left over from an earlier body, so a report lists
  // only the back-end timings taken during this call.
  BodyTiming(Logger* logger, const char* body)
      : logger_(logger), total_(("total " + std::string(body)).c_str()) {
    logger_->profiler.clear();
  }
  // The total is pushed after the back end's own entries, then all of them are written out. A
  // failing body never calls this, so its entries stay until a later BodyTiming clears them.
  void report() {
    logger_->profiler.push(total_);
    logger_->flushProfiler();
  }

 private:
  Logger* logger_;
  ProfilerEntity total_;
};

// What the body logs when its own conversion fails.
const char kDataNotConverted[] = "Error while convert data to ANSI";
const char kFileNameNotConverted[] = "Error while convert file name to ANSI";

}  // namespace

// Shared body for the operations that give a text. An empty optional, which a body returns when
// its own conversion fails, or a nonzero TokenApi error code after the call gives an empty text,
// with no success line and no timing report. The error code is read even when the call gave a
// text, so a text that comes with an error is dropped.
template <class Call>
std::u16string DovelPluginGeneralAPI::tokenText(const char* body, Call call) {
  BodyTiming timing(logger, body);
  banner(body);
  std::optional<std::u16string> text = call();
  if (!text || tokenApi->getErrorCode() != 0) return std::u16string();
  success(body);
  std::u16string result = std::move(*text);
  timing.report();
  return result;
}

// Shared body for the operations that give true or false. Only the call's return value decides: 1
// after a success line and the timing report, 0 otherwise. The error code is not read here.
template <class Call>
int32_t DovelPluginGeneralAPI::tokenYes(const char* body, Call call) {
  BodyTiming timing(logger, body);
  banner(body);
  if (!call()) return 0;
  success(body);
  timing.report();
  return 1;
}

// Shared body for the operations that give a list. Only the error code decides. On failure the
// page gets failureTexts empty texts: 3 for the hash-and-sign bodies, 1 for the key and serial
// lists. With code 0, even an empty vector counts as a success.
template <class Call>
FB::VariantList DovelPluginGeneralAPI::tokenList(const char* body, size_t failureTexts, Call call) {
  BodyTiming timing(logger, body);
  banner(body);
  std::vector<std::u16string> texts = call();
  if (tokenApi->getErrorCode() != 0) return emptyTexts(failureTexts);
  FB::VariantList result = textList(std::move(texts));
  success(body);
  timing.report();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Texts

std::u16string DovelPluginGeneralAPI::zlgSignData(int32_t slot, std::u16string id,
                                                  SecretText userPin, std::u16string data,
                                                  int32_t detached) {
  return tokenText("zlgSignData",
                   [&] { return tokenApi->signDataW(slot, id, userPin, data, detached); });
}

// The data arrives as a narrow string and goes to signDataA unchanged. Unlike the Base64 and file
// bodies, no code page conversion is done here.
std::u16string DovelPluginGeneralAPI::zlgSignDataAny(int32_t slot, std::u16string id,
                                                     SecretText userPin, std::string data,
                                                     int32_t detached) {
  return tokenText("zlgSignDataAny",
                   [&] { return tokenApi->signDataA(slot, id, userPin, data, detached); });
}

std::u16string DovelPluginGeneralAPI::zlgSignDataBase64(int32_t slot, std::u16string id,
                                                        SecretText userPin,
                                                        std::u16string base64Data,
                                                        int32_t detached) {
  // The Base64 text is converted before the call. On failure the lambda returns no value, so
  // tokenText returns an empty text and the back end is never reached.
  return tokenText("zlgSignDataBase64", [&]() -> std::optional<std::u16string> {
    std::optional<std::string> ansi =
        toSystemCodePage(base64Data, Family::Token, kDataNotConverted);
    if (!ansi) return std::nullopt;
    return tokenApi->signDataBase64(slot, id, userPin, *ansi, detached);
  });
}

std::u16string DovelPluginGeneralAPI::zlgSignFile(int32_t slot, std::u16string id,
                                                  SecretText userPin, std::u16string fileName,
                                                  int32_t detached) {
  // The same pattern applies to the file name: the back end receives it in the system code page,
  // and a name that does not convert never reaches signFile.
  return tokenText("zlgSignFile", [&]() -> std::optional<std::u16string> {
    std::optional<std::string> ansi =
        toSystemCodePage(fileName, Family::Token, kFileNameNotConverted);
    if (!ansi) return std::nullopt;
    return tokenApi->signFile(slot, id, userPin, *ansi, detached);
  });
}

std::u16string DovelPluginGeneralAPI::zlgGenKeyCSR(int32_t slot, SecretText userPin,
                                                   std::u16string subjectDN) {
  return tokenText("zlgGenKeyCSR",
                   [&] { return tokenApi->generateKeyPairCsr(slot, userPin, subjectDN); });
}

std::u16string DovelPluginGeneralAPI::zlgGenKeyCSRById(int32_t slot, std::u16string id,
                                                       SecretText userPin, std::u16string subjectDN,
                                                       int32_t usageType) {
  return tokenText("zlgGenKeyCSRById", [&] {
    return tokenApi->generateKeyPairCsrById(slot, id, userPin, subjectDN, usageType);
  });
}

std::u16string DovelPluginGeneralAPI::zlgGetTokenSerial(int32_t slot) {
  // The text getters differ only in the TokenApi method they call, and all of them share
  // tokenText's failure rules.
  return tokenText("zlgGetTokenSerial", [&] { return tokenApi->getTokenSerial(slot); });
}

std::u16string DovelPluginGeneralAPI::zlgGetCertificate(int32_t slot, std::u16string id) {
  return tokenText("zlgGetCertificate", [&] { return tokenApi->getCertificate(slot, id); });
}

std::u16string DovelPluginGeneralAPI::zlgGetCertInfo(int32_t slot, std::u16string id) {
  return tokenText("zlgGetCertInfo", [&] { return tokenApi->getCertificateText(slot, id); });
}

std::u16string DovelPluginGeneralAPI::zlgGetSubjectName(int32_t slot, std::u16string id) {
  return tokenText("zlgGetSubjectName", [&] { return tokenApi->getSubjectName(slot, id); });
}

std::u16string DovelPluginGeneralAPI::zlgGetSubjectDN(int32_t slot, std::u16string id) {
  return tokenText("zlgGetSubjectDN", [&] { return tokenApi->getSubjectDN(slot, id); });
}

// ---------------------------------------------------------------------------------------------
// 1/0 results

int32_t DovelPluginGeneralAPI::zlgSetUserPin(int32_t slot, SecretText userPin, SecretText newPin) {
  // The lambda captures by reference because SecretText cannot be copied. Each PIN therefore stays
  // in the one object whose destructor wipes it when the body returns.
  return tokenYes("zlgSetUserPin", [&] { return tokenApi->setUserPin(slot, userPin, newPin); });
}

int32_t DovelPluginGeneralAPI::zlgDelKey(int32_t slot, std::u16string id, SecretText userPin) {
  return tokenYes("zlgDelKey", [&] { return tokenApi->deleteKeyPair(slot, id, userPin); });
}

int32_t DovelPluginGeneralAPI::zlgPutCertificate(int32_t slot, std::u16string id,
                                                 SecretText userPin,
                                                 std::u16string certificateBase64) {
  return tokenYes("zlgPutCertificate",
                  [&] { return tokenApi->putCertificate(slot, id, userPin, certificateBase64); });
}

int32_t DovelPluginGeneralAPI::zlgDelCertificate(int32_t slot, std::u16string id,
                                                 SecretText userPin) {
  return tokenYes("zlgDelCertificate",
                  [&] { return tokenApi->deleteCertificate(slot, id, userPin); });
}

int32_t DovelPluginGeneralAPI::zlgSetAdminPin(int32_t slot, SecretText adminPin,
                                              SecretText newAdminPin) {
  return tokenYes("zlgSetAdminPin",
                  [&] { return tokenApi->setAdminPin(slot, adminPin, newAdminPin); });
}

int32_t DovelPluginGeneralAPI::zlgUnblockUserPin(int32_t slot, SecretText adminPin) {
  return tokenYes("zlgUnblockUserPin", [&] { return tokenApi->unblockUserPin(slot, adminPin); });
}

int32_t DovelPluginGeneralAPI::zlgInitToken(int32_t slot, SecretText adminPin, SecretText userPin,
                                            std::u16string label) {
  return tokenYes("zlgInitToken",
                  [&] { return tokenApi->initToken(slot, adminPin, userPin, label); });
}

// ---------------------------------------------------------------------------------------------
// Numbers

int32_t DovelPluginGeneralAPI::zlgGetKeyCount(int32_t slot) {
  const char* body = "zlgGetKeyCount";
  BodyTiming timing(logger, body);
  banner(body);
  // The count is cast to int32_t before the check. On failure the body returns 0, the same value
  // as a token with no keys, so only zlgErrorCode tells the two apart.
  int32_t count = int32_t(tokenApi->getCertificateCount(slot));
  if (tokenApi->getErrorCode() != 0) return 0;
  success(body);
  timing.report();
  return count;
}

// Always a success: a failing back end returns 0 and leaves its code in zlgErrorCode.
int32_t DovelPluginGeneralAPI::get_zlgSlotCount() {
  const char* body = "get_zlgSlotCount";
  BodyTiming timing(logger, body);
  banner(body);
  // There is no failure branch, so the timing is reported on every call.
  int32_t count = int32_t(tokenApi->getSlotCount());
  success(body);
  timing.report();
  return count;
}

// This body builds no BodyTiming, so reading the code neither clears nor flushes the profiler
// entries that another body left.
int32_t DovelPluginGeneralAPI::get_zlgErrorCode() {
  const char* body = "get_zlgErrorCode";
  banner(body);
  int32_t code = tokenApi->getErrorCode();
  // The code is also written to the log as an info line, whatever its value.
  logger->formatMessage("errorCode = %d", code);
  logger->infoMessage();
  success(body);
  return code;
}

// ---------------------------------------------------------------------------------------------
// Lists

FB::VariantList DovelPluginGeneralAPI::zlgHashSignData(int32_t slot, std::u16string id,
                                                       SecretText userPin, std::u16string data) {
  // A failure gives three empty texts in place of the back end's list.
  return tokenList("zlgHashSignData", 3,
                   [&] { return tokenApi->hashSignDataW(slot, id, userPin, data); });
}

FB::VariantList DovelPluginGeneralAPI::zlgHashSignDataAny(int32_t slot, std::u16string id,
                                                          SecretText userPin, std::string data) {
  return tokenList("zlgHashSignDataAny", 3,
                   [&] { return tokenApi->hashSignDataA(slot, id, userPin, data); });
}

// A Base64 text that does not convert gives an empty list, not the three empty texts of a
// failure in the back end.
FB::VariantList DovelPluginGeneralAPI::zlgHashSignDataBase64(int32_t slot, std::u16string id,
                                                             SecretText userPin,
                                                             std::u16string base64Data) {
  const char* body = "zlgHashSignDataBase64";
  BodyTiming timing(logger, body);
  banner(body);
  std::vector<std::u16string> texts;
  {
    std::optional<std::string> ansi =
        toSystemCodePage(base64Data, Family::Token, kDataNotConverted);
    // A conversion failure returns here, before any back-end call, with no success line and no
    // timing report.
    if (!ansi) return FB::VariantList();
    texts = tokenApi->hashSignDataBase64(slot, id, userPin, *ansi);
  }
  // From here on, the steps match tokenList with failureTexts set to 3.
  if (tokenApi->getErrorCode() != 0) return emptyTexts(3);
  FB::VariantList result = textList(std::move(texts));
  success(body);
  timing.report();
  return result;
}

FB::VariantList DovelPluginGeneralAPI::zlgHashSignFile(int32_t slot, std::u16string id,
                                                       SecretText userPin,
                                                       std::u16string fileName) {
  // A name that does not convert gives an empty vector without calling hashSignFile, and tokenList
  // then judges the result by the error code alone.
  return tokenList("zlgHashSignFile", 3, [&]() -> std::vector<std::u16string> {
    std::optional<std::string> ansi =
        toSystemCodePage(fileName, Family::Token, kFileNameNotConverted);
    if (!ansi) return {};
    return tokenApi->hashSignFile(slot, id, userPin, *ansi);
  });
}

FB::VariantList DovelPluginGeneralAPI::zlgGetKeyList(int32_t slot) {
  // A failure gives a single empty text.
  return tokenList("zlgGetKeyList", 1, [&] { return tokenApi->getKeyList(slot); });
}

FB::VariantList DovelPluginGeneralAPI::get_zlgTokenSerialList() {
  return tokenList("get_zlgTokenSerialList", 1, [&] { return tokenApi->getTokenSerialList(); });
}
