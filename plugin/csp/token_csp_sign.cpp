// TokenCSP: hash and sign (GOST R 34.11-94 hash made by the provider, raw GOST R 34.10-2001
// signature of it) and CMS SignedData, over the bytes of a wide text, an 8-bit text or a file.
#include <cstdio>
#include <string>

#include "cspapi.h"
#include "filetosign.h"
#include "logger.h"
#include "textconv.h"
#include "token_csp.h"

using namespace dovel::csp;

namespace {

// Bytes as "0x%x, " one after the other.
std::string byteList(const BYTE* bytes, size_t length) {
  // For example, bytes 0x0A and 0xFF give "0xa, 0xff, ", with no leading zeros and a trailing
  // separator. Each item is at most 6 characters plus the zero, so item[8] holds it.
  std::string line;
  char item[8];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(item, sizeof item, "0x%x, ", bytes[i]);
    line += item;
  }
  return line;
}

// The hash algorithm OID handed to the CMS signer. It is a non-const array because pszObjId takes
// a non-const pointer.
char gost3411Oid[] = "1.2.643.2.2.9";

// The three error codes handed to readFileToSignLogged, which reports them through setErrorCode.
constexpr dovel::common::FileToSignCodes fileCodes{code::openFile, code::fileTooLarge,
                                                   code::noMemory};

}  // namespace

// ---- entries --------------------------------------------------------------------------------

std::optional<dovel::common::FileBytes> TokenCSP::fileToSign(int32_t cspNumber,
                                                             const std::u16string& container,
                                                             const std::u16string& userPin,
                                                             const std::string& fileName) {
  // Checks the same arguments as the signing calls plus the file name, then reads the file up to
  // limits::maxLargeFileBytes. Read errors reach the error code through the lambda, and an empty
  // result means nothing should be signed. State is not reset here; hashSign and signPkcs7 do
  // that.
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateFileName(fileName)) {
    rejectArguments();
    return std::nullopt;
  }
  return dovel::common::readFileToSignLogged(
      currentLogger(), fileName, limits::maxLargeFileBytes, fileCodes,
      [this](int32_t errorCode) { setErrorCode(errorCode); });
}

std::vector<std::u16string> TokenCSP::hashSignDataW(int32_t cspNumber,
                                                    const std::u16string& container,
                                                    const std::u16string& userPin,
                                                    const std::u16string& data,
                                                    CertificateSource source) {
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateDataW(data)) {
    rejectArguments();
    return {};
  }
  // The text is signed as the bytes that utf16leBytes gives, not in its ANSI form, so the same
  // characters passed to hashSignDataA can hash differently.
  std::vector<BYTE> bytes = utf16leBytes(data);
  log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", static_cast<int>(bytes.size()));
  return hashSign(cspNumber, container, userPin, bytes.data(), bytes.size(), source);
}

std::vector<std::u16string> TokenCSP::hashSignDataA(int32_t cspNumber,
                                                    const std::u16string& container,
                                                    const std::u16string& userPin,
                                                    const std::string& data,
                                                    CertificateSource source) {
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateData(data)) {
    rejectArguments();
    return {};
  }
  // Every byte, zero bytes included.
  log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", static_cast<int>(data.size()));
  return hashSign(cspNumber, container, userPin, reinterpret_cast<const BYTE*>(data.data()),
                  data.size(), source);
}

std::vector<std::u16string> TokenCSP::hashSignFile(int32_t cspNumber,
                                                   const std::u16string& container,
                                                   const std::u16string& userPin,
                                                   const std::string& fileName,
                                                   CertificateSource source) {
  // fileToSign has already checked the arguments, and bytes lives until this call returns.
  auto bytes = fileToSign(cspNumber, container, userPin, fileName);
  if (!bytes) return {};
  return hashSign(cspNumber, container, userPin, bytes->data(), bytes->size(), source);
}

std::optional<std::u16string> TokenCSP::signDataW(int32_t cspNumber,
                                                  const std::u16string& container,
                                                  const std::u16string& userPin,
                                                  const std::u16string& data, int32_t detached,
                                                  CertificateSource source) {
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateDataW(data)) {
    rejectArguments();
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "String to sign:");
  // The wide text goes to the logger directly, and only when a logger is set.
  if (Logger* logger = currentLogger()) logger->writeWide(Logger::LEVEL_DEBUG, data.c_str());
  std::vector<BYTE> bytes = utf16leBytes(data);
  log(Logger::LEVEL_DEBUG, "String length (bytes): %d", static_cast<int>(bytes.size()));
  return signPkcs7(cspNumber, container, userPin, bytes.data(), bytes.size(), detached, source);
}

std::optional<std::u16string> TokenCSP::signDataA(int32_t cspNumber,
                                                  const std::u16string& container,
                                                  const std::u16string& userPin,
                                                  const std::string& data, int32_t detached,
                                                  CertificateSource source) {
  if (!checkContainerArguments(cspNumber, container, userPin) || !validateData(data)) {
    rejectArguments();
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "String to sign:");
  logText(Logger::LEVEL_DEBUG, data);
  log(Logger::LEVEL_DEBUG, "String length (bytes): %d", static_cast<int>(data.size()));
  // Every byte, zero bytes included.
  return signPkcs7(cspNumber, container, userPin, reinterpret_cast<const BYTE*>(data.data()),
                   data.size(), detached, source);
}

std::optional<std::u16string> TokenCSP::signFile(int32_t cspNumber, const std::u16string& container,
                                                 const std::u16string& userPin,
                                                 const std::string& fileName, int32_t detached,
                                                 CertificateSource source) {
  auto bytes = fileToSign(cspNumber, container, userPin, fileName);
  if (!bytes) return std::nullopt;
  return signPkcs7(cspNumber, container, userPin, bytes->data(), bytes->size(), detached, source);
}

// ---- workers --------------------------------------------------------------------------------

std::vector<std::u16string> TokenCSP::hashSign(int32_t cspNumber, const std::u16string& container,
                                               const std::u16string& userPin, const BYTE* data,
                                               size_t length, CertificateSource source) {
  // Hashes the bytes with the provider (CALG_GR3411) and signs the hash with the key that
  // openSigningKey chose. It returns three Base64 texts, in order: the hash, the signature and the
  // reversed signature. Any failure gives an empty list with the error code set.
  resetState();
  resetErrorCode();
  CspApi* api = CspApi::instance();
  if (!openSigningKey(cspNumber, container, "Acquiring CSP context for container by unique name",
                      source, userPin))
    return {};

  log(Logger::LEVEL_INFO, "Creating hash");
  // A failed creation puts hashObject_ back to 0, so no stale handle remains.
  if (!api->CryptCreateHash(provider_, CALG_GR3411, 0, 0, &hashObject_)) {
    hashObject_ = 0;
    fail(code::hashData);
    return {};
  }
  log(Logger::LEVEL_INFO, "Hashing data");
  // CryptHashData takes a DWORD length, so longer input is refused rather than cut.
  if (length > UINT32_MAX ||
      !api->CryptHashData(hashObject_, data, static_cast<DWORD>(length), 0)) {
    fail(code::hashData);
    return {};
  }
  log(Logger::LEVEL_INFO, "Getting hash size");
  DWORD hashSize = 0;
  DWORD hashSizeLength = sizeof hashSize;
  // HP_HASHSIZE is read only for the log; the value's real length comes back from HP_HASHVAL
  // below.
  if (!api->CryptGetHashParam(hashObject_, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize),
                              &hashSizeLength, 0)) {
    fail(code::hashParam);
    return {};
  }
  log(Logger::LEVEL_DEBUG, "hash size: %d", static_cast<int>(hashSize));
  log(Logger::LEVEL_INFO, "Getting hash value");
  // hashLength_ goes in as the capacity of hashValue_ and comes back as the bytes written. A
  // result larger than the capacity counts as a failure.
  hashLength_ = sizeof hashValue_;
  if (!api->CryptGetHashParam(hashObject_, HP_HASHVAL, hashValue_, &hashLength_, 0) ||
      hashLength_ > sizeof hashValue_) {
    fail(code::hashParam);
    return {};
  }
  log(Logger::LEVEL_INFO, "Binary HASH value is: ");
  logText(Logger::LEVEL_DEBUG, byteList(hashValue_, hashLength_));
  if (!encodeBase64(hashValue_, hashLength_, hashBase64A_, Logger::LEVEL_DEBUG,
                    {"Allocating ", " bytes of memory for BASE64"}, Logger::LEVEL_INFO,
                    "Encoding hash to BASE64"))
    return {};
  log(Logger::LEVEL_INFO, "Hash (BASE64): %s", reinterpret_cast<const char*>(hashBase64A_.data()));

  log(Logger::LEVEL_INFO, "Generating sign");
  // The same capacity-in, length-out pattern for signature_, with keySpec_ as openSigningKey left
  // it.
  signatureLength_ = sizeof signature_;
  if (!api->CryptSignHashW(hashObject_, keySpec_, nullptr, 0, signature_, &signatureLength_) ||
      signatureLength_ > sizeof signature_) {
    fail(code::signHash);
    return {};
  }
  log(Logger::LEVEL_INFO, "Binary SIGNATURE value is: ");
  logText(Logger::LEVEL_DEBUG, byteList(signature_, signatureLength_));
  if (!encodeBase64(signature_, signatureLength_, signatureBase64A_, Logger::LEVEL_INFO,
                    {"Allocating ", " bytes of memory for BASE64 encode"}, Logger::LEVEL_INFO,
                    "Encoding BASE64"))
    return {};
  log(Logger::LEVEL_INFO, "Sign (BASE64): %s",
      reinterpret_cast<const char*>(signatureBase64A_.data()));

  log(Logger::LEVEL_INFO, "Mirroring sign");
  // The byte order is reversed, so a signature 01 02 03 becomes 03 02 01.
  for (DWORD i = 0; i < signatureLength_; ++i)
    mirroredSignature_[i] = signature_[signatureLength_ - 1 - i];
  if (!encodeBase64(mirroredSignature_, signatureLength_, signatureMirrorBase64A_,
                    Logger::LEVEL_INFO, {"Allocating ", " bytes of memory for BASE64 encode"},
                    Logger::LEVEL_INFO, "Encoding BASE64"))
    return {};
  log(Logger::LEVEL_INFO, "Sign mirrored (BASE64): %s",
      reinterpret_cast<const char*>(signatureMirrorBase64A_.data()));

  std::vector<std::u16string> result = {base64Text(hashBase64A_), base64Text(signatureBase64A_),
                                        base64Text(signatureMirrorBase64A_)};
  cleanup();
  return result;
}

// Builds a CMS SignedData message. It uses the key and certificate from openSigningKey, links the
// certificate to its key, and adds one signer with the certificate included. The content goes in
// with a single update, and the encoded message is read back and Base64-encoded. A nonzero
// detached value leaves the content out of the message.
std::optional<std::u16string> TokenCSP::signPkcs7(int32_t cspNumber,
                                                  const std::u16string& container,
                                                  const std::u16string& userPin, const BYTE* data,
                                                  size_t length, int32_t detached,
                                                  CertificateSource source) {
  resetState();
  resetErrorCode();
  CspApi* api = CspApi::instance();
  if (!openSigningKey(cspNumber, container, "Acquiring CSP context for container by name", source,
                      userPin))
    return std::nullopt;

  // The record that links the certificate to its key; the texts are copies the call can read.
  std::u16string containerName = container;
  std::u16string providerName = providerName_;
  // dwKeySpec follows keySpec_, so after the AT_SIGNATURE retry in openSigningKey the link names
  // that key.
  CRYPT_KEY_PROV_INFO provInfo{};
  provInfo.pwszContainerName = containerName.data();
  provInfo.pwszProvName = providerName.data();
  provInfo.dwProvType = providerType_;
  provInfo.dwFlags = 0;
  provInfo.cProvParam = 0;
  provInfo.rgProvParam = nullptr;
  provInfo.dwKeySpec = keySpec_;
  log(Logger::LEVEL_DEBUG, "Linking certificate with key");
  if (!api->CertSetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, 0,
                                              &provInfo)) {
    fail(code::linkCertificate);
    return std::nullopt;
  }

  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = sizeof signer;
  // pCertInfo and the certificate blob both point into certificate_, which must stay open until
  // the message is encoded.
  signer.pCertInfo = certificate_->pCertInfo;
  signer.hCryptProv = provider_;
  signer.dwKeySpec = keySpec_;
  // Only the OID is set; the algorithm parameters stay empty from the zero initialisation.
  signer.HashAlgorithm.pszObjId = gost3411Oid;
  CERT_BLOB certificateBlob{certificate_->cbCertEncoded, certificate_->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO signedInfo{};
  signedInfo.cbSize = sizeof signedInfo;
  signedInfo.cSigners = 1;
  signedInfo.rgSigners = &signer;
  signedInfo.cCertEncoded = 1;
  signedInfo.rgCertEncoded = &certificateBlob;

  // Both CryptMsgCalculateEncodedLength and CryptMsgUpdate take a DWORD length, so longer input is
  // refused.
  if (length > UINT32_MAX) {
    fail(code::messageLength);
    return std::nullopt;
  }
  DWORD dataLength = static_cast<DWORD>(length);
  log(Logger::LEVEL_DEBUG, "Calculate message length.");
  // The calculated length is the room allocated for the message, and 0 means failure. The real
  // length from CryptMsgGetParam replaces it and must not exceed the buffer.
  signedDataLength_ = api->CryptMsgCalculateEncodedLength(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &signedInfo, nullptr, dataLength);
  if (signedDataLength_ == 0) {
    fail(code::messageLength);
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "Encoded data length: %d", static_cast<int>(signedDataLength_));
  if (detached) log(Logger::LEVEL_DEBUG, "Detached signature.");
  if (!signedData_.allocate(signedDataLength_)) {
    fail(code::noMemory);
    return std::nullopt;
  }

  // The message signs with the provider context: a failure closes it first and only then runs
  // the cleanup, which releases that context. It is closed on every path out of this block.
  struct Message {
    CspApi* api;
    HCRYPTMSG handle = nullptr;
    ~Message() { close(); }
    void close() {
      if (handle != nullptr) api->CryptMsgClose(handle);
      handle = nullptr;
    }
  } message{api};
  log(Logger::LEVEL_DEBUG, "Open message to encode.");
  // With CMSG_DETACHED_FLAG the content is hashed and signed but not stored in the message.
  message.handle = api->CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED,
                                             &signedInfo, nullptr, nullptr);
  if (message.handle == nullptr) {
    fail(code::message);
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "The message to be encoded has been opened.");
  log(Logger::LEVEL_DEBUG, "Add content to message.");
  // For empty input, a pointer to this byte is passed with length 0, so the call never gets a null
  // data pointer. TRUE marks this as the final update: the whole content goes in at once.
  static const BYTE nothing = 0;
  if (!api->CryptMsgUpdate(message.handle, length != 0 ? data : &nothing, dataLength, TRUE)) {
    message.close();
    fail(code::message);
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "Content has been added to the encoded message.");
  log(Logger::LEVEL_DEBUG, "Get message data.");
  // signedDataLength_ goes in as the buffer size and comes back as the bytes written.
  if (!api->CryptMsgGetParam(message.handle, CMSG_CONTENT_PARAM, 0, signedData_.data(),
                             &signedDataLength_) ||
      signedDataLength_ > signedData_.size()) {
    message.close();
    fail(code::message);
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "Message encoded successfully.");
  message.close();

  if (!encodeBase64(signedData_.data(), signedDataLength_, signedDataBase64A_, Logger::LEVEL_DEBUG,
                    {"Allocating ", " bytes of memory for BASE64 encode"}, Logger::LEVEL_DEBUG,
                    "Encoding signature to BASE64"))
    return std::nullopt;
  return base64Result(signedDataBase64A_, "Signed message (BASE64):");
}
