// Providers, key containers, keys, hashes and raw signatures.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>

#include "answers.h"
#include "internal.h"

namespace dovel::capi {
namespace {

struct KeyObj {
  std::shared_ptr<ProvState> prov;
  DWORD keySpec;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct HashObj {
  std::shared_ptr<ProvState> prov;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  Bytes value;  // set once finished
};

uintptr_t nextHandle() {
  static uintptr_t next = 0x10000;
  return next += 0x10;
}

std::map<HCRYPTPROV, std::shared_ptr<ProvState>>& provs() {
  static std::map<HCRYPTPROV, std::shared_ptr<ProvState>> m;
  return m;
}
std::map<HCRYPTKEY, KeyObj>& keys() {
  static std::map<HCRYPTKEY, KeyObj> m;
  return m;
}
std::map<HCRYPTHASH, HashObj>& hashes() {
  static std::map<HCRYPTHASH, HashObj> m;
  return m;
}

ReleasedHandles& releasedProvs() {
  static ReleasedHandles released;
  return released;
}
ReleasedHandles& releasedKeys() {
  static ReleasedHandles released;
  return released;
}
ReleasedHandles& releasedHashes() {
  static ReleasedHandles released;
  return released;
}

// A key or hash of a live context; a released one, or one whose context was released, is refused
// and counted.
template <typename Object, typename Handle>
Object* findLive(std::map<Handle, Object>& objects, ReleasedHandles& released, Handle handle) {
  auto it = objects.find(handle);
  if (it == objects.end()) {
    released.countUse(handle);
    return nullptr;
  }
  if (it->second.prov->released) {
    countMisuse(MisuseKind::Orphan);
    return nullptr;
  }
  return &it->second;
}
KeyObj* findKey(HCRYPTKEY handle) { return findLive(keys(), releasedKeys(), handle); }
HashObj* findHash(HCRYPTHASH handle) { return findLive(hashes(), releasedHashes(), handle); }

// Destroys a key or hash. One whose context was released went with it: the call fails and is
// counted, and the handle is gone all the same.
template <typename Object, typename Handle>
BOOL destroyLive(std::map<Handle, Object>& objects, ReleasedHandles& released, Handle handle, Live kind,
                 DWORD badHandle) {
  auto it = objects.find(handle);
  if (it == objects.end()) {
    released.countUse(handle);
    return fail(badHandle);
  }
  bool orphan = it->second.prov->released;
  objects.erase(it);
  released.add(handle);
  liveDown(kind);
  if (!orphan) return TRUE;
  countMisuse(MisuseKind::Orphan);
  return fail(badHandle);
}

bool validKeySpec(DWORD keySpec) { return keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE; }

// A zero-terminated text from a caller, bounded so that a missing terminator cannot run away.
std::optional<std::string> boundedText(const BYTE* data) {
  if (data == nullptr) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(data);
  size_t n = strnlen(text, 4096);
  if (n == 4096) return std::nullopt;
  return std::string(text, n);
}

HCRYPTKEY newKeyHandle(const std::shared_ptr<ProvState>& prov, DWORD keySpec) {
  HCRYPTKEY handle = nextHandle();
  keys()[handle] = KeyObj{prov, keySpec};
  liveUp(Live::Key);
  return handle;
}

// Checks a PIN against the container's record; a container without a PIN takes any.
bool checkPin(ProvState& prov, const Container& c, const std::string& pin, DWORD& error) {
  if (!c.pin) return true;
  auto secret = derivePin(pin, *c.pin);
  if (!secret) {
    error = NTE_FAIL;
    return false;
  }
  if (!pinMatches(*c.pin, *secret)) {
    prov.secret.reset();
    error = SCARD_W_WRONG_CHV;
    return false;
  }
  prov.secret = std::move(secret);
  return true;
}

bool generateInto(ProvState& prov, DWORD keySpec, const std::string& paramSet, DWORD& error) {
  auto c = containerOf(prov, error);
  if (!c) return false;
  if (c->key(keySpec) != nullptr) {
    error = NTE_EXISTS;
    return false;
  }
  if (!authorize(prov, *c, error)) return false;
  Pkey key = generateGostKey(paramSet);
  if (!key) {
    error = NTE_FAIL;
    return false;
  }
  StoredKey stored;
  stored.keySpec = keySpec;
  stored.paramSet = paramSet;
  stored.spki = spkiOf(key.get());
  Bytes der = privateDerOf(key.get());
  bool ok = !stored.spki.empty() && !der.empty();
  if (ok && c->pin) {
    stored.sealed = true;
    ok = sealKey(der, *prov.secret, sealAad(*c, keySpec), stored.priv);
  } else {
    stored.priv = der;
  }
  OPENSSL_cleanse(der.data(), der.size());
  if (ok) {
    c->keys.push_back(std::move(stored));
    ok = saveContainer(*c);
  }
  if (!ok) error = NTE_FAIL;
  return ok;
}

// Re-keys the container's private keys from the current PIN to `newPin` (empty: none).
bool changePin(ProvState& prov, Container& c, const std::string& newPin, DWORD& error) {
  if (!authorize(prov, c, error)) return false;
  std::unique_ptr<PinSecret> newSecret;
  std::optional<PinRecord> newRecord;
  if (!newPin.empty()) {
    newRecord = newPinRecord(newPin, newSecret);
    if (!newSecret) {
      error = NTE_FAIL;
      return false;
    }
  }
  Container updated = c;
  updated.pin = newRecord;
  for (auto& k : updated.keys) {
    Bytes der;
    if (k.sealed) {
      if (!prov.secret || !unsealKey(k.priv, *prov.secret, sealAad(c, k.keySpec), der)) {
        error = NTE_FAIL;
        return false;
      }
    } else {
      der = k.priv;
    }
    bool ok = true;
    if (newSecret) {
      k.sealed = true;
      ok = sealKey(der, *newSecret, sealAad(updated, k.keySpec), k.priv);
    } else {
      k.sealed = false;
      k.priv = der;
    }
    OPENSSL_cleanse(der.data(), der.size());
    if (!ok) {
      error = NTE_FAIL;
      return false;
    }
  }
  if (!saveContainer(updated)) {
    error = NTE_FAIL;
    return false;
  }
  prov.secret = std::move(newSecret);
  return true;
}

}  // namespace

std::shared_ptr<ProvState> findProv(HCRYPTPROV handle) {
  auto it = provs().find(handle);
  if (it != provs().end()) return it->second;
  releasedProvs().countUse(handle);
  return nullptr;
}

std::optional<Container> containerOf(const ProvState& prov, DWORD& error) {
  if (prov.verifyOnly || prov.deleted) {
    error = NTE_BAD_KEYSET;
    return std::nullopt;
  }
  auto c = loadContainer(prov.provider, prov.container);
  if (!c) error = NTE_BAD_KEYSET;
  return c;
}

bool authorize(ProvState& prov, const Container& c, DWORD& error) {
  if (!c.pin) return true;
  if (prov.secret && pinMatches(*c.pin, *prov.secret)) return true;
  if (prov.silent) {
    error = NTE_SILENT_CONTEXT;
    return false;
  }
  auto answer = dovel::win::askAnswer(
      "pin", "PIN for key container \"" + c.name + "\" of \"" + c.provider + "\":");
  if (!answer) {
    error = SCARD_W_CANCELLED_BY_USER;
    return false;
  }
  std::string pin = utf8ToAcp(*answer);
  bool ok = checkPin(prov, c, pin, error);
  OPENSSL_cleanse(pin.data(), pin.size());
  OPENSSL_cleanse(answer->data(), answer->size());
  return ok;
}

Pkey privateKey(ProvState& prov, DWORD keySpec, DWORD& error) {
  auto c = containerOf(prov, error);
  if (!c) return Pkey();
  StoredKey* k = c->key(keySpec);
  if (k == nullptr) {
    error = NTE_NO_KEY;
    return Pkey();
  }
  if (!authorize(prov, *c, error)) return Pkey();
  Bytes der;
  if (k->sealed) {
    if (!prov.secret || !unsealKey(k->priv, *prov.secret, sealAad(*c, keySpec), der)) {
      error = NTE_FAIL;
      return Pkey();
    }
  } else {
    der = k->priv;
  }
  Pkey key = privateKeyFromDer(der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) error = NTE_FAIL;
  return key;
}

// Used by the administration functions: a context on a container, given its PIN.
std::shared_ptr<ProvState> openForAdmin(const std::string& provider, const std::string& container,
                                        const std::string& pin, DWORD& error) {
  auto prov = std::make_shared<ProvState>();
  prov->provider = provider;
  prov->container = container;
  prov->silent = true;
  auto c = containerOf(*prov, error);
  if (!c) return nullptr;
  if (c->pin && !checkPin(*prov, *c, pin, error)) return nullptr;
  return prov;
}

bool adminGenerate(ProvState& prov, DWORD keySpec, const std::string& paramSet, DWORD& error) {
  return generateInto(prov, keySpec, paramSet, error);
}

}  // namespace dovel::capi

using namespace dovel::capi;

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptAcquireContextW")) return FALSE;
  if (phProv == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0 && dwFlags != CRYPT_SILENT && dwFlags != CRYPT_NEWKEYSET && dwFlags != CRYPT_DELETEKEYSET &&
      dwFlags != CRYPT_VERIFYCONTEXT)
    return fail(NTE_BAD_FLAGS);

  auto installed = readProviders();
  const ProviderEntry* provider = nullptr;
  std::string wanted = toUtf8(wideText(szProvider));
  for (const auto& p : installed) {
    if (szProvider == nullptr ? p.type == dwProvType : sameProviderName(p.name, wanted)) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr) return fail(szProvider == nullptr ? NTE_PROV_TYPE_NOT_DEF : NTE_KEYSET_NOT_DEF);
  if (provider->type != dwProvType) return fail(NTE_PROV_TYPE_NO_MATCH);

  auto prov = std::make_shared<ProvState>();
  prov->provider = provider->name;
  prov->silent = dwFlags == CRYPT_SILENT;
  std::u16string container = wideText(szContainer);
  if (dwFlags == CRYPT_VERIFYCONTEXT) {
    if (!container.empty()) return fail(NTE_BAD_FLAGS);
    prov->verifyOnly = true;
  } else {
    if (container.empty() || container.size() > 255) return fail(NTE_BAD_KEYSET_PARAM);
    prov->container = toUtf8(container);
    bool exists = loadContainer(prov->provider, prov->container).has_value();
    if (dwFlags == CRYPT_NEWKEYSET) {
      if (exists) return fail(NTE_EXISTS);
      Container fresh;
      fresh.provider = prov->provider;
      fresh.name = prov->container;
      if (!saveContainer(fresh)) return fail(NTE_FAIL);
    } else if (!exists) {
      return fail(NTE_BAD_KEYSET);
    }
    if (dwFlags == CRYPT_DELETEKEYSET) {
      if (!removeContainer(prov->provider, prov->container)) return fail(NTE_FAIL);
      *phProv = 0;
      return TRUE;
    }
  }
  HCRYPTPROV handle = nextHandle();
  provs()[handle] = prov;
  liveUp(Live::Provider);
  *phProv = handle;
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptReleaseContext")) return FALSE;
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  auto it = provs().find(hProv);
  if (it == provs().end()) {
    releasedProvs().countUse(hProv);
    return fail(NTE_BAD_UID);
  }
  it->second->released = true;
  provs().erase(it);
  releasedProvs().add(hProv);
  liveDown(Live::Provider);
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetProvParam")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (pdwDataLen == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (dwParam == PP_NAME) {
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    std::string name = utf8ToAcp(prov->provider);
    return copyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen);
  }
  if (dwParam == PP_ENUMCONTAINERS) {
    DWORD order = dwFlags & ~CRYPT_UNIQUE;
    if (order != CRYPT_FIRST && order != CRYPT_NEXT) return fail(NTE_BAD_FLAGS);
    if (order == CRYPT_FIRST || !prov->enumStarted) {
      prov->enumNames.clear();
      for (const auto& name : containerNames(prov->provider)) prov->enumNames.push_back(utf8ToAcp(name));
      prov->enumNext = 0;
      prov->enumStarted = true;
    }
    if (prov->enumNext >= prov->enumNames.size()) return fail(ERROR_NO_MORE_ITEMS);
    const std::string& name = prov->enumNames[prov->enumNext];
    if (!copyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen)) return FALSE;
    if (pbData != nullptr) ++prov->enumNext;
    return TRUE;
  }
  return fail(NTE_BAD_TYPE);
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptSetProvParam")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN && dwParam != PP_CHANGE_PIN &&
      dwParam != PP_DELETE_KEYSET)
    return fail(NTE_BAD_TYPE);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  DWORD error = 0;
  auto c = containerOf(*prov, error);
  if (!c) return fail(error);

  if (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN) {
    auto pin = boundedText(pbData);
    if (!pin) return fail(ERROR_INVALID_PARAMETER);
    bool ok;
    if (c->keys.empty() && !c->pin && !pin->empty()) {
      // A container without keys takes the PIN as its own: the keys made next are protected by it.
      std::unique_ptr<PinSecret> secret;
      c->pin = newPinRecord(*pin, secret);
      ok = secret && saveContainer(*c);
      if (ok) prov->secret = std::move(secret);
      error = NTE_FAIL;
    } else if (!c->keys.empty() && c->key(dwParam == PP_KEYEXCHANGE_PIN ? AT_KEYEXCHANGE : AT_SIGNATURE) == nullptr) {
      ok = false;
      error = NTE_NO_KEY;
    } else {
      ok = checkPin(*prov, *c, *pin, error);
    }
    OPENSSL_cleanse(pin->data(), pin->size());
    return ok ? TRUE : fail(error);
  }
  if (dwParam == PP_CHANGE_PIN) {
    const auto* record = reinterpret_cast<const PIN_CHANGE_RECORD*>(pbData);
    if (record == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (record->dwReserved != 0) return fail(NTE_BAD_DATA);
    std::string newPin;
    if (record->pszNewPin != nullptr) {
      auto text = boundedText(reinterpret_cast<const BYTE*>(record->pszNewPin));
      if (!text) return fail(ERROR_INVALID_PARAMETER);
      newPin = *text;
    }
    bool ok = changePin(*prov, *c, newPin, error);
    OPENSSL_cleanse(newPin.data(), newPin.size());
    return ok ? TRUE : fail(error);
  }
  // PP_DELETE_KEYSET
  if (!authorize(*prov, *c, error)) return fail(error);
  if (!removeContainer(prov->provider, prov->container)) return fail(NTE_FAIL);
  prov->deleted = true;
  prov->secret.reset();
  return TRUE;
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGenKey")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!validKeySpec(Algid)) return fail(NTE_BAD_ALGID);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (phKey == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  // Exchange keys take the key-exchange parameter set, signature keys the signature one.
  if (!generateInto(*prov, Algid, Algid == AT_KEYEXCHANGE ? "XA" : "A", error)) return fail(error);
  *phKey = newKeyHandle(prov, Algid);
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetUserKey")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!validKeySpec(dwKeySpec)) return fail(NTE_NO_KEY);
  DWORD error = 0;
  auto c = containerOf(*prov, error);
  if (!c) return fail(error);
  if (c->key(dwKeySpec) == nullptr) return fail(NTE_NO_KEY);
  *phUserKey = newKeyHandle(prov, dwKeySpec);
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptDestroyKey")) return FALSE;
  return destroyLive(keys(), releasedKeys(), hKey, Live::Key, NTE_BAD_KEY);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetKeyParam")) return FALSE;
  KeyObj* key = findKey(hKey);
  if (key == nullptr) return fail(NTE_BAD_KEY);
  if (dwParam != KP_CERTIFICATE) return fail(NTE_BAD_TYPE);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  DWORD error = 0;
  auto c = containerOf(*key->prov, error);
  if (!c) return fail(error);
  StoredKey* k = c->key(key->keySpec);
  if (k == nullptr) return fail(NTE_NO_KEY);
  if (k->cert.empty()) return fail(SCARD_E_NO_SUCH_CERTIFICATE);
  return copyOut(k->cert.data(), k->cert.size(), pbData, pdwDataLen);
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptSetKeyParam")) return FALSE;
  KeyObj* key = findKey(hKey);
  if (key == nullptr) return fail(NTE_BAD_KEY);
  if (dwParam != KP_CERTIFICATE) return fail(NTE_BAD_TYPE);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (pbData == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // The certificate's length comes from its own outer header: the caller gives no size.
  const unsigned char* p = pbData;
  long length = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &length, &tag, &cls, 1 << 20) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
      cls != V_ASN1_UNIVERSAL) {
    ERR_clear_error();
    return fail(CRYPT_E_ASN1_BADTAG);
  }
  Bytes der(pbData, p + length);
  // The certificate's GOST key is decoded while it is read, which takes the engine loaded first;
  // without it a process that has not used a key yet finds no key to compare.
  gostEngine();
  X509Ptr cert(static_cast<X509*>(decodeDer(der, ASN1_ITEM_rptr(X509))));
  if (!cert) return fail(CRYPT_E_ASN1_CORRUPT);
  DWORD error = 0;
  auto c = containerOf(*key->prov, error);
  StoredKey* k = c ? c->key(key->keySpec) : nullptr;
  if (c && k == nullptr) error = NTE_NO_KEY;
  if (k != nullptr) {
    // A certificate goes only on the key it certifies.
    Pkey own = publicKeyFromSpki(k->spki);
    EVP_PKEY* certified = X509_get0_pubkey(cert.get());
    if (!own || certified == nullptr || EVP_PKEY_eq(own.get(), certified) != 1) error = NTE_BAD_PUBLIC_KEY;
  }
  ERR_clear_error();
  if (error != 0) return fail(error);
  k->cert = der;
  if (!saveContainer(*c)) return fail(NTE_FAIL);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptCreateHash")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (Algid != CALG_GR3411) return fail(NTE_BAD_ALGID);
  if (hKey != 0) return fail(NTE_BAD_KEY);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (phHash == nullptr) return fail(ERROR_INVALID_PARAMETER);
  HashObj hash;
  hash.prov = prov;
  hash.ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = gost94();
  if (!hash.ctx || md == nullptr || EVP_DigestInit_ex(hash.ctx.get(), md, gostEngine()) <= 0) {
    ERR_clear_error();
    return fail(NTE_FAIL);
  }
  HCRYPTHASH handle = nextHandle();
  hashes()[handle] = std::move(hash);
  liveUp(Live::Hash);
  *phHash = handle;
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptHashData")) return FALSE;
  HashObj* hash = findHash(hHash);
  if (hash == nullptr) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (!hash->value.empty()) return fail(NTE_BAD_HASH_STATE);
  if (pbData == nullptr && dwDataLen > 0) return fail(ERROR_INVALID_PARAMETER);
  if (dwDataLen > 0 && EVP_DigestUpdate(hash->ctx.get(), pbData, dwDataLen) <= 0) {
    ERR_clear_error();
    return fail(NTE_FAIL);
  }
  return TRUE;
}

namespace {
bool finishHash(HashObj& hash) {
  if (!hash.value.empty()) return true;
  Bytes value(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(hash.ctx.get(), value.data(), &len) <= 0 || len != 32) {
    ERR_clear_error();
    return false;
  }
  hash.value = value;
  return true;
}
}  // namespace

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetHashParam")) return FALSE;
  HashObj* hash = findHash(hHash);
  if (hash == nullptr) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (dwParam == HP_HASHSIZE) {
    DWORD size = 32;
    return copyOut(&size, sizeof size, pbData, pdwDataLen);
  }
  if (dwParam != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  if (pbData != nullptr && !finishHash(*hash)) return fail(NTE_FAIL);
  Bytes value = hash->value.empty() ? Bytes(32) : hash->value;
  return copyOut(value.data(), value.size(), pbData, pdwDataLen);
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptSignHashW")) return FALSE;
  HashObj* hash = findHash(hHash);
  if (hash == nullptr) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (!validKeySpec(dwKeySpec)) return fail(NTE_BAD_KEY);
  if (pdwSigLen == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto c = containerOf(*hash->prov, error);
  if (!c) return fail(error);
  if (c->key(dwKeySpec) == nullptr) return fail(NTE_NO_KEY);
  if (pbSignature == nullptr || *pdwSigLen < 64) {
    Bytes none(64);
    return copyOut(none.data(), none.size(), pbSignature, pdwSigLen);
  }
  Pkey key = privateKey(*hash->prov, dwKeySpec, error);
  if (!key) return fail(error);
  if (!finishHash(*hash)) return fail(NTE_FAIL);
  Bytes signature;
  if (!signDigest(key.get(), hash->value.data(), hash->value.size(), signature)) return fail(NTE_FAIL);
  // CryptoAPI keeps the signature as a little-endian number: the engine's bytes reversed.
  std::reverse(signature.begin(), signature.end());
  return copyOut(signature.data(), signature.size(), pbSignature, pdwSigLen);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptDestroyHash")) return FALSE;
  return destroyLive(hashes(), releasedHashes(), hHash, Live::Hash, NTE_BAD_HASH);
}

namespace {
template <typename Char>
BOOL enumProviders(const char* entry, DWORD index, DWORD* reserved, DWORD flags, DWORD* type, Char* name,
                   DWORD* nameBytes) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit(entry)) return FALSE;
  if (reserved != nullptr || nameBytes == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  auto installed = readProviders();
  if (index >= installed.size()) return fail(ERROR_NO_MORE_ITEMS);
  if (type != nullptr) *type = installed[index].type;
  if constexpr (sizeof(Char) == 2) {
    std::u16string text = fromUtf8(installed[index].name);
    return copyOut(text.c_str(), (text.size() + 1) * 2, reinterpret_cast<BYTE*>(name), nameBytes);
  } else {
    std::string text = utf8ToAcp(installed[index].name);
    return copyOut(text.c_str(), text.size() + 1, reinterpret_cast<BYTE*>(name), nameBytes);
  }
}
}  // namespace

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName) {
  return enumProviders("CryptEnumProvidersW", dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName, pcbProvName);
}

BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR szProvName,
                         DWORD* pcbProvName) {
  return enumProviders("CryptEnumProvidersA", dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName, pcbProvName);
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptExportPublicKeyInfo")) return FALSE;
  auto prov = findProv(hCryptProv);
  if (!prov) return fail(NTE_BAD_UID);
  if ((dwCertEncodingType & ~PKCS_7_ASN_ENCODING) != X509_ASN_ENCODING) return fail(NTE_BAD_TYPE);
  if (!validKeySpec(dwKeySpec)) return fail(NTE_NO_KEY);
  if (pcbInfo == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto c = containerOf(*prov, error);
  if (!c) return fail(error);
  StoredKey* k = c->key(dwKeySpec);
  if (k == nullptr) return fail(NTE_NO_KEY);

  OpenSslPtr<X509_PUBKEY, X509_PUBKEY_free> spki(
      static_cast<X509_PUBKEY*>(decodeDer(k->spki, ASN1_ITEM_rptr(X509_PUBKEY))));
  const unsigned char* publicKey = nullptr;
  int publicKeySize = 0;
  X509_ALGOR* algorithm = nullptr;
  if (!spki || X509_PUBKEY_get0_param(nullptr, &publicKey, &publicKeySize, &algorithm, spki.get()) != 1 ||
      publicKeySize <= 0)
    return fail(NTE_FAIL);
  AlgorithmParts parts = algorithmParts(algorithm);
  const Bytes& params = parts.parameters;

  FlatLayout layout(sizeof(CERT_PUBLIC_KEY_INFO));
  size_t oidAt = layout.add(parts.oid.c_str(), parts.oid.size() + 1);
  size_t paramsAt = layout.add(params);
  size_t keyAt = layout.add(publicKey, static_cast<size_t>(publicKeySize));
  DWORD given = *pcbInfo;
  *pcbInfo = static_cast<DWORD>(layout.size());
  if (pInfo == nullptr) return TRUE;
  if (given < layout.size()) return fail(ERROR_MORE_DATA);
  auto* base = reinterpret_cast<uint8_t*>(pInfo);
  layout.fill(base);
  pInfo->Algorithm.pszObjId = reinterpret_cast<LPSTR>(base + oidAt);
  pInfo->Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
  pInfo->Algorithm.Parameters.pbData = params.empty() ? nullptr : base + paramsAt;
  pInfo->PublicKey.cbData = static_cast<DWORD>(publicKeySize);
  pInfo->PublicKey.pbData = base + keyAt;
  pInfo->PublicKey.cUnusedBits = 0;  // public keys of the kinds made here are whole bytes
  return TRUE;
}
