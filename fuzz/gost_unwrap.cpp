// The GOST module's key unwrapping: any key-encryption key object, any wrapped bytes and any
// template for the new key. Half the inputs wrap a key first, so that unwrapping gets past
// the MAC and builds the new key object from the template. A CKA_CLASS of the wrong size is
// thrown to the host as an unsigned long, by the module's interface; the host catches it, and so
// does this program.
#include <cstring>
#include <string>
#include <vector>

#include "gost_host.h"
#include "keyobject.h"

using namespace gosttest;

namespace {

// The parameter sets of GOST 28147-89 (1.2.643.2.2.31.0 to .4) as DER object identifiers.
const CK_BYTE kParamsets[5][9] = {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x00},
                                  {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01},
                                  {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x02},
                                  {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x03},
                                  {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x04}};

// A key object whose attribute array points into `values`, which must outlive it.
struct KeyObject {
  std::vector<ObjectAttribute> attributes;
  std::vector<std::string> values;
  HostKeyObject object{};

  void add(CK_ATTRIBUTE_TYPE type, std::string value) {
    values.reserve(16);
    values.push_back(std::move(value));
    ObjectAttribute a{};
    a.type = type;
    if (!values.back().empty()) {
      a.valueBegin = reinterpret_cast<CK_BYTE*>(values.back().data());
      a.valueEnd = a.valueStorageEnd = a.valueBegin + values.back().size();
    }
    attributes.push_back(a);
  }
  HostKeyObject* finish() {
    object.attributesBegin = attributes.empty() ? nullptr : attributes.data();
    object.attributesEnd = object.attributesStorageEnd = attributes.data() + attributes.size();
    return &object;
  }
};

std::string ulongText(CK_ULONG value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

namespace {

void fuzzOne(LM_FUNCTION_LIST* lm, const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LM_FUNCTION_LIST* lm = fuzzutil::gostModule();
  try {
    fuzzOne(lm, data, size);
  } catch (unsigned long code) {
    if (code != gostmodule::kMalformedClassException) __builtin_trap();
  }
  return 0;
}

namespace {

void fuzzOne(LM_FUNCTION_LIST* lm, const uint8_t* data, size_t size) {
  fuzzutil::Input in(data, size);
  const uint8_t mode = in.byte();
  std::string ukm = in.piece();

  KeyObject kek;
  kek.add(CKA_CLASS, (mode & 2) ? in.piece() : ulongText(CKO_SECRET_KEY));
  std::string kekValue = in.piece();
  kekValue.resize(dovel::gost89::kKeySize, '\x5a');
  kek.add(CKA_VALUE, kekValue);
  const uint8_t set = in.byte();
  kek.add(gostmodule::kAttrGost28147Params,
          set < 5 * 50 ? std::string(reinterpret_cast<const char*>(kParamsets[set % 5]), 9)
                       : in.piece());

  KeyObject templ;
  for (uint8_t n = in.byte() % 6; n > 0; --n) {
    CK_ATTRIBUTE_TYPE type = in.byte() | (CK_ATTRIBUTE_TYPE(in.byte()) << 8);
    templ.add(type, in.piece());
  }

  CK_MECHANISM mechanism{gostmodule::kMechGost28147KeyWrap, ukm.empty() ? nullptr : ukm.data(),
                         static_cast<CK_ULONG>(ukm.size())};
  if (mode & 4) mechanism.mechanism = in.byte();
  std::string wrapped;
  if (mode & 1) {
    KeyObject plain;
    plain.add(CKA_CLASS, ulongText(CKO_SECRET_KEY));
    std::string value = in.piece();
    value.resize(dovel::gost89::kKeySize, '\x11');
    plain.add(CKA_VALUE, value);
    CK_BYTE out[36];
    if (lm->lmWrapKey(mechanism, kek.finish(), plain.finish(), out) != CKR_OK) return;
    wrapped.assign(reinterpret_cast<const char*>(out), sizeof out);
  } else {
    wrapped = in.rest();
  }
  HostKeyObject* key = (mode & 8) ? nullptr : templ.finish();
  if (lm->lmUnwrapKey(mechanism, kek.finish(), reinterpret_cast<const CK_BYTE*>(wrapped.data()),
                      wrapped.size(), &key) == CKR_OK) {
    lm->lmDeleteObject(key);
  }
}

}  // namespace
