// The module's exports, tables and host function list.
#include "testhost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace gosttest {
namespace {

template <typename Table>
size_t nullSlots(const Table* table) {
  auto* slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(table) + sizeof(void*));
  size_t missing = 0;
  for (size_t i = 0; i < (sizeof(Table) - sizeof(void*)) / sizeof(void*); ++i) missing += slots[i] == nullptr;
  return missing;
}

TEST(ModuleTables, ExportsGiveStableCompleteTablesAndNothingElseIsVisible) {
  ModuleHost& host = ModuleHost::instance();
  auto getMain = reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(host.handle(), "lmGetFunctionList"));
  auto getLow =
      reinterpret_cast<void (*)(LM_LOW_LEVEL_FUNCTION_LIST**)>(dlsym(host.handle(), "lmGetLowLevelFunctionList"));
  LM_FUNCTION_LIST* first = nullptr;
  LM_FUNCTION_LIST* second = nullptr;
  getMain(&first);
  getMain(&second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->version, 6u);
  EXPECT_EQ(nullSlots(first), 0u);

  LM_LOW_LEVEL_FUNCTION_LIST* low = nullptr;
  getLow(&low);
  EXPECT_EQ(low->version, 1u);
  EXPECT_EQ(nullSlots(low), 0u);

  for (const char* internal : {"lmInitialize", "lmSignPkcs7", "lmFreeBuffer", "lmLowInitialize"})
    EXPECT_EQ(dlsym(host.handle(), internal), nullptr) << internal;
}

// A host list whose C_GetAttributeValue always reports a removed device.
CK_RV removedDevice(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_DEVICE_REMOVED; }

TEST(ModuleHostInterface, SlotsBeforeInitializeFailAndEachInitializeKeepsTheNewList) {
  ModuleHost& host = ModuleHost::instance();
  LM_FUNCTION_LIST* lm = host.main();
  const CK_BYTE data[] = {1, 2, 3};
  {
    // Before lmInitialize the module has no host: no crash, a failure.
    ModuleBuffer out;
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data, sizeof data, 0x100, out.out(), out.length(), 0x102,
                              nullptr, 0, 0),
              static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  }

  FakeToken token;
  PkeyPtr key = makeGostKey();
  X509Ptr cert = makeCertificate(key.get(), "signer");
  auto objects = token.addKeyPair(key.get(), {1}, cert.get());

  CK_FUNCTION_LIST other = FakeToken::functionList();
  other.C_GetAttributeValue = removedDevice;
  lm->lmInitialize(other);
  {
    ModuleBuffer out;
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data, sizeof data, objects.certificate, out.out(),
                              out.length(), objects.privateKey, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_DEVICE_REMOVED));
  }
  host.initialize();
  {
    ModuleBuffer out;
    EXPECT_EQ(lm->lmSignPkcs7(FakeToken::kSession, data, sizeof data, objects.certificate, out.out(),
                              out.length(), objects.privateKey, nullptr, 0, 0),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_GT(*out.length(), 0u);
  }
}

}  // namespace
}  // namespace gosttest
