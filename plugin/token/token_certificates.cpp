// TokenApi: object searches and removal, and the certificate operations.
#include <algorithm>
#include <cstring>

#include "base64.h"
#include "certnames.h"
#include "certtext.h"
#include "logger.h"
#include "token_api.h"
#include "token_check.h"
#include "token_internal.h"

using namespace dovel::token;

namespace {

// Whether the text holds Base64 data beyond what decoding took: the decoder ends at the first
// group that gives fewer than three bytes (a padded one above all) and drops the rest without a
// word. What it took is exactly the alphabet characters that encode the decoded bytes.
bool hasDataAfterEnd(const std::string& text, size_t decodedLength) {
  // Counts only the characters the Base64 alphabet holds, so line breaks, spaces and padding do
  // not count against the decoded length.
  size_t alphabetCharacters = 0;
  for (char c : text)
    if (base64CharValue(c) >= 0) ++alphabetCharacters;
  // Each full 3-byte group takes 4 characters, and a tail of 1 or 2 bytes takes 2 or 3. For
  // example, 4 decoded bytes give (16+2)/3 = 6, and 3 bytes give 4. "QQ==QUJD" decodes to 1 byte
  // and stops at the padded group, leaving 6 characters against an expected 2, so it is reported.
  return alphabetCharacters != (decodedLength * 4 + 2) / 3;
}

}  // namespace

// Runs the three-step PKCS#11 search (init, find, final) on session_. A null `quiet` reports
// failures through callOrEnd. A non-null one makes the search silent and records the first failing
// call's name, return value and error code in *quiet. Whenever this returns false, `found` is
// empty.
bool TokenApi::findObjects(CK_ATTRIBUTE* attributes, CK_ULONG count,
                           std::vector<CK_OBJECT_HANDLE>& found, const char* findingLine,
                           CallFailure* quiet) {
  // Clearing first means a caller never sees handles left over from an earlier search, even when
  // the very first step fails.
  found.clear();
  // A quiet search writes no line and times no call.
  auto step = [&](const char* line) {
    if (!quiet) logText(Logger::LEVEL_INFO, line);
  };
  // A step's failure ends the operation; a quiet one's is left in *quiet.
  auto findCall = [&](const auto& function, int32_t errorCode, auto&&... args) {
    bool done = true;
    if (!quiet) {
      done = callOrEnd(function, errorCode, args...);
    } else if (CK_RV rv = callQuietly(function.untimed(), args...); rv != CKR_OK) {
      *quiet = {function.name, rv, errorCode};
      done = false;
    }
    // This also covers the final step: a search whose C_FindObjectsFinal fails returns false with
    // no handles, even if objects were found.
    if (!done) found.clear();
    return done;
  };
  step("Initializing find");
  if (!findCall(functions_.findObjectsInit(), code::findInitFailed, session_, attributes, count))
    return false;

  step(findingLine);
  // Fills the vector to its full capacity so the library has room to write up to maxFoundObjects
  // handles into it in one call.
  found.assign(limits::maxFoundObjects, 0);
  CK_ULONG foundCount = 0;
  if (!findCall(functions_.findObjects(), code::findFailed, session_, found.data(), found.size(),
                &foundCount)) {
    // A quiet search leaves the session open, so its search must end here.
    if (quiet) callQuietly(functions_.findObjectsFinal().untimed(), session_);
    return false;
  }
  // The clamp keeps the vector within the buffer if the library reports more than it was given
  // room for. For example, a count of 3 shrinks the vector to the three handles written.
  found.resize(std::min<CK_ULONG>(foundCount, limits::maxFoundObjects));

  step("Finalizing find");
  return findCall(functions_.findObjectsFinal(), code::findFinalFailed, session_);
}

bool TokenApi::destroyObject(CK_OBJECT_HANDLE object) {
  return callOrEnd(functions_.destroyObject(), code::destroyObjectFailed, session_, object);
}

// Fills all five search attributes with pointers into members and into `params`, so they stay
// valid only while those live unchanged. With no id_, CKA_ID gets a null value of length 0.
void TokenApi::keyTemplate(bool privateKey, std::array<CK_BYTE, 9>& params,
                           CK_ATTRIBUTE (&attributes)[5]) {
  // The class and label are referenced, not copied, because the attribute's value pointer must
  // point at storage that outlives this call.
  CK_OBJECT_CLASS& keyClass = privateKey ? privateKeyClass_ : publicKeyClass_;
  std::string& label = privateKey ? privateKeyLabel_ : publicKeyLabel_;
  attributes[0] = {CKA_CLASS, &keyClass, sizeof keyClass};
  attributes[1] = {CKA_TOKEN, &ckTrue_, sizeof ckTrue_};
  attributes[2] = {CKA_LABEL, label.data(), label.size()};
  attributes[3] = {CKA_GOSTR3410_PARAMS, params.data(), params.size()};
  // Searches over all keys leave this last attribute out.
  attributes[4] = {CKA_ID, id_ ? id_->data() : nullptr, id_ ? id_->size() : 0};
}

void TokenApi::privateKeysTemplate(CK_ATTRIBUTE (&attributes)[2]) {
  attributes[0] = {CKA_CLASS, &privateKeyClass_, sizeof privateKeyClass_};
  // Searches over all keys leave this last attribute out.
  attributes[1] = {CKA_ID, id_ ? id_->data() : nullptr, id_ ? id_->size() : 0};
}

// Dereferences id_ without a check, so callers must have set an id through initVariables first.
void TokenApi::certificateTemplate(CK_ATTRIBUTE (&attributes)[4]) {
  attributes[0] = {CKA_CLASS, &certificateClass_, sizeof certificateClass_};
  attributes[1] = {CKA_TOKEN, &ckTrue_, sizeof ckTrue_};
  attributes[2] = {CKA_LABEL, certificateLabel_.data(), certificateLabel_.size()};
  attributes[3] = {CKA_ID, id_->data(), id_->size()};
}

// On success certificates_ holds at least one handle, which the callers that read certificates_[0]
// rely on.
bool TokenApi::findCertificateById() {
  CK_ATTRIBUTE attributes[4];
  certificateTemplate(attributes);
  std::string finding = "Finding certificates with id=[" + *id_ + "]";
  if (!findObjects(attributes, 4, certificates_, finding.c_str())) return false;
  log(Logger::LEVEL_INFO, "== Finded [%d] certificates ==", int(certificates_.size()));
  if (certificates_.empty())
    return failNotFound(code::certificateNotFound, "Certificate not found");
  return true;
}

// Matches on class, token and label only, so it counts certificates of every id.
bool TokenApi::findCertificates() {
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &certificateClass_, sizeof certificateClass_},
      {CKA_TOKEN, &ckTrue_, sizeof ckTrue_},
      {CKA_LABEL, certificateLabel_.data(), certificateLabel_.size()},
  };
  if (!findObjects(attributes, 3, certificates_, "Finding certificates")) return false;
  log(Logger::LEVEL_INFO, "== Finded [%d] certificates ==", int(certificates_.size()));
  if (certificates_.empty())
    return failNotFound(code::certificateNotFound, "Certificates not found");
  return true;
}

// Logs in first: under PKCS#11, private objects are visible only to a logged-in user.
bool TokenApi::findPrivateKeyById(const std::u16string& userPin) {
  return loginUser(userPin) && findKeyById(true);
}

// Every private key of the token, whatever its id; not used by an operation today.
bool TokenApi::findPrivateKeys(const std::u16string& userPin) {
  // A count of 4 drops CKA_ID, the fifth attribute, so keys match on class, token, label and GOST
  // parameters alone.
  return loginUser(userPin) && findKeys(true, 4, "Finding keys", "Keys not found");
}

// The private or public key with the operation's id, into privateKeys_ or publicKeys_.
bool TokenApi::findKeyById(bool privateKey) {
  return findKeys(privateKey, 5, privateKey ? "Finding private keys" : "Finding public keys",
                  "Key not found");
}

bool TokenApi::findKeys(bool privateKey, CK_ULONG count, const char* findingLine,
                        const char* notFoundLine) {
  // A local copy, because keyTemplate needs a writable array whose data the attribute points at;
  // it stays alive until findObjects has finished.
  auto params = gostKeyParams;
  CK_ATTRIBUTE attributes[5];
  keyTemplate(privateKey, params, attributes);
  std::vector<CK_OBJECT_HANDLE>& found = privateKey ? privateKeys_ : publicKeys_;
  if (!findObjects(attributes, count, found, findingLine)) return false;
  if (found.empty()) return failNotFound(code::keyNotFound, notFoundLine);
  return true;
}

// Logs the Base64 text and its length, then decodes it. A decode failure returns empty with the
// failure already reported by decodeBase64, and an empty result is failed here with
// base64DecodeFailed.
std::optional<std::vector<uint8_t>> TokenApi::decodeCertificate(const std::string& certBase64A,
                                                                const NumberLine& sizeLine,
                                                                int decodedLevel,
                                                                const NumberLine& decodedLine) {
  log(Logger::LEVEL_INFO, "Certificate:");
  logText(Logger::LEVEL_INFO, certBase64A);
  log(Logger::LEVEL_INFO, sizeLine, int(certBase64A.size()));
  auto cert = decodeBase64(certBase64A, {"Allocating ", " bytes of memory for BASE64 decode"});
  if (!cert) return std::nullopt;
  log(decodedLevel, decodedLine, int(cert->size()));
  if (cert->empty()) {
    // Nothing decodable: storing an empty certificate would only hide the mistake.
    log(Logger::LEVEL_ERROR, "Certificate has no Base64 content");
    fail(code::base64DecodeFailed);
    return std::nullopt;
  }
  return cert;
}

bool TokenApi::putCertificate(int32_t slot, const std::u16string& id, const std::u16string& userPin,
                              const std::u16string& certificateBase64) {
  OperationScope scope(*this);
  initVariables(&id);
  log(Logger::LEVEL_INFO, "Id [%s]", id_ ? id_->c_str() : "");
  // Every argument is checked before the token is touched, so a bad argument never reaches
  // selectSlot or the PIN.
  if (!checkSlotIdPin(slot, id, userPin) || !validateCertificate(certificateBase64))
    return rejectArguments();
  if (!selectSlot(slot) || !loginUser(userPin)) return false;
  const std::string certBase64A = toAnsi(certificateBase64);
  auto cert = decodeCertificate(certBase64A, {"Certificate size (BASE64): [", "] bytes"},
                                Logger::LEVEL_DEBUG, {"Decoded certificate length: ", ""});
  if (!cert) return false;
  // Trailing data is rejected rather than silently stored, since the decoder would drop it without
  // a word.
  if (hasDataAfterEnd(certBase64A, cert->size())) {
    log(Logger::LEVEL_ERROR, "Certificate text holds Base64 data after its end");
    return fail(code::base64DecodeFailed);
  }
  // Anything else stored as a certificate would make every later list of the token fail.
  if (!isOneCertificate(*cert)) {
    log(Logger::LEVEL_ERROR, "Decoded data is not one DER X.509 certificate");
    return fail(code::base64DecodeFailed);
  }

  log(Logger::LEVEL_INFO, "Creating certificate object on token");
  // The same class, token, label and id as certificateTemplate, plus the DER value, so
  // findCertificateById finds the stored object.
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &certificateClass_, sizeof certificateClass_},
      {CKA_TOKEN, &ckTrue_, sizeof ckTrue_},
      {CKA_LABEL, certificateLabel_.data(), certificateLabel_.size()},
      {CKA_ID, id_->data(), id_->size()},
      {CKA_VALUE, cert->data(), cert->size()},
  };
  CK_OBJECT_HANDLE created = 0;
  if (!callOrEnd(functions_.createObject(), code::createObjectFailed, session_, attributes, 5,
                 &created))
    return false;
  closeSession();
  return true;
}

// Searches quietly and reads the first match unlogged. It returns true with `der` empty when no
// certificate has this id, and false only on a failing call, so callers can tell "none" from an
// error.
bool TokenApi::readIdCertificate(std::optional<std::vector<uint8_t>>& der) {
  der.reset();
  CK_ATTRIBUTE attributes[4];
  certificateTemplate(attributes);
  CallFailure search;
  // The recorded search failure is reported only now, through failCalls.
  if (!findObjects(attributes, 4, certificates_, nullptr, &search)) return failCalls({search});
  if (certificates_.empty()) return true;
  der = readCertificateValue(certificates_[0], false);
  return der.has_value();
}

// Checks the slot and id only: finding a certificate needs no PIN. It sets no OperationScope of
// its own, so its callers open one.
bool TokenApi::openCertificateById(int32_t slot, const std::u16string& id) {
  initVariables(&id);
  if (!validateSlotNumber(slot) || !validateId(id)) return rejectArguments();
  return selectSlot(slot) && findCertificateById();
}

// Uses the usual two PKCS#11 calls: the first with a null value to learn the length, the second
// into a buffer of that size. `logged` decides both the log lines and whether the calls are timed.
std::optional<std::vector<uint8_t>> TokenApi::readCertificateValue(CK_OBJECT_HANDLE certificate,
                                                                   bool logged) {
  const auto getAttributeValue = functions_.getAttributeValue();
  if (logged) log(Logger::LEVEL_INFO, "Getting certificate length");
  CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
  // A length of CK_UNAVAILABLE_INFORMATION after CKR_OK is turned into CKR_ATTRIBUTE_VALUE_INVALID
  // by `checked`, so no buffer is sized from it.
  auto lengthGiven = [&] { return value.ulValueLen != CK_UNAVAILABLE_INFORMATION; };
  if (!callOrEnd(getAttributeValue.timedAs(logged ? "C_GetAttributeValue get length" : nullptr)
                     .checked(CKR_ATTRIBUTE_VALUE_INVALID, lengthGiven),
                 code::getAttributeFailed, session_, certificate, &value, 1))
    return std::nullopt;
  if (logged) log(Logger::LEVEL_DEBUG, "Certificate size: %d", int(value.ulValueLen));
  std::vector<uint8_t> cert;
  try {
    // A huge reported length throws from assign; that is turned into noMemory rather than escaping
    // the operation.
    cert.assign(value.ulValueLen, 0);
  } catch (const std::exception&) {  // no memory, or a size no buffer can have
    fail(code::noMemory);
    return std::nullopt;
  }
  if (logged) log(Logger::LEVEL_INFO, "Getting certificate");
  value.pValue = cert.data();
  // If the value grew between the two calls, the returned length exceeds the buffer and the call
  // fails as CKR_BUFFER_TOO_SMALL.
  auto valueFits = [&] { return value.ulValueLen <= cert.size(); };
  if (!callOrEnd((logged ? getAttributeValue : getAttributeValue.untimed())
                     .checked(CKR_BUFFER_TOO_SMALL, valueFits),
                 code::getAttributeFailed, session_, certificate, &value, 1))
    return std::nullopt;
  // The second length may be smaller than the first. For example, 1200 then 1180 leaves 1180
  // bytes.
  cert.resize(value.ulValueLen);
  return cert;
}

std::optional<std::u16string> TokenApi::getCertificate(int32_t slot, const std::u16string& id) {
  OperationScope scope(*this);
  if (!openCertificateById(slot, id)) return std::nullopt;
  auto cert = readCertificateValue(certificates_[0], true);
  if (!cert) return std::nullopt;
  return base64Result(cert->data(), cert->size(), "Certificate (BASE64):");
}

// The certificate is found before logging in, so a missing certificate fails with
// certificateNotFound before the PIN is used. Only the first match is destroyed.
bool TokenApi::deleteCertificate(int32_t slot, const std::u16string& id,
                                 const std::u16string& userPin) {
  OperationScope scope(*this);
  initVariables(&id);
  if (!checkSlotIdPin(slot, id, userPin)) return rejectArguments();
  if (!selectSlot(slot) || !findCertificateById() || !loginUser(userPin)) return false;
  log(Logger::LEVEL_INFO, "Deleting certificate object on token");
  if (!destroyObject(certificates_[0])) return false;
  closeSession();
  return true;
}

std::optional<std::u16string> TokenApi::readCertificateInfo(CK_OBJECT_HANDLE certificate,
                                                            bool asText) {
  log(Logger::LEVEL_INFO, "Getting information about certificates");
  // Holds the buffer the library fills, together with the freeBuffer extension that gives it back.
  ModuleBuffer info(*this, entries_.freeBuffer);
  // A CKR_OK with no buffer is turned into CKR_GENERAL_ERROR, so the text below never reads a null
  // pointer.
  auto infoGiven = [&] { return info.data != nullptr; };
  if (!callOrEnd(entries_.getCertificateInfo.checked(CKR_GENERAL_ERROR, infoGiven),
                 code::certificateInfoFailed, session_, certificate, &info.data, &info.length))
    return std::nullopt;
  // Without text, only the call's success matters, and an empty string stands for it.
  if (!asText) return std::u16string();
  // The text is zero-terminated; never read past the length the library gave.
  const char* chars = reinterpret_cast<const char*>(info.data);
  std::string raw(chars, strnlen(chars, info.length));
  log(Logger::LEVEL_DEBUG, "Certificate info (RFC 2253): %s", raw.c_str());
  // The text goes through four steps: trim lines, fix hex-encoded DN values, unescape hex pairs
  // into UTF-8, then convert to UTF-16. A null UTF-8 result gives an empty string rather than a
  // failure.
  std::string cleaned = fixHexDnValues(trimLines(raw.c_str()).c_str());
  log(Logger::LEVEL_DEBUG, "Fixed certificate info (RFC 2253): %s", cleaned.c_str());
  auto utf8 = unescapeHexPairs(cleaned.c_str());
  log(Logger::LEVEL_DEBUG, "Certificate info (UTF8): %s", utf8 ? utf8.get() : "");
  return fromUtf8(utf8 ? std::string(utf8.get()) : std::string());
}

std::optional<std::u16string> TokenApi::getCertificateText(int32_t slot, const std::u16string& id) {
  OperationScope scope(*this);
  if (!openCertificateById(slot, id)) return std::nullopt;
  auto info = readCertificateInfo(certificates_[0], true);
  if (!info) return std::nullopt;
  closeSession();
  return info;
}

// Reads the DER value unlogged and parses its names. A value that does not parse fails with
// certificateInfoFailed, and the empty result is passed on.
std::optional<CertificateNames> TokenApi::certificateNames(CK_OBJECT_HANDLE certificate) {
  auto value = readCertificateValue(certificate, false);
  if (!value) return std::nullopt;
  auto names = readCertificateNames(value->data(), value->size());
  if (!names) {
    log(Logger::LEVEL_ERROR, "Certificate value is not an X.509 certificate");
    fail(code::certificateInfoFailed);
  }
  return names;
}

std::optional<std::u16string> TokenApi::readSubject(int32_t slot, const std::u16string& id,
                                                    NamePart part, const char* label) {
  OperationScope scope(*this);
  if (!openCertificateById(slot, id)) return std::nullopt;
  // The names come from the certificate itself, never from its description, where a value can
  // read as structure. The description is still asked for: it is the step the log of these
  // operations shows, and its failure their code.
  if (!readCertificateInfo(certificates_[0], true)) return std::nullopt;
  auto names = certificateNames(certificates_[0]);
  if (!names) return std::nullopt;
  closeSession();
  // `part` is a pointer to member that picks which name to return. It is moved out because `names`
  // is not used again.
  std::u16string subject = std::move((*names).*part);
  log(Logger::LEVEL_INFO, "%s: [%s], wchars: [%d]", label, toAnsi(subject).c_str(),
      int(subject.size()));
  return subject;
}

std::optional<std::u16string> TokenApi::getSubjectName(int32_t slot, const std::u16string& id) {
  return readSubject(slot, id, &CertificateNames::subjectCommonName, "Subject Name");
}

std::optional<std::u16string> TokenApi::getSubjectDN(int32_t slot, const std::u16string& id) {
  return readSubject(slot, id, &CertificateNames::subject, "Subject DN");
}

// Returns 0 both on a failure and when the token holds no certificates, so only the error state
// tells them apart.
uint32_t TokenApi::getCertificateCount(int32_t slot) {
  OperationScope scope(*this);
  std::u16string noId;
  // An empty id is set because this operation takes none; findCertificates does not search by id.
  initVariables(&noId);
  if (!validateSlotNumber(slot)) {
    rejectArguments();
    return 0;
  }
  if (!selectSlot(slot)) return 0;
  findCertificates();  // none found: error code 28 and a count of 0
  uint32_t count = uint32_t(certificates_.size());
  log(Logger::LEVEL_INFO, "Total certificates: %i", int(count));
  // The session is closed even when no certificate was found, since findCertificates only reports
  // that case.
  closeSession();
  return count;
}
