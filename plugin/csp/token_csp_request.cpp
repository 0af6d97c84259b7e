// TokenCSP: certificate requests, certificate import and container PINs.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "csp_keyvalue.h"
#include "cspapi.h"
#include "logger.h"
#include "textconv.h"
#include "token_csp.h"

using namespace dovel::csp;

namespace {

constexpr int kDebug = Logger::LEVEL_DEBUG;
constexpr int kInfo = Logger::LEVEL_INFO;
constexpr int kError = Logger::LEVEL_ERROR;

// Extended key usages and certificate policies that a request carries before the caller's own.
constexpr char kUsageType1[] = "1.2.643.2.2.34.6";
constexpr char kUsageOther[] = "1.2.643.2.2.34.5";
constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";
constexpr char kEmailProtection[] = "1.3.6.1.5.5.7.3.4";
constexpr char kProvider1Usage[] = "1.2.643.3.205.110.2";
constexpr char kProvider5Usage[] = "1.2.643.3.205.110.3";
constexpr char kPolicyClass1[] = "1.2.643.100.113.1";
constexpr char kPolicyClass2[] = "1.2.643.100.113.2";

constexpr char kKeyUsageOid[] = "2.5.29.15";
constexpr char kPoliciesOid[] = "2.5.29.32";
constexpr char kEnhancedKeyUsageOid[] = "2.5.29.37";
constexpr char kExtensionRequestOid[] = "1.3.6.1.4.1.311.2.1.14";
constexpr char kSignatureAlgorithmOid[] = "1.2.643.2.2.3";

// True when the bytes are one DER SEQUENCE with a definite length that ends exactly where the
// bytes end: nothing missing and nothing after it.
bool isOneCertificate(const BYTE* data, size_t length) {
  // For example, the bytes 30 82 01 0A followed by 266 content bytes make a length of 270. The
  // second byte has its top bit set, so 2 length octets follow and content becomes 0x010A = 266.
  // The header is 4 bytes, and 4 + 266 = 270 passes, while one trailing byte more (271) fails.
  // Fewer than 2 bytes, or a first byte other than 0x30, fail at once.
  if (length < 2 || data[0] != 0x30) return false;
  size_t header = 2;
  size_t content = data[1];
  if (content & 0x80) {
    size_t octets = content & 0x7f;
    // Zero length octets (an indefinite length) and more than four are refused, as is a header
    // that runs past the bytes. At most four octets keep the value within 32 bits in the loop
    // below.
    if (octets == 0 || octets > 4 || length < 2 + octets) return false;
    content = 0;
    for (size_t i = 0; i < octets; ++i) content = (content << 8) | data[2 + i];
    header += octets;
  }
  // The checks above already guarantee header <= length, so length - header cannot wrap. The first
  // test also stops header + content from overflowing.
  return content <= length - header && header + content == length;
}

// Pointers to the texts, for the structures that CryptEncodeObject takes.
std::vector<LPSTR> pointersTo(std::vector<std::string>& texts) {
  // Each pointer points into a string's own storage. The texts must therefore outlive the pointers
  // and must not be changed or added to while the pointers are in use.
  std::vector<LPSTR> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  return pointers;
}

}  // namespace

namespace dovel::csp {

std::vector<std::string> toAnsiStringList(const std::vector<std::u16string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) out.push_back(toAnsiText(text));
  return out;
}

std::vector<std::string> parseKeyValueList(const std::optional<std::u16string>& text,
                                           const std::u16string& key) {
  std::vector<std::u16string> values;
  // A missing text or an empty key gives an empty list. Each piece that splitText cuts at commas
  // is kept only if it has an '=' and its part before the first '=' equals key after trimText. The
  // part after that '=' is trimmed too, and is dropped when empty. For pieces a=1, b=2 and a= with
  // key a, only "1" comes back. Repeated values all stay, in order.
  if (!text || key.empty()) return {};
  for (const std::u16string& item : splitText(*text, u",")) {
    size_t equals = item.find(u'=');
    if (equals == std::u16string::npos) continue;
    if (trimText(item.substr(0, equals)) != key) continue;
    std::u16string value = trimText(item.substr(equals + 1));
    if (!value.empty()) values.push_back(value);
  }
  return toAnsiStringList(values);
}

}  // namespace dovel::csp

// This is a two-pass encode. The first CryptEncodeObject call, with no output buffer, only reports
// the size. The buffer is allocated to that size, and the second call writes into it. into is then
// cut to the length the second call reports, which may be less than the first. No error code is
// set here: each caller calls fail itself when this returns false.
bool TokenCSP::encodeObject(LPCSTR structType, const void* structInfo, Buffer& into,
                            const char* sizeLine, const NumberLine& allocateLine,
                            const char* encodeLine) {
  CspApi* api = CspApi::instance();
  log(kInfo, "%s", sizeLine);
  DWORD length = 0;
  if (!api->CryptEncodeObject(X509_ASN_ENCODING, structType, structInfo, nullptr, &length))
    return false;
  log(kInfo, allocateLine, static_cast<int>(length));
  if (!into.allocate(length)) return false;
  log(kInfo, "%s", encodeLine);
  if (!api->CryptEncodeObject(X509_ASN_ENCODING, structType, structInfo, into.data(), &length))
    return false;
  into.resize(length);
  return true;
}

bool TokenCSP::importCertificate(int32_t cspNumber, const std::u16string& container,
                                 const std::u16string& userPin,
                                 const std::u16string& certificateBase64) {
  // Both resets come before validation, so rejectArguments records its error on a cleared code.
  resetState();
  resetErrorCode();
  if (!checkContainerArguments(cspNumber, container, userPin) ||
      !validateCertificate(certificateBase64))
    return rejectArguments();
  // Flags 0 opens a container that already exists, unlike CRYPT_NEWKEYSET in generateCsr. The PIN
  // must be set and userKey_ fetched before the certificate can be attached to that key.
  if (!acquireContainer(cspNumber, container, 0, code::acquireContext,
                        "Acquiring CSP context for import certificate"))
    return false;
  if (!setContainerPin(userPin) || !getUserKey()) return false;

  std::string text = toAnsiText(certificateBase64);
  // The copy includes the terminating zero (size + 1), because base64Decode is given only the text
  // pointer and the output capacity, not the text length.
  certBase64A_.assign(text.c_str(), text.size() + 1);
  log(kInfo, "Certificate:");
  logText(kInfo, text);
  log(kInfo, "Certificate size (BASE64): [%d] bytes", static_cast<int>(text.size()));
  // base64DecodedSize gives the room to allocate from the text length. The exact count that
  // base64Decode returns replaces it below. A negative return means the text could not be decoded
  // into that room.
  certLength_ = static_cast<DWORD>(base64DecodedSize(text.size()));
  log(kInfo, "Allocating %d bytes of memory for BASE64 decode", static_cast<int>(certLength_));
  if (!cert_.allocate(certLength_)) return fail(code::noMemory);
  log(kInfo, "Decoding BASE64");
  int32_t decoded =
      base64Decode(reinterpret_cast<const char*>(certBase64A_.data()), cert_.data(), certLength_);
  if (decoded < 0) return fail(code::certificateSize);
  certLength_ = static_cast<DWORD>(decoded);
  log(kDebug, "Decoded certificate length: %d", static_cast<int>(certLength_));
  // The provider reads the certificate's length from its own header: hand it nothing but one
  // whole certificate, so that it never reads past what was decoded.
  if (!isOneCertificate(cert_.data(), certLength_)) {
    log(kError, "The decoded data is not one complete certificate");
    return fail(code::certificateSize);
  }
  log(kInfo, "Importing certificate in container");
  // KP_CERTIFICATE stores the decoded certificate with the user key. A refusal is reported with
  // the same certificateSize code as a bad decode.
  if (!CspApi::instance()->CryptSetKeyParam(userKey_, KP_CERTIFICATE, cert_.data(), 0))
    return fail(code::certificateSize);
  // cleanup runs here only after a successful import.
  cleanup();
  return true;
}

std::optional<std::u16string> TokenCSP::generateCsr(int32_t cspNumber,
                                                    const std::u16string& container,
                                                    const std::u16string& userPin,
                                                    const std::u16string& subjectDn,
                                                    const std::optional<std::u16string>& customOids,
                                                    int32_t usageType) {
  // Unlike importCertificate, the error code is reset only after the arguments pass, so a
  // rejection is recorded after resetState alone.
  resetState();
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateSubjectDn(subjectDn) ||
      !validateCustomOids(customOids)) {
    rejectArguments();
    return std::nullopt;
  }
  resetErrorCode();
  log(kInfo, "Generating CSR for subject: [%s]", toAnsiText(subjectDn).c_str());
  if (customOids && !customOids->empty())
    log(kInfo, "With custom OIDS: [%s]", toAnsiText(*customOids).c_str());
  // CRYPT_NEWKEYSET creates a new container under this name, so the call fails if the name already
  // exists. The delete below relies on the container having been created by this call.
  if (!acquireContainer(cspNumber, container, CRYPT_NEWKEYSET, code::acquireContext,
                        "Acquiring CSP context for key generate"))
    return std::nullopt;
  // The provider name is captured before makeCsr runs, for the separate delete call below.
  const char16_t* providerName = providerName_;

  std::optional<std::u16string> request =
      makeCsr(cspNumber, userPin, subjectDn, customOids, usageType);
  if (!request) {
    // The container was made for this request only: take it away again, so that a retry with the
    // same name can make it anew.
    log(kInfo, "Deleting the container made for the request");
    // The delete uses its own handle and the fixed type PROV_GOST_2001_DH. A failed delete is only
    // logged, and the result is still empty.
    HCRYPTPROV deleted = 0;
    if (!CspApi::instance()->CryptAcquireContextW(&deleted, container.c_str(), providerName,
                                                  PROV_GOST_2001_DH, CRYPT_DELETEKEYSET)) {
      log(kError, "The container made for the request could not be deleted");
      logLastErrorAgain();
    }
  }
  return request;
}

// Builds and signs a PKCS#10 request in the container that was just acquired. It sets the PIN,
// generates a new exchange key pair and exports its public key info. It then encodes key usage,
// optional policies and extended key usage, and packs them into an extension-request attribute.
// Finally it encodes the subject name, sizes and signs the request, and Base64-encodes it. Each
// failure sets its code through fail and returns empty. The buffers that requestInfo points into
// are members or locals that live until signing.
std::optional<std::u16string> TokenCSP::makeCsr(int32_t cspNumber, const std::u16string& userPin,
                                                const std::u16string& subjectDn,
                                                const std::optional<std::u16string>& customOids,
                                                int32_t usageType) {
  CspApi* api = CspApi::instance();
  if (!setContainerPin(userPin)) return std::nullopt;

  log(kInfo, "Generating keypair");
  // keySpec_ is set before the public key export and the signing, because both read it.
  keySpec_ = AT_KEYEXCHANGE;
  HCRYPTKEY generated = 0;
  if (!api->CryptGenKey(provider_, AT_KEYEXCHANGE, 0, &generated)) {
    fail(code::generateKey);
    return std::nullopt;
  }
  // The handle from CryptGenKey is released at once; the key pair stays in the container and is
  // opened again as userKey_. If that fetch fails, userKey_ is put back to 0 rather than left
  // holding whatever the call wrote.
  api->CryptDestroyKey(generated);
  log(kInfo, "CryptGetUserKey ");
  if (!api->CryptGetUserKey(provider_, AT_KEYEXCHANGE, &userKey_)) {
    userKey_ = 0;
    fail(code::noUserKey);
    return std::nullopt;
  }

  log(kInfo, "Getting public key info size");
  DWORD infoLength = 0;
  // The first call only sizes; the second exports into pubKeyInfo_. The inner pointers of
  // publicKeyInfo point into that buffer and are copied as they are into requestInfo, so
  // pubKeyInfo_ must not be reallocated before signing.
  if (!api->CryptExportPublicKeyInfo(provider_, keySpec_, X509_ASN_ENCODING, nullptr,
                                     &infoLength)) {
    fail(code::exportPublicKey);
    return std::nullopt;
  }
  log(kInfo, "Allocating %d bytes of memory for public key info", static_cast<int>(infoLength));
  if (!pubKeyInfo_.allocate(infoLength)) {
    fail(code::noMemory);
    return std::nullopt;
  }
  log(kInfo, "Exporting public key info");
  auto* publicKeyInfo = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pubKeyInfo_.data());
  if (!api->CryptExportPublicKeyInfo(provider_, keySpec_, X509_ASN_ENCODING, publicKeyInfo,
                                     &infoLength)) {
    fail(code::exportPublicKey);
    return std::nullopt;
  }

  BYTE keyUsageBits = 0xF0;  // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
  // One byte with no unused bits, so all eight bits of 0xF0 are encoded as given.
  CRYPT_BIT_BLOB keyUsage{1, &keyUsageBits, 0};
  if (!encodeObject(X509_KEY_USAGE, &keyUsage, pbKeyUsage_, "Getting KU extension size",
                    {"Allocating ", " bytes of memory for KU extension"},
                    "Encoding KU extension")) {
    fail(code::encodeObject);
    return std::nullopt;
  }

  std::vector<std::string> usages{usageType == 1 ? kUsageType1 : kUsageOther, kClientAuth,
                                  kEmailProtection};
  if (cspNumber == 1) usages.push_back(kProvider1Usage);
  if (cspNumber == 5) usages.push_back(kProvider5Usage);
  for (const std::string& usage : dovel::csp::parseKeyValueList(customOids, u"2.5.29.37")) {
    log(kInfo, "Added custom EKU: [%s]", usage.c_str());
    usages.push_back(usage);
  }
  // usages is not changed after this point, which keeps these pointers valid until the encode.
  std::vector<LPSTR> usagePointers = pointersTo(usages);
  CERT_ENHKEY_USAGE enhancedKeyUsage{static_cast<DWORD>(usagePointers.size()),
                                     usagePointers.data()};
  if (!encodeObject(X509_ENHANCED_KEY_USAGE, &enhancedKeyUsage, pbEnhKeyUsage_,
                    "Getting EKU extension size",
                    {"Allocating ", " bytes of memory for encoded EKU extension size"},
                    "Encoding EKU extension")) {
    fail(code::encodeObject);
    return std::nullopt;
  }

  std::vector<std::string> policies;
  // cspNumber 5 gets both fixed policies, 1 and 6 get one, and any other number gets none. Custom
  // policies come from customOids under the key 2.5.29.32. If the list ends up empty, both the
  // encode and the extension are skipped.
  if (cspNumber == 1 || cspNumber == 5 || cspNumber == 6) policies.push_back(kPolicyClass1);
  if (cspNumber == 5) policies.push_back(kPolicyClass2);
  for (const std::string& policy : dovel::csp::parseKeyValueList(customOids, u"2.5.29.32")) {
    log(kInfo, "Added custom Certificate Policy: [%s]", policy.c_str());
    policies.push_back(policy);
  }
  std::vector<CERT_POLICY_INFO> policyInfos;
  // Each policy is an OID with no qualifiers, and its pointer points into the policies strings.
  for (auto& policy : policies) policyInfos.push_back(CERT_POLICY_INFO{policy.data(), 0, nullptr});
  CERT_POLICIES_INFO policiesInfo{static_cast<DWORD>(policyInfos.size()), policyInfos.data()};
  Buffer encodedPolicies;
  if (!policyInfos.empty() &&
      !encodeObject(X509_CERT_POLICIES, &policiesInfo, encodedPolicies,
                    "Getting CERT POLICIES extension size",
                    {"Allocating ", " bytes of memory for encoded CERT POLICIES extension size"},
                    "Encoding CERT POLICIES extension")) {
    fail(code::encodeObject);
    return std::nullopt;
  }

  // Key usage, certificate policies (only when there are any) and extended key usage, none
  // critical.
  std::vector<CERT_EXTENSION> extensions;
  extensions.push_back(
      CERT_EXTENSION{const_cast<LPSTR>(kKeyUsageOid),
                     FALSE,
                     {static_cast<DWORD>(pbKeyUsage_.size()), pbKeyUsage_.data()}});
  if (!policyInfos.empty())
    extensions.push_back(
        CERT_EXTENSION{const_cast<LPSTR>(kPoliciesOid),
                       FALSE,
                       {static_cast<DWORD>(encodedPolicies.size()), encodedPolicies.data()}});
  extensions.push_back(
      CERT_EXTENSION{const_cast<LPSTR>(kEnhancedKeyUsageOid),
                     FALSE,
                     {static_cast<DWORD>(pbEnhKeyUsage_.size()), pbEnhKeyUsage_.data()}});
  // The three encoded buffers must still be alive here. encodedPolicies is a local that lasts
  // until the function returns.
  CERT_EXTENSIONS extensionList{static_cast<DWORD>(extensions.size()), extensions.data()};
  if (!encodeObject(X509_EXTENSIONS, &extensionList, pbCertExtensions_,
                    "Getting encoded cert extensions size",
                    {"Allocating ", " bytes of memory for encoded cert extensions"},
                    "Encoding cert extensions")) {
    fail(code::encodeObject);
    return std::nullopt;
  }

  // CERT_NAME_STR_REVERSE_FLAG reverses the order of the name's components relative to their order
  // in the text.
  constexpr DWORD nameType = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  DWORD nameLength = 0;
  // The size query, the allocation and the encode are chained, and any of the three failing is
  // reported as strToName. nameLength ends as the encoded length, which is used for Subject below.
  if (!api->CertStrToNameW(X509_ASN_ENCODING, subjectDn.c_str(), nameType, nullptr, nullptr,
                           &nameLength, nullptr) ||
      !pbSubjectName_.allocate(nameLength) ||
      !api->CertStrToNameW(X509_ASN_ENCODING, subjectDn.c_str(), nameType, nullptr,
                           pbSubjectName_.data(), &nameLength, nullptr)) {
    fail(code::strToName);
    return std::nullopt;
  }

  CRYPT_ATTR_BLOB extensionValue{static_cast<DWORD>(pbCertExtensions_.size()),
                                 pbCertExtensions_.data()};
  // One attribute with one value, the encoded extension list, under the extension-request OID.
  CRYPT_ATTRIBUTE extensionRequest{const_cast<LPSTR>(kExtensionRequestOid), 1, &extensionValue};
  CERT_REQUEST_INFO requestInfo{};
  requestInfo.dwVersion = 0;
  requestInfo.Subject = CERT_NAME_BLOB{nameLength, pbSubjectName_.data()};
  requestInfo.SubjectPublicKeyInfo = *publicKeyInfo;
  requestInfo.cAttribute = 1;
  requestInfo.rgAttribute = &extensionRequest;
  // The signature algorithm is given by OID only, with empty parameters.
  CRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm{const_cast<LPSTR>(kSignatureAlgorithmOid),
                                                {0, nullptr}};

  log(kInfo, "Getting csr size");
  csrLength_ = 0;
  // As in encodeObject, the call with a null output only returns the size, in csrLength_. The
  // second call signs into csr_ and sets the final length.
  if (!api->CryptSignAndEncodeCertificate(provider_, keySpec_, X509_ASN_ENCODING,
                                          X509_CERT_REQUEST_TO_BE_SIGNED, &requestInfo,
                                          &signatureAlgorithm, nullptr, nullptr, &csrLength_)) {
    fail(code::signCertificate);
    return std::nullopt;
  }
  log(kInfo, "Allocating %d bytes of memory for csr", static_cast<int>(csrLength_));
  if (!csr_.allocate(csrLength_)) {
    fail(code::noMemory);
    return std::nullopt;
  }
  log(kInfo, "Encoding csr");
  if (!api->CryptSignAndEncodeCertificate(provider_, keySpec_, X509_ASN_ENCODING,
                                          X509_CERT_REQUEST_TO_BE_SIGNED, &requestInfo,
                                          &signatureAlgorithm, nullptr, csr_.data(), &csrLength_)) {
    fail(code::signCertificate);
    return std::nullopt;
  }

  if (!encodeBase64(csr_.data(), csrLength_, csrBase64A_, kDebug,
                    {"Allocating ", " bytes of memory for BASE64"}, kDebug,
                    "Encoding csr to BASE64"))
    return std::nullopt;
  return base64Result(csrBase64A_, "csr (BASE64):");
}

// CRYPT_SILENT opens the container without provider dialogs, so anything that would need a prompt
// fails instead. The current PIN is set first; the new one is then passed through PP_CHANGE_PIN. A
// refused change is reported as acquireContext.
bool TokenCSP::changeContainerPin(int32_t cspNumber, const std::u16string& container,
                                  const std::u16string& userPin, const std::u16string& newUserPin) {
  resetState();
  resetErrorCode();
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateUserPin(newUserPin))
    return rejectArguments();
  if (!acquireContainer(cspNumber, container, CRYPT_SILENT, code::acquireContext,
                        "Acquiring CSP context for key generate"))
    return false;
  if (!setContainerPin(userPin)) return false;
  log(kInfo, "Changing PIN for container");
  if (!putAnsiSecret(newUserPin, userPinNewA_)) return fail(code::invalidParameters);
  // The record points into userPinNewA_, filled by putAnsiSecret just above, which must stay
  // unchanged until CryptSetProvParam returns.
  PIN_CHANGE_RECORD record{0, reinterpret_cast<LPSTR>(userPinNewA_.data())};
  if (!CspApi::instance()->CryptSetProvParam(provider_, PP_CHANGE_PIN,
                                             reinterpret_cast<const BYTE*>(&record), 0))
    return fail(code::acquireContext);
  cleanup();
  return true;
}

// Tests the PIN already set on provider by hashing a fixed sample and signing it. Any failed step,
// from creating the hash onward, counts as an incorrect PIN. The sample is hashed with its
// terminating zero, 12 bytes.
bool TokenCSP::checkContainerPin(HCRYPTPROV provider) {
  CspApi* api = CspApi::instance();
  static const char kSample[] = "SAMPLE_DATA";
  HCRYPTHASH hash = 0;
  bool ok = api->CryptCreateHash(provider, CALG_GR3411, 0, 0, &hash) &&
            api->CryptHashData(hash, reinterpret_cast<const BYTE*>(kSample), sizeof kSample, 0);
  DWORD keySpec = AT_KEYEXCHANGE;
  DWORD length = 0;
  // Sizing with the exchange key is tried first; if that fails, the signature key is tried.
  // Whichever key spec succeeds is used for the real signature, into a buffer of the reported
  // length, and only that signing decides the result.
  if (ok && !api->CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length)) {
    keySpec = AT_SIGNATURE;
    ok = api->CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length);
  }
  std::vector<BYTE> signature(ok ? length : 0);
  ok = ok && api->CryptSignHashW(hash, keySpec, nullptr, 0, signature.data(), &length);
  // The hash is destroyed whenever it was created, whichever later step failed.
  if (hash != 0) api->CryptDestroyHash(hash);
  log(kInfo, ok ? "Container's pin code is correct." : "Container's pin code is incorrect.");
  return ok;
}

// Logs the ID of every property on the certificate context. For the key provider property only, it
// also logs the container and provider names. A failed read skips that property.
void TokenCSP::dumpCertProperties(PCCERT_CONTEXT certificate) {
  CspApi* api = CspApi::instance();
  // Passing 0 starts the enumeration and passing the last ID gets the next one; 0 ends it.
  for (DWORD property = api->CertEnumCertificateContextProperties(certificate, 0); property != 0;
       property = api->CertEnumCertificateContextProperties(certificate, property)) {
    log(kDebug, "--- > property found: [%d]", static_cast<int>(property));
    if (property != CERT_KEY_PROV_INFO_PROP_ID) continue;
    DWORD size = 0;
    if (!api->CertGetCertificateContextProperty(certificate, property, nullptr, &size)) continue;
    log(kDebug, "--> provInfo2Size (CRYPT_KEY_PROV_INFO): %d", static_cast<int>(size));
    // Words, so that the record at the start of the block is aligned.
    std::vector<uint64_t> block(size / sizeof(uint64_t) + 1);
    // block holds size / 8 + 1 words, so size 100 gives 13 words, 104 bytes, always at least size
    // bytes.
    if (!api->CertGetCertificateContextProperty(certificate, property, block.data(), &size))
      continue;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    // A null name is logged as an empty text.
    auto text = [](LPCWSTR name) { return name == nullptr ? std::string() : toAnsiText(name); };
    log(kDebug, "--> Link: [%s], provider: [%s]", text(info->pwszContainerName).c_str(),
        text(info->pwszProvName).c_str());
  }
}
