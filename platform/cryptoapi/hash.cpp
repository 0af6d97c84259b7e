// GOST R 34.11-94 hashes of provider contexts and the raw GOST R 34.10-2001 signatures made of
// them with a container's key.
#include <openssl/err.h>

#include <algorithm>

#include "internal.h"

namespace dovel::capi {
namespace {

// The context is kept alive by the shared pointer for signing and for the released check. value
// stays empty until finishHash runs, and once it is set no more data may be added.
struct HashObj {
  std::shared_ptr<ProvState> prov;
  MdCtxPtr ctx;
  Bytes value;  // set once finished
};

// Handles come from nextHandle, the sequence shared with contexts and keys, so a hash handle never
// equals one of theirs.
HandleTable<HCRYPTHASH, HashObj>& hashes() {
  static HandleTable<HCRYPTHASH, HashObj> table(Live::Hash, nextHandle);
  return table;
}

HashObj* findHash(HCRYPTHASH handle) { return findLive(hashes(), handle); }

// Finishing happens once; later calls keep the stored value, so reading HP_HASHVAL and then
// signing uses the same digest. A final length other than 32 counts as failure, and OpenSSL's
// error queue is cleared so its errors do not reach later calls.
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
}  // namespace dovel::capi

using namespace dovel::capi;

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptCreateHash")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  // Only CALG_GR3411 without a key or flags is made. The digest context is started here, so an
  // engine that cannot give one fails the creation with NTE_FAIL.
  if (Algid != CALG_GR3411) return fail(NTE_BAD_ALGID);
  if (hKey != 0) return fail(NTE_BAD_KEY);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (phHash == nullptr) return fail(ERROR_INVALID_PARAMETER);
  HashObj hash;
  hash.prov = prov;
  hash.ctx = startDigest94();
  if (!hash.ctx) return fail(NTE_FAIL);
  *phHash = hashes().add(std::move(hash));
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptHashData")) return FALSE;
  HashObj* hash = findHash(hHash);
  if (hash == nullptr) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  // A finished hash takes no more data. A null pointer is allowed only with zero length, which
  // adds nothing.
  if (!hash->value.empty()) return fail(NTE_BAD_HASH_STATE);
  if (pbData == nullptr && dwDataLen > 0) return fail(ERROR_INVALID_PARAMETER);
  if (dwDataLen > 0 && EVP_DigestUpdate(hash->ctx.get(), pbData, dwDataLen) <= 0) {
    ERR_clear_error();
    return fail(NTE_FAIL);
  }
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetHashParam")) return FALSE;
  HashObj* hash = findHash(hHash);
  if (hash == nullptr) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  // HP_HASHSIZE is answered as a 4-byte DWORD holding 32, with no digest work.
  if (dwParam == HP_HASHSIZE) {
    DWORD size = 32;
    return copyOut(&size, sizeof size, pbData, pdwDataLen);
  }
  if (dwParam != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  // A size query with a null buffer leaves the hash open and reports 32 bytes. A call with a
  // buffer finishes the hash even when the buffer proves short, and CryptHashData fails after it.
  if (pbData != nullptr && !finishHash(*hash)) return fail(NTE_FAIL);
  Bytes value = hash->value.empty() ? Bytes(32) : hash->value;
  return copyOut(value.data(), value.size(), pbData, pdwDataLen);
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*szDescription*/, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen) {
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
  // A size query or short buffer gets the 64-byte size before the private key is fetched, so it
  // needs no PIN and leaves the hash open.
  if (pbSignature == nullptr || *pdwSigLen < 64) {
    Bytes none(64);
    return copyOut(none.data(), none.size(), pbSignature, pdwSigLen);
  }
  PkeyPtr key = privateKey(*hash->prov, dwKeySpec, error);
  if (!key) return fail(error);
  // The hash is finished only after the key is obtained, so a refused PIN leaves it open for more
  // data.
  if (!finishHash(*hash)) return fail(NTE_FAIL);
  Bytes signature;
  if (!signDigest(key.get(), hash->value.data(), hash->value.size(), signature))
    return fail(NTE_FAIL);
  // CryptoAPI keeps the signature as a little-endian number: the engine's bytes reversed.
  std::reverse(signature.begin(), signature.end());
  return copyOut(signature.data(), signature.size(), pbSignature, pdwSigLen);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptDestroyHash")) return FALSE;
  return destroyLive(hashes(), hHash, NTE_BAD_HASH);
}
