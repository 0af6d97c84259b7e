// TokenApi: PKCS#7 signatures through the vendor extension, and GOST R 34.11-94 hashes with a
// raw GOST R 34.10-2001 signature made by the token.
#include <algorithm>
#include <cstring>
#include <new>

#include "filetosign.h"
#include "logger.h"
#include "textconv.h"
#include "token_api.h"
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
  if (!checkSlotIdPin(slot, id, userPin) || !validateDataW(data)) {
    rejectArguments();
    return std::nullopt;
  }
  std::vector<uint8_t> bytes = utf16leBytes(data);
  log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", int(bytes.size()));
  return bytes;
}

bool TokenApi::acceptDataToSign(int32_t slot, const std::u16string& id,
                                const std::u16string& userPin, const std::string& data) {
  if (!checkSlotIdPin(slot, id, userPin) || !validateData(data)) return rejectArguments();
  // Every byte is signed, zero bytes included.
  log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", int(data.size()));
  return true;
}

std::optional<std::vector<uint8_t>> TokenApi::base64DataToSign(int32_t slot,
                                                               const std::u16string& id,
                                                               const std::u16string& userPin,
                                                               const std::string& base64Data) {
  if (!checkSlotIdPin(slot, id, userPin) || !validateData(base64Data)) {
    rejectArguments();
    return std::nullopt;
  }
  auto bytes = decodeBase64(base64Data, "Allocating %llu bytes of memory for BASE64 encode");
  if (bytes) log(Logger::LEVEL_DEBUG, "Data length = [%d] bytes", int(bytes->size()));
  return bytes;
}

std::optional<std::vector<uint8_t>> TokenApi::fileToSign(int32_t slot, const std::u16string& id,
                                                         const std::u16string& userPin,
                                                         const std::string& fileName,
                                                         uint64_t limit) {
  if (!checkSlotIdPin(slot, id, userPin) || !validateFileName(fileName)) {
    rejectArguments();
    return std::nullopt;
  }
  return dovel::common::readFileToSignLogged(
      currentLogger(), fileName, limit, fileCodes,
      [this](int32_t errorCode) { setErrorCode(errorCode); });
}

// ---------------------------------------------------------------------------------------------
// PKCS#7 signatures

std::optional<std::u16string> TokenApi::signPkcs7(int32_t slot, const std::u16string& id,
                                                  const std::u16string& userPin,
                                                  const uint8_t* data, size_t length,
                                                  int32_t detached) {
  OperationScope scope(*this);
  initVariables(&id);
  if (!selectSlot(slot) || !findCertificateById() || !loginUser(userPin)) return std::nullopt;

  log(Logger::LEVEL_INFO, "Generating PKCS7 signature, %s", detached ? "DETACHED" : "ATTACHED");
  ModuleBuffer signedData(entries_.freeBuffer);
  CK_BYTE empty = 0;
  if (!callChecked("pkcs7Sign", code::pkcs7Failed, CKR_GENERAL_ERROR,
                   [&] { return signedData.data != nullptr; }, entries_.pkcs7Sign, session_,
                   length ? const_cast<CK_BYTE_PTR>(data) : &empty, length, certificates_[0],
                   &signedData.data, &signedData.length, 0, nullptr, 0, detached ? 1 : 0))
    return std::nullopt;
  return base64Result(signedData.data, signedData.length, "Sign (BASE64):");
}

std::optional<std::u16string> TokenApi::signDataW(int32_t slot, const std::u16string& id,
                                                  const std::u16string& userPin,
                                                  const std::u16string& data, int32_t detached) {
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
  if (!selectSlot(slot) || !findPrivateKeyById(userPin)) return {};

  log(Logger::LEVEL_INFO, "Initizlizing hash generation");
  auto hashParams = gostHashParams;
  CK_MECHANISM digest = {CKM_GOSTR3411, hashParams.data(), hashParams.size()};
  if (!call("C_DigestInit", code::digestInitFailed, functions_->C_DigestInit, session_, &digest))
    return {};
  log(Logger::LEVEL_INFO, "Generating hash");
  CK_BYTE hash[32] = {};
  CK_ULONG hashLength = sizeof hash;
  CK_BYTE empty = 0;
  if (!callChecked("C_Digest", code::digestFailed, CKR_GENERAL_ERROR,
                   [&] { return hashLength == sizeof hash; }, functions_->C_Digest, session_,
                   length ? const_cast<CK_BYTE_PTR>(data) : &empty, length, hash, &hashLength))
    return {};
  log(Logger::LEVEL_INFO, "Binary HASH value is: ");
  auto hashBase64 = encodeBase64(hash, sizeof hash);
  if (!hashBase64) return {};
  log(Logger::LEVEL_INFO, "Hash (BASE64): %s", hashBase64->c_str());

  log(Logger::LEVEL_INFO, "Initializing sign");
  CK_MECHANISM sign = {CKM_GOSTR3410, nullptr, 0};
  if (!call("C_SignInit", code::signInitFailed, functions_->C_SignInit, session_, &sign,
            privateKeys_[0]))
    return {};
  log(Logger::LEVEL_INFO, "Generating sign");
  CK_BYTE signature[64] = {};
  CK_ULONG signatureLength = sizeof signature;
  if (!callChecked("C_Sign", code::signFailed, CKR_GENERAL_ERROR,
                   [&] { return signatureLength == sizeof signature; }, functions_->C_Sign,
                   session_, hash, sizeof hash, signature, &signatureLength))
    return {};
  log(Logger::LEVEL_INFO, "Binary SIGNATURE value is: ");
  auto signatureBase64 = encodeBase64(signature, sizeof signature);
  if (!signatureBase64) return {};
  log(Logger::LEVEL_INFO, "Sign (BASE64): %s", signatureBase64->c_str());

  // The same signature in the other byte order, for pages that need it.
  log(Logger::LEVEL_INFO, "Mirroring sign");
  CK_BYTE mirror[64];
  std::reverse_copy(std::begin(signature), std::end(signature), mirror);
  auto mirrorBase64 = encodeBase64(mirror, sizeof mirror);
  if (!mirrorBase64) return {};
  log(Logger::LEVEL_INFO, "Sign mirrored (BASE64): %s", mirrorBase64->c_str());

  std::vector<std::u16string> result{fromAnsi(*hashBase64), fromAnsi(*signatureBase64),
                                     fromAnsi(*mirrorBase64)};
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
  auto bytes = fileToSign(slot, id, userPin, fileName, limits::maxLargeFileBytes);
  if (!bytes) return {};
  return hashSign(slot, id, userPin, bytes->data(), bytes->size());
}
