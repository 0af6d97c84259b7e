/*
 * Reads a GOST 28147-89 secret key from a host key object. The object's class must be secret key,
 * its value must be exactly kKeySize bytes, and its parameter attribute must be one of the DER
 * identifiers in kParamsets, each giving an S-box index, a mode and a key meshing flag.
 * readSecretKey makes these checks in that order and stops at the first one that fails.
 */
#include "keyobject.h"

#include <cstring>

namespace gostmodule {
namespace {

using dovel::gost89::Mode;

// Compared in this order. The test set runs CKM_GOST28147 in counter mode without meshing.
const CipherParamset kParamsets[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x00}, 5, Mode::Counter, false},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}, 1, Mode::Cfb, true},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x02}, 2, Mode::Cfb, true},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x03}, 3, Mode::Cfb, true},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x04}, 4, Mode::Cfb, true},
};

}  // namespace

const CipherParamset* cipherParamset(const AttributeValue& der) {
  // Size is checked before memcmp so that a shorter value is never read past its end.
  if (der.size != kParamsOidSize || der.data == nullptr) return nullptr;
  for (const auto& p : kParamsets) {
    if (std::memcmp(p.der, der.data, kParamsOidSize) == 0) return &p;
  }
  return nullptr;
}

bool isSecretKeyClass(const HostKeyObject& key) {
  CK_OBJECT_CLASS objectClass = 0;
  // A CKA_CLASS value of the wrong size throws from keyClass instead of returning false.
  return keyClass(key, objectClass) && objectClass == CKO_SECRET_KEY;
}

bool readKeyValue(const HostKeyObject& key, CleansedBytes<dovel::gost89::kKeySize>& value) {
  AttributeValue v;
  if (!attributeValue(key, CKA_VALUE, v) || v.size != value.size() || v.data == nullptr)
    return false;
  std::memcpy(value.data(), v.data, value.size());
  return true;
}

const CipherParamset* readParamset(const HostKeyObject& key) {
  AttributeValue v;
  if (!attributeValue(key, kAttrGost28147Params, v)) return nullptr;
  return cipherParamset(v);
}

bool readSecretKey(const HostKeyObject& key, SecretKey& out) {
  if (!isSecretKeyClass(key) || !readKeyValue(key, out.value)) return false;
  // On this failure out.value already holds the key bytes while out.paramset is null.
  out.paramset = readParamset(key);
  return out.paramset != nullptr;
}

bool mechanismIv(const CK_MECHANISM& mechanism, CK_BYTE* iv) {
  // With no parameter the IV is all zeros, and ulParameterLen is not looked at.
  if (mechanism.pParameter == nullptr) {
    std::memset(iv, 0, kIvSize);
    return true;
  }
  if (mechanism.ulParameterLen != kIvSize) return false;
  std::memcpy(iv, mechanism.pParameter, kIvSize);
  return true;
}

}  // namespace gostmodule
