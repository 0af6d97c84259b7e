// GOST 28147-89 secret keys as the host hands them over: the parameter-set table and the
// checks that every key-using slot (ciphers, MAC, key wrap) shares.
#pragma once

#include "gost89.h"
#include "module.h"

#include <cstddef>
#include <cstdint>

namespace gostmodule {

constexpr CK_MECHANISM_TYPE kMechGost28147Ecb = 0x1221;
constexpr CK_MECHANISM_TYPE kMechGost28147 = 0x1222;
constexpr CK_MECHANISM_TYPE kMechGost28147Mac = 0x1223;
constexpr CK_MECHANISM_TYPE kMechGost28147KeyWrap = 0x1224;
constexpr CK_MECHANISM_TYPE kMechGostR3411 = 0x1210;

constexpr CK_ATTRIBUTE_TYPE kAttrGost28147Params = 0x252;
constexpr std::size_t kParamsOidSize = 9;
constexpr std::size_t kIvSize = dovel::gost89::kBlockSize;

// One GOST 28147-89 parameter set a key may name, and how CKM_GOST28147 uses it.
struct CipherParamset {
  CK_BYTE der[kParamsOidSize];  // DER encoding of the object identifier
  int sboxIndex;                // index into the S-box list (gost89.h)
  dovel::gost89::Mode mode;     // mode of CKM_GOST28147
  bool keyMeshing;              // key meshing of CKM_GOST28147
};

// The parameter set whose DER encoding is exactly these bytes; nullptr otherwise.
const CipherParamset* cipherParamset(const AttributeValue& der);

// True when the key's CKA_CLASS is CKO_SECRET_KEY; false when absent or another class.
// A CKA_CLASS whose value is not exactly one CK_OBJECT_CLASS (8 bytes here) throws
// kMalformedClassException.
bool isSecretKeyClass(const HostKeyObject& key);

// Copies the key's CKA_VALUE when it is exactly 32 bytes.
bool readKeyValue(const HostKeyObject& key, CleansedBytes<dovel::gost89::kKeySize>& value);

// The key's parameter set (CKA_GOST28147_PARAMS, 9 bytes, one of the known sets) or nullptr.
const CipherParamset* readParamset(const HostKeyObject& key);

// A usable GOST 28147-89 secret key: class, value and parameter set, checked in this order.
struct SecretKey {
  CleansedBytes<dovel::gost89::kKeySize> value;
  const CipherParamset* paramset = nullptr;
};
bool readSecretKey(const HostKeyObject& key, SecretKey& out);

// The IV of a mechanism parameter: absent gives zero; otherwise exactly 8 bytes.
bool mechanismIv(const CK_MECHANISM& mechanism, CK_BYTE* iv);

}  // namespace gostmodule
