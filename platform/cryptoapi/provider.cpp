// Provider contexts: acquiring and releasing them, their parameters (the provider's name, the
// container list, PINs, deleting the container), the installed providers, and the container and
// private-key access that keys.cpp, hash.cpp and the other parts share.
#include <openssl/crypto.h>

#include <cstring>
#include <iostream>

#include "answers.h"
#include "escape.h"
#include "internal.h"
#include "wipe.h"

namespace dovel::capi {
namespace {

// The table is a function-local static, so it is built on first use. Its handles come from
// nextHandle, and it holds shared pointers, so a state that leaves the table stays alive for
// anyone who still holds a copy.
HandleTable<HCRYPTPROV, std::shared_ptr<ProvState>>& provs() {
  static HandleTable<HCRYPTPROV, std::shared_ptr<ProvState>> table(Live::Provider, nextHandle);
  return table;
}

// A zero-terminated text from a caller, bounded so that a missing terminator cannot run away.
std::optional<std::string> boundedText(const BYTE* data) {
  if (data == nullptr) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(data);
  // At most 4096 bytes are read. The longest text taken is 4095 characters; 4096 bytes without a
  // terminator count as missing, as a null pointer does.
  size_t n = strnlen(text, 4096);
  if (n == 4096) return std::nullopt;
  return std::string(text, n);
}

// Checks a PIN against the container's record; a container without a PIN takes any.
bool checkPin(ProvState& prov, const Container& c, const std::string& pin, DWORD& error) {
  // When the PIN derived against the container's record matches, its secret replaces prov.secret.
  // Later calls through authorize then pass without asking again.
  if (!c.pin) return true;
  auto secret = derivePin(pin, *c.pin);
  if (!secret) {
    error = NTE_FAIL;
    return false;
  }
  if (!pinMatches(*c.pin, *secret)) {
    // A wrong PIN also drops any secret the context held before, so a context that was authorized
    // is no longer authorized after a failed attempt.
    prov.secret.reset();
    error = SCARD_W_WRONG_CHV;
    return false;
  }
  prov.secret = std::move(secret);
  return true;
}

// Re-keys the container's private keys from the current PIN to `newPin` (empty: none).
bool changePin(ProvState& prov, Container& c, const std::string& newPin, DWORD& error) {
  // Authorizing first leaves the current PIN's secret in prov.secret, which unsealing the sealed
  // keys below needs.
  if (!authorize(prov, c, error)) return false;
  std::unique_ptr<PinSecret> newSecret;
  std::optional<PinRecord> newRecord;
  // An empty newPin leaves newRecord empty and newSecret null. The loop then stores every key
  // unsealed, and the container loses its PIN.
  if (!newPin.empty()) {
    newRecord = newPinRecord(newPin, newSecret);
    if (!newSecret) {
      error = NTE_FAIL;
      return false;
    }
  }
  // All changes go to a copy. Until saveContainer succeeds, neither the stored container nor
  // prov.secret changes, so a failure part-way leaves the old PIN in force.
  Container updated = c;
  updated.pin = newRecord;
  for (auto& k : updated.keys) {
    Bytes der;
    if (k.sealed) {
      // Unsealing uses the additional data of the container as stored, and sealing uses that of
      // the updated copy, because their PIN records differ.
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
    // The plain DER is wiped after each key, whether or not sealing worked; an unsealed key keeps
    // its own copy in k.priv.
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
  // The context takes the new secret only after the save. It is null when the PIN was removed, so
  // later calls need no PIN.
  prov.secret = std::move(newSecret);
  return true;
}

}  // namespace

// The caller gets a shared copy, so the state stays alive even if the handle is released
// meanwhile. An unknown handle gives null.
std::shared_ptr<ProvState> findProv(HCRYPTPROV handle) {
  std::shared_ptr<ProvState>* prov = provs().find(handle);
  return prov != nullptr ? *prov : nullptr;
}

std::optional<Container> containerOf(const ProvState& prov, DWORD& error) {
  // A verify-only context has no container. A context whose container went through
  // PP_DELETE_KEYSET keeps its handle but reaches nothing. Both report NTE_BAD_KEYSET, as does a
  // container that cannot be loaded.
  if (prov.verifyOnly || prov.deleted) {
    error = NTE_BAD_KEYSET;
    return std::nullopt;
  }
  auto c = loadContainer(prov.provider, prov.container);
  if (!c) error = NTE_BAD_KEYSET;
  return c;
}

bool authorize(ProvState& prov, const Container& c, DWORD& error) {
  // The checks run in order: a container without a PIN passes, then the secret cached by an
  // earlier checkPin. Only after both is the user asked, and a CRYPT_SILENT context never asks.
  if (!c.pin) return true;
  if (prov.secret && pinMatches(*c.pin, *prov.secret)) return true;
  if (prov.silent) {
    error = NTE_SILENT_CONTEXT;
    return false;
  }
  auto answer =
      dovel::win::askAnswer("pin", "PIN for key container " + dovel::win::quoteUtf8(c.name) +
                                       " of " + dovel::win::quoteUtf8(c.provider) + ":");
  if (!answer) {
    error = SCARD_W_CANCELLED_BY_USER;
    return false;
  }
  // A PIN with a character the code page lacks is no PIN of any container: never "?" in its
  // place.
  std::u16string wide = fromUtf8(*answer);
  // An answer that does not convert whole becomes an empty PIN. The test below tells that apart
  // from an empty answer by looking at the answer itself.
  std::string pin = dovel::win::convertsWhole(CP_ACP, wide) ? utf16ToAcp(wide) : std::string();
  dovel::win::wipeText(wide);
  bool ok = false;
  if (pin.empty() && !answer->empty()) {
    std::cerr << "[pin] the PIN has characters outside the system code page: not taken"
              << std::endl;
    error = SCARD_W_WRONG_CHV;
  } else {
    ok = checkPin(prov, c, pin, error);
  }
  // Both the code-page PIN and the UTF-8 answer are wiped on every path, after the check.
  OPENSSL_cleanse(pin.data(), pin.size());
  OPENSSL_cleanse(answer->data(), answer->size());
  return ok;
}

PkeyPtr privateKey(ProvState& prov, DWORD keySpec, DWORD& error) {
  // The container is loaded anew on each call. The key's presence is checked before any PIN is
  // asked for, so a missing key reports NTE_NO_KEY without a prompt.
  auto c = containerOf(prov, error);
  if (!c) return PkeyPtr();
  StoredKey* k = c->key(keySpec);
  if (k == nullptr) {
    error = NTE_NO_KEY;
    return PkeyPtr();
  }
  if (!authorize(prov, *c, error)) return PkeyPtr();
  Bytes der;
  if (k->sealed) {
    // Sealed keys need the secret that authorize or checkPin left in prov.secret; without it the
    // call fails with NTE_FAIL.
    if (!prov.secret || !unsealKey(k->priv, *prov.secret, sealAad(*c, keySpec), der)) {
      error = NTE_FAIL;
      return PkeyPtr();
    }
  } else {
    der = k->priv;
  }
  // The DER copy is wiped as soon as the key object is built. DER that does not parse gives
  // NTE_FAIL.
  PkeyPtr key = privateKeyFromDer(der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) error = NTE_FAIL;
  return key;
}

// Used by the administration functions: a context on a container, given its PIN.
std::shared_ptr<ProvState> openForAdmin(const std::string& provider, const std::string& container,
                                        const std::string& pin, DWORD& error) {
  // The context is silent, so authorize never prompts through it later. A container with a PIN
  // must get the right one here or no context is made; one without a PIN takes any pin argument.
  auto prov = std::make_shared<ProvState>();
  prov->provider = provider;
  prov->container = container;
  prov->silent = true;
  auto c = containerOf(*prov, error);
  if (!c) return nullptr;
  if (c->pin && !checkPin(*prov, *c, pin, error)) return nullptr;
  return prov;
}

}  // namespace dovel::capi

using namespace dovel::capi;

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  // Every entry point takes this recursive lock first, so the handle tables and container files
  // are touched by one call at a time.
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptAcquireContextW")) return FALSE;
  if (phProv == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Flags are taken one at a time. A combination such as CRYPT_SILENT with CRYPT_NEWKEYSET is
  // refused with NTE_BAD_FLAGS.
  if (dwFlags != 0 && dwFlags != CRYPT_SILENT && dwFlags != CRYPT_NEWKEYSET &&
      dwFlags != CRYPT_DELETEKEYSET && dwFlags != CRYPT_VERIFYCONTEXT)
    return fail(NTE_BAD_FLAGS);

  // Providers that cannot be read are not taken for providers that are not installed.
  auto installed = readProviders();
  if (!installed) return fail(ERROR_ACCESS_DENIED);
  const ProviderEntry* provider = nullptr;
  std::string wanted = toUtf8(wideText(szProvider));
  // Without a provider name, the first installed provider of the requested type is taken. With a
  // name, the name decides and the type is checked afterwards, so a named provider requested under
  // another type fails with NTE_PROV_TYPE_NO_MATCH.
  for (const auto& p : *installed) {
    if (szProvider == nullptr ? p.type == dwProvType : sameProviderName(p.name, wanted)) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr)
    return fail(szProvider == nullptr ? NTE_PROV_TYPE_NOT_DEF : NTE_KEYSET_NOT_DEF);
  if (provider->type != dwProvType) return fail(NTE_PROV_TYPE_NO_MATCH);

  auto prov = std::make_shared<ProvState>();
  prov->provider = provider->name;
  prov->silent = dwFlags == CRYPT_SILENT;
  std::u16string container = wideText(szContainer);
  if (dwFlags == CRYPT_VERIFYCONTEXT) {
    if (!container.empty()) return fail(NTE_BAD_FLAGS);
    prov->verifyOnly = true;
  } else {
    // For every flag but CRYPT_VERIFYCONTEXT, the container name must be non-empty and at most 255
    // UTF-16 units.
    if (container.empty() || container.size() > 255) return fail(NTE_BAD_KEYSET_PARAM);
    prov->container = toUtf8(container);
    // Whether the container loads decides the branch. CRYPT_NEWKEYSET needs it absent; the other
    // flags need it present, except for the unreadable case below.
    bool exists = loadContainer(prov->provider, prov->container).has_value();
    if (dwFlags == CRYPT_NEWKEYSET) {
      if (exists) return fail(NTE_EXISTS);
      // The provider hands names out in the system code page: a name with a character it lacks
      // would be listed as another's (with "?" in its place), so none is made.
      if (!dovel::win::convertsWhole(CP_ACP, container)) return fail(NTE_BAD_KEYSET_PARAM);
      Container fresh;
      fresh.provider = prov->provider;
      fresh.name = prov->container;
      // The new container is written empty, without keys or PIN, and the call then goes on to get
      // a handle.
      if (!saveContainer(fresh)) return fail(NTE_FAIL);
    } else if (!exists) {
      // Deleting takes away also a container whose file cannot be read, so that it never stays
      // for good.
      if (dwFlags == CRYPT_DELETEKEYSET &&
          removeUnreadableContainer(prov->provider, prov->container)) {
        *phProv = 0;
        return TRUE;
      }
      return fail(NTE_BAD_KEYSET);
    }
    // Deleting never gives a handle: the call reports success with *phProv set to 0.
    if (dwFlags == CRYPT_DELETEKEYSET) {
      if (!removeContainer(prov->provider, prov->container)) return fail(NTE_FAIL);
      *phProv = 0;
      return TRUE;
    }
  }
  *phProv = provs().add(prov);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptReleaseContext")) return FALSE;
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  std::shared_ptr<ProvState>* prov = provs().find(hProv);
  if (prov == nullptr) return fail(NTE_BAD_UID);
  (*prov)->released = true;
  // The state was flagged released just before this. Holders of a shared copy still have the
  // object and can see that the handle is gone.
  provs().release(hProv);
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptGetProvParam")) return FALSE;
  auto prov = findProv(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (pdwDataLen == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (dwParam == PP_NAME) {
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    // The name is returned in the system code page with its terminator, so a 3-character name
    // needs 4 bytes.
    std::string name = utf8ToAcp(prov->provider);
    return copyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen);
  }
  if (dwParam == PP_ENUMCONTAINERS) {
    // CRYPT_UNIQUE is accepted and ignored. What is left must be exactly CRYPT_FIRST or
    // CRYPT_NEXT.
    DWORD order = dwFlags & ~CRYPT_UNIQUE;
    if (order != CRYPT_FIRST && order != CRYPT_NEXT) return fail(NTE_BAD_FLAGS);
    // A snapshot of the names is taken on CRYPT_FIRST, or on CRYPT_NEXT when none was taken yet.
    // Later CRYPT_NEXT calls walk that snapshot, not the current files.
    if (order == CRYPT_FIRST || !prov->enumStarted) {
      prov->enumNames.clear();
      // enumStarted stays false until the names have been read, so the next call retries a failed
      // read.
      prov->enumStarted = false;
      auto names = containerNames(prov->provider);
      if (!names) return fail(ERROR_ACCESS_DENIED);  // not the end of a list: none could be read
      for (const auto& name : *names) prov->enumNames.push_back(utf8ToAcp(name));
      prov->enumNext = 0;
      prov->enumStarted = true;
    }
    if (prov->enumNext >= prov->enumNames.size()) return fail(ERROR_NO_MORE_ITEMS);
    const std::string& name = prov->enumNames[prov->enumNext];
    if (!copyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen)) return FALSE;
    // A size query (null pbData) does not advance, so a caller can ask for the length and then
    // fetch the same name. The position moves only after a name is copied.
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
  // Only these four parameters can be set. Each needs a context with a loadable container, which
  // is checked before the data is looked at.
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
    // A container with neither keys nor PIN adopts a non-empty PIN as its own. error is preset to
    // NTE_FAIL and matters only when ok is false.
    if (c->keys.empty() && !c->pin && !pin->empty()) {
      // A container without keys takes the PIN as its own: the keys made next are protected by it.
      std::unique_ptr<PinSecret> secret;
      c->pin = newPinRecord(*pin, secret);
      ok = secret && saveContainer(*c);
      if (ok) prov->secret = std::move(secret);
      error = NTE_FAIL;
    } else if (!c->keys.empty() &&
               c->key(dwParam == PP_KEYEXCHANGE_PIN ? AT_KEYEXCHANGE : AT_SIGNATURE) == nullptr) {
      ok = false;
      error = NTE_NO_KEY;
    } else {
      // In the remaining cases the PIN is checked, and a container without a PIN accepts it
      // unchanged.
      ok = checkPin(*prov, *c, *pin, error);
    }
    OPENSSL_cleanse(pin->data(), pin->size());
    return ok ? TRUE : fail(error);
  }
  if (dwParam == PP_CHANGE_PIN) {
    // dwReserved must be 0. A null pszNewPin leaves newPin empty, which removes the PIN.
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

namespace {
// Both entry points share this body, and Char picks the encoding: 2-byte characters get UTF-16,
// others the system code page.
template <typename Char>
BOOL enumProviders(const char* entry, DWORD index, DWORD* reserved, DWORD flags, DWORD* type,
                   Char* name, DWORD* nameBytes) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit(entry)) return FALSE;
  if (reserved != nullptr || nameBytes == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  auto installed = readProviders();
  if (!installed) return fail(ERROR_ACCESS_DENIED);
  // The index runs from 0 to the number of installed providers minus one. Past that,
  // ERROR_NO_MORE_ITEMS ends a caller's loop.
  if (index >= installed->size()) return fail(ERROR_NO_MORE_ITEMS);
  const ProviderEntry& provider = (*installed)[index];
  // The type is filled in before the name is copied, so it is set even when the name does not fit.
  if (type != nullptr) *type = provider.type;
  if constexpr (sizeof(Char) == 2) {
    std::u16string text = fromUtf8(provider.name);
    // The size is in bytes and includes the terminator: a 5-character name needs (5 + 1) * 2 = 12
    // bytes.
    return copyOut(text.c_str(), (text.size() + 1) * 2, reinterpret_cast<BYTE*>(name), nameBytes);
  } else {
    std::string text = utf8ToAcp(provider.name);
    // One byte per single-byte code-page character plus the terminator, so a 5-character name of
    // such characters needs 6 bytes.
    return copyOut(text.c_str(), text.size() + 1, reinterpret_cast<BYTE*>(name), nameBytes);
  }
}
}  // namespace

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName) {
  return enumProviders("CryptEnumProvidersW", dwIndex, pdwReserved, dwFlags, pdwProvType,
                       szProvName, pcbProvName);
}

BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPSTR szProvName, DWORD* pcbProvName) {
  return enumProviders("CryptEnumProvidersA", dwIndex, pdwReserved, dwFlags, pdwProvType,
                       szProvName, pcbProvName);
}
