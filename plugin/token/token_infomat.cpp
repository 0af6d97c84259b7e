// TokenApi: certificates kept as a chain of data objects, for card readers that cannot hold a
// certificate object. Each object carries one chunk of at most 200 DER bytes, its index and a
// marker; the chain is found by the marker alone, whatever its id.
#include <algorithm>
#include <cstring>

#include "logger.h"
#include "token_api.h"
#include "token_internal.h"

using namespace dovel::token;

namespace {

constexpr CK_ATTRIBUTE_TYPE chunkValueType = 0x11111111;  // the chunk's bytes
constexpr CK_ATTRIBUTE_TYPE chunkIndexType = 0x22222222;  // its index from 0, one byte
constexpr CK_ATTRIBUTE_TYPE chunkMarkerType = 0x33333333;
constexpr CK_BYTE chunkMarker[4] = {0x44, 0x44, 0x44, 0x44};
constexpr size_t chunkBytes = 200;

const char* const patchLine = "=============== PATCH FOR INFOMAT READER ===============";

}  // namespace

bool TokenApi::findDataObjects(std::vector<CK_OBJECT_HANDLE>& found) {
  return findChunks(false, found);
}

// The same search narrowed to the current id and the certificate label. No operation calls it:
// every operation finds a chain by its marker alone.
bool TokenApi::findDataObjectsById(std::vector<CK_OBJECT_HANDLE>& found) {
  return findChunks(true, found);
}

bool TokenApi::findChunks(bool byId, std::vector<CK_OBJECT_HANDLE>& found) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BYTE marker[sizeof chunkMarker];
  std::memcpy(marker, chunkMarker, sizeof marker);
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &ckTrue_, sizeof ckTrue_},
      {chunkMarkerType, marker, sizeof marker},
      {CKA_LABEL, certificateLabel_.data(), certificateLabel_.size()},
      {CKA_ID, id_ ? id_->data() : nullptr, id_ ? id_->size() : 0},
  };
  std::string finding = byId ? "Finding data (certificates) with id=[" + id_.value_or("") + "]"
                             : std::string("Finding data (certificates)");
  if (!findObjects(attributes, byId ? 5 : 3, found, finding.c_str())) return false;
  log(Logger::LEVEL_INFO, "== Finded [%d] objects ==", int(found.size()));
  if (found.empty()) return failNotFound(code::dataNotFound, "Data not found");
  return true;
}

// The chunks go to their index times 200 in one buffer. Whatever the token reports, nothing is
// written outside that buffer, and a chain with a repeated or missing index, a chunk over 200
// bytes, an empty chunk or a short chunk before the last is refused rather than returned as a
// certificate with holes.
std::optional<std::vector<uint8_t>> TokenApi::assembleCertificate(
    const std::vector<CK_OBJECT_HANDLE>& objects) {
  log(Logger::LEVEL_DEBUG, "Assemblying certificate from data objects");
  const size_t count = objects.size();
  std::vector<uint8_t> cert;
  std::vector<CK_ULONG> lengths;  // per index; 0 until that chunk is read
  try {
    cert.assign(count * chunkBytes, 0);
    lengths.assign(count, 0);
  } catch (const std::exception&) {  // no memory
    fail(code::noMemory);
    return std::nullopt;
  }
  // After the line that says why.
  auto refuse = [this] {
    failCall(functions_.getAttributeValue().name, CKR_ATTRIBUTE_VALUE_INVALID,
             code::getAttributeFailed);
    return std::nullopt;
  };
  size_t certLength = 0;
  for (size_t k = 0; k < count; ++k) {
    CK_BYTE chunk[chunkBytes] = {};
    CK_BYTE index = 0;
    CK_ATTRIBUTE attributes[] = {
        {chunkValueType, chunk, sizeof chunk},
        {chunkIndexType, &index, sizeof index},
    };
    if (!callOrEnd(functions_.getAttributeValue().untimed(), code::getAttributeFailed, session_,
                   objects[k], attributes, 2))
      return std::nullopt;
    const int object = int(k);
    if (attributes[1].ulValueLen != sizeof index) {
      log(Logger::LEVEL_ERROR, "Data object #[%d]: chunk index of %lu bytes", object,
          attributes[1].ulValueLen);
      return refuse();
    }
    const CK_ULONG length = attributes[0].ulValueLen;
    if (length == 0 || length > chunkBytes) {
      log(Logger::LEVEL_ERROR, "Data object #[%d]: chunk of %lu bytes, not 1 to 200", object,
          length);
      return refuse();
    }
    const unsigned long at = index;
    if (index >= count) {
      log(Logger::LEVEL_ERROR, "Data object #[%d]: chunk index %lu outside the chain found", object,
          at);
      return refuse();
    }
    if (lengths[index] != 0) {
      log(Logger::LEVEL_ERROR, "Data object #[%d]: chunk index %lu repeated", object, at);
      return refuse();
    }
    std::memcpy(cert.data() + size_t(index) * chunkBytes, chunk, length);
    lengths[index] = length;
    certLength += length;
  }
  // Every index from 0 to count - 1 is now present once; only the last may be short.
  for (size_t index = 0; index + 1 < count; ++index) {
    if (lengths[index] != chunkBytes) {
      log(Logger::LEVEL_ERROR, "Chunk #[%d] has %lu bytes; only the last chunk may be shorter",
          int(index), lengths[index]);
      return refuse();
    }
  }
  cert.resize(certLength);
  return cert;
}

// The start of the operations that read the chain: reset, slot and id checks, the chain found
// and assembled.
std::optional<std::vector<uint8_t>> TokenApi::readChunkedCertificate(int32_t slot,
                                                                     const std::u16string& id) {
  initVariables(&id);
  if (!validateSlotNumber(slot) || !validateId(id)) {
    rejectArguments();
    return std::nullopt;
  }
  log(Logger::LEVEL_DEBUG, "%s", patchLine);
  std::vector<CK_OBJECT_HANDLE> objects;
  if (!selectSlot(slot) || !findDataObjects(objects)) return std::nullopt;
  return assembleCertificate(objects);
}

bool TokenApi::putCertificateInfomat(int32_t slot, const std::u16string& id,
                                     const std::u16string& userPin,
                                     const std::u16string& certificateBase64) {
  OperationScope scope(*this);
  initVariables(&id);
  if (!checkSlotIdPin(slot, id, userPin) || !validateCertificate(certificateBase64))
    return rejectArguments();
  log(Logger::LEVEL_DEBUG, "%s", patchLine);
  if (!selectSlot(slot) || !loginUser(userPin)) return false;
  auto cert = decodeCertificate(toAnsi(certificateBase64), {"Certificate size: [", "] bytes"},
                                Logger::LEVEL_INFO, {"Decoded data length: ", ""});
  if (!cert) return false;
  // A search sees at most 128 objects: a longer chain could be neither read back whole nor
  // deleted whole.
  const size_t chunkCount = (cert->size() + chunkBytes - 1) / chunkBytes;
  if (chunkCount > limits::maxFoundObjects) {
    setErrorCode(code::badCertificate);
    log(Logger::LEVEL_ERROR, "Certificate of %d bytes needs %d data objects, more than %d",
        int(cert->size()), int(chunkCount), int(limits::maxFoundObjects));
    return rejectArguments();
  }

  log(Logger::LEVEL_INFO, "Creating certificate object on token");
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BYTE marker[sizeof chunkMarker];
  std::memcpy(marker, chunkMarker, sizeof marker);
  std::vector<CK_OBJECT_HANDLE> created;
  for (size_t k = 0; k < chunkCount; ++k) {
    const size_t offset = k * chunkBytes;
    const size_t size = std::min(chunkBytes, cert->size() - offset);
    log(Logger::LEVEL_INFO, "Creating cert object #[%d], size = %d bytes", int(k), int(size));
    CK_BYTE index = CK_BYTE(k);
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &ckTrue_, sizeof ckTrue_},
        {CKA_LABEL, certificateLabel_.data(), certificateLabel_.size()},
        {CKA_ID, id_->data(), id_->size()},
        {chunkValueType, cert->data() + offset, size},
        {chunkIndexType, &index, sizeof index},
        {chunkMarkerType, marker, sizeof marker},
    };
    CK_OBJECT_HANDLE handle = 0;
    const auto createObject = functions_.createObject().untimed();
    CK_RV rv = callQuietly(createObject, session_, attributes, 7, &handle);
    if (rv != CKR_OK) {
      // A partial chain would read back as a shorter certificate: take back what was stored.
      if (!created.empty())
        log(Logger::LEVEL_ERROR, "Removing the %d cert objects already created",
            int(created.size()));
      for (CK_OBJECT_HANDLE done : created)
        callQuietly(functions_.destroyObject().untimed(), session_, done);
      return failCall(createObject.name, rv, code::createObjectFailed);
    }
    created.push_back(handle);
  }
  closeSession();
  return true;
}

std::optional<std::u16string> TokenApi::getCertificateInfomat(int32_t slot,
                                                              const std::u16string& id) {
  OperationScope scope(*this);
  auto cert = readChunkedCertificate(slot, id);
  if (!cert) return std::nullopt;
  return base64Result(cert->data(), cert->size(), "Certificate (BASE64):");
}

bool TokenApi::deleteCertificateInfomat(int32_t slot, const std::u16string& id,
                                        const std::u16string& userPin) {
  OperationScope scope(*this);
  initVariables(&id);
  if (!checkSlotIdPin(slot, id, userPin)) return rejectArguments();
  log(Logger::LEVEL_DEBUG, "%s", patchLine);
  std::vector<CK_OBJECT_HANDLE> objects;
  if (!selectSlot(slot) || !findDataObjects(objects) || !loginUser(userPin)) return false;
  for (size_t k = 0; k < objects.size(); ++k) {
    log(Logger::LEVEL_INFO, "Deleting cert object #[%d]", int(k));
    if (!callOrEnd(functions_.destroyObject().untimed(), code::destroyObjectFailed, session_,
                   objects[k]))
      return false;
  }
  closeSession();
  return true;
}

// The certificate-text extension reads only certificate objects, so the chain is assembled
// (which shows whether it is sound) and no text is made.
std::optional<std::u16string> TokenApi::getCertificateTextInfomat(int32_t slot,
                                                                  const std::u16string& id) {
  OperationScope scope(*this);
  readChunkedCertificate(slot, id);
  return std::nullopt;
}

// Likewise the PKCS#7 extension signs only with a certificate object: the chain is assembled and
// the key is looked up, and nothing is signed.
std::optional<std::u16string> TokenApi::signPkcs7Infomat(int32_t slot, const std::u16string& id,
                                                         const std::u16string& userPin,
                                                         const uint8_t* /*data*/, size_t /*length*/,
                                                         int32_t detached) {
  if (!checkSlotIdPin(slot, id, userPin)) {
    rejectArguments();
    return std::nullopt;
  }
  OperationScope scope(*this);
  if (!readChunkedCertificate(slot, id) || !findPrivateKeyById(userPin)) return std::nullopt;
  log(Logger::LEVEL_INFO, "Generating PKCS7 signature, %s", detached ? "DETACHED" : "ATTACHED");
  return std::nullopt;
}
