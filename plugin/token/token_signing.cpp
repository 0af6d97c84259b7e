// TokenApi: PKCS#7 signatures through the vendor extension, and GOST R 34.11-94 hashes with a
// raw GOST R 34.10-2001 signature made by the token.
#include <algorithm>
#include <cstring>
#include <new>

#include "filetosign.h"
#include "logger.h"
#include "textconv.h"
#include "token_api.h"
#include "token_check.h"
#include "token_internal.h"

using namespace dovel::token;

namespace {

// A file to sign that cannot be read is reported as the sign step's failures.
constexpr dovel::common::FileToSignCodes fileCodes{code::signInitFailed, code::signFailed,
                                                   code::noMemory};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The bytes each form of the data signs, after its argument checks

std::optional<std::vector<uint8_t>> TokenApi::wideDataToSign(int32_t slot, const std::u16string& id,
                                                             const std::u16string& userPin,
                                                             const std::u16string& data) {
  // Slot, id and PIN are checked before the text, and the checks short-circuit, so the text is not
  // examined when the slot, id or PIN is refused; any refusal goes through rejectArguments and
  // yields no bytes.
  if (!checkSlotIdPin(slot, id, userPin) || !validateDataW(data)) {
    rejectArguments();
    return std::nullopt;
  }
  // The bytes signed are the converted form of the text, so the length logged is a byte count and
  // not a character count.
  std::vector<uint8_t> bytes = utf16leBytes(data);
  log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", int(bytes.size()));
  return bytes;
}

// Unlike the other forms, the narrow string is not converted or copied here: only the check result
// is returned, and callers sign the string's own bytes.
bool TokenApi::acceptDataToSign(int32_t slot, const std::u16string& id,
                                const std::u16string& userPin, const std::string& data) {
  // The result of rejectArguments is handed straight back as this function's result.
  if (!checkSlotIdPin(slot, id, userPin) || !validateData(data)) return rejectArguments();
  // Every byte is signed, zero bytes included.
  log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", int(data.size()));
  return true;
}

std::optional<std::vector<uint8_t>> TokenApi::base64DataToSign(int32_t slot,
                                                               const std::u16string& id,
                                                               const std::u16string& userPin,
                                                               const std::string& base64Data) {
  // The BASE64 text itself is validated before any decoding is attempted.
  if (!checkSlotIdPin(slot, id, userPin) || !validateData(base64Data)) {
    rejectArguments();
    return std::nullopt;
  }
  // A decoding failure comes back as an empty optional and is passed on unchanged; the length is
  // logged only when decoding succeeded.
  auto bytes = decodeBase64(base64Data, {"Allocating ", " bytes of memory for BASE64 encode"});
  if (bytes) log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", int(bytes->size()));
  return bytes;
}

// The caller chooses the size limit: signFile passes the larger limit only for detached
// signatures, and hashSignFile always passes it.
std::optional<dovel::common::FileBytes> TokenApi::fileToSign(int32_t slot, const std::u16string& id,
                                                             const std::u16string& userPin,
                                                             const std::string& fileName,
                                                             uint64_t limit) {
  if (!checkSlotIdPin(slot, id, userPin) || !validateFileName(fileName)) {
    rejectArguments();
    return std::nullopt;
  }
  // Read failures are reported with the sign step's codes from fileCodes, and the lambda lets the
  // reader record its code on this object.
  return dovel::common::readFileToSignLogged(
      currentLogger(), fileName, limit, fileCodes,
      [this](int32_t errorCode) { setErrorCode(errorCode); });
}

// ---------------------------------------------------------------------------------------------
// PKCS#7 signatures

bool TokenApi::failKeyMismatch(const char* reason, const char* call, CK_RV rv) {
  // Returns false in every case so that callers can return its result; the PKCS#11 code is logged
  // only when a call name is given, and the two calls that pass only a reason log no library code.
  setErrorCode(code::keyNotFound);
  if (Logger* logger = currentLogger(); logger != nullptr && call != nullptr)
    logger->logPkcs11Error(call, rv);
  // An unset id_ is logged as an empty string.
  log(Logger::LEVEL_ERROR, "%s with id=[%s]", reason, id_ ? id_->c_str() : "");
  closeSession();
  return false;
}

std::optional<std::u16string> TokenApi::signPkcs7(int32_t slot, const std::u16string& id,
                                                  const std::u16string& userPin,
                                                  const uint8_t* data, size_t length,
                                                  int32_t detached) {
  // The scope object lives until the function returns, so its destructor runs on every return path
  // below.
  OperationScope scope(*this);
  initVariables(&id);
  // Slot, then the certificate found by id, then the user login: each step reports its own
  // failure, so nothing more is reported here. certificates_[0] is used below.
  if (!selectSlot(slot) || !findCertificateById() || !loginUser(userPin)) return std::nullopt;

  log(Logger::LEVEL_INFO, "Generating PKCS7 signature, %s", detached ? "DETACHED" : "ATTACHED");
  ModuleBuffer signedData(*this, entries_.freeBuffer);
  CK_BYTE empty = 0;
  // With zero length the call gets the address of a local zero byte instead of data, which may be
  // null for an empty input; the length of 0 keeps that byte out of what is signed.
  const CK_BYTE* bytes = length ? data : &empty;
  // The library chooses the private key by the certificate's id.
  auto envelopeGiven = [&] { return signedData.data != nullptr; };
  const auto pkcs7Sign = entries_.pkcs7Sign.checked(CKR_GENERAL_ERROR, envelopeGiven);
  // The last argument is exactly 1 for any nonzero detached and 0 otherwise.
  CK_RV rv =
      callQuietly(pkcs7Sign, session_, const_cast<CK_BYTE_PTR>(bytes), length, certificates_[0],
                  &signedData.data, &signedData.length, 0, nullptr, 0, detached ? 1 : 0);
  // This code is reported as keyNotFound, not pkcs7Failed, and the library's code is logged under
  // the call's name.
  if (rv == CKR_KEY_HANDLE_INVALID) {
    // The library's answer when none of the id's private keys belongs to the certificate.
    failKeyMismatch("No private key matches the certificate", pkcs7Sign.name, rv);
    return std::nullopt;
  }
  if (rv != CKR_OK) {
    // Every other library failure maps to pkcs7Failed.
    failCall(pkcs7Sign.name, rv, code::pkcs7Failed);
    return std::nullopt;
  }
  // A library that signs with another key of the id (whatever it answers) is not believed: the
  // page gets no signature that the certificate it carries would refuse.
  auto certificate = readCertificateValue(certificates_[0], false);
  // If the certificate's value cannot be read, no signature is returned.
  if (!certificate) return std::nullopt;
  // The original bytes are passed as well as the envelope, so a detached envelope, which does not
  // carry the data, can still be checked.
  if (!certificateVerifiesSignedData(*certificate, signedData.data, signedData.length, bytes,
                                     length)) {
    failKeyMismatch("Signature does not verify with the certificate");
    return std::nullopt;
  }
  // The envelope is returned BASE64-encoded; the label is the text logged with it.
  return base64Result(signedData.data, signedData.length, "Sign (BASE64):");
}

std::optional<std::u16string> TokenApi::signDataW(int32_t slot, const std::u16string& id,
                                                  const std::u16string& userPin,
                                                  const std::u16string& data, int32_t detached) {
  // Each wrapper checks its own form of the data first, then passes the same slot, id and PIN on
  // to the signing step.
  auto bytes = wideDataToSign(slot, id, userPin, data);
  if (!bytes) return std::nullopt;
  return signPkcs7(slot, id, userPin, bytes->data(), bytes->size(), detached);
}

std::optional<std::u16string> TokenApi::signDataA(int32_t slot, const std::u16string& id,
                                                  const std::u16string& userPin,
                                                  const std::string& data, int32_t detached) {
  if (!acceptDataToSign(slot, id, userPin, data)) return std::nullopt;
  return signPkcs7(slot, id, userPin, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                   detached);
}

std::optional<std::u16string> TokenApi::signDataBase64(int32_t slot, const std::u16string& id,
                                                       const std::u16string& userPin,
                                                       const std::string& base64Data,
                                                       int32_t detached) {
  auto bytes = base64DataToSign(slot, id, userPin, base64Data);
  if (!bytes) return std::nullopt;
  return signPkcs7(slot, id, userPin, bytes->data(), bytes->size(), detached);
}

std::optional<std::u16string> TokenApi::signFile(int32_t slot, const std::u16string& id,
                                                 const std::u16string& userPin,
                                                 const std::string& fileName, int32_t detached) {
  // A detached signature allows files up to maxLargeFileBytes; an attached one allows files only
  // up to maxFileBytes.
  auto bytes = fileToSign(slot, id, userPin, fileName,
                          detached ? limits::maxLargeFileBytes : limits::maxFileBytes);
  if (!bytes) return std::nullopt;
  return signPkcs7(slot, id, userPin, bytes->data(), bytes->size(), detached);
}

// ---------------------------------------------------------------------------------------------
// Hash and raw signature

std::vector<std::u16string> TokenApi::hashSign(int32_t slot, const std::u16string& id,
                                               const std::u16string& userPin, const uint8_t* data,
                                               size_t length) {
  OperationScope scope(*this);
  initVariables(&id);
  // No login here: the PIN goes to findPrivateKeyById, which fills privateKeys_ with the keys used
  // below.
  if (!selectSlot(slot) || !findPrivateKeyById(userPin)) return {};
  // The certificate of the id, when it has one, says which of its keys may sign: the signature
  // must verify with it. Without one, a single key is the id's key; of several, none is.
  std::optional<std::vector<uint8_t>> certificate;
  // A false result stops the call; an id without a certificate leaves the optional empty and goes
  // on.
  if (!readIdCertificate(certificate)) return {};
  // For example, no certificate and two keys fails with keyNotFound, while no certificate and one
  // key lets that key sign with no verification.
  if (!certificate && privateKeys_.size() > 1) {
    failKeyMismatch("More than one private key and no certificate to choose by");
    return {};
  }

  log(Logger::LEVEL_INFO, "Initizlizing hash generation");
  auto hashParams = gostHashParams;
  // The mechanism needs a non-const parameter pointer, so the GOST parameters are copied into a
  // local first.
  CK_MECHANISM digest = {CKM_GOSTR3411, hashParams.data(), hashParams.size()};
  if (!callOrEnd(functions_.digestInit(), code::digestInitFailed, session_, &digest)) return {};
  log(Logger::LEVEL_INFO, "Generating hash");
  CK_BYTE hash[32] = {};
  CK_ULONG hashLength = sizeof hash;
  CK_BYTE empty = 0;
  // The digest counts as complete only when it filled all 32 bytes of hash.
  auto wholeHash = [&] { return hashLength == sizeof hash; };
  // An empty input gets the same zero-byte pointer as in signPkcs7.
  if (!callOrEnd(functions_.digest().checked(CKR_GENERAL_ERROR, wholeHash), code::digestFailed,
                 session_, length ? const_cast<CK_BYTE_PTR>(data) : &empty, length, hash,
                 &hashLength))
    return {};
  log(Logger::LEVEL_INFO, "Binary HASH value is: ");
  // The whole 32-byte buffer is encoded; the check above ensured that all of it was written.
  auto hashBase64 = encodeBase64(hash, sizeof hash);
  if (!hashBase64) return {};
  log(Logger::LEVEL_INFO, "Hash (BASE64): %s", hashBase64->c_str());

  // Declared outside the loop so that the signature that verified is still there after the break.
  CK_BYTE signature[64] = {};
  // The id's keys in turn until one's signature verifies with the certificate.
  for (size_t k = 0;; ++k) {
    log(Logger::LEVEL_INFO, "Initializing sign");
    CK_MECHANISM sign = {CKM_GOSTR3410, nullptr, 0};
    // Each key gets its own SignInit, because in PKCS#11 a completed C_Sign ends the signing
    // operation.
    if (!callOrEnd(functions_.signInit(), code::signInitFailed, session_, &sign, privateKeys_[k]))
      return {};
    log(Logger::LEVEL_INFO, "Generating sign");
    // Reset on every pass because the sign call overwrites the length it is given.
    CK_ULONG signatureLength = sizeof signature;
    auto wholeSignature = [&] { return signatureLength == sizeof signature; };
    // What is signed is the 32-byte hash, not the data.
    if (!callOrEnd(functions_.sign().checked(CKR_GENERAL_ERROR, wholeSignature), code::signFailed,
                   session_, hash, sizeof hash, signature, &signatureLength))
      return {};
    // Without a certificate there is exactly one key (checked above), so the loop ends at k = 0.
    if (!certificate ||
        certificateVerifiesHash(*certificate, hash, sizeof hash, signature, sizeof signature))
      break;
    // The last key's signature did not verify either: the call fails with keyNotFound.
    if (k + 1 == privateKeys_.size()) {
      failKeyMismatch("No private key matches the certificate");
      return {};
    }
    // The key number in the log is counted from 1.
    log(Logger::LEVEL_WARN,
        "Signature of private key #[%d] does not verify with the certificate, "
        "trying the next key",
        int(k + 1));
  }
  log(Logger::LEVEL_INFO, "Binary SIGNATURE value is: ");
  auto signatureBase64 = encodeBase64(signature, sizeof signature);
  if (!signatureBase64) return {};
  log(Logger::LEVEL_INFO, "Sign (BASE64): %s", signatureBase64->c_str());

  // The same signature in the other byte order, for pages that need it.
  log(Logger::LEVEL_INFO, "Mirroring sign");
  CK_BYTE mirror[64];
  // The whole 64 bytes are reversed: byte 0 becomes byte 63.
  std::reverse_copy(std::begin(signature), std::end(signature), mirror);
  auto mirrorBase64 = encodeBase64(mirror, sizeof mirror);
  if (!mirrorBase64) return {};
  log(Logger::LEVEL_INFO, "Sign mirrored (BASE64): %s", mirrorBase64->c_str());

  // The result is in the order hash, signature, mirrored signature; every failure returns an empty
  // vector instead.
  std::vector<std::u16string> result{fromAnsi(*hashBase64), fromAnsi(*signatureBase64),
                                     fromAnsi(*mirrorBase64)};
  // The session is closed here only on success; the failure paths are left to the called steps.
  closeSession();
  return result;
}

std::vector<std::u16string> TokenApi::hashSignDataW(int32_t slot, const std::u16string& id,
                                                    const std::u16string& userPin,
                                                    const std::u16string& data) {
  auto bytes = wideDataToSign(slot, id, userPin, data);
  if (!bytes) return {};
  return hashSign(slot, id, userPin, bytes->data(), bytes->size());
}

std::vector<std::u16string> TokenApi::hashSignDataA(int32_t slot, const std::u16string& id,
                                                    const std::u16string& userPin,
                                                    const std::string& data) {
  if (!acceptDataToSign(slot, id, userPin, data)) return {};
  return hashSign(slot, id, userPin, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::vector<std::u16string> TokenApi::hashSignDataBase64(int32_t slot, const std::u16string& id,
                                                         const std::u16string& userPin,
                                                         const std::string& base64Data) {
  auto bytes = base64DataToSign(slot, id, userPin, base64Data);
  if (!bytes) return {};
  return hashSign(slot, id, userPin, bytes->data(), bytes->size());
}

std::vector<std::u16string> TokenApi::hashSignFile(int32_t slot, const std::u16string& id,
                                                   const std::u16string& userPin,
                                                   const std::string& fileName) {
  // A file to hash is always allowed up to maxLargeFileBytes.
  auto bytes = fileToSign(slot, id, userPin, fileName, limits::maxLargeFileBytes);
  if (!bytes) return {};
  return hashSign(slot, id, userPin, bytes->data(), bytes->size());
}
