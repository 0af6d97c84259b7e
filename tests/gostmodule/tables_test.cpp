// The module's exports, tables and host function list.
#include "testhost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

namespace gosttest {
namespace {

// Counts the null function pointers in a table laid out as a version field followed only by
// pointers: the first pointer-sized bytes are skipped as the version, and the rest is read as an
// array of pointers.
template <typename Table>
size_t nullSlots(const Table* table) {
  auto* slots =
      reinterpret_cast<void* const*>(reinterpret_cast<const char*>(table) + sizeof(void*));
  size_t missing = 0;
  // For example, a table whose sizeof is 48 on a 64-bit build gives (48 - 8) / 8 = 5 slots, so the
  // version field must take no more than one pointer's width.
  for (size_t i = 0; i < (sizeof(Table) - sizeof(void*)) / sizeof(void*); ++i)
    missing += slots[i] == nullptr;
  return missing;
}

TEST(ModuleTables, ExportsGiveStableCompleteTablesAndNothingElseIsVisible) {
  ModuleHost& host = ModuleHost::instance();
  auto getMain =
      reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(host.handle(), "lmGetFunctionList"));
  auto getLow = reinterpret_cast<void (*)(LM_LOW_LEVEL_FUNCTION_LIST**)>(
      dlsym(host.handle(), "lmGetLowLevelFunctionList"));
  LM_FUNCTION_LIST* first = nullptr;
  LM_FUNCTION_LIST* second = nullptr;
  getMain(&first);
  getMain(&second);
  // Two calls must hand out the same address, so the module keeps one table for the process
  // instead of building one per call.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->version, 6u);
  EXPECT_EQ(nullSlots(first), 0u);

  LM_LOW_LEVEL_FUNCTION_LIST* low = nullptr;
  getLow(&low);
  EXPECT_EQ(low->version, 1u);
  EXPECT_EQ(nullSlots(low), 0u);

  // Each of these names must resolve to nothing through dlsym, so the module's own entry points
  // are reachable only through the tables.
  for (const char* internal : {"lmInitialize", "lmSignPkcs7", "lmFreeBuffer", "lmLowInitialize"})
    EXPECT_EQ(dlsym(host.handle(), internal), nullptr) << internal;
}

// A host list whose C_GetAttributeValue always reports a removed device.
CK_RV removedDevice(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return CKR_DEVICE_REMOVED;
}

TEST(ModuleHostInterface, SlotsBeforeInitializeFailAndEachInitializeKeepsTheNewList) {
  ModuleHost& host = ModuleHost::instance();
  LM_FUNCTION_LIST* lm = host.main();
  const CK_BYTE data[] = {1, 2, 3};
  {
    // Before lmInitialize the module has no host: no crash, a failure.
    ModuleBuffer out;
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data, sizeof data, 0x100, out.out(),
                              out.length(), 0x102, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  }

  FakeToken token;
  PkeyPtr key = makeGostKey();
  X509Ptr cert = makeCertificate(key.get(), "signer");
  auto objects = token.addKeyPair(key.get(), {1}, cert.get());

  CK_FUNCTION_LIST other = FakeToken::functionList();
  // lmInitialize gets a host whose attribute reads fail, while the fake still serves searches and
  // signing.
  other.C_GetAttributeValue = removedDevice;
  lm->lmInitialize(other);
  {
    ModuleBuffer out;
    // CKR_DEVICE_REMOVED shows that the module called through the list given to lmInitialize and
    // passed the host's error back unchanged.
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data, sizeof data, objects.certificate,
                              out.out(), out.length(), objects.privateKey, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_DEVICE_REMOVED));
  }
  // Initializing again with the intact list must replace the earlier one, or this signing would
  // still meet the removed device.
  host.initialize();
  {
    ModuleBuffer out;
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data, sizeof data, objects.certificate,
                              out.out(), out.length(), objects.privateKey, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_GT(*out.length(), 0u);
  }
}

// A host key object whose attribute array may end anywhere, even inside an element.
struct HostKey {
  std::vector<Bytes> values;
  std::vector<ObjectAttribute> attributes;
  HostKeyObject object{};

  // All values are copied in before any pointer is taken, because pushing and pointing in one loop
  // could reallocate `values` and leave earlier attributes pointing at freed storage. The object
  // points into this instance's vectors, so a copy of a HostKey would still point at the
  // original's.
  explicit HostKey(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& content) {
    for (const auto& a : content) values.push_back(a.second);
    for (size_t i = 0; i < content.size(); ++i) {
      ObjectAttribute attribute{};
      attribute.type = content[i].first;
      attribute.valueBegin = values[i].data();
      attribute.valueEnd = attribute.valueStorageEnd = values[i].data() + values[i].size();
      attributes.push_back(attribute);
    }
    object.attributesBegin = attributes.data();
  }
  // The array ends `bytes` bytes after its begin.
  const HostKeyObject* endingAfter(size_t bytes) {
    // The end is a byte offset that need not be a multiple of the element size; kElement +
    // kElement / 2 ends the array halfway through its second element.
    object.attributesEnd = object.attributesStorageEnd =
        reinterpret_cast<ObjectAttribute*>(reinterpret_cast<char*>(attributes.data()) + bytes);
    return &object;
  }
};

TEST(ModuleHostInterface, AKeysAttributesAreReadOnlyUpToTheEndOfItsArray) {
  ModuleHost& host = ModuleHost::instance();
  host.initialize();
  LM_FUNCTION_LIST* lm = host.main();
  CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
  Bytes classValue(sizeof secretKey);
  std::memcpy(classValue.data(), &secretKey, sizeof secretKey);
  // A usable GOST 28147-89 key behind a leading attribute of no interest.
  HostKey key({{CKA_LABEL, {'k'}},
               {CKA_CLASS, classValue},
               {CKA_VALUE, Bytes(32, 0x5A)},
               {CKA_GOST28147_PARAMS, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}}});
  constexpr size_t kElement = sizeof(ObjectAttribute);
  struct Case {
    const char* name;
    size_t endBytes;
    CK_RV expected;
  };
  // Every truncated case must fail: an element cut off or cut through has to be dropped, not read
  // past the given end.
  const Case cases[] = {
      {"whole array", 4 * kElement, CKR_OK},
      {"array of the label only", kElement, CKR_KEY_TYPE_INCONSISTENT},
      {"end inside the class attribute", kElement + kElement / 2, CKR_KEY_TYPE_INCONSISTENT},
      {"end inside the last attribute", 3 * kElement + 1, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LmOperationState state{};
    EXPECT_EQ(lm->lmEncryptInit(&state, CK_MECHANISM{CKM_GOST28147, nullptr, 0},
                                key.endingAfter(c.endBytes)),
              c.expected);
    // A context may exist only on success; a failed init must leave encryptContext null.
    EXPECT_EQ(state.encryptContext != nullptr, c.expected == CKR_OK);
    lm->lmEncryptFree(&state);
  }
}

}  // namespace
}  // namespace gosttest
