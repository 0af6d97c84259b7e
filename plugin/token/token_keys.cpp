// TokenApi: key pairs with certificate requests, key deletion, PINs, token initialisation,
// serial numbers and the key list.
#include <cctype>
#include <cstring>

#include "certnames.h"
#include "certtext.h"
#include "logger.h"
#include "token_api.h"
#include "token_internal.h"

using namespace dovel::token;

namespace {

// These texts go to the library's CSR extension as name/value pairs, after the subject name; key
// usage and policies are the same for every request, whatever usageType.
const char* const keyUsage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";
// Used when usageType is 1. generateKeyPairCsr always passes 1; generateKeyPairCsrById passes the
// caller's value through.
const char* const extendedKeyUsageType1 =
    "1.2.643.2.2.34.6,1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4,1.2.643.3.205.110.1";
// Used for any usageType other than 1, for example 0 or 2.
const char* const extendedKeyUsageOther = "1.2.643.2.2.34.5,1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4";
const char* const certificatePolicies = "1.2.643.100.113.1,1.2.643.100.113.2";

// The decimal number at the start of an id value: optional leading blanks and sign, then
// digits; no digits give 0. Reads only the bytes the token returned.
long long leadingNumber(const CK_BYTE* bytes, size_t length) {
  // Worked example: " -12x" with length 5. The blank is skipped, '-' sets negative, the digits
  // give 12 and 'x' stops the loop, so the result is -12. "abc" returns 0.
  size_t i = 0;
  while (i < length && std::isspace(bytes[i])) ++i;
  bool negative = false;
  if (i < length && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  long long value = 0;
  // CK_BYTE is unsigned, so every byte is a valid argument for std::isspace and std::isdigit.
  for (; i < length && std::isdigit(bytes[i]); ++i) {
    value = value * 10 + (bytes[i] - '0');
    // Stopping at the first value above 1000000 caps the result at 10000009, so value * 10 cannot
    // overflow however many digits follow; "12345678" returns 1234567.
    if (value > 1000000) break;  // far outside any id we hand out
  }
  return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key pairs and certificate requests

std::optional<std::u16string> TokenApi::generateKeyPairCsrById(int32_t slot,
                                                               const std::u16string& id,
                                                               const std::u16string& userPin,
                                                               const std::u16string& subjectDn,
                                                               int32_t usageType) {
  // The shared worker needs idTaken, but it is dropped here: with ownId false, a taken id has
  // already been reported through failNotFound.
  bool idTaken = false;
  return generateKeyPairCsrWithId(slot, id, userPin, subjectDn, usageType, false, idTaken);
}

// Steps run in order: validate, split the subject, open a session and log in, check the id is free
// (unless ownId), generate, check again, then create and encode the CSR. Any failure returns
// nullopt with the error code set. idTaken is set only after the new pair was removed because
// another key holds the id.
std::optional<std::u16string> TokenApi::generateKeyPairCsrWithId(
    int32_t slot, const std::u16string& id, const std::u16string& userPin,
    const std::u16string& subjectDn, int32_t usageType, bool ownId, bool& idTaken) {
  // Declared first, so the session closes and the PIN buffers are wiped on every return, including
  // when toAnsi or secretUtf8 throws.
  OperationScope scope(*this);
  initVariables(&id);
  if (!checkSlotIdPin(slot, id, userPin) || !validateSubjectDn(subjectDn)) {
    rejectArguments();
    return std::nullopt;
  }
  log(Logger::LEVEL_INFO, "--- Generating CSR for subjectDN = [%s] ---", toAnsi(subjectDn).c_str());
  log(Logger::LEVEL_INFO, "Parsing subjectDN");
  // Each part becomes one entry of the text array passed to the CSR call, so their number is
  // bounded before the token is touched.
  std::vector<std::u16string> parts = parseDn(subjectDn.c_str());
  if (parts.size() > limits::maxDnTexts) {
    setErrorCode(code::badSubject);
    log(Logger::LEVEL_ERROR, "VALIDATOR: subjectDN limited by %d name/value texts",
        int(limits::maxDnTexts));
    rejectArguments();
    return std::nullopt;
  }
  // dn owns the UTF-8 texts that dnTexts points into. It must not change or go away until the CSR
  // call returns.
  std::vector<std::string> dn;
  for (size_t i = 0; i < parts.size(); ++i) {
    dn.push_back(toUtf8(parts[i]));
    log(Logger::LEVEL_DEBUG, "index [%d]: [%s]", int(i), toAnsi(parts[i]).c_str());
  }
  // loginUser keeps the PIN in userPinU_, which closeSession wipes.
  if (!selectSlot(slot) || !loginUser(userPin)) return std::nullopt;
  if (!ownId) {
    // A second key pair under an id would leave the id's certificate to one of them and every
    // signature under the id to the other.
    CallFailure search;
    // Counts the private keys under id_ before anything is created. A count of 0 is the only case
    // that goes on.
    std::optional<size_t> held = privateKeysOfId(search);
    // The failed call is kept in search so that failCalls can report it with its own function name
    // and return value.
    if (!held) {
      failCalls({search});
      return std::nullopt;
    }
    // Ends before a key is made, so nothing has to be removed.
    if (*held > 0) {
      std::string message = "Key id [" + *id_ +
                            "] already holds a private key, key pair not "
                            "generated (deleting the key pair frees the id)";
      failNotFound(code::generateKeyPairFailed, message.c_str());
      return std::nullopt;
    }
  }

  log(Logger::LEVEL_INFO, "Generating keypair");
  // The mechanism takes no parameter; the GOST parameter set reaches the token through both
  // templates.
  CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  // Separate mutable copies of the constexpr DER bytes, one for each template.
  auto publicParams = gostKeyParams;
  auto privateParams = gostKeyParams;
  // Five attributes each; the counts of 5 passed to generateKeyPair must match these sizes.
  CK_ATTRIBUTE publicTemplate[5], privateTemplate[5];
  keyTemplate(false, publicParams, publicTemplate);
  keyTemplate(true, privateParams, privateTemplate);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  if (!callOrEnd(functions_.generateKeyPair(), code::generateKeyPairFailed, session_, &mechanism,
                 publicTemplate, 5, privateTemplate, 5, &publicKey, &privateKey))
    return std::nullopt;
  // The id was found free before the pair was made, so another request or program that ran at
  // the same moment may have taken it too. Whichever pair sees another one under its id gives
  // the id up: of two pairs, the later one to look always sees the earlier, so at most one keeps
  // it. A search that fails cannot tell, so the new pair goes then as well: no new key may stay
  // under an id that another key may hold.
  CallFailure search;
  // The new pair is counted too. 1 means only ours; 2 or more means another key took the id;
  // nullopt means the search failed.
  std::optional<size_t> holders = privateKeysOfId(search);
  if (!holders || *holders > 1) {
    std::vector<CallFailure> failures;
    if (holders) {
      log(Logger::LEVEL_WARN, "Key id [%s] was taken by another key pair meanwhile, removing ours",
          id_->c_str());
    } else {
      log(Logger::LEVEL_WARN, "Key id [%s] could not be checked, removing our key pair",
          id_->c_str());
      failures.push_back(search);
    }
    // Both keys are tried even if the first destroy fails, and each refusal is added to failures.
    removeNewKeyPair(privateKey, publicKey, failures);
    // If our pair could not be removed, idTaken stays false, so generateKeyPairCsr returns this
    // failure instead of trying another id.
    if (!failures.empty()) {
      failCalls(failures);
      return std::nullopt;
    }
    // Set only once both new keys are gone, which tells the caller that retrying with another id
    // is safe.
    idTaken = true;
    // A free id of our own choosing is chosen again; the id the page named is not ours to keep.
    if (!ownId) {
      std::string message = "Key id [" + *id_ + "] is held by another key pair, key pair not kept";
      failNotFound(code::generateKeyPairFailed, message.c_str());
    }
    return std::nullopt;
  }

  log(Logger::LEVEL_INFO, "Generating CSR");
  std::vector<CK_CHAR_PTR> dnTexts;
  // These pointers refer to the strings in dn, which stay unchanged from here until createCSR
  // returns.
  for (std::string& text : dn) dnTexts.push_back(reinterpret_cast<CK_CHAR_PTR>(text.data()));
  // Three name/value pairs, six texts in all; the count 6 passed to createCSR must match.
  std::string extensions[] = {"keyUsage",
                              keyUsage,
                              "extendedKeyUsage",
                              usageType == 1 ? extendedKeyUsageType1 : extendedKeyUsageOther,
                              "certificatePolicies",
                              certificatePolicies};
  CK_CHAR_PTR extensionTexts[6];
  for (size_t i = 0; i < 6; ++i)
    extensionTexts[i] = reinterpret_cast<CK_CHAR_PTR>(extensions[i].data());
  // Frees the buffer the library allocates through the library's own free function on every
  // return, including when base64Result throws.
  ModuleBuffer csr(*this, entries_.freeBuffer);
  // Passed to checked with CKR_GENERAL_ERROR, so a success that hands back no buffer is not taken
  // as a CSR.
  auto csrGiven = [&] { return csr.data != nullptr; };
  // An empty vector gives nullptr instead of data(), together with a count of 0.
  if (!callOrEnd(entries_.createCSR.checked(CKR_GENERAL_ERROR, csrGiven), code::csrFailed, session_,
                 publicKey, dnTexts.empty() ? nullptr : dnTexts.data(), dnTexts.size(), &csr.data,
                 &csr.length, privateKey, nullptr, 0, extensionTexts, 6))
    return std::nullopt;
  return base64Result(csr.data, csr.length, "CSR (BASE64):");
}

std::optional<std::u16string> TokenApi::generateKeyPairCsr(int32_t slot,
                                                           const std::u16string& userPin,
                                                           const std::u16string& subjectDn) {
  // Starts at ok, so the check after findFreeKeyId reacts only to its failures.
  setErrorCode(code::ok);
  // A round is lost only when another request made a pair with the same id at the same moment;
  // the rounds are bounded so that a token that many requests reach at once still answers.
  for (int32_t round = 0; round < limits::maxFreeKeyId; ++round) {
    // findFreeKeyId checks slot and PIN before it touches the token.
    int32_t freeId = findFreeKeyId(slot, userPin);
    // findFreeKeyId returns 0 both on failure and when every id is used; only a failure leaves a
    // code other than ok.
    if (getErrorCode() != code::ok) return std::nullopt;
    // 0 with an ok code means ids 1 to maxFreeKeyId are all held, which ends in the error below.
    if (freeId == 0) break;
    bool idTaken = false;
    // The id is decimal text, for example 7 becomes "7", which leadingNumber reads back as 7 in
    // later searches.
    auto request = generateKeyPairCsrWithId(slot, fromAnsi(std::to_string(freeId)), userPin,
                                            subjectDn, 1, true, idTaken);
    // Success and every other failure are returned as they are. Only a lost id leads to another
    // round, where findFreeKeyId, for example, skips the now-held 3 and offers 4.
    if (!idTaken) return request;
  }
  // Never make a key pair with an id that another key may hold.
  log(Logger::LEVEL_ERROR, "No free key id on token, key pair not generated");
  setErrorCode(code::generateKeyPairFailed);
  return std::nullopt;
}

// Returns the number of private keys found with both template attributes, or nullopt with failure
// filled in when the search fails.
std::optional<size_t> TokenApi::privateKeysOfId(CallFailure& failure) {
  // Not one of a request's own steps: its calls stay out of the log unless they fail, so a request
  // that meets no other logs what it always did.
  CK_ATTRIBUTE attributes[2];
  privateKeysTemplate(attributes);
  std::vector<CK_OBJECT_HANDLE> found;
  // Where findFreeKeyId passes "Finding keys", nullptr is passed here, which keeps these calls
  // unlogged unless they fail.
  if (!findObjects(attributes, 2, found, nullptr, &failure)) return std::nullopt;
  return found.size();
}

void TokenApi::removeNewKeyPair(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey,
                                std::vector<CallFailure>& failures) {
  // The private key goes first, then the public one. Both are attempted regardless of the other's
  // result, each failure recorded with destroyObjectFailed.
  for (CK_OBJECT_HANDLE key : {privateKey, publicKey}) {
    const auto destroyObject = functions_.destroyObject();
    CK_RV rv = callQuietly(destroyObject, session_, key);
    if (rv != CKR_OK) failures.push_back({destroyObject.name, rv, code::destroyObjectFailed});
  }
}

// Returns the lowest number from 1 to maxFreeKeyId that no private key's id starts with, or 0 when
// the arguments, the session, the search or an attribute read fail, or when none is free.
int32_t TokenApi::findFreeKeyId(int32_t slot, const std::u16string& userPin) {
  OperationScope scope(*this);
  initVariables(nullptr);
  // Only slot and PIN are checked; this operation has no id of its own.
  if (!validateSlotNumber(slot) || !validateUserPin(userPin)) {
    rejectArguments();
    return 0;
  }
  log(Logger::LEVEL_INFO, "--- Finding free id on token ---");
  if (!selectSlot(slot) || !loginUser(userPin)) return 0;

  // Every private key holds its id, whatever its label or parameter set.
  CK_ATTRIBUTE attributes[2];
  privateKeysTemplate(attributes);
  // Only the first attribute is used, so the search finds private keys whatever their id, and
  // stores them in privateKeys_.
  if (!findObjects(attributes, 1, privateKeys_, "Finding keys")) return 0;

  // used[n - 1] marks id n. The scan below reads up to maxFreeKeyId, which must therefore not
  // exceed maxFoundObjects.
  bool used[limits::maxFoundObjects] = {};
  for (size_t k = 0; k < privateKeys_.size(); ++k) {
    log(Logger::LEVEL_INFO, "Getting information from key #[%d]", int(k + 1));
    CK_BYTE value[255] = {};  // fresh for every key: a short id never shows a longer one's tail
    CK_ATTRIBUTE idAttribute = {CKA_ID, value, sizeof value};
    const auto getAttributeValue = functions_.getAttributeValue();
    CK_RV rv = callQuietly(getAttributeValue, session_, privateKeys_[k], &idAttribute, 1);
    // A key removed since the search (a key pair given up by a request elsewhere) holds no id.
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
    if (rv != CKR_OK) {
      failCall(getAttributeValue.name, rv, code::getAttributeFailed);
      return 0;
    }
    // A reported length above the buffer, including the CK_ULONG marker for an unavailable value,
    // is treated as no id: leadingNumber then returns 0, which marks nothing.
    size_t length = idAttribute.ulValueLen <= sizeof value ? idAttribute.ulValueLen : 0;
    long long number = leadingNumber(value, length);
    log(Logger::LEVEL_DEBUG, "Finded id: [%lld]", number);
    // For example, id "5" marks used[4]; ids such as "0", "-3" or "abc" hold no number.
    if (number >= 1 && number <= static_cast<long long>(limits::maxFoundObjects))
      used[number - 1] = true;
  }
  // With ids 1, 2 and 4 held, this returns 3.
  for (int32_t id = 1; id <= limits::maxFreeKeyId; ++id) {
    if (used[id - 1]) continue;
    closeSession();
    log(Logger::LEVEL_INFO, "--- Free id:[%d] ---", id);
    return id;
  }
  closeSession();
  log(Logger::LEVEL_ERROR, "--- Free id NOT FOUND ---");
  return 0;
}

// The private key is searched (with login) and destroyed before the public key is searched. If the
// second search or destroy fails, the private key is already gone.
bool TokenApi::deleteKeyPair(int32_t slot, const std::u16string& id,
                             const std::u16string& userPin) {
  OperationScope scope(*this);
  initVariables(&id);
  // rejectArguments supplies the false result directly.
  if (!checkSlotIdPin(slot, id, userPin)) return rejectArguments();
  if (!selectSlot(slot) || !findPrivateKeyById(userPin)) return false;
  log(Logger::LEVEL_INFO, "Deleting private key from token");
  if (!destroyObject(privateKeys_[0]) || !findKeyById(false) || !destroyObject(publicKeys_[0]))
    return false;
  closeSession();
  return true;
}

// ---------------------------------------------------------------------------------------------
// PINs and token initialisation

bool TokenApi::setUserPin(int32_t slot, const std::u16string& userPin,
                          const std::u16string& newUserPin) {
  return changePin(slot, CKU_USER, userPin, newUserPin);
}

bool TokenApi::setAdminPin(int32_t slot, const std::u16string& adminPin,
                           const std::u16string& newAdminPin) {
  return changePin(slot, CKU_SO, adminPin, newAdminPin);
}

// Both PINs are checked with the rule of the role. The UTF-8 copies sit in the role's member
// buffers, so closeSession wipes them on every return.
bool TokenApi::changePin(int32_t slot, CK_USER_TYPE user, const std::u16string& pin,
                         const std::u16string& newPin) {
  const bool admin = user == CKU_SO;
  auto validatePin = [&](const std::u16string& text) {
    return admin ? validateAdminPin(text) : validateUserPin(text);
  };
  OperationScope scope(*this);
  initVariables(nullptr);
  if (!validateSlotNumber(slot) || !validatePin(pin) || !validatePin(newPin))
    return rejectArguments();
  if (!selectSlot(slot)) return false;
  log(Logger::LEVEL_INFO, admin ? "Login to token by admin PIN" : "Login to token by user PIN");
  // The SO role uses the admin buffers and the user role uses the user buffers, so each role's
  // PINs are wiped under their own names.
  dovel::token::SecretBytes& current = admin ? adminPinU_ : userPinU_;
  dovel::token::SecretBytes& replacement = admin ? adminPinNewU_ : userPinNewU_;
  current = secretUtf8(pin);
  if (!login(user, current)) return false;
  if (!admin) log(Logger::LEVEL_INFO, "Setting user PIN");
  // Converted only after the login succeeded, so a failed login never leaves the new PIN in
  // memory.
  replacement = secretUtf8(newPin);
  // Changes the PIN of the role logged in on this session, passing the old and the new PIN.
  if (!callOrEnd(functions_.setPin(), code::setPinFailed, session_, current.data(), current.size(),
                 replacement.data(), replacement.size()))
    return false;
  closeSession();
  return true;
}

// Needs an SO login first. A failure of the unblock extension is reported under loginFailed.
bool TokenApi::unblockUserPin(int32_t slot, const std::u16string& adminPin) {
  OperationScope scope(*this);
  initVariables(nullptr);
  if (!validateSlotNumber(slot) || !validateAdminPin(adminPin)) return rejectArguments();
  if (!selectSlot(slot)) return false;
  log(Logger::LEVEL_INFO, "Login to token by administrator PIN");
  adminPinU_ = secretUtf8(adminPin);
  if (!login(CKU_SO, adminPinU_)) return false;
  // The unblock extension is called untimed.
  if (!callOrEnd(entries_.unblock, code::loginFailed, session_)) return false;
  closeSession();
  return true;
}

bool TokenApi::initToken(int32_t slot, const std::u16string& adminPin,
                         const std::u16string& userPin, const std::u16string& label) {
  // Loads the libraries' state first, since the rtPKCS11ZMR library is used only when it
  // initialised.
  if (!initializeModules()) {
    log(Logger::LEVEL_ERROR, "Module has not been initialized");
    return fail(code::notInitialized);
  }
  // The qvpkcs11 library is tried only when the first one has no such slot: any other failure
  // (a wrong SO PIN above all) must never go on to initialise, and wipe, another token.
  if (rutoken_.initialized) {
    if (initTokenOnModule(slot, adminPin, userPin, label, rutoken_)) return true;
    // Only slotNotFound lets the other library try.
    if (getErrorCode() != code::slotNotFound) return false;
  }
  // Returns false with the code the first attempt left, or with no attempt at all when neither
  // library has a slot.
  if (!zeltak_.initialized) return false;
  return initTokenOnModule(slot, adminPin, userPin, label, zeltak_);
}

bool TokenApi::initTokenOnModule(int32_t slot, const std::u16string& adminPin,
                                 const std::u16string& userPin, const std::u16string& label,
                                 Library& library) {
  OperationScope scope(*this);
  // An empty id, not nullptr, leaves id_ holding an empty text for this operation.
  std::u16string noId;
  initVariables(&noId);
  if (!validateSlotNumber(slot) || !validateAdminPin(adminPin) || !validateUserPin(userPin) ||
      !validateLabel(label))
    return rejectArguments();
  std::string labelA = toAnsi(label);
  // The limit applies to the converted bytes, since these fill the label field.
  if (labelA.size() > limits::tokenLabelBytes) {
    setErrorCode(code::badLabel);
    log(Logger::LEVEL_ERROR, "VALIDATOR: Token label size limited by %d bytes",
        int(limits::tokenLabelBytes));
    return rejectArguments();
  }
  log(Logger::LEVEL_INFO, "--- Slot [%d] ---", slot);
  if (!accessSlot(slot, library, "C_GetSlotList getcount")) return false;
  log(Logger::LEVEL_INFO, "Initializing token");
  CK_UTF8CHAR labelField[limits::tokenLabelBytes];
  // PKCS#11 labels are fixed-length fields padded with blanks, not terminated; "Work" becomes
  // "Work" followed by blanks.
  std::memset(labelField, ' ', sizeof labelField);
  std::memcpy(labelField, labelA.data(), labelA.size());
  adminPinU_ = secretUtf8(adminPin);
  const Pkcs11Functions& functions = library.functions;
  // Called on the slot id before any session is opened, because PKCS#11 refuses to initialise a
  // token that has sessions open.
  if (!callOrEnd(functions.initToken(), code::initTokenFailed, slotId_, adminPinU_.data(),
                 adminPinU_.size(), labelField))
    return false;

  log(Logger::LEVEL_INFO, "Opening session with current current slot");
  CK_SESSION_HANDLE session = 0;
  // The session is opened through this library directly. selectSlot would choose the library
  // itself and may reach another token.
  if (!callOrEnd(functions.openSession(), code::openSessionFailed, slotId_,
                 CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session))
    return false;
  // Recording the session with its library lets closeSession log out and close it through the
  // right one.
  session_ = session;
  sessionFunctions_ = functions;

  log(Logger::LEVEL_INFO, "Login to token by administrator PIN");
  // functions.login is used instead of login(), which goes through functions_, a table
  // selectModule never set for this library.
  if (!callOrEnd(functions.login(), code::loginFailed, session_, CKU_SO, adminPinU_.data(),
                 adminPinU_.size()))
    return false;

  log(Logger::LEVEL_INFO, "Initializing user PIN");
  userPinU_ = secretUtf8(userPin);
  // Sets the user PIN while logged in as SO.
  if (!callOrEnd(functions.initPin(), code::initPinFailed, session_, userPinU_.data(),
                 userPinU_.size()))
    return false;
  closeSession();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Slot count and serial numbers

uint32_t TokenApi::getSlotCount() {
  OperationScope scope(*this);
  std::u16string noId;
  initVariables(&noId);
  if (!initializeModules()) {
    log(Logger::LEVEL_ERROR, "Module has not been initialized");
    fail(code::notInitialized);
    return 0;
  }
  // Overwritten by each library asked. The rtPKCS11ZMR count is used when it is above 0; otherwise
  // the qvpkcs11 count is used.
  CK_ULONG count = 0;
  for (Library* library : {&rutoken_, &zeltak_}) {
    log(Logger::LEVEL_INFO, library->rutoken ? "Getting count of slots with connected Rutokens ECP"
                                             : "Getting count of slots with connected Zeltaks");
    // A null list asks only for the count; CK_TRUE counts only slots with a token.
    if (!callOrEnd(library->functions.getSlotList(), code::slotCountFailed, CK_TRUE, nullptr,
                   &count))
      return 0;
    if (count != 0) break;
  }
  log(Logger::LEVEL_INFO, "Total slots: %i", int(count));
  closeSession();
  return uint32_t(count);
}

std::u16string TokenApi::serialOf(const CK_TOKEN_INFO& info) {
  log(Logger::LEVEL_INFO, "Extracting token SN");
  // The serial field is fixed-length and not terminated. One extra zero byte makes it a C string,
  // and the blanks that pad it stay in the result.
  char serial[sizeof info.serialNumber + 1] = {};
  std::memcpy(serial, info.serialNumber, sizeof info.serialNumber);
  log(Logger::LEVEL_INFO, "Extracted Token SN: %.16s", serial);
  return fromAnsi(serial);
}

std::optional<std::u16string> TokenApi::getTokenSerialOnModule(int32_t slot, Library& library) {
  OperationScope scope(*this);
  std::u16string noId;
  initVariables(&noId);
  if (!validateSlotNumber(slot)) {
    rejectArguments();
    return std::nullopt;
  }
  if (!accessSlot(slot, library, "C_GetSlotList get count")) return std::nullopt;
  log(Logger::LEVEL_INFO, "Getting token info");
  CK_TOKEN_INFO info{};
  // Token info is read by slot id; no session is opened.
  if (!callOrEnd(library.functions.getTokenInfo(), code::tokenInfoFailed, slotId_, &info))
    return std::nullopt;
  std::u16string serial = serialOf(info);
  closeSession();
  return serial;
}

std::optional<std::u16string> TokenApi::getTokenSerial(int32_t slot) {
  if (!initializeModules()) {
    log(Logger::LEVEL_ERROR, "Module has not been initialized");
    fail(code::notInitialized);
    return std::nullopt;
  }
  if (auto serial = getTokenSerialOnModule(slot, rutoken_)) return serial;
  // The qvpkcs11 library is asked after any failure of the first, not only a missing slot. The
  // code left is that of the last attempt, since each attempt resets it.
  return getTokenSerialOnModule(slot, zeltak_);
}

std::vector<std::u16string> TokenApi::getTokenSerialListOnModule(Library& library) {
  OperationScope scope(*this);
  std::u16string noId;
  initVariables(&noId);
  std::vector<std::u16string> serials;
  // On failure the slot list is released here and an empty list is returned.
  if (!readSlotList(library.functions, "C_GetSlotList get count")) {
    closeSession();
    return serials;
  }
  if (slotCount_ == 0) {
    failNotFound(code::slotNotFound, "Slots not found");
    return serials;
  }
  // Stops at the first token info that cannot be read, returning the serials read so far.
  for (size_t k = 0; k < slots_.size(); ++k) {
    log(Logger::LEVEL_INFO, "Accessing slot number [%d]", int(k + 1));
    log(Logger::LEVEL_INFO, "Getting token info");
    CK_TOKEN_INFO info{};
    if (!callOrEnd(library.functions.getTokenInfo(), code::tokenInfoFailed, slots_[k], &info))
      return serials;
    serials.push_back(serialOf(info));
  }
  closeSession();
  return serials;
}

std::vector<std::u16string> TokenApi::getTokenSerialList() {
  if (!initializeModules()) {
    log(Logger::LEVEL_ERROR, "Module has not been initialized");
    fail(code::notInitialized);
    return {};
  }
  std::vector<std::u16string> serials = getTokenSerialListOnModule(rutoken_);
  // The qvpkcs11 library is asked only when the first yields no serial at all, whether it has no
  // token or fails at its first slot.
  if (serials.empty()) serials = getTokenSerialListOnModule(zeltak_);
  return serials;
}

// ---------------------------------------------------------------------------------------------
// Key list

std::vector<std::u16string> TokenApi::getKeyList(int32_t slot) {
  OperationScope scope(*this);
  std::u16string noId;
  initVariables(&noId);
  std::vector<std::u16string> entries;
  if (!validateSlotNumber(slot)) {
    rejectArguments();
    return entries;
  }
  log(Logger::LEVEL_INFO, "--- Getting key id list ---");
  if (!selectSlot(slot) || !findCertificates()) return entries;
  // Each entry reads "id::subject CN::issuer CN", for example "7::Name::CA". The first failure
  // returns the entries built so far.
  for (size_t k = 0; k < certificates_.size(); ++k) {
    log(Logger::LEVEL_INFO, "Getting information from key #[%d]", int(k + 1));
    CK_BYTE value[255] = {};
    // One byte short of the buffer, so the last byte of value always stays zero.
    CK_ATTRIBUTE idAttribute = {CKA_ID, value, sizeof value - 1};
    if (!callOrEnd(functions_.getAttributeValue(), code::getAttributeFailed, session_,
                   certificates_[k], &idAttribute, 1))
      return entries;
    // A length of 255 or more, such as the unavailable marker, gives an empty id.
    size_t length = idAttribute.ulValueLen < sizeof value ? idAttribute.ulValueLen : 0;
    // strnlen cuts the id at its first zero byte, even within the reported length.
    std::string id(reinterpret_cast<const char*>(value),
                   strnlen(reinterpret_cast<const char*>(value), length));
    log(Logger::LEVEL_DEBUG, "Finded id: [%s]", id.c_str());
    std::u16string idW = fromAnsi(id);
    // The names come from the certificate itself; its description is asked for as ever.
    if (!readCertificateInfo(certificates_[k], false)) return entries;
    auto names = certificateNames(certificates_[k]);
    if (!names) return entries;
    entries.push_back(idW + u"::" + names->subjectCommonName + u"::" + names->issuerCommonName);
  }
  closeSession();
  return entries;
}
