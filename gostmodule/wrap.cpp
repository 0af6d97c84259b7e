// GOST 28147-89 key wrap: a 32-byte key encrypted in ECB mode under the wrapping key, followed
// by the 4-byte MAC of the plain key with the UKM as IV (no key meshing). Unwrapping makes a
// new key object that only lmDeleteObject releases.
#include "keyobject.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

using namespace gostmodule;
using dovel::gost89::BlockCipher;
using dovel::gost89::kBlockSize;
using dovel::gost89::kKeySize;
using dovel::gost89::kMacSize;
using dovel::gost89::Mac;

// Every wrapped key has this length: the encrypted key followed by its MAC, 32 + 4 = 36 bytes.
constexpr CK_ULONG kWrappedSize = kKeySize + kMacSize;

// The UKM: the mechanism parameter's 8 bytes, zero when absent.
CK_RV wrapMechanism(const CK_MECHANISM& mechanism, CK_BYTE* ukm) {
  // Only the GOST 28147-89 key-wrap mechanism is accepted, and the UKM is read only after that
  // check; a parameter that mechanismIv rejects gives CKR_MECHANISM_PARAM_INVALID.
  if (mechanism.mechanism != kMechGost28147KeyWrap) return CKR_MECHANISM_INVALID;
  return mechanismIv(mechanism, ukm) ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

void keyMac(const SecretKey& kek, const CK_BYTE* ukm, const CK_BYTE* plainKey, CK_BYTE* mac) {
  // The MAC uses the wrapping key and its S-box set, starts from the UKM and covers the 32 plain
  // key bytes; wrap and unwrap both call this, so their tags compare byte for byte.
  Mac m(kek.paramset->sboxIndex, false, kek.value.data(), ukm);
  m.update(plainKey, kKeySize);
  m.final(mac);
}

// Attribute values and arrays of the key objects this module makes.
void releaseValue(ObjectAttribute& a) {
  // The whole allocation, up to valueStorageEnd and not only valueEnd, is cleansed before it is
  // freed, because a value may be key material.
  if (a.valueBegin != nullptr) {
    OPENSSL_cleanse(a.valueBegin, std::size_t(a.valueStorageEnd - a.valueBegin));
    delete[] a.valueBegin;
  }
  // With all three pointers reset, a second release of the same attribute does nothing.
  a.valueBegin = a.valueEnd = a.valueStorageEnd = nullptr;
}

void releaseObject(HostKeyObject* object) {
  if (object->attributesBegin != nullptr) {
    // The walk goes to attributesStorageEnd so every allocated slot is released, including slots
    // left empty when building failed partway; those slots were value-initialised and hold null
    // pointers.
    for (ObjectAttribute* a = object->attributesBegin; a != object->attributesStorageEnd; ++a)
      releaseValue(*a);
    delete[] object->attributesBegin;
  }
  delete object;
}

// Lets OwnedObject free a half-built object through releaseObject on every early return in
// buildKeyObject.
struct ObjectRelease {
  void operator()(HostKeyObject* object) const { releaseObject(object); }
};
using OwnedObject = std::unique_ptr<HostKeyObject, ObjectRelease>;

bool setValue(ObjectAttribute& a, CK_ATTRIBUTE_TYPE type, const CK_BYTE* data, std::size_t size) {
  a.type = type;
  // A zero-length value keeps null pointers, which templateAttributes and releaseValue both treat
  // as an empty value.
  if (size == 0) return true;
  // With nothrow, a failed allocation becomes false and then CKR_HOST_MEMORY, not an exception
  // crossing the C interface.
  a.valueBegin = new (std::nothrow) CK_BYTE[size];
  if (a.valueBegin == nullptr) return false;
  std::memcpy(a.valueBegin, data, size);
  a.valueEnd = a.valueStorageEnd = a.valueBegin + size;
  return true;
}

// The template's attributes other than class and value, or an error for a malformed array
// or a value whose end lies before its begin.
CK_RV templateAttributes(const HostKeyObject* templ, const ObjectAttribute*& begin,
                         const ObjectAttribute*& end) {
  begin = end = nullptr;
  // A missing template, or one without attributes, is not an error: the new object then holds only
  // its class and value.
  if (templ == nullptr || templ->attributesBegin == nullptr) return CKR_OK;
  begin = templ->attributesBegin;
  if (templ->attributesEnd == nullptr || templ->attributesEnd < begin)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  end = begin + wholeAttributeCount(begin, templ->attributesEnd);
  for (const ObjectAttribute* a = begin; a != end; ++a) {
    // Begin and end must be both null or both set, with end not before begin, so the length later
    // taken as valueEnd - valueBegin is never negative.
    if ((a->valueBegin == nullptr) != (a->valueEnd == nullptr) || a->valueEnd < a->valueBegin)
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// Class and value always come from the unwrapped key, so the template's own entries for them are
// dropped, not duplicated.
bool copiedFromTemplate(CK_ATTRIBUTE_TYPE type) { return type != CKA_CLASS && type != CKA_VALUE; }

// CKA_CLASS, CKA_VALUE, then the template's other attributes in their order.
CK_RV buildKeyObject(const CK_BYTE* value, const HostKeyObject* templ, OwnedObject& out) {
  const ObjectAttribute *tBegin, *tEnd;
  CK_RV rv = templateAttributes(templ, tBegin, tEnd);
  if (rv != CKR_OK) return rv;
  // Two slots for class and value, plus one for each kept template attribute; for example, a
  // template of CKA_CLASS, CKA_LABEL and CKA_TOKEN gives 2 + 2 = 4.
  std::size_t count = 2;
  for (const ObjectAttribute* a = tBegin; a != tEnd; ++a)
    count += copiedFromTemplate(a->type) ? 1 : 0;

  OwnedObject object(new (std::nothrow) HostKeyObject{});
  if (!object) return CKR_HOST_MEMORY;
  object->attributesBegin = new (std::nothrow) ObjectAttribute[count]{};
  if (object->attributesBegin == nullptr) return CKR_HOST_MEMORY;
  object->attributesEnd = object->attributesStorageEnd = object->attributesBegin + count;

  ObjectAttribute* slot = object->attributesBegin;
  const CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
  // The && chain stops at the first failed copy and leaves the later slots empty; OwnedObject then
  // frees everything already copied.
  bool ok = setValue(*slot++, CKA_CLASS, reinterpret_cast<const CK_BYTE*>(&secretKey),
                     sizeof secretKey) &&
            setValue(*slot++, CKA_VALUE, value, kKeySize);
  for (const ObjectAttribute* a = tBegin; ok && a != tEnd; ++a) {
    if (copiedFromTemplate(a->type))
      ok = setValue(*slot++, a->type, a->valueBegin, std::size_t(a->valueEnd - a->valueBegin));
  }
  if (!ok) return CKR_HOST_MEMORY;
  out = std::move(object);
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV lmWrapKey(CK_MECHANISM mechanism, const HostKeyObject* wrappingKey, const HostKeyObject* key,
                CK_BYTE* wrapped36) {
  CK_BYTE ukm[kIvSize];
  CK_RV rv = wrapMechanism(mechanism, ukm);
  if (rv != CKR_OK) return rv;
  // The mechanism is checked first, so a wrong mechanism reports CKR_MECHANISM_INVALID even when
  // the pointers are null.
  if (wrappingKey == nullptr || key == nullptr || wrapped36 == nullptr) return CKR_ARGUMENTS_BAD;
  if (!isSecretKeyClass(*key)) return CKR_KEY_NOT_WRAPPABLE;
  if (!isSecretKeyClass(*wrappingKey)) return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  CleansedBytes<kKeySize> plain;
  if (!readKeyValue(*key, plain)) return CKR_KEY_NOT_WRAPPABLE;
  SecretKey kek;
  if (!readSecretKey(*wrappingKey, kek)) return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;

  BlockCipher cipher(kek.paramset->sboxIndex, kek.value.data());
  // ECB mode: each block of the 32-byte key is encrypted on its own, with no chaining.
  for (std::size_t i = 0; i < kKeySize; i += kBlockSize)
    cipher.encryptBlock(plain.data() + i, wrapped36 + i);
  keyMac(kek, ukm, plain.data(), wrapped36 + kKeySize);
  return CKR_OK;
}

CK_ULONG lmGetWrappedKeyLength(CK_MECHANISM_TYPE mechanism) {
  return mechanism == kMechGost28147KeyWrap ? kWrappedSize : CKR_MECHANISM_INVALID;
}

CK_RV lmUnwrapKey(CK_MECHANISM mechanism, const HostKeyObject* unwrappingKey,
                  const CK_BYTE* wrapped, CK_ULONG wrappedLength, HostKeyObject** keyObject) {
  CK_BYTE ukm[kIvSize];
  CK_RV rv = wrapMechanism(mechanism, ukm);
  if (rv != CKR_OK) return rv;
  // The length is checked before decryption, so exactly 36 bytes are read from wrapped.
  if (wrappedLength != kWrappedSize) return CKR_WRAPPED_KEY_LEN_RANGE;
  if (unwrappingKey == nullptr || wrapped == nullptr || keyObject == nullptr)
    return CKR_ARGUMENTS_BAD;
  SecretKey kek;
  if (!readSecretKey(*unwrappingKey, kek)) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;

  // The plain key stays in this cleansed buffer until its MAC has matched.
  CleansedBytes<kKeySize> plain;
  BlockCipher cipher(kek.paramset->sboxIndex, kek.value.data());
  for (std::size_t i = 0; i < kKeySize; i += kBlockSize)
    cipher.decryptBlock(wrapped + i, plain.data() + i);
  CleansedBytes<kMacSize> mac;
  keyMac(kek, ukm, plain.data(), mac.data());
  // On a mismatch no object is made, and the decrypted key is cleansed when plain leaves scope.
  if (CRYPTO_memcmp(mac.data(), wrapped + kKeySize, kMacSize) != 0) return CKR_WRAPPED_KEY_INVALID;

  OwnedObject object;
  // On entry, *keyObject is the template whose attributes are copied (null is allowed); it is not
  // freed here and is overwritten only on success.
  rv = buildKeyObject(plain.data(), *keyObject, object);
  if (rv != CKR_OK) return rv;
  *keyObject = object.release();
  return CKR_OK;
}

CK_RV lmDeleteObject(HostKeyObject* keyObject) {
  // A null object is accepted and still returns CKR_OK.
  if (keyObject != nullptr) releaseObject(keyObject);
  return CKR_OK;
}

}  // extern "C"
