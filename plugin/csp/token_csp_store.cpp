// TokenCSP: the current user's "MY" store, the providers' key containers, key lists, container
// counts, container deletion and the provider listing.
#include <cstring>
#include <string>
#include <vector>

#include "cspapi.h"
#include "logger.h"
#include "textconv.h"
#include "token_csp.h"

using namespace dovel::csp;

namespace {

constexpr int kDebug = Logger::LEVEL_DEBUG;
constexpr int kInfo = Logger::LEVEL_INFO;
constexpr int kError = Logger::LEVEL_ERROR;

// Sizes of the container name buffers, terminator included.
constexpr DWORD kFillNameSize = 1024;
constexpr DWORD kListNameSize = 1000;

std::string ansi(const char16_t* text) {
  return text == nullptr ? std::string() : toAnsiText(text);
}

// Decimal digits as UTF-16.
std::u16string digits(long number) {
  std::string text = std::to_string(number);
  return std::u16string(text.begin(), text.end());
}

// True when an acquisition failed because the provider is not installed (as a type 75 provider):
// the key list passes over it, as over one that a machine lacks.
bool providerMissing(DWORD error) {
  return error == NTE_KEYSET_NOT_DEF || error == NTE_PROV_TYPE_NOT_DEF ||
         error == NTE_PROV_TYPE_NO_MATCH;
}

// A container name as the provider returned it: at most `size` bytes, cut at the first zero.
std::string nameFrom(const std::vector<char>& buffer) {
  // strnlen keeps the read inside the buffer: "abc" followed by zeros in a 1000-byte buffer gives
  // "abc", and a buffer with no zero at all gives all of its bytes.
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace

// Reads one container name into `name`. The caller passes CRYPT_FIRST on the first call and
// CRYPT_NEXT after that. `direct` picks the system CryptGetProvParam over the one reached through
// CspApi.
TokenCSP::EnumStep TokenCSP::nextContainer(HCRYPTPROV provider, std::vector<char>& name,
                                           DWORD flags, bool direct) {
  // Zeroing the whole buffer first keeps a shorter name from carrying the tail of the name read
  // before it.
  std::fill(name.begin(), name.end(), '\0');
  // The length is in and out: the call overwrites it with the size it wrote, so it is set back to
  // the buffer's full capacity on every call.
  DWORD length = static_cast<DWORD>(name.size());
  BOOL ok = direct ? CryptGetProvParam(provider, PP_ENUMCONTAINERS,
                                       reinterpret_cast<BYTE*>(name.data()), &length, flags)
                   : CspApi::instance()->CryptGetProvParam(provider, PP_ENUMCONTAINERS,
                                                           reinterpret_cast<BYTE*>(name.data()),
                                                           &length, flags);
  if (ok) return EnumStep::Name;
  // Only the provider's "no more items" ends the list; any other failure means the list could
  // not be read to its end.
  if (GetLastError() == ERROR_NO_MORE_ITEMS) return EnumStep::End;
  log(kError, "Reading the container list failed");
  return EnumStep::Failed;
}

void TokenCSP::logLastErrorAgain() {
  // Records the last system error only when a logger is current; it is used after the system calls
  // below that are made directly rather than through CspApi.
  if (Logger* logger = currentLogger()) logger->logLastError();
}

// Stores the converted name with its terminator as bytes, (size + 1) * 2; for example "ab" takes 6
// bytes, so containerNameText can read it as a zero-terminated UTF-16 string.
void TokenCSP::setContainerNameW(const std::string& name) {
  std::u16string text = fromAnsiText(name);
  containerNameW_.assign(text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

const char16_t* TokenCSP::containerNameText() const {
  // Points into containerNameW_, so the pointer must not be used once that buffer has been passed
  // to releaseBuffer after a container.
  return reinterpret_cast<const char16_t*>(containerNameW_.data());
}

// Deletes every certificate from the current user's MY store and returns true only when the
// enumeration reaches its "not found" end. A failure to duplicate or delete a certificate ends the
// walk with that failure's code.
bool TokenCSP::clearStore() {
  resetState();
  CspApi* api = CspApi::instance();
  log(kInfo, "-------------------------------clearStore--------------------------");
  if (!openMyStore()) return false;
  log(kDebug, "=== Deleting certificates from store CU-MY ===");
  int deleted = 0;
  // The loop has no exit condition; it ends only through one of the returns inside it.
  for (;;) {
    currentCertificate_ = api->CertEnumCertificatesInStore(store_, lastCertificate_);
    lastCertificate_ = nullptr;  // released by the enumeration
    if (currentCertificate_ == nullptr) {
      // Only the store's "not found" is its end; any other failure means the store could not be
      // read to its end, and certificates may remain.
      if (GetLastError() != CRYPT_E_NOT_FOUND) {
        log(kError, "Reading the store failed");
        return fail(code::openStore);
      }
      log(kInfo, "=== Total deleted: %d certificates ===", deleted);
      cleanup();
      log(kInfo, "clearStore OK");
      return true;
    }
    log(kDebug, "Saving certificate context before deleting");
    // The copy keeps the walk's place. The deletion frees currentCertificate_, and the next
    // CertEnumCertificatesInStore call takes this copy as its previous context and frees it.
    lastCertificate_ = api->CertDuplicateCertificateContext(currentCertificate_);
    if (lastCertificate_ == nullptr) return fail(code::duplicateCertificate);
    log(kDebug, "Deleting certificate from store");
    PCCERT_CONTEXT deleting = currentCertificate_;
    currentCertificate_ = nullptr;  // released by the deletion, whatever its outcome
    if (!api->CertDeleteCertificateFromStore(deleting)) return fail(code::deleteCertificate);
    ++deleted;
  }
}

// Logs the installed providers, then fills the store from each provider in CSP_WALK_ORDER with
// type PROV_GOST_2001_DH. It returns true when at least one provider succeeded. listCSP's outcome
// is ignored, and its error code is cleared before the walk, while codes set during the walk
// remain.
bool TokenCSP::fillStore() {
  listCSP();
  resetErrorCode();
  bool any = false;
  for (int32_t number : CSP_WALK_ORDER) {
    if (fillStoreByProv(cspProviderName(number), PROV_GOST_2001_DH)) any = true;
  }
  log(kInfo, "fillStore OK");
  return any;
}

bool TokenCSP::prepareStore() {
  log(kInfo, "-----------Store clear-----------");
  // If the clear fails, the fill is not attempted, so certificates are never added on top of a
  // store that is only partly cleared.
  if (!clearStore()) {
    log(kError, "-Store clear UNSUCCESS-");
    return false;
  }
  log(kInfo, "-----------Store fill-----------");
  if (!fillStore()) {
    log(kError, "-Store fill UNSUCCESS-");
    return false;
  }
  log(kInfo, "prepareStore OK");
  return true;
}

// Enumerates the provider's containers through a verify-only context. For each container it opens
// a context by name and adds the certificate of each key spec to the MY store, linked to that
// container. It returns false if the store, the list context, the enumeration or a container
// release fails. A container that cannot be opened only sets code::acquireContainer.
bool TokenCSP::fillStoreByProv(const char16_t* providerName, DWORD providerType) {
  CspApi* api = CspApi::instance();
  log(kInfo, "-------------------------------fillStore--------------------------");
  log(kInfo, "=== CSP: name [%s], type [%d] ===", ansi(providerName).c_str(),
      static_cast<int>(providerType));
  if (!openMyStore()) return false;
  providerName_ = providerName;
  providerType_ = providerType;
  log(kDebug, "Acquiring CSP context for container list");
  if (!acquireContext(&provider_, nullptr, CRYPT_VERIFYCONTEXT, code::acquireContext)) return false;
  log(kInfo, "=== List key containers ===");
  int count = 0;
  // The first enumeration call must carry CRYPT_FIRST; every later call switches to CRYPT_NEXT.
  DWORD flags = CRYPT_FIRST;
  std::vector<char> name(kFillNameSize);
  for (;;) {
    EnumStep step = nextContainer(provider_, name, flags, false);
    // A broken enumeration ends this provider with a failure, even after some containers have
    // already been added.
    if (step == EnumStep::Failed) return fail(code::acquireContext);
    if (step == EnumStep::End) break;
    ++count;
    flags = CRYPT_NEXT;
    std::string containerName = nameFrom(name);
    log(kInfo, "----- Container friendly namee:  [%s]  -----", containerName.c_str());
    log(kDebug, "Acquiring CSP context for container by friendly name");
    setContainerNameW(containerName);
    if (!api->CryptAcquireContextW(&containerProvider_, containerNameText(), providerName,
                                   providerType, 0)) {
      // A container that cannot be opened is left out; the provider's other containers still count.
      containerProvider_ = 0;
      setErrorCode(code::acquireContainer);
      log(kError, "Container [%s] cannot be opened; skipped", containerName.c_str());
      releaseBuffer(containerNameW_, "containerNameW");
      continue;
    }
    // addContainerCertToStore copies these two fields into the certificate's link to its key.
    providerName_ = providerName;
    providerType_ = providerType;
    // Both specs are always tried, and the exchange attempt runs even after the signature one has
    // succeeded. `added` is true if either succeeded, so a container holding only an exchange key
    // still adds its certificate.
    keySpec_ = AT_SIGNATURE;
    bool added = addContainerCertToStore();
    keySpec_ = AT_KEYEXCHANGE;
    if (addContainerCertToStore()) added = true;
    if (!added) log(kInfo, "No keys found in container");
    releaseBuffer(containerNameW_, "containerNameW");
    log(kDebug, "Releasing CSP context for container");
    // A context whose release failed stays held, for the cleanup to release.
    if (!api->CryptReleaseContext(containerProvider_, 0)) return fail(code::encodeBase64);
    containerProvider_ = 0;
  }
  log(kInfo, "=== Total containers: %d ===", count);
  cleanup();
  return true;
}

// Drops any previous certificate and key, then takes the keySpec_ key of containerProvider_ and
// reads its certificate. It returns code::ok or the first failing code; code::noUserKey means the
// container could not give a key of that spec.
int32_t TokenCSP::readWalkedKeyCertificate() {
  forgetCertAndKey();
  log(kInfo, "Getting spec [%d] user key", static_cast<int>(keySpec_));
  if (!CspApi::instance()->CryptGetUserKey(containerProvider_, keySpec_, &userKey_)) {
    userKey_ = 0;
    return code::noUserKey;
  }
  return readKeyCertificate();
}

// Each step runs only if every step before it succeeded, so the first failure's code is the one
// recorded. releaseCertAndKey runs on every path. The key-provider property points the stored
// certificate at its container, provider, type and key spec.
bool TokenCSP::addContainerCertToStore() {
  CspApi* api = CspApi::instance();
  int32_t failed = readWalkedKeyCertificate();
  if (failed == code::ok) {
    log(kDebug, "Linking certificate with key");
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(containerNameText());
    info.pwszProvName = const_cast<LPWSTR>(providerName_);
    info.dwProvType = providerType_;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = keySpec_;
    if (!api->CertSetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
      failed = code::linkCertificate;
  }
  if (failed == code::ok) {
    log(kDebug, "Adding certificate to store CU-MY");
    // With CERT_STORE_ADD_REPLACE_EXISTING, a certificate already in the store is replaced rather
    // than treated as a failure.
    if (!api->CertAddCertificateContextToStore(store_, certificate_,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      failed = code::addCertificate;
  }
  if (failed != code::ok) setErrorCode(failed);
  releaseCertAndKey();
  return failed == code::ok;
}

// Logs every installed provider by index and returns true at the end of the list. Each index is
// read twice: first with no buffer, to learn the name's size in bytes, then into a buffer of that
// size.
bool TokenCSP::listCSP() {
  resetState();
  resetErrorCode();
  CspApi* api = CspApi::instance();
  log(kInfo, "-------------------------------listCSP--------------------------");
  for (DWORD index = 0;; ++index) {
    DWORD type = 0;
    DWORD size = 0;
    BOOL listed = api->CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size);
    // A successful call that reports size 0 is taken as the end, just like ERROR_NO_MORE_ITEMS.
    if (!listed || size == 0) {
      // Only the end of the list is its end; a list that cannot be read is a failure.
      if (listed || GetLastError() == ERROR_NO_MORE_ITEMS) {
        log(kInfo, "listCSP OK");
        return true;
      }
      log(kError, "CryptEnumProviders error");
      return fail(code::enumProviders);
    }
    std::vector<char16_t> name;
    try {
      // The size is in bytes, and one extra element guarantees a terminator: for example, 40 bytes
      // gives 21 elements.
      name.assign(size / sizeof(char16_t) + 1, u'\0');
    } catch (const std::bad_alloc&) {
      log(kError, "Memory allocation error");
      return fail(code::providerNameBuffer);
    }
    if (!api->CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &size)) {
      log(kError, "CryptEnumProviders error");
      return fail(code::enumProviders);
    }
    log(kInfo, "Provider type %d:\t %s", static_cast<int>(type), ansi(name.data()).c_str());
    cleanup();
  }
}

// Collects the entries of every provider in CSP_WALK_ORDER. `unreadCode` gets the code of the last
// provider whose containers could not be read, or code::ok. A provider that is simply not
// installed does not count as unread.
std::vector<std::u16string> TokenCSP::getKeyList(int32_t* unreadCode) {
  listCSP();
  resetErrorCode();
  std::vector<std::u16string> list;
  int32_t unread = code::ok;
  for (int32_t number : CSP_WALK_ORDER) {
    std::vector<std::u16string> entries =
        getKeyListByProv(cspProviderName(number), PROV_GOST_2001_DH, unread);
    for (auto& entry : entries) list.push_back(std::move(entry));
  }
  log(kInfo, "getKeyList OK");
  if (unreadCode != nullptr) *unreadCode = unread;
  return list;
}

std::vector<std::u16string> TokenCSP::getKeyListByProv(const char16_t* providerName,
                                                       DWORD providerType, int32_t& unread) {
  std::vector<std::u16string> entries;
  log(kInfo, "-------------------------------getKeyListByProv--------------------------");
  if (Logger* logger = currentLogger()) {
    std::u16string line = u"=== CSP: name [" + std::u16string(providerName) + u"], type [" +
                          digits(static_cast<long>(providerType)) + u"] ===";
    logger->setWideMessage(line.c_str());
    logger->infoWideMessage();
  }
  log(kDebug, "Acquiring CSP context for container list");
  // This call goes to the system directly. A missing provider still sets the error code, but it
  // leaves `unread` alone.
  if (!CryptAcquireContextW(&provider_, nullptr, providerName, providerType, CRYPT_VERIFYCONTEXT)) {
    provider_ = 0;
    if (!providerMissing(GetLastError())) unread = code::acquireContext;
    setErrorCode(code::acquireContext);
    logLastErrorAgain();
    cleanup();
    return entries;
  }
  log(kInfo, "=== Accessing key containers ===");
  int count = 0;
  DWORD flags = CRYPT_FIRST;
  std::vector<char> name(kListNameSize);
  for (;;) {
    EnumStep step = nextContainer(provider_, name, flags, true);
    // Entries already gathered from this provider are returned along with the `unread` code.
    if (step == EnumStep::Failed) {
      unread = code::acquireContext;
      setErrorCode(code::acquireContext);
      cleanup();
      return entries;
    }
    if (step == EnumStep::End) break;
    flags = CRYPT_NEXT;
    ++count;
    std::string containerName = nameFrom(name);
    log(kDebug, "Acquiring CSP context for container by friendly name");
    setContainerNameW(containerName);
    if (!CryptAcquireContextW(&containerProvider_, containerNameText(), providerName, providerType,
                              0)) {
      // A container that cannot be opened is left out of the list; the ones after it are still
      // listed.
      containerProvider_ = 0;
      setErrorCode(code::acquireContainer);
      logLastErrorAgain();
      log(kError, "Container [%s] cannot be opened; skipped", containerName.c_str());
      releaseBuffer(containerNameW_, "containerNameW");
      continue;
    }
    log(kInfo, "----- Container friendly name: [%s] -----", containerName.c_str());
    providerName_ = providerName;
    std::u16string numberText = digits(cspProviderNumber(providerName));
    providerType_ = providerType;
    keySpec_ = AT_SIGNATURE;
    std::vector<std::u16string> signaturePair = getKeyInfo();
    keySpec_ = AT_KEYEXCHANGE;
    std::vector<std::u16string> exchangePair = getKeyInfo();
    if (signaturePair.empty() && exchangePair.empty()) log(kInfo, "No keys found in container");
    // For example, provider number 3, container "c1", a signature certificate with subject "A" and
    // issuer "B", and no exchange certificate give "3::c1::A::B"; a container without certificates
    // gives "3::c1".
    std::u16string entry = numberText + u"::" + containerNameText();
    for (const auto* pair : {&signaturePair, &exchangePair})
      for (const auto& part : *pair) entry += u"::" + part;
    entries.push_back(std::move(entry));
    releaseBuffer(containerNameW_, "containerNameW");
    log(kDebug, "Releasing CSP context for container");
    // A failed release ends this provider's walk with the entries gathered so far, but it does not
    // set `unread`.
    if (!CryptReleaseContext(containerProvider_, 0)) {
      // Still held: the cleanup releases it.
      setErrorCode(code::encodeBase64);
      logLastErrorAgain();
      cleanup();
      return entries;
    }
    containerProvider_ = 0;
  }
  log(kInfo, "=== Total containers: %d ===", count);
  cleanup();
  return entries;
}

// Returns the subject and issuer display names of the keySpec_ certificate, or an empty list when
// the key, the certificate or either name cannot be read. A container lacking one of the two keys
// therefore also leaves code::noUserKey as the error code.
std::vector<std::u16string> TokenCSP::getKeyInfo() {
  CspApi* api = CspApi::instance();
  int32_t failed = readWalkedKeyCertificate();
  std::vector<std::u16string> names;
  if (failed == code::ok) {
    // Room for 250 characters and the terminator; a longer name is cut.
    subjectNameCapacity_ = 250;
    log(kDebug, "Allocating %d bytes of memory for subjectCN",
        static_cast<int>(subjectNameCapacity_));
    subjectName_.assign(subjectNameCapacity_ + 1, u'\0');
    log(kDebug, "Getting subjectCN from certificate");
    DWORD subject = api->CertGetNameStringW(certificate_, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                            subjectName_.data(), subjectNameCapacity_);
    issuerNameCapacity_ = 250;
    log(kDebug, "Allocating %d bytes of memory for issuerCN",
        static_cast<int>(issuerNameCapacity_));
    issuerName_.assign(issuerNameCapacity_ + 1, u'\0');
    log(kDebug, "Getting issuerCN from certificate");
    // The issuer is read only when the subject was read, so a 0 for either leaves the pair out.
    DWORD issuer = subject == 0
                       ? 0
                       : api->CertGetNameStringW(certificate_, CERT_NAME_SIMPLE_DISPLAY_TYPE,
                                                 CERT_NAME_ISSUER_FLAG, nullptr, issuerName_.data(),
                                                 issuerNameCapacity_);
    if (subject == 0 || issuer == 0) {
      // The pair is left out; the rest of the container and of the list are still read.
      failed = code::nameString;
    } else {
      names.push_back(nameFromBuffer(subjectName_, subject));
      names.push_back(nameFromBuffer(issuerName_, issuer));
    }
    subjectName_.clear();
    issuerName_.clear();
  }
  if (failed != code::ok) setErrorCode(failed);
  releaseCertAndKey();
  return names;
}

// Counts the containers of one provider and returns 0 on any failure. PP_NAME and then the
// container names use the same buffer; nextContainer zero-fills it before each name. CRYPT_UNIQUE
// asks the provider for unique container names.
int32_t TokenCSP::getKeyContainerCount(const char16_t* providerName, DWORD providerType) {
  resetState();
  CspApi* api = CspApi::instance();
  log(kInfo, "-------------------------------getKeyContainerCount--------------------------");
  std::string askedName = ansi(providerName);
  log(kInfo, "=== CSP: name [%s], type [%d] ===", askedName.c_str(),
      static_cast<int>(providerType));
  providerName_ = providerName;
  providerType_ = providerType;
  log(kDebug, "Acquiring CSP context for container list");
  if (!acquireContext(&provider_, nullptr, CRYPT_VERIFYCONTEXT, code::acquireContext)) return 0;
  std::vector<char> name(kListNameSize);
  DWORD length = kListNameSize;
  if (!api->CryptGetProvParam(provider_, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &length,
                              0)) {
    fail(code::providerName);
    return 0;
  }
  // The comparison is on ANSI text. A provider that reports another name counts as having no
  // containers, and no error is recorded here.
  if (nameFrom(name) != askedName) {
    cleanup();
    return 0;
  }
  log(kInfo, "=== Accessing key containers ===");
  int32_t count = 0;
  DWORD flags = CRYPT_FIRST | CRYPT_UNIQUE;
  for (;;) {
    EnumStep step = nextContainer(provider_, name, flags, false);
    if (step == EnumStep::Failed) {
      fail(code::providerName);
      return 0;
    }
    if (step == EnumStep::End) break;
    flags = CRYPT_NEXT;
    ++count;
    log(kInfo, "--> %s", nameFrom(name).c_str());
  }
  log(kInfo, "=== Total containers: %d ===", static_cast<int>(count));
  cleanup();
  return count;
}

int32_t TokenCSP::getKeyContainerCountAll() {
  resetErrorCode();
  int32_t total = 0;
  // Each provider's count starts with a reset: a provider whose containers could not be counted
  // keeps its code to the end of the walk, so that a short total is not taken for a whole one.
  int32_t failed = code::ok;
  // `failed` keeps the last nonzero code. For example, if the second of three providers fails and
  // the third succeeds, the final error code is ok, so the second provider's code is put back.
  for (int32_t number : CSP_WALK_ORDER) {
    total += getKeyContainerCount(cspProviderName(number), PROV_GOST_2001_DH);
    if (getErrorCode() != code::ok) failed = getErrorCode();
  }
  if (failed != code::ok && getErrorCode() == code::ok) setErrorCode(failed);
  return total;
}

// Checks the arguments, then opens the numbered provider's container. Provider 6 deletes the
// container in that same acquisition. Any other provider is opened silently, given the user PIN,
// and then told to delete its keyset through PP_DELETE_KEYSET on that context.
bool TokenCSP::deleteKeyContainer(int32_t cspNumber, const std::u16string& container,
                                  const std::u16string& userPin) {
  resetState();
  if (!checkContainerArguments(cspNumber, container, userPin)) return rejectArguments();
  resetErrorCode();
  log(kInfo, "Deleting key: [%s]", ansi(container.c_str()).c_str());
  // Provider 6 deletes the container while acquiring it; no context is left to release.
  if (!acquireContainer(cspNumber, container, cspNumber == 6 ? CRYPT_DELETEKEYSET : CRYPT_SILENT,
                        code::acquireContext, "Acquiring CSP context for key delete"))
    return false;
  if (cspNumber == 6) {
    provider_ = 0;
    cleanup();
    return true;
  }
  // The PIN must be set on this context before the deletion, which acts on the same context; if
  // setting it fails, no deletion is attempted.
  if (!setContainerPin(userPin)) return false;
  log(kInfo, "Deleting container");
  if (!CspApi::instance()->CryptSetProvParam(provider_, PP_DELETE_KEYSET, nullptr, 0))
    return fail(code::setPin);
  cleanup();
  return true;
}
