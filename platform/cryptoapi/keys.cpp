// Keys of provider contexts: generating a key into the container, key handles, the certificate
// kept with a key, and the public key info of a container's key.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"

namespace dovel::capi {
namespace {

// State behind one key handle: the provider context it was opened from and the key spec that picks
// the stored key in that context's container. It holds no key material, so every call looks the
// stored key up again through the container.
struct KeyObj {
  std::shared_ptr<ProvState> prov;
  DWORD keySpec;
};

// The process-wide key handle table, built on first use. Its handles are drawn from nextHandle.
HandleTable<HCRYPTKEY, KeyObj>& keys() {
  static HandleTable<HCRYPTKEY, KeyObj> table(Live::Key, nextHandle);
  return table;
}

KeyObj* findKey(HCRYPTKEY handle) { return findLive(keys(), handle); }

// The key of a key parameter call: a live key, KP_CERTIFICATE (the one parameter kept) and no
// flags. Null with the last error set otherwise.
KeyObj* certificateParamKey(HCRYPTKEY handle, DWORD param, DWORD flags) {
  KeyObj* key = findKey(handle);
  // The checks run in this order, so their errors take precedence in this order. For example, a
  // dead handle with a wrong parameter reports NTE_BAD_KEY, not NTE_BAD_TYPE.
  if (key == nullptr) return fail<KeyObj*>(NTE_BAD_KEY);
  if (param != KP_CERTIFICATE) return fail<KeyObj*>(NTE_BAD_TYPE);
  if (flags != 0) return fail<KeyObj*>(NTE_BAD_FLAGS);
  return key;
}

// Each call adds a new entry. CryptGenKey and CryptGetUserKey on the same stored key therefore
// give distinct handles, and each must be destroyed on its own.
HCRYPTKEY newKeyHandle(const std::shared_ptr<ProvState>& prov, DWORD keySpec) {
  return keys().add(KeyObj{prov, keySpec});
}

}  // namespace

// Makes a GOST key pair for keySpec in the provider's container and saves the container. It
// returns false with error set on any failure. A container holds one key per spec.
bool generateContainerKey(ProvState& prov, DWORD keySpec, const std::string& paramSet,
                          DWORD& error) {
  auto c = containerOf(prov, error);
  if (!c) return false;
  // This is checked before authorizing, so an existing key is reported as NTE_EXISTS even to a
  // caller who would be refused.
  if (c->key(keySpec) != nullptr) {
    error = NTE_EXISTS;
    return false;
  }
  if (!authorize(prov, *c, error)) return false;
  PkeyPtr key = generateGostKey(paramSet);
  if (!key) {
    error = NTE_FAIL;
    return false;
  }
  StoredKey stored;
  stored.keySpec = keySpec;
  stored.paramSet = paramSet;
  stored.spki = spkiOf(key.get());
  Bytes der = privateDerOf(key.get());
  // If either encoding failed, nothing below is stored or saved. The else branch still copies der,
  // but only into the local that is then dropped.
  bool ok = !stored.spki.empty() && !der.empty();
  // With a PIN on the container, the private key is kept sealed with the provider's secret, using
  // additional data made from the container and the key spec. Without a PIN, the plain DER is
  // kept.
  if (ok && c->pin) {
    stored.sealed = true;
    ok = sealKey(der, *prov.secret, sealAad(*c, keySpec), stored.priv);
  } else {
    stored.priv = der;
  }
  // The plaintext DER is wiped on every path, whether or not sealing or saving succeeds.
  OPENSSL_cleanse(der.data(), der.size());
  if (ok) {
    c->keys.push_back(std::move(stored));
    ok = saveContainer(*c);
  }
  if (!ok) error = NTE_FAIL;
  return ok;
}

}  // namespace dovel::capi

using namespace dovel::capi;

// Algid is taken as the key spec, not as an algorithm identifier. Flags must be zero.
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
  if (!generateContainerKey(*prov, Algid, Algid == AT_KEYEXCHANGE ? "XA" : "A", error))
    return fail(error);
  *phKey = newKeyHandle(prov, Algid);
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetUserKey")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // An unknown spec reports NTE_NO_KEY, the same error as a valid spec with no key stored.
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
  // Only the handle goes. The stored key stays in the container and can be reopened with
  // CryptGetUserKey.
  return destroyLive(keys(), hKey, NTE_BAD_KEY);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetKeyParam")) return FALSE;
  KeyObj* key = certificateParamKey(hKey, dwParam, dwFlags);
  if (key == nullptr) return FALSE;
  DWORD error = 0;
  // The container is read afresh, so a certificate set through another handle to the same key is
  // seen here.
  auto c = containerOf(*key->prov, error);
  if (!c) return fail(error);
  StoredKey* k = c->key(key->keySpec);
  if (k == nullptr) return fail(NTE_NO_KEY);
  // A key that exists but has no certificate yet gives SCARD_E_NO_SUCH_CERTIFICATE.
  if (k->cert.empty()) return fail(SCARD_E_NO_SUCH_CERTIFICATE);
  return copyOut(k->cert.data(), k->cert.size(), pbData, pdwDataLen);
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptSetKeyParam")) return FALSE;
  KeyObj* key = certificateParamKey(hKey, dwParam, dwFlags);
  if (key == nullptr) return FALSE;
  if (pbData == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // The certificate's length comes from its own outer header: the caller gives no size.
  const unsigned char* p = pbData;
  long length = 0;
  int tag = 0, cls = 0;
  // The header is read trusting up to 1 MiB behind pbData. A result other than V_ASN1_CONSTRUCTED
  // means a header error, or the indefinite-length form, which sets a low bit in the result. Both
  // are rejected.
  if (ASN1_get_object(&p, &length, &tag, &cls, 1 << 20) != V_ASN1_CONSTRUCTED ||
      tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) {
    ERR_clear_error();
    return fail(CRYPT_E_ASN1_BADTAG);
  }
  // For example, a header 30 82 04 D2 moves p 4 bytes on and gives length 1234, so der takes 1238
  // bytes.
  Bytes der(pbData, p + length);
  // The certificate's GOST key is decoded while it is read, which takes the engine loaded first;
  // without it a process that has not used a key yet finds no key to compare.
  gostEngine();
  X509Ptr cert(static_cast<X509*>(decodeDer(der, ASN1_ITEM_rptr(X509))));
  if (!cert) return fail(CRYPT_E_ASN1_CORRUPT);
  DWORD error = 0;
  auto c = containerOf(*key->prov, error);
  StoredKey* k = c ? c->key(key->keySpec) : nullptr;
  // Three errors merge into one: containerOf's own error when there is no container, NTE_NO_KEY
  // when there is no key, and NTE_BAD_PUBLIC_KEY below when the keys differ.
  if (c && k == nullptr) error = NTE_NO_KEY;
  if (k != nullptr) {
    // A certificate goes only on the key it certifies.
    PkeyPtr own = publicKeyFromSpki(k->spki);
    EVP_PKEY* certified = X509_get0_pubkey(cert.get());
    if (!own || certified == nullptr || EVP_PKEY_eq(own.get(), certified) != 1)
      error = NTE_BAD_PUBLIC_KEY;
  }
  // The OpenSSL error queue from decoding and comparing is cleared whatever the outcome.
  ERR_clear_error();
  if (error != 0) return fail(error);
  // k and c are non-null here, because error is still zero.
  k->cert = der;
  if (!saveContainer(*c)) return fail(NTE_FAIL);
  return TRUE;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv, DWORD dwKeySpec,
                              DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                              DWORD* pcbInfo) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptExportPublicKeyInfo")) return FALSE;
  auto prov = findProv(hCryptProv);
  if (!prov) return fail(NTE_BAD_UID);
  // X509_ASN_ENCODING is required, and PKCS_7_ASN_ENCODING may be set alongside it. Any other bit
  // fails.
  if ((dwCertEncodingType & ~PKCS_7_ASN_ENCODING) != X509_ASN_ENCODING) return fail(NTE_BAD_TYPE);
  if (!validKeySpec(dwKeySpec)) return fail(NTE_NO_KEY);
  if (pcbInfo == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto c = containerOf(*prov, error);
  if (!c) return fail(error);
  StoredKey* k = c->key(dwKeySpec);
  if (k == nullptr) return fail(NTE_NO_KEY);

  OsslPtr<X509_PUBKEY, X509_PUBKEY_free> spki(
      static_cast<X509_PUBKEY*>(decodeDer(k->spki, ASN1_ITEM_rptr(X509_PUBKEY))));
  const unsigned char* publicKey = nullptr;
  int publicKeySize = 0;
  X509_ALGOR* algorithm = nullptr;
  if (!spki ||
      X509_PUBKEY_get0_param(nullptr, &publicKey, &publicKeySize, &algorithm, spki.get()) != 1 ||
      publicKeySize <= 0)
    return fail(NTE_FAIL);
  AlgorithmParts parts = algorithmParts(algorithm);
  const Bytes& params = parts.parameters;

  // The result is one block in the caller's buffer. The struct comes first, then the OID with its
  // terminator, the parameters and the key bits. The offsets from add count from the block's
  // start, so the struct's pointers point into the same buffer.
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
  // Empty parameters give a null pointer rather than a pointer to zero bytes.
  pInfo->Algorithm.Parameters.pbData = params.empty() ? nullptr : base + paramsAt;
  pInfo->PublicKey.cbData = static_cast<DWORD>(publicKeySize);
  pInfo->PublicKey.pbData = base + keyAt;
  pInfo->PublicKey.cUnusedBits = 0;  // public keys of the kinds made here are whole bytes
  return TRUE;
}

// Each info is re-encoded and parsed into a key, so keys are compared by value, not by their
// bytes. An info that cannot be parsed counts as unequal, and both outcomes that are not a match
// return FALSE with NTE_BAD_PUBLIC_KEY.
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertComparePublicKeyInfo")) return FALSE;
  if ((dwCertEncodingType & ~PKCS_7_ASN_ENCODING) != X509_ASN_ENCODING) return fail(NTE_BAD_TYPE);
  if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) return fail(ERROR_INVALID_PARAMETER);
  auto keyOf = [](const CERT_PUBLIC_KEY_INFO& info) {
    OsslPtr<X509_PUBKEY, X509_PUBKEY_free> key(X509_PUBKEY_new());
    if (!key || !setPublicKeyInfo(key.get(), info)) return PkeyPtr();
    return publicKeyFromSpki(derOf(key.get(), ASN1_ITEM_rptr(X509_PUBKEY)));
  };
  PkeyPtr first = keyOf(*pPublicKey1), second = keyOf(*pPublicKey2);
  bool same = first && second && EVP_PKEY_eq(first.get(), second.get()) == 1;
  ERR_clear_error();
  return same ? TRUE : fail(NTE_BAD_PUBLIC_KEY);
}
