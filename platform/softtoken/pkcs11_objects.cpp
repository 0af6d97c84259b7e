// PKCS#11 object functions of the soft GOST token: templates, object defaults, creating,
// destroying, reading and changing objects, and searching for them.
#include "pkcs11_internal.h"

#include <algorithm>
#include <cstring>

namespace dovel::softtoken {
namespace {

// Lists the attributes whose values readTemplate requires to be exactly one CK_BBOOL byte;
// completeObject and Object::flag rely on that size when they read byte 0.
bool isBoolAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    // clang-format off
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_SENSITIVE:
    case CKA_EXTRACTABLE: case CKA_SIGN: case CKA_VERIFY: case CKA_DERIVE: case CKA_ENCRYPT:
    case CKA_DECRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN_RECOVER:
    case CKA_VERIFY_RECOVER: case CKA_LOCAL: case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE: case CKA_TRUSTED: case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED: case CKA_COPYABLE: case CKA_DESTROYABLE:
      // clang-format on
      return true;
    default:
      return false;
  }
}

// Attributes that readTemplate requires to be exactly sizeof(CK_ULONG) bytes, so that ulongOf in
// completeObject can copy them without a size check.
bool isUlongAttribute(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE ||
         type == CKA_CERTIFICATE_CATEGORY;
}

Bytes boolBytes(bool value) {
  return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)};
}

// Private objects are seen only while the slot's login is CKU_USER; under an SO login or none they
// are skipped by searches and refused by objectOf.
bool visible(const SlotState& slot, const Object& object) {
  return !object.isPrivate() || slot.login == CKU_USER;
}

}  // namespace

// Native-order bytes of a CK_ULONG, the form readTemplate checks for the ulong attributes and
// Object::ulong reads back.
Bytes ulongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Copies a caller template into `out`, keyed by type, checking each entry before it is stored; a
// failure returns at once and leaves the earlier entries in `out`.
CK_RV readTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                   std::map<CK_ATTRIBUTE_TYPE, Bytes>& out) {
  // A zero count with a null array is an empty template.
  if (count && !attrs) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attrs[i];
    // A zero length with a null pValue is accepted and stores an empty value.
    if (a.ulValueLen && !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Caps each value at 1 << 24 = 16777216 bytes.
    if (a.ulValueLen > (1UL << 24)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isBoolAttribute(a.type) && a.ulValueLen != sizeof(CK_BBOOL))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isUlongAttribute(a.type) && a.ulValueLen != sizeof(CK_ULONG))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* p = static_cast<const unsigned char*>(a.pValue);
    Bytes value(p, p + a.ulValueLen);
    // A type given twice is accepted only with equal bytes: CKA_LABEL "a" twice is one entry, "a"
    // then "b" gives CKR_TEMPLATE_INCONSISTENT.
    auto [it, inserted] = out.emplace(a.type, value);
    if (!inserted && it->second != value) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

// Finds a visible object by handle with a binary search. With loginError false a hidden private
// object gives CKR_OBJECT_HANDLE_INVALID, the same as a missing handle; with true it gives
// CKR_USER_NOT_LOGGED_IN.
Object* objectOf(SlotState& slot, CK_OBJECT_HANDLE handle, CK_RV& rv, bool loginError) {
  // The handle tells which list holds it, and both are in handle order: objects are added with
  // ever higher handles and keep their order (a token file in another order is sorted as read).
  std::vector<Object>& objects =
      handle < kFirstSessionObject ? slot.token->objects : slot.sessionObjects;
  auto it = std::lower_bound(objects.begin(), objects.end(), handle,
                             [](const Object& o, CK_OBJECT_HANDLE h) { return o.handle < h; });
  // lower_bound gives the first object whose handle is not below the one sought, so equality must
  // be checked: in handles 1, 3, 7 a search for 5 lands on 7 and fails.
  Object* found = it != objects.end() && it->handle == handle ? &*it : nullptr;
  if (!found) {
    rv = CKR_OBJECT_HANDLE_INVALID;
    return nullptr;
  }
  if (!visible(slot, *found)) {
    rv = loginError ? CKR_USER_NOT_LOGGED_IN : CKR_OBJECT_HANDLE_INVALID;
    return nullptr;
  }
  rv = CKR_OK;
  return found;
}

// Checks a template from readTemplate and fills in the defaults of its class. setDefault uses
// emplace, so a value the caller gave wins over the default, and each check after a setDefault
// sees the caller's value when there is one. With `generated` the provenance attributes are
// allowed and CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE default to true.
CK_RV completeObject(std::map<CK_ATTRIBUTE_TYPE, Bytes>& a, bool generated) {
  auto get = [&a](CK_ATTRIBUTE_TYPE t) -> const Bytes* {
    auto it = a.find(t);
    return it == a.end() ? nullptr : &it->second;
  };
  auto ulongOf = [&](CK_ATTRIBUTE_TYPE t) {
    CK_ULONG v = 0;
    // Used only on CKA_CLASS, CKA_CERTIFICATE_TYPE and CKA_KEY_TYPE once each is present (checked
    // or defaulted), and relies on readTemplate having fixed their size.
    std::memcpy(&v, get(t)->data(), sizeof v);
    return v;
  };
  auto setDefault = [&a](CK_ATTRIBUTE_TYPE t, Bytes v) { a.emplace(t, std::move(v)); };
  if (!get(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
  // A caller template may not set these; only a generated object carries them.
  if (!generated)
    for (CK_ATTRIBUTE_TYPE ro : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
      if (get(ro)) return CKR_ATTRIBUTE_READ_ONLY;
  CK_OBJECT_CLASS cls = ulongOf(CKA_CLASS);
  setDefault(CKA_TOKEN, boolBytes(false));
  setDefault(CKA_MODIFIABLE, boolBytes(true));
  setDefault(CKA_LABEL, {});
  switch (cls) {
    case CKO_DATA:
      setDefault(CKA_PRIVATE, boolBytes(false));
      setDefault(CKA_APPLICATION, {});
      setDefault(CKA_VALUE, {});
      return CKR_OK;
    case CKO_CERTIFICATE:
      setDefault(CKA_PRIVATE, boolBytes(false));
      setDefault(CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509));
      // A template naming another certificate type is refused after the X.509 default has been
      // tried.
      if (ulongOf(CKA_CERTIFICATE_TYPE) != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      // A certificate needs a non-empty DER value, which certificateNames then parses.
      if (!get(CKA_VALUE) || get(CKA_VALUE)->empty()) return CKR_TEMPLATE_INCOMPLETE;
      setDefault(CKA_ID, {});
      setDefault(CKA_TRUSTED, boolBytes(false));
      // Names as the certificate gives them, for tools that list certificates by subject.
      if (Bytes subject, issuer, serial;
          certificateNames(*get(CKA_VALUE), subject, issuer, serial)) {
        setDefault(CKA_SUBJECT, subject);
        setDefault(CKA_ISSUER, issuer);
        setDefault(CKA_SERIAL_NUMBER, serial);
      }
      setDefault(CKA_CERTIFICATE_CATEGORY, ulongBytes(0));
      return CKR_OK;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
      bool priv = cls == CKO_PRIVATE_KEY;
      setDefault(CKA_KEY_TYPE, ulongBytes(CKK_GOSTR3410));
      if (ulongOf(CKA_KEY_TYPE) != CKK_GOSTR3410) return CKR_TEMPLATE_INCONSISTENT;
      const Bytes* params = get(CKA_GOSTR3410_PARAMS);
      if (!params) return CKR_TEMPLATE_INCOMPLETE;
      if (!knownParamSet(*params)) return CKR_ATTRIBUTE_VALUE_INVALID;
      setDefault(CKA_GOSTR3411_PARAMS, kDigestParams);
      const Bytes* value = get(CKA_VALUE);
      if (!value) return CKR_TEMPLATE_INCOMPLETE;
      // A private value is the 32-byte scalar and a public value is x then y, 32 bytes each, as
      // generateKeyPair gives them.
      if (value->size() != (priv ? 32u : 64u)) return CKR_ATTRIBUTE_VALUE_INVALID;
      setDefault(CKA_ID, {});
      setDefault(CKA_DERIVE, boolBytes(false));
      setDefault(CKA_LOCAL, boolBytes(generated));
      setDefault(CKA_PRIVATE, boolBytes(priv));
      if (!priv) {
        setDefault(CKA_VERIFY, boolBytes(true));
        setDefault(CKA_ENCRYPT, boolBytes(false));
        setDefault(CKA_WRAP, boolBytes(false));
        return CKR_OK;
      }
      setDefault(CKA_DECRYPT, boolBytes(false));
      setDefault(CKA_UNWRAP, boolBytes(false));
      setDefault(CKA_ALWAYS_AUTHENTICATE, boolBytes(false));
      // The private value never leaves the token.
      if (get(CKA_SENSITIVE) && !(*get(CKA_SENSITIVE))[0]) return CKR_TEMPLATE_INCONSISTENT;
      if (get(CKA_EXTRACTABLE) && (*get(CKA_EXTRACTABLE))[0]) return CKR_TEMPLATE_INCONSISTENT;
      setDefault(CKA_SENSITIVE, boolBytes(true));
      setDefault(CKA_EXTRACTABLE, boolBytes(false));
      setDefault(CKA_ALWAYS_SENSITIVE, boolBytes(generated));
      setDefault(CKA_NEVER_EXTRACTABLE, boolBytes(generated));
      setDefault(CKA_SIGN, boolBytes(true));
      return CKR_OK;
    }
    default:
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

// Stores a completed object in the token list or the slot's session list and gives its new handle.
// Token objects take token->nextHandle and session objects slot.nextSessionObject; as these are
// only incremented and push_back appends, both lists keep the handle order objectOf's binary
// search needs.
CK_RV storeObject(State& st, CK_SESSION_HANDLE h, Session& session,
                  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes, CK_OBJECT_HANDLE& handle) {
  SlotState& slot = st.slots[session.slot];
  Object object;
  object.attributes = std::move(attributes);
  ValueWiper wipeObject(object.attributes);
  bool onToken = object.flag(CKA_TOKEN, false);
  // A token object needs a read-write session; a session object does not.
  if (onToken && !readWrite(session)) return CKR_SESSION_READ_ONLY;
  if (object.isPrivate() && slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  if (object.objectClass() == CKO_PRIVATE_KEY) {
    // Private values are only ever kept sealed under the token key.
    if (slot.login != CKU_USER || slot.tokenKey.empty()) return CKR_USER_NOT_LOGGED_IN;
    Bytes& value = object.attributes[CKA_VALUE];
    Bytes sealed;
    bool ok = seal(slot.tokenKey, value, sealed);
    // The plain value moves into a Secret, whose destructor clears it, before seal's result is
    // checked, so the plain bytes are dropped on failure too; the moved-from attribute then takes
    // the sealed bytes.
    Secret wiped(std::move(value));
    if (!ok) return CKR_FUNCTION_FAILED;
    value = std::move(sealed);
  }
  if (onToken) {
    object.handle = slot.token->nextHandle++;
    slot.token->objects.push_back(std::move(object));
  } else {
    object.handle = slot.nextSessionObject++;
    object.session = h;
    slot.sessionObjects.push_back(std::move(object));
  }
  // `object` was moved into the list, so the handle is read back from the element just appended.
  handle = onToken ? slot.token->objects.back().handle : slot.sessionObjects.back().handle;
  return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) {
  SOFTTOKEN_SESSION_ENTRY("C_CreateObject", h);
  if (!out) return CKR_ARGUMENTS_BAD;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  ValueWiper wipeAttributes(attributes);
  if (CK_RV rv = readTemplate(tmpl, count, attributes); rv != CKR_OK) return rv;
  if (CK_RV rv = completeObject(attributes, false); rv != CKR_OK) return rv;
  // Remembered so that a failed changeToken also takes back a session object storeObject may
  // already have appended; the session-object counter is not wound back.
  size_t sessionObjects = slot.sessionObjects.size();
  CK_RV rv = changeToken(st, session->slot, [&](Token&) {
    return storeObject(st, h, *session, std::move(attributes), *out);
  });
  if (rv != CKR_OK) slot.sessionObjects.resize(sessionObjects);
  return rv;
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle) {
  SOFTTOKEN_SESSION_ENTRY("C_DestroyObject", h);
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  // Handles below kFirstSessionObject are token objects; removing one needs a read-write session
  // and goes through changeToken, while a session object is erased from the slot list directly.
  if (handle < kFirstSessionObject) {
    if (!readWrite(*session)) return CKR_SESSION_READ_ONLY;
    return changeToken(st, session->slot, [&](Token& t) {
      // The index is the offset of the pointer objectOf returned into the token's object vector;
      // erase keeps the remaining objects in handle order.
      t.objects.erase(t.objects.begin() + (object - t.objects.data()));
      return CKR_OK;
    });
  }
  slot.sessionObjects.erase(slot.sessionObjects.begin() + (object - slot.sessionObjects.data()));
  return CKR_OK;
}

// The size is the sum over attributes of the type's size plus the value's length, e.g. CKA_CLASS
// alone is 8 + 8 = 16 where CK_ULONG is 8 bytes.
CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ULONG* size) {
  SOFTTOKEN_SESSION_ENTRY("C_GetObjectSize", h);
  if (!size) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  *size = 0;
  for (const auto& [type, value] : object->attributes) *size += sizeof type + value.size();
  return CKR_OK;
}

// Fills each template entry on its own and goes on after an error, so every entry gets a length or
// CK_UNAVAILABLE_INFORMATION; the code returned is the last error met. For a private key asked for
// CKA_VALUE, then CKA_LABEL with too small a buffer, the result is CKR_BUFFER_TOO_SMALL.
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl,
                        CK_ULONG count) {
  SOFTTOKEN_SESSION_ENTRY("C_GetAttributeValue", h);
  if (count && !tmpl) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    const Bytes* value = object->find(a.type);
    // Checked before presence, so a private key's CKA_VALUE, though stored sealed, reads as
    // sensitive.
    if (object->isSensitive(a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (!value) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!a.pValue) {
      a.ulValueLen = value->size();
    } else if (a.ulValueLen < value->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!value->empty()) std::memcpy(a.pValue, value->data(), value->size());
      a.ulValueLen = value->size();
    }
  }
  return rv;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl,
                        CK_ULONG count) {
  SOFTTOKEN_SESSION_ENTRY("C_SetAttributeValue", h);
  CK_RV rv;
  Object* object = objectOf(slot, handle, rv);
  if (!object) return rv;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> changes;
  if (CK_RV r = readTemplate(tmpl, count, changes); r != CKR_OK) return r;
  // An object without CKA_MODIFIABLE counts as modifiable.
  if (!object->flag(CKA_MODIFIABLE, true)) return CKR_ACTION_PROHIBITED;
  bool onToken = handle < kFirstSessionObject;
  if (onToken && !readWrite(*session)) return CKR_SESSION_READ_ONLY;
  // Every change is checked before any is applied, so a template with one read-only attribute
  // changes nothing.
  for (const auto& [type, value] : changes)
    if (type != CKA_LABEL && type != CKA_ID && type != CKA_SUBJECT && type != CKA_APPLICATION)
      return CKR_ATTRIBUTE_READ_ONLY;
  auto apply = [&](Token&) {
    for (auto& [type, value] : changes) object->attributes[type] = value;
    return CKR_OK;
  };
  // Session objects are changed in memory at once; token objects go through changeToken.
  return onToken ? changeToken(st, session->slot, apply) : apply(token);
}

// Collects every matching handle now into session->found; FindObjects only hands them out, so
// objects made or destroyed after this call do not change the list.
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  SOFTTOKEN_SESSION_ENTRY("C_FindObjectsInit", h);
  if (session->finding) return CKR_OPERATION_ACTIVE;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> wanted;
  if (CK_RV rv = readTemplate(tmpl, count, wanted); rv != CKR_OK) return rv;
  session->found.clear();
  auto consider = [&](const Object& o) {
    if (!visible(slot, o)) return;
    for (const auto& [type, value] : wanted) {
      const Bytes* have = o.find(type);
      // An attribute matches only by exact bytes, and a sensitive one never matches, so searching
      // for a private key's CKA_VALUE finds nothing.
      if (!have || *have != value || o.isSensitive(type)) return;
    }
    session->found.push_back(o.handle);
  };
  // Token objects come first, then session objects, each in handle order.
  for (const Object& o : token.objects) consider(o);
  for (const Object& o : slot.sessionObjects) consider(o);
  session->foundPos = 0;
  session->finding = true;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  SOFTTOKEN_SESSION_ENTRY("C_FindObjects", h);
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  // A null `out` is allowed only with max 0.
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  // Continues where the last call stopped: with 5 handles found and max 2, calls return 2, 2, 1,
  // then 0.
  while (n < max && session->foundPos < session->found.size())
    out[n++] = session->found[session->foundPos++];
  *count = n;
  return CKR_OK;
}

// Ends the search so that FindObjectsInit may start another on this session.
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  SOFTTOKEN_SESSION_ENTRY("C_FindObjectsFinal", h);
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  session->finding = false;
  session->found.clear();
  return CKR_OK;
}

}  // namespace dovel::softtoken
