// PKCS#11 cryptographic functions of the soft GOST token: GOST R 34.11-94 digest, raw
// GOST R 34.10-2001 signature, key pair generation and random numbers.
#include "pkcs11_internal.h"

#include <openssl/rand.h>

namespace dovel::softtoken {
namespace {

// Single-part length convention: a null buffer or one too small reports the length and keeps
// the operation going.
CK_RV outputLength(unsigned char* out, CK_ULONG* outLen, CK_ULONG needed, bool& proceed) {
  // Cleared first so that every early return below tells the caller not to write any output.
  proceed = false;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  // A null buffer is only a length query. It returns CKR_OK with `proceed` still false, so the
  // caller keeps its operation active for the real call.
  if (!out) {
    *outLen = needed;
    return CKR_OK;
  }
  // Example: `needed` 32 with *outLen 16 sets *outLen to 32 and returns CKR_BUFFER_TOO_SMALL. The
  // operation stays active so the caller can retry with a larger buffer.
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  proceed = true;
  return CKR_OK;
}

// The last part of a digest (C_Digest with its data, C_DigestFinal with none): the operation
// ends unless only the length was asked for.
CK_RV finishDigest(Session& session, const unsigned char* data, CK_ULONG len, unsigned char* out,
                   CK_ULONG* outLen) {
  if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
  bool proceed = false;
  // Null data with a nonzero length is rejected before the length check. Otherwise the 32-byte
  // digest goes through the single-part length convention.
  CK_RV rv = (!data && len) ? CKR_ARGUMENTS_BAD : outputLength(out, outLen, 32, proceed);
  // Only argument errors end the digest. A length query or a too-small buffer leaves
  // `session.digest` in place for the retry.
  if (rv == CKR_ARGUMENTS_BAD) session.digest.reset();
  if (!proceed) return rv;
  // DigestFinal passes null data with length 0, so its update adds nothing and only finish writes
  // the 32 bytes.
  bool ok = session.digest->update(data, len) && session.digest->finish(out);
  // Reset on success and on failure alike, because once finish has been attempted the digest
  // cannot be resumed.
  session.digest.reset();
  if (!ok) return CKR_FUNCTION_FAILED;
  *outLen = 32;
  return CKR_OK;
}

// The private key a signature uses; checked again at C_Sign, since a logout or a destroy may
// come between.
CK_RV signingKey(SlotState& slot, CK_OBJECT_HANDLE handle, Object*& key) {
  CK_RV rv;
  // With `loginError` set, a private key looked up while logged out is reported as not logged in
  // rather than as a missing object.
  key = objectOf(slot, handle, rv, true);
  // A bad object handle is reported with the key-specific code that C_SignInit and C_Sign return.
  if (!key) return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
  // A key without CKA_KEY_TYPE reads as CK_UNAVAILABLE_INFORMATION, so it fails this test as well.
  if (key->objectClass() != CKO_PRIVATE_KEY ||
      key->ulong(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) != CKK_GOSTR3410)
    return CKR_KEY_TYPE_INCONSISTENT;
  // An absent CKA_SIGN counts as false, so a key may sign only when the attribute is set.
  if (!key->flag(CKA_SIGN, false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// The test control's twin of a key pair just stored: another pair from the same templates, so
// under the same id, stored after it. The templates' copies of the first pair's values are wiped.
CK_RV storeTwinKeyPair(State& st, CK_SESSION_HANDLE h, Session& session, const Bytes& params,
                       std::map<CK_ATTRIBUTE_TYPE, Bytes> pub,
                       std::map<CK_ATTRIBUTE_TYPE, Bytes> priv) {
  // `priv` is this function's own copy. Wiping it at return removes the twin's private value from
  // that copy, whichever way the function ends.
  ValueWiper wipePrivate(priv);
  // The first pair's private value is moved into a Secret, the same way ValueWiper wipes it, so
  // the copy does not keep it. The map entry is left to receive the twin's value.
  Secret first(std::move(priv[CKA_VALUE]));
  Bytes publicValue;
  // Every other attribute of the copies is left unchanged, so the twin shares the first pair's id,
  // label and flags.
  if (!generateKeyPair(params, priv[CKA_VALUE], publicValue)) return CKR_FUNCTION_FAILED;
  pub[CKA_VALUE] = publicValue;
  CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
  CK_RV rv = storeObject(st, h, session, pub, pubHandle);
  // The private twin is stored only after its public half succeeds. Neither twin handle is
  // reported to the caller.
  return rv == CKR_OK ? storeObject(st, h, session, priv, privHandle) : rv;
}

}  // namespace

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism) {
  SOFTTOKEN_SESSION_ENTRY("C_DigestInit", h);
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  // A session holds one digest at a time. A second C_DigestInit fails without disturbing the
  // first.
  if (session->digest) return CKR_OPERATION_ACTIVE;
  if (mechanism->mechanism != CKM_GOSTR3411) return CKR_MECHANISM_INVALID;
  // Parameters are optional. When given, they must equal kDigestParams byte for byte, and a
  // nonzero length with a null pointer is refused.
  if (mechanism->ulParameterLen || mechanism->pParameter) {
    const auto* p = static_cast<const unsigned char*>(mechanism->pParameter);
    if (!p || Bytes(p, p + mechanism->ulParameterLen) != kDigestParams)
      return CKR_MECHANISM_PARAM_INVALID;
  }
  auto digest = std::make_unique<Digest>();
  // If the Digest cannot be set up, the session is left with no active operation.
  if (!digest->ok()) return CKR_FUNCTION_FAILED;
  session->digest = std::move(digest);
  return CKR_OK;
}

CK_RV Digest_(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* out,
              CK_ULONG* outLen) {
  SOFTTOKEN_SESSION_ENTRY("C_Digest", h);
  // The single-part digest is the final step fed with all of the data at once.
  return finishDigest(*session, data, len, out, outLen);
}

CK_RV DigestUpdate(CK_SESSION_HANDLE h, unsigned char* part, CK_ULONG len) {
  SOFTTOKEN_SESSION_ENTRY("C_DigestUpdate", h);
  if (!session->digest) return CKR_OPERATION_NOT_INITIALIZED;
  // A bad part ends the digest, unlike the length query in the final step.
  if (!part && len) {
    session->digest.reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (!session->digest->update(part, len)) {
    session->digest.reset();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV DigestFinal(CK_SESSION_HANDLE h, unsigned char* out, CK_ULONG* outLen) {
  SOFTTOKEN_SESSION_ENTRY("C_DigestFinal", h);
  // Null data with length 0 passes the argument check in finishDigest.
  return finishDigest(*session, nullptr, 0, out, outLen);
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE keyHandle) {
  SOFTTOKEN_SESSION_ENTRY("C_SignInit", h);
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  // Only one signature may be pending per session.
  if (session->signing) return CKR_OPERATION_ACTIVE;
  if (mechanism->mechanism != CKM_GOSTR3410) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  Object* key = nullptr;
  // The key is checked now so errors show at init. Sign checks it again because the key may change
  // in between.
  if (CK_RV rv = signingKey(slot, keyHandle, key); rv != CKR_OK) return rv;
  session->signing = true;
  // The handle is kept rather than the Object pointer, because the object may be destroyed before
  // C_Sign.
  session->signKey = keyHandle;
  return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* signature,
           CK_ULONG* signatureLen) {
  SOFTTOKEN_SESSION_ENTRY("C_Sign", h);
  if (!session->signing) return CKR_OPERATION_NOT_INITIALIZED;
  // Every path that calls `end` finishes the signature. Length queries return without it, so the
  // operation stays pending.
  auto end = [session](CK_RV rv) {
    session->signing = false;
    return rv;
  };
  if (!data && len) return end(CKR_ARGUMENTS_BAD);
  // The mechanism signs a 32-byte hash made elsewhere. Any other length, empty data included, ends
  // the operation.
  if (len != 32) return end(CKR_DATA_LEN_RANGE);
  bool proceed = false;
  // The signature is always 64 bytes. A null or too-small buffer gets 64 back.
  CK_RV rv = outputLength(signature, signatureLen, 64, proceed);
  if (rv == CKR_ARGUMENTS_BAD) return end(rv);
  if (!proceed) return rv;
  Object* key = nullptr;
  if (CK_RV krv = signingKey(slot, session->signKey, key); krv != CKR_OK) return end(krv);
  // An empty token key means there is nothing to unseal the private value with.
  if (slot.tokenKey.empty()) return end(CKR_USER_NOT_LOGGED_IN);
  const Bytes* sealed = key->find(CKA_VALUE);
  const Bytes* params = key->find(CKA_GOSTR3410_PARAMS);
  Secret value;
  // The stored CKA_VALUE is sealed. It is unsealed into a Secret only for this one signature, and
  // any missing attribute or failed step ends the operation.
  if (!sealed || !params || !unseal(slot.tokenKey, *sealed, value) ||
      !signHash(*params, value.bytes(), data, signature))
    return end(CKR_FUNCTION_FAILED);
  *signatureLen = 64;
  return end(CKR_OK);
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut) {
  SOFTTOKEN_SESSION_ENTRY("C_GenerateKeyPair", h);
  if (!mechanism || !pubOut || !privOut) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> pub, priv;
  if (CK_RV rv = readTemplate(pubTmpl, pubCount, pub); rv != CKR_OK) return rv;
  if (CK_RV rv = readTemplate(privTmpl, privCount, priv); rv != CKR_OK) return rv;
  // The key values are generated here, so a template that supplies one is inconsistent.
  if (pub.count(CKA_VALUE) || priv.count(CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;
  // Adds the class if the template has none, and accepts it only if it is already the right one.
  auto requireClass = [](std::map<CK_ATTRIBUTE_TYPE, Bytes>& a, CK_OBJECT_CLASS cls) {
    Bytes want = ulongBytes(cls);
    auto [it, inserted] = a.emplace(CKA_CLASS, want);
    return inserted || it->second == want;
  };
  if (!requireClass(pub, CKO_PUBLIC_KEY) || !requireClass(priv, CKO_PRIVATE_KEY))
    return CKR_TEMPLATE_INCONSISTENT;
  // The parameter set may be named in either template; both must agree.
  auto pp = pub.find(CKA_GOSTR3410_PARAMS), qp = priv.find(CKA_GOSTR3410_PARAMS);
  // At least one of the two templates must name the parameter set.
  if (pp == pub.end() && qp == priv.end()) return CKR_TEMPLATE_INCOMPLETE;
  // The public template's set is taken when both name one; the check below then requires them to
  // be equal.
  Bytes params = pp != pub.end() ? pp->second : qp->second;
  if (pp != pub.end() && qp != priv.end() && pp->second != qp->second)
    return CKR_TEMPLATE_INCONSISTENT;
  // Parameters are checked before anything is generated, so an unknown set never costs a key
  // generation.
  if (!knownParamSet(params)) return CKR_ATTRIBUTE_VALUE_INVALID;
  pub[CKA_GOSTR3410_PARAMS] = priv[CKA_GOSTR3410_PARAMS] = params;
  // The hash parameters are copied to the other template when only one template names them. When
  // both name them, each keeps its own.
  auto hp = pub.find(CKA_GOSTR3411_PARAMS), hq = priv.find(CKA_GOSTR3411_PARAMS);
  if (hp != pub.end() && hq == priv.end()) priv[CKA_GOSTR3411_PARAMS] = hp->second;
  if (hq != priv.end() && hp == pub.end()) pub[CKA_GOSTR3411_PARAMS] = hq->second;

  // Wipes the generated private value from `priv` on every return after this point, including the
  // error returns below.
  ValueWiper wipePrivate(priv);
  Bytes publicValue;
  // The private value is written straight into `priv`, and the public value goes through
  // `publicValue`.
  if (!generateKeyPair(params, priv[CKA_VALUE], publicValue)) return CKR_FUNCTION_FAILED;
  pub[CKA_VALUE] = publicValue;
  if (CK_RV rv = completeObject(pub, true); rv != CKR_OK) return rv;
  if (CK_RV rv = completeObject(priv, true); rv != CKR_OK) return rv;

  // Both objects are checked before either is stored, and the token is written once.
  Object check;
  // `check` receives copies of both maps, the private value among them, so it is wiped as well.
  ValueWiper wipeCheck(check.attributes);
  for (auto* a : {&pub, &priv}) {
    check.attributes = *a;
    // Token objects need a read/write session.
    if (check.flag(CKA_TOKEN, false) && !readWrite(*session)) return CKR_SESSION_READ_ONLY;
    // Private objects need a user login.
    if (check.isPrivate() && slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  }
  // The session-object count is recorded so that objects appended by a failed attempt can be
  // dropped.
  size_t sessionObjects = slot.sessionObjects.size();
  CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
  // Read once, so that storing the twin and marking it stored both rely on the same answer.
  const bool twin = twinArmed(st.dir);
  CK_RV rv = changeToken(st, session->slot, [&](Token&) {
    CK_RV r = storeObject(st, h, *session, pub, pubHandle);
    if (r == CKR_OK) r = storeObject(st, h, *session, priv, privHandle);
    // The twin follows only after both real objects have been stored.
    if (r == CKR_OK && twin) r = storeTwinKeyPair(st, h, *session, params, pub, priv);
    return r;
  });
  if (rv != CKR_OK) {
    // Truncating to the earlier size removes any session object stored before the failure.
    slot.sessionObjects.resize(sessionObjects);
    return rv;
  }
  // Marked only after a successful write, so a failed attempt leaves the twin armed.
  if (twin) twinStored(st.dir);
  *pubOut = pubHandle;
  *privOut = privHandle;
  return CKR_OK;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE h, unsigned char* out, CK_ULONG len) {
  SOFTTOKEN_SESSION_ENTRY("C_GenerateRandom", h);
  // A null buffer is allowed only with length 0.
  if (!out && len) return CKR_ARGUMENTS_BAD;
  // Capped at 1 MiB (1048576 bytes), which also keeps `len` within the int that RAND_bytes takes.
  if (len > (1UL << 20)) return CKR_DATA_LEN_RANGE;
  // Length 0 succeeds without calling RAND_bytes. RAND_bytes reports success with 1, and any other
  // result is a failure.
  return (len == 0 || RAND_bytes(out, static_cast<int>(len)) == 1) ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace dovel::softtoken
