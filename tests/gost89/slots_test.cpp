// The cipher, MAC, digest and key-wrap slots of qvPKCS11x.so, driven as a host drives them:
// through dlopen and the two exported tables, with host key objects built here.
#include "engine_ref.h"
#include "module.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

using namespace gost89test;

namespace {

// Mechanism codes as the module lists them; the tests only compare them with what it reports and
// pass them back in.
constexpr CK_MECHANISM_TYPE kEcb = 0x1221, kCipher = 0x1222, kMac = 0x1223, kWrap = 0x1224,
                            kDigest = 0x1210;
// Attribute type under which a key object carries its parameter-set bytes, as secretKey adds them.
constexpr CK_ATTRIBUTE_TYPE kParams = 0x252;

// Runs in step with kOidSBox; the cipher tests show that entry 0 alone runs the counter mode and
// the other entries CFB.
const Bytes kOid[] = {
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x00},  // test set: S-box 5, counter
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01},  // A: S-box 1, CFB
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x02},
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x03},
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x04},
};
// kOidSBox[i] is the engine S-box index for kOid[i]. Since entry 0 maps to 5, loops over 1 to 4
// cover the CFB sets and loops over 0 to 4 cover all five.
const int kOidSBox[] = {5, 1, 2, 3, 4};
// The digest's parameter set; used as a key's parameter set, the key-object table expects it to be
// refused for the cipher, MAC, wrapping and unwrapping roles.
const Bytes kHashOid = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

// Filled once by module() and shared by every test.
struct Module {
  LM_FUNCTION_LIST* f = nullptr;
  LM_LOW_LEVEL_FUNCTION_LIST* low = nullptr;
};

const Module& module() {
  // Loaded and initialised once per test process, so all tests share one copy of the module's
  // state.
  static const Module m = [] {
    Module r;
    // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here; RTLD_LOCAL
    // keeps the module's symbols out of the global scope.
    void* h = dlopen((dovel::testpaths::outDir() + "/qvPKCS11x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      ADD_FAILURE() << dlerror();
      // module() returns a reference and has nothing to hand back on failure, so the failure is
      // recorded and the process stops.
      std::abort();
    }
    auto getMain = reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(h, "lmGetFunctionList"));
    auto getLow = reinterpret_cast<void (*)(LM_LOW_LEVEL_FUNCTION_LIST**)>(
        dlsym(h, "lmGetLowLevelFunctionList"));
    getMain(&r.f);
    getLow(&r.low);
    CK_FUNCTION_LIST hostList{};
    // The module is initialised with an all-zero host function list in place of a real host's.
    r.f->lmInitialize(hostList);
    return r;
  }();
  return m;
}

// A host key object: attributes with values, in the host's record layout.
class Key {
 public:
  // Attributes keep the order in which they are added; each value is moved into values_, whose
  // buffers get() points the records at.
  Key& add(CK_ATTRIBUTE_TYPE type, Bytes value) {
    values_.push_back(std::move(value));
    types_.push_back(type);
    return *this;
  }
  // Makes the value of the last attribute end before its begin.
  Key& reverseLast() {
    // The index is fixed at the time of the call, so it marks the attribute added just before,
    // even if more are added later; a second call replaces the first.
    reversed_ = types_.size() - 1;
    return *this;
  }
  // Makes the attribute array end before its begin.
  Key& reverseArray() {
    reverseArray_ = true;
    return *this;
  }
  // Rebuilds all records on each call, so the returned object and its arrays are valid only until
  // the next get() or until the Key is destroyed.
  const HostKeyObject* get() {
    attrs_.assign(types_.size(), ObjectAttribute{});
    for (std::size_t i = 0; i < types_.size(); ++i) {
      attrs_[i].type = types_[i];
      // An empty value leaves begin and end null. This is how an attribute with no value, such as
      // the empty CKA_ID in the unwrap template, reaches the module.
      if (!values_[i].empty()) {
        attrs_[i].valueBegin = values_[i].data();
        // The storage end equals the value end: each value fills its storage exactly.
        attrs_[i].valueEnd = attrs_[i].valueStorageEnd = values_[i].data() + values_[i].size();
      }
      if (i == reversed_) std::swap(attrs_[i].valueBegin, attrs_[i].valueEnd);
    }
    obj_ = HostKeyObject{};
    obj_.hostField = 0x1234;  // host fields the module must not care about
    obj_.attributesBegin = attrs_.data();
    // As with the values, the array's storage ends where its records end.
    obj_.attributesEnd = obj_.attributesStorageEnd = attrs_.data() + attrs_.size();
    if (reverseArray_) std::swap(obj_.attributesBegin, obj_.attributesEnd);
    return &obj_;
  }

 private:
  std::vector<Bytes> values_;
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<ObjectAttribute> attrs_;
  // SIZE_MAX marks that no attribute's value is reversed.
  std::size_t reversed_ = SIZE_MAX;
  bool reverseArray_ = false;
  HostKeyObject obj_{};
};

// The class's raw bytes, in the host's width and byte order; the malformed-class test passes 4, 0
// and 9 bytes instead.
Bytes classValue(CK_OBJECT_CLASS c) {
  Bytes b(sizeof c);
  std::memcpy(b.data(), &c, sizeof c);
  return b;
}

// Class, value and parameter set in that order, the attributes of the usable key in the key-object
// table.
Key secretKey(const Bytes& value, const Bytes& oid) {
  Key k;
  k.add(CKA_CLASS, classValue(CKO_SECRET_KEY)).add(CKA_VALUE, value).add(kParams, oid);
  return k;
}

// The parameter points into param's bytes, so the vector must outlive every use of the mechanism.
// No param gives a null pointer and length 0.
CK_MECHANISM mech(CK_MECHANISM_TYPE type, const Bytes* param = nullptr) {
  return CK_MECHANISM{type, param ? const_cast<CK_BYTE*>(param->data()) : nullptr,
                      param ? CK_ULONG(param->size()) : 0};
}

// Encrypts or decrypts through the main slots, in the given chunks.
CK_RV cipherSlots(bool encrypt, CK_MECHANISM m, const HostKeyObject* key, const Bytes& in,
                  Bytes& out, std::vector<std::size_t> chunks = {}) {
  const auto& f = *module().f;
  LmOperationState state{};
  // If init fails, nothing else is called and there is no context to free.
  CK_RV rv = encrypt ? f.lmEncryptInit(&state, m, key) : f.lmDecryptInit(&state, m, key);
  if (rv != CKR_OK) return rv;
  out.assign(in.size(), 0);
  // With no chunks, the whole input goes in one update.
  if (chunks.empty()) chunks = {in.size()};
  std::size_t at = 0;
  for (std::size_t i = 0; at < in.size(); ++i) {
    // Chunk sizes repeat in turn and the last one is cut to what is left. For example, 3000 bytes
    // in {5, 11, 1000, 24} go as 5, 11, 1000, 24, 5, 11, 1000, 24, 5, 11 and finally 904.
    std::size_t n = std::min(chunks[i % chunks.size()], in.size() - at);
    rv = encrypt ? f.lmEncryptUpdate(&state, in.data() + at, n, out.data() + at)
                 : f.lmDecryptUpdate(&state, in.data() + at, n, out.data() + at);
    // A failing update ends the loop and its code is returned, but final and free still run, so
    // the context is released.
    if (rv != CKR_OK) break;
    at += n;
  }
  // Final gets a null output, because the final length slots report 0 for these modes.
  EXPECT_EQ(CKR_OK,
            encrypt ? f.lmEncryptFinal(&state, nullptr) : f.lmDecryptFinal(&state, nullptr));
  EXPECT_EQ(CKR_OK, encrypt ? f.lmEncryptFree(&state) : f.lmDecryptFree(&state));
  // Free must also clear the pointer in the state record.
  EXPECT_EQ(nullptr, encrypt ? state.encryptContext : state.decryptContext);
  return rv;
}

// A one-shot sign of the data; iv, if given, becomes the mechanism parameter. Each step is
// checked, but the 4-byte buffer is returned either way.
Bytes macSlots(const HostKeyObject* key, const Bytes& data, const Bytes* iv = nullptr) {
  const auto& f = *module().f;
  LmMacContext* ctx = nullptr;
  EXPECT_EQ(CKR_OK, f.lmMacInit(&ctx, mech(kMac, iv), key));
  // 4 bytes, the length that lmGetMacLength reports.
  Bytes mac(4);
  EXPECT_EQ(CKR_OK, f.lmMacSign(ctx, data.data(), data.size(), mac.data()));
  EXPECT_EQ(CKR_OK, f.lmMacFree(&ctx));
  EXPECT_EQ(nullptr, ctx);
  return mac;
}

// Runs a program without a shell and returns what it printed on stdout.
std::string run(const std::vector<std::string>& argv) {
  dovel::testprocess::Options options;
  options.stderrTo = dovel::testprocess::Stderr::inherited;
  // Only stdout is captured; stderr goes to the test's own, so openssl's messages stay visible.
  return dovel::testprocess::run(argv, options).output;
}

// A folder for the files OpenSSL is given; write() returns the path of the file it made.
struct TempDir : dovel::testfiles::ScratchDir {
  TempDir() : ScratchDir("gost89") {}
  std::string write(const std::string& name, const Bytes& data) {
    // Passed through a std::string of the raw bytes, so zero bytes in the data are kept.
    dovel::testfiles::writeFile(file(name), std::string(data.begin(), data.end()));
    return file(name);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Mechanisms.

TEST(Gost89Slots, MechanismListAndInfo) {
  const auto& f = *module().f;
  CK_ULONG count = 0;
  // A null list asks only for the number of mechanisms.
  EXPECT_EQ(CKR_OK, f.lmGetMechanismList(nullptr, &count));
  EXPECT_EQ(5u, count);
  CK_MECHANISM_TYPE list[5] = {};
  // A count one short must fail, report the size needed, and leave the list unwritten, so list[0]
  // stays 0.
  count = 4;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f.lmGetMechanismList(list, &count));
  EXPECT_EQ(5u, count);
  EXPECT_EQ(0u, list[0]);
  count = 5;
  EXPECT_EQ(CKR_OK, f.lmGetMechanismList(list, &count));
  // The order of the list is checked as well as its contents.
  EXPECT_EQ((std::vector<CK_MECHANISM_TYPE>{kWrap, kEcb, kCipher, kDigest, kMac}),
            std::vector<CK_MECHANISM_TYPE>(list, list + 5));

  const struct {
    CK_MECHANISM_TYPE type;
    CK_RV rv;
    CK_FLAGS flags;
  } info[] = {
      {kWrap, CKR_OK, 0x60000}, {kEcb, CKR_OK, 0x300},  {kCipher, CKR_OK, 0x300},
      {kDigest, CKR_OK, 0x400}, {kMac, CKR_OK, 0x2800}, {0x1220, CKR_MECHANISM_INVALID, 0xAA},
  };
  for (const auto& row : info) {
    // The 0xAA fill shows that an unknown mechanism leaves the structure untouched, while a known
    // one writes the flags and sets both key sizes to 0.
    CK_MECHANISM_INFO mi{0xAA, 0xAA, 0xAA};
    EXPECT_EQ(row.rv, f.lmGetMechanismInfo(row.type, &mi)) << row.type;
    EXPECT_EQ(row.flags, mi.flags) << row.type;
    EXPECT_EQ(row.rv == CKR_OK ? 0u : 0xAAu, mi.ulMinKeySize);
    EXPECT_EQ(row.rv == CKR_OK ? 0u : 0xAAu, mi.ulMaxKeySize);
  }
  // 36 bytes: 32 bytes of encrypted key followed by the 4-byte MAC, the layout the wrap tests
  // check.
  EXPECT_EQ(36u, f.lmGetWrappedKeyLength(kWrap));
  // For any other mechanism the error code comes back through the length slot itself.
  EXPECT_EQ(CKR_MECHANISM_INVALID, f.lmGetWrappedKeyLength(kCipher));
  EXPECT_EQ(4u, f.lmGetMacLength());
  EXPECT_EQ(32u, f.lmGetDigestLength());
  // These modes keep the length, so the output length equals the input length and final adds
  // nothing.
  EXPECT_EQ(1234u, f.lmGetEncryptOutputLength(1234));
  EXPECT_EQ(77u, f.lmGetDecryptOutputLength(77));
  EXPECT_EQ(0u, f.lmGetEncryptFinalLength(nullptr));
  EXPECT_EQ(0u, f.lmGetDecryptFinalLength(nullptr));
}

TEST(Gost89Slots, MechanismsAndParametersRefusedWithoutMakingAContext) {
  const auto& f = *module().f;
  Key key = secretKey(pattern(32, 1), kOid[1]);
  // An 8-byte IV is fine for CFB but refused for ECB; 4 bytes is refused as the parameter of every
  // mechanism tried.
  const Bytes iv8(8, 1), four(4, 1);
  // A named copy, so that mech() can point into it.
  const Bytes testOid = kOid[0];
  LmOperationState state{};
  LmMacContext* macCtx = nullptr;
  Bytes wrapped(36);
  HostKeyObject* made = nullptr;
  const struct {
    const char* what;
    CK_RV expected;
    std::function<CK_RV()> call;
  } cases[] = {
      {"ECB with an IV", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmEncryptInit(&state, mech(kEcb, &iv8), key.get()); }},
      {"CFB with 4 bytes", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmDecryptInit(&state, mech(kCipher, &four), key.get()); }},
      {"cipher with the MAC", CKR_MECHANISM_INVALID,
       [&] { return f.lmEncryptInit(&state, mech(kMac), key.get()); }},
      {"MAC with CFB", CKR_MECHANISM_INVALID,
       [&] { return f.lmMacInit(&macCtx, mech(kCipher), key.get()); }},
      {"MAC with 4 bytes", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmMacInit(&macCtx, mech(kMac, &four), key.get()); }},
      {"digest without parameter", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmDigestInit(&state, mech(kDigest)); }},
      {"digest with 31.0", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmDigestInit(&state, mech(kDigest, &testOid)); }},
      {"digest with CFB", CKR_MECHANISM_INVALID,
       [&] { return f.lmDigestInit(&state, mech(kCipher, &kHashOid)); }},
      {"wrap with CFB", CKR_MECHANISM_INVALID,
       [&] { return f.lmWrapKey(mech(kCipher), key.get(), key.get(), wrapped.data()); }},
      {"wrap with 4 bytes", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmWrapKey(mech(kWrap, &four), key.get(), key.get(), wrapped.data()); }},
      {"unwrap with 4 bytes", CKR_MECHANISM_PARAM_INVALID,
       [&] { return f.lmUnwrapKey(mech(kWrap, &four), key.get(), wrapped.data(), 36, &made); }},
      {"unwrap 35 bytes", CKR_WRAPPED_KEY_LEN_RANGE,
       [&] { return f.lmUnwrapKey(mech(kWrap), key.get(), wrapped.data(), 35, &made); }},
      {"null state", CKR_ARGUMENTS_BAD,
       [&] { return f.lmEncryptInit(nullptr, mech(kCipher), key.get()); }},
      {"null key", CKR_ARGUMENTS_BAD, [&] { return f.lmMacInit(&macCtx, mech(kMac), nullptr); }},
      {"update without context", CKR_ARGUMENTS_BAD,
       [&] { return f.lmEncrypt(&state, wrapped.data(), 8, wrapped.data()); }},
      {"digest without context", CKR_ARGUMENTS_BAD,
       [&] { return f.lmDigestUpdate(&state, wrapped.data(), 8); }},
  };
  // Every case must fail before anything is allocated, so all context and object pointers must
  // still be null after each call.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(nullptr, state.encryptContext) << c.what;
    EXPECT_EQ(nullptr, state.decryptContext) << c.what;
    EXPECT_EQ(nullptr, state.digestContext) << c.what;
    EXPECT_EQ(nullptr, macCtx) << c.what;
    EXPECT_EQ(nullptr, made) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Key objects: one table of keys, crossed with every slot family that takes a key.

TEST(Gost89Slots, KeyObjectChecksForEverySlotFamily) {
  const auto& f = *module().f;
  const Bytes value = pattern(32, 2);
  // The six roles a key can play; kFamilies sizes each row's array of expected codes, in this
  // order.
  enum Family { Encrypt, Decrypt, MacSign, WrapWith, WrapWhat, UnwrapWith, kFamilies };
  const char* familyName[] = {"encrypt",      "decrypt",     "MAC",
                              "wrapping key", "key to wrap", "unwrapping key"};
  // Short names for the four refusal codes, to keep the table readable; 0 in the table is CKR_OK.
  const CK_RV k99 = CKR_KEY_TYPE_INCONSISTENT, k277 = CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
              k105 = CKR_KEY_NOT_WRAPPABLE, k242 = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  // For the key to wrap only class and value count; its parameter set is not looked at.
  const struct {
    const char* what;
    std::function<Key()> make;
    CK_RV expected[kFamilies];
  } keys[] = {
      {"usable key", [&] { return secretKey(value, kOid[2]); }, {0, 0, 0, 0, 0, 0}},
      {"class 3 (private key)",
       [&] {
         Key k;
         // Only the class differs from a usable key, so the class alone decides the outcome.
         k.add(CKA_CLASS, classValue(CKO_PRIVATE_KEY)).add(CKA_VALUE, value).add(kParams, kOid[1]);
         return k;
       },
       {k99, k99, k99, k277, k105, k242}},
      {"no class",
       [&] {
         Key k;
         k.add(CKA_VALUE, value).add(kParams, kOid[1]);
         return k;
       },
       {k99, k99, k99, k277, k105, k242}},
      {"31-byte value",
       [&] { return secretKey(pattern(31, 2), kOid[1]); },
       {k99, k99, k99, k277, k105, k242}},
      {"33-byte value",
       [&] { return secretKey(pattern(33, 2), kOid[1]); },
       {k99, k99, k99, k277, k105, k242}},
      {"no value",
       [&] {
         Key k;
         k.add(CKA_CLASS, classValue(CKO_SECRET_KEY)).add(kParams, kOid[1]);
         return k;
       },
       {k99, k99, k99, k277, k105, k242}},
      {"value whose end lies before its begin",
       [&] {
         Key k;
         // reverseLast comes right after the value, so the value is reversed, not the parameter
         // set added after it.
         k.add(CKA_CLASS, classValue(CKO_SECRET_KEY))
             .add(CKA_VALUE, value)
             .reverseLast()
             .add(kParams, kOid[1]);
         return k;
       },
       {k99, k99, k99, k277, k105, k242}},
      {"attribute array whose end lies before its begin",
       [&] {
         Key k = secretKey(value, kOid[1]);
         k.reverseArray();
         return k;
       },
       {k99, k99, k99, k277, k105, k242}},
      {"parameter set 1.2.643.2.2.30.1",
       [&] { return secretKey(value, kHashOid); },
       {k99, k99, k99, k277, 0, k242}},
      {"unknown parameter set 31.5",
       [&] {
         Bytes o = kOid[4];
         // The bytes of kOid[4] with the last byte set to 5, which matches no entry in kOid.
         o[8] = 5;
         return secretKey(value, o);
       },
       {k99, k99, k99, k277, 0, k242}},
      {"8-byte parameter set",
       [&] { return secretKey(value, Bytes(kOid[1].begin(), kOid[1].end() - 1)); },
       {k99, k99, k99, k277, 0, k242}},
      {"no parameter set",
       [&] {
         Key k;
         k.add(CKA_CLASS, classValue(CKO_SECRET_KEY)).add(CKA_VALUE, value);
         return k;
       },
       {k99, k99, k99, k277, 0, k242}},
      {"first of two values counts",
       [&] {
         Key k = secretKey(pattern(31, 2), kOid[1]);
         // The 31-byte value comes first; if the module used the later 32-byte one, this row would
         // pass as usable.
         k.add(CKA_VALUE, value);
         return k;
       },
       {k99, k99, k99, k277, k105, k242}},
  };
  // Wrapped once up front with good itself, so the unwrapping family gets real input that any
  // other key fails at the MAC check.
  Key good = secretKey(pattern(32, 9), kOid[1]);
  Bytes wrapped(36);
  ASSERT_EQ(CKR_OK, f.lmWrapKey(mech(kWrap), good.get(), good.get(), wrapped.data()));

  for (const auto& row : keys) {
    for (int fam = 0; fam < kFamilies; ++fam) {
      // A fresh key for each call, so no get() state carries from one role to the next.
      Key k = row.make();
      LmOperationState state{};
      LmMacContext* macCtx = nullptr;
      HostKeyObject* made = nullptr;
      Bytes out(36);
      CK_RV rv = 0;
      switch (fam) {
        case Encrypt:
          // Encrypting uses CFB and decrypting uses ECB, so the key checks are seen through both
          // cipher mechanisms.
          rv = f.lmEncryptInit(&state, mech(kCipher), k.get());
          break;
        case Decrypt:
          rv = f.lmDecryptInit(&state, mech(kEcb), k.get());
          break;
        case MacSign:
          rv = f.lmMacInit(&macCtx, mech(kMac), k.get());
          break;
        case WrapWith:
          rv = f.lmWrapKey(mech(kWrap), k.get(), good.get(), out.data());
          break;
        case WrapWhat:
          rv = f.lmWrapKey(mech(kWrap), good.get(), k.get(), out.data());
          break;
        case UnwrapWith:
          rv = f.lmUnwrapKey(mech(kWrap), k.get(), wrapped.data(), 36, &made);
          break;
      }
      const CK_RV expected = row.expected[fam];
      // A usable unwrapping key that is not the wrapping key fails only at the MAC.
      const CK_RV want =
          (fam == UnwrapWith && expected == 0) ? CK_RV(CKR_WRAPPED_KEY_INVALID) : expected;
      EXPECT_EQ(want, rv) << row.what << " as " << familyName[fam];
      // Only the first three families make contexts; a context must exist exactly when init
      // returned CKR_OK.
      if (fam < WrapWith) {
        const bool contextMade = state.encryptContext || state.decryptContext || macCtx;
        EXPECT_EQ(rv == CKR_OK, contextMade) << row.what << " as " << familyName[fam];
      }
      EXPECT_EQ(nullptr, made);
      // All three frees are called whichever context was made, relying on a free of a null pointer
      // doing nothing.
      f.lmEncryptFree(&state);
      f.lmDecryptFree(&state);
      f.lmMacFree(&macCtx);
    }
  }
}

TEST(Gost89Slots, MalformedClassThrowsToTheHostFromEverySlotFamily) {
  const auto& f = *module().f;
  Key good = secretKey(pattern(32, 3), kOid[1]);
  // Each bad class size is tried against all six slot families, with a value and parameter set
  // that are otherwise usable.
  for (std::size_t size : {4u, 0u, 9u}) {
    Key bad;
    bad.add(CKA_CLASS, Bytes(size, 4)).add(CKA_VALUE, pattern(32, 3)).add(kParams, kOid[1]);
    LmOperationState state{};
    LmMacContext* macCtx = nullptr;
    HostKeyObject* made = nullptr;
    Bytes out(36);
    const std::function<void()> calls[] = {
        [&] { f.lmEncryptInit(&state, mech(kCipher), bad.get()); },
        [&] { f.lmDecryptInit(&state, mech(kEcb), bad.get()); },
        [&] { f.lmMacInit(&macCtx, mech(kMac), bad.get()); },
        [&] { f.lmWrapKey(mech(kWrap), bad.get(), good.get(), out.data()); },
        [&] { f.lmWrapKey(mech(kWrap), good.get(), bad.get(), out.data()); },
        [&] { f.lmUnwrapKey(mech(kWrap), bad.get(), out.data(), 36, &made); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "no exception for a class value of " << size << " bytes";
      } catch (unsigned long code) {
        EXPECT_EQ(6u, code);
      }
    }
    // Even though every call threw, no context or object may be left behind.
    EXPECT_EQ(nullptr, state.encryptContext);
    EXPECT_EQ(nullptr, state.decryptContext);
    EXPECT_EQ(nullptr, macCtx);
    EXPECT_EQ(nullptr, made);
  }
}

// ---------------------------------------------------------------------------
// Ciphers.

TEST(Gost89Slots, CfbParameterSetsEqualTheEngine) {
  const Bytes value = pattern(32, 4), iv = pattern(8, 5);
  const Bytes plain = pattern(3000, 6);  // crosses two key meshings
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("parameter set " + std::to_string(i));
    Key key = secretKey(value, kOid[i]);
    // The engine's "gost89" runs CFB with key meshing, so matching it checks meshing at 1024 and
    // 2048 bytes as well.
    const Bytes expected = engineCipher("gost89", kOidSBox[i], value, iv, true, plain);
    Bytes enc, dec;
    ASSERT_EQ(CKR_OK,
              cipherSlots(true, mech(kCipher, &iv), key.get(), plain, enc, {5, 11, 1000, 24}));
    EXPECT_EQ(hex(expected), hex(enc));
    ASSERT_EQ(CKR_OK,
              cipherSlots(false, mech(kCipher, &iv), key.get(), expected, dec, {1024, 3, 13}));
    EXPECT_EQ(hex(plain), hex(dec));
  }
  // No parameter: an all-zero IV.
  Key key = secretKey(value, kOid[1]);
  Bytes enc;
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher), key.get(), plain, enc));
  EXPECT_EQ(hex(engineCipher("gost89", 1, value, Bytes(8, 0), true, plain)), hex(enc));
  // 5 bytes and then 11 give what 16 bytes in one call give.
  Bytes split, whole;
  const Bytes sixteen = pattern(16, 7);
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher, &iv), key.get(), sixteen, split, {5, 11}));
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher, &iv), key.get(), sixteen, whole));
  // Splitting at 5 bytes leaves a partial block between calls; the result must not change.
  EXPECT_EQ(whole, split);
}

TEST(Gost89Slots, TestParameterSetRunsTheCounterModeWithoutKeyMeshing) {
  const Bytes value = pattern(32, 8), iv = pattern(8, 9), plain = pattern(2100, 10);
  Key key = secretKey(value, kOid[0]);
  Bytes once, twice, cfbLike;
  // The set of kOid[0] runs the counter mode, where encrypting and decrypting apply the same
  // gamma.
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher, &iv), key.get(), plain, once, {7, 1017, 100}));
  // Counter mode: the same gamma again gives back the plain text, in either direction.
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher, &iv), key.get(), once, twice));
  EXPECT_EQ(hex(plain), hex(twice));
  ASSERT_EQ(CKR_OK, cipherSlots(false, mech(kCipher, &iv), key.get(), once, twice, {1, 2, 3}));
  EXPECT_EQ(hex(plain), hex(twice));
  // Not CFB, and (through the low-level slots) the counter with meshing off.
  EXPECT_NE(hex(engineCipher("gost89", 5, value, iv, true, plain)), hex(once));
  const auto& low = *module().low;
  LmCipherContext* ctx = nullptr;
  // The same key and IV through the low-level create with S-box 5; equal output ties parameter set
  // kOid[0] to these settings.
  ASSERT_TRUE(low.lmLowCipherCreate(&ctx, 5, 0, 0, 1, value.data(), iv.data()));
  Bytes lowOut(plain.size());
  ASSERT_TRUE(low.lmLowCipherUpdate(ctx, plain.data(), lowOut.data(), plain.size()));
  low.lmLowCipherFree(&ctx);
  // Free takes the pointer's address and must clear it.
  EXPECT_EQ(nullptr, ctx);
  EXPECT_EQ(hex(once), hex(lowOut));
}

TEST(Gost89Slots, EcbRefusesPartialBlocksAndTheContextStaysUsable) {
  const auto& f = *module().f;
  const Bytes value = pattern(32, 11), data = pattern(16, 12);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("parameter set " + std::to_string(i));
    Key key = secretKey(value, kOid[i]);
    for (bool encrypt : {true, false}) {
      LmOperationState state{};
      // ECB on every parameter set, in both directions.
      ASSERT_EQ(CKR_OK, encrypt ? f.lmEncryptInit(&state, mech(kEcb), key.get())
                                : f.lmDecryptInit(&state, mech(kEcb), key.get()));
      Bytes out(16, 0xAA);
      // 10 bytes is not a whole number of 8-byte blocks; the error code differs by direction.
      EXPECT_EQ(encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE,
                encrypt ? f.lmEncrypt(&state, data.data(), 10, out.data())
                        : f.lmDecrypt(&state, data.data(), 10, out.data()));
      // The refusal writes nothing: the 0xAA fill survives.
      EXPECT_EQ(Bytes(16, 0xAA), out);
      // The same context then takes 16 bytes, so a refusal does not spoil it.
      EXPECT_EQ(CKR_OK, encrypt ? f.lmEncrypt(&state, data.data(), 16, out.data())
                                : f.lmDecrypt(&state, data.data(), 16, out.data()));
      EXPECT_EQ(hex(engineEcb(kOidSBox[i], value, encrypt, data)), hex(out));
      EXPECT_EQ(CKR_OK, encrypt ? f.lmEncryptFree(&state) : f.lmDecryptFree(&state));
    }
  }
}

TEST(Gost89Slots, LowLevelCipherRefusesWhatItCannotRun) {
  const auto& low = *module().low;
  const Bytes value = pattern(32, 13), data = pattern(16, 14);
  Bytes out(16);
  LmCipherContext* ctx = nullptr;
  EXPECT_FALSE(low.lmLowCipherCreate(&ctx, 6, 0, 1, 1, value.data(), nullptr));  // no such S-box
  EXPECT_EQ(nullptr, ctx);
  ASSERT_TRUE(low.lmLowCipherCreate(&ctx, 1, 0, 2, 1, value.data(), nullptr));  // no such mode
  // A context with an unknown mode can still be created, but its update fails.
  EXPECT_FALSE(low.lmLowCipherUpdate(ctx, data.data(), out.data(), 16));
  low.lmLowCipherFree(&ctx);
  ASSERT_TRUE(
      low.lmLowCipherCreate(&ctx, 0, 0, 3, 1, value.data(), nullptr));  // S-box 0 is reachable here
  // Refuses 12 bytes and takes 16, the ECB rule for whole blocks.
  EXPECT_FALSE(low.lmLowCipherUpdate(ctx, data.data(), out.data(), 12));
  EXPECT_TRUE(low.lmLowCipherUpdate(ctx, data.data(), out.data(), 16));
  low.lmLowCipherFree(&ctx);
  low.lmLowCipherFree(&ctx);  // already null: left alone
  low.lmLowCipherFree(nullptr);
}

// ---------------------------------------------------------------------------
// MAC.

TEST(Gost89Slots, MacEqualsTheEngineAndVerifies) {
  const auto& f = *module().f;
  const Bytes value = pattern(32, 15);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("parameter set " + std::to_string(i));
    Key key = secretKey(value, kOid[i]);
    for (std::size_t len : {5u, 1024u, 2100u}) {
      const Bytes data = pattern(len, 16);
      // The engine's MAC with the set's S-box; the lengths cover one partial block, exactly 1024
      // bytes, and past two meshing points.
      const Bytes expected = engineMac(kOidSBox[i], value, data);  // key meshing on for every set
      EXPECT_EQ(hex(expected), hex(macSlots(key.get(), data))) << len;
    }
  }
  Key key = secretKey(value, kOid[1]);
  const Bytes data = pattern(1024, 17);
  // The reference for the split run and the verify checks below.
  const Bytes whole = macSlots(key.get(), data);
  // 1000 + 24 bytes through update and sign-final give the same MAC.
  LmMacContext* ctx = nullptr;
  ASSERT_EQ(CKR_OK, f.lmMacInit(&ctx, mech(kMac), key.get()));
  EXPECT_EQ(CKR_OK, f.lmMacUpdate(ctx, data.data(), 1000));
  EXPECT_EQ(CKR_OK, f.lmMacUpdate(ctx, data.data() + 1000, 24));
  Bytes split(4);
  EXPECT_EQ(CKR_OK, f.lmMacSignFinal(ctx, split.data()));
  EXPECT_EQ(CKR_OK, f.lmMacFree(&ctx));
  EXPECT_EQ(whole, split);

  // Verification: the right MAC, and a MAC off by any single bit.
  const struct {
    int flipBit;  // -1: none
    CK_RV expected;
  } checks[] = {{-1, CKR_OK},
                {0, CKR_SIGNATURE_INVALID},
                {13, CKR_SIGNATURE_INVALID},
                {31, CKR_SIGNATURE_INVALID}};
  for (const auto& c : checks) {
    Bytes mac = whole;
    // Flips bit flipBit % 8 of byte flipBit / 8; for example, 13 flips bit 5 of byte 1.
    if (c.flipBit >= 0) mac[std::size_t(c.flipBit / 8)] ^= uint8_t(1u << (c.flipBit % 8));
    // Each way of verifying, one-shot and then update plus final, gets its own freshly made
    // context.
    ASSERT_EQ(CKR_OK, f.lmMacInit(&ctx, mech(kMac), key.get()));
    EXPECT_EQ(c.expected, f.lmMacVerify(ctx, data.data(), data.size(), mac.data())) << c.flipBit;
    f.lmMacFree(&ctx);
    ASSERT_EQ(CKR_OK, f.lmMacInit(&ctx, mech(kMac), key.get()));
    EXPECT_EQ(CKR_OK, f.lmMacUpdate(ctx, data.data(), data.size()));
    EXPECT_EQ(c.expected, f.lmMacVerifyFinal(ctx, mac.data())) << c.flipBit;
    f.lmMacFree(&ctx);
  }
  EXPECT_EQ(CKR_OK, f.lmMacFree(&ctx));  // null context: nothing to do

  // An empty message may come as a null pointer.
  const Bytes emptyMac = engineMac(1, value, {});
  const struct {
    const char* what;
    std::function<CK_RV(LmMacContext*, Bytes&)> call;
  } emptyCases[] = {
      {"sign", [&](LmMacContext* c, Bytes& m) { return f.lmMacSign(c, nullptr, 0, m.data()); }},
      {"update then sign final",
       [&](LmMacContext* c, Bytes& m) {
         CK_RV rv = f.lmMacUpdate(c, nullptr, 0);
         return rv != CKR_OK ? rv : f.lmMacSignFinal(c, m.data());
       }},
      {"verify",
       [&](LmMacContext* c, Bytes& m) {
         // Verify writes no MAC, so the expected one is copied into m for the comparison that
         // follows.
         m = emptyMac;
         return f.lmMacVerify(c, nullptr, 0, emptyMac.data());
       }},
  };
  for (const auto& c : emptyCases) {
    ASSERT_EQ(CKR_OK, f.lmMacInit(&ctx, mech(kMac), key.get()));
    // The 0xEE fill shows whether all 4 bytes were written.
    Bytes mac(4, 0xEE);
    EXPECT_EQ(CKR_OK, c.call(ctx, mac)) << c.what;
    EXPECT_EQ(hex(emptyMac), hex(mac)) << c.what;
    f.lmMacFree(&ctx);
  }

  // An IV parameter acts as XOR into the first block.
  const Bytes iv = pattern(8, 18);
  Bytes xored = data;
  // The expected MAC is the engine's MAC of the data with the IV XORed into its first 8 bytes.
  for (int j = 0; j < 8; ++j) xored[std::size_t(j)] ^= iv[std::size_t(j)];
  EXPECT_EQ(hex(engineMac(1, value, xored)), hex(macSlots(key.get(), data, &iv)));
}

TEST(Gost89Slots, LowLevelMacKeyMeshingAndSBoxZero) {
  const auto& low = *module().low;
  const Bytes value = pattern(32, 19), data = pattern(1500, 20);
  auto lowMac = [&](CK_BYTE sbox, CK_BYTE meshing, const Bytes& d) {
    LmMacContext* ctx = nullptr;
    Bytes mac(4);
    EXPECT_TRUE(low.lmLowMacCreate(&ctx, sbox, meshing, value.data(), nullptr));
    EXPECT_TRUE(low.lmLowMacUpdate(ctx, d.data(), d.size()));
    EXPECT_TRUE(low.lmLowMacFinal(ctx, mac.data()));
    low.lmLowMacFree(&ctx);
    EXPECT_EQ(nullptr, ctx);
    return mac;
  };
  // Low level, S-box 3 with meshing on, must equal the engine's MAC with S-box 3.
  EXPECT_EQ(hex(engineMac(3, value, data)), hex(lowMac(3, 1, data)));
  // Meshing changes the MAC only past the first 1024 bytes: 1500 bytes give different MACs, the
  // first 1024 the same.
  EXPECT_NE(lowMac(3, 1, data), lowMac(3, 0, data));
  const Bytes head(data.begin(), data.begin() + 1024);
  EXPECT_EQ(lowMac(3, 1, head), lowMac(3, 0, head));
  // S-box 0 is reachable through the low-level slots and must give a MAC unlike S-box 1's.
  EXPECT_NE(lowMac(0, 1, head), lowMac(1, 1, head));
  LmMacContext* ctx = nullptr;
  // An unknown S-box fails and leaves no context; the frees after it must cope with a null context
  // and a null address.
  EXPECT_FALSE(low.lmLowMacCreate(&ctx, 6, 1, value.data(), nullptr));
  EXPECT_EQ(nullptr, ctx);
  low.lmLowMacFree(&ctx);
  low.lmLowMacFree(nullptr);
}

// ---------------------------------------------------------------------------
// Digest.

TEST(Gost89Slots, DigestEqualsOpensslDgst) {
  const auto& f = *module().f;
  const auto& low = *module().low;
  TempDir dir;
  // Lengths for the empty message, a short one, exactly one 32-byte block, one byte past it, and
  // many blocks.
  for (std::size_t len : {0u, 3u, 32u, 33u, 5000u}) {
    const Bytes data = pattern(len, 21);
    const std::string path = dir.write("data" + std::to_string(len), data);
    // With -r the hash comes first and then the file name; the first 64 characters are the 32-byte
    // digest in hex.
    const std::string line = run({"openssl", "dgst", "-engine", "gost", "-md_gost94", "-r", path});
    ASSERT_GE(line.size(), 64u) << line;
    const std::string expected = line.substr(0, 64);

    LmOperationState state{};
    Bytes one(32), parts(32), lowOut(32);
    ASSERT_EQ(CKR_OK, f.lmDigestInit(&state, mech(kDigest, &kHashOid)));
    EXPECT_EQ(CKR_OK, f.lmDigest(&state, data.data(), data.size(), one.data()));
    EXPECT_EQ(CKR_OK, f.lmDigestFree(&state));
    EXPECT_EQ(CKR_OK, f.lmDigestFree(&state));  // twice: still fine
    EXPECT_EQ(nullptr, state.digestContext);
    EXPECT_EQ(expected, hex(one)) << len << " bytes";

    ASSERT_EQ(CKR_OK, f.lmDigestInit(&state, mech(kDigest, &kHashOid)));
    // 7-byte pieces do not line up with the 32-byte hash blocks, so the module must carry partial
    // blocks from one update to the next.
    for (std::size_t at = 0; at < data.size(); at += 7)
      EXPECT_EQ(CKR_OK, f.lmDigestUpdate(&state, data.data() + at,
                                         std::min<std::size_t>(7, data.size() - at)));
    EXPECT_EQ(CKR_OK, f.lmDigestFinal(&state, parts.data()));
    f.lmDigestFree(&state);
    EXPECT_EQ(expected, hex(parts));

    EVP_MD_CTX* ctx = nullptr;
    // The low-level digest takes no parameter set and must still match the 1.2.643.2.2.30.1 digest
    // of the main slots.
    ASSERT_TRUE(low.lmLowDigestCreate(&ctx));
    EXPECT_TRUE(low.lmLowDigestUpdate(ctx, data.data(), data.size()));
    EXPECT_TRUE(low.lmLowDigestFinal(ctx, lowOut.data()));
    low.lmLowDigestFree(&ctx);
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(expected, hex(lowOut));
  }
}

// ---------------------------------------------------------------------------
// A second init on a state that already holds a context.

// The host owns the pointer in its state record: a second init stores the new context there and
// leaves the old one alone, whether the host kept it to go on using it or never zeroed the record.
TEST(Gost89Slots, SecondInitReplacesThePointerAndLeavesTheOldContextToTheHost) {
  const auto& f = *module().f;
  Key key = secretKey(pattern(32, 31), kOid[1]);
  const Bytes data = pattern(40, 32);
  struct Family {
    const char* name;
    std::function<CK_RV(LmOperationState*)> init;
    // Returns a reference to this family's pointer in the state record, so the test can both read
    // it and plant a pointer there.
    std::function<void*&(LmOperationState&)> field;
    std::function<Bytes(LmOperationState*)> use;  // output of one use of the context
    std::function<CK_RV(LmOperationState*)> release;
  };
  const Family families[] = {
      {"encrypt", [&](LmOperationState* s) { return f.lmEncryptInit(s, mech(kCipher), key.get()); },
       [](LmOperationState& s) -> void*& { return reinterpret_cast<void*&>(s.encryptContext); },
       [&](LmOperationState* s) {
         Bytes out(data.size());
         EXPECT_EQ(CKR_OK, f.lmEncryptUpdate(s, data.data(), data.size(), out.data()));
         return out;
       },
       [&](LmOperationState* s) { return f.lmEncryptFree(s); }},
      {"decrypt", [&](LmOperationState* s) { return f.lmDecryptInit(s, mech(kEcb), key.get()); },
       [](LmOperationState& s) -> void*& { return reinterpret_cast<void*&>(s.decryptContext); },
       [&](LmOperationState* s) {
         Bytes out(data.size());
         EXPECT_EQ(CKR_OK, f.lmDecryptUpdate(s, data.data(), data.size(), out.data()));
         return out;
       },
       [&](LmOperationState* s) { return f.lmDecryptFree(s); }},
      {"digest", [&](LmOperationState* s) { return f.lmDigestInit(s, mech(kDigest, &kHashOid)); },
       [](LmOperationState& s) -> void*& { return reinterpret_cast<void*&>(s.digestContext); },
       [&](LmOperationState* s) {
         Bytes out(32);
         EXPECT_EQ(CKR_OK, f.lmDigest(s, data.data(), data.size(), out.data()));
         return out;
       },
       [&](LmOperationState* s) { return f.lmDigestFree(s); }},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    // A fresh context's output, to compare the kept one with.
    LmOperationState fresh{};
    ASSERT_EQ(CKR_OK, family.init(&fresh));
    const Bytes expected = family.use(&fresh);
    // Makes a fresh context, uses it once and frees it, to get the output a single use should
    // give.
    family.release(&fresh);

    // Host one keeps the first context and goes on using it after the second init.
    LmOperationState state{};
    ASSERT_EQ(CKR_OK, family.init(&state));
    void* first = family.field(state);
    ASSERT_NE(nullptr, first);
    // A second init on the same record, which still holds the first context.
    ASSERT_EQ(CKR_OK, family.init(&state));
    void* second = family.field(state);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    LmOperationState kept{};
    // A separate record pointing at the first context shows it was neither freed nor reset by the
    // second init.
    family.field(kept) = first;
    EXPECT_EQ(expected, family.use(&kept));  // still alive and untouched
    EXPECT_EQ(expected, family.use(&state));
    // Each record frees its own context, and each pointer must come back null.
    EXPECT_EQ(CKR_OK, family.release(&kept));
    EXPECT_EQ(CKR_OK, family.release(&state));
    EXPECT_EQ(nullptr, family.field(kept));
    EXPECT_EQ(nullptr, family.field(state));

    // Host two never zeroed its record: the garbage in it is not a context to free.
    LmOperationState garbage;
    // 0xA5 in every byte leaves a non-null, meaningless pointer in each field; init must overwrite
    // it without freeing it.
    std::memset(&garbage, 0xA5, sizeof garbage);
    ASSERT_EQ(CKR_OK, family.init(&garbage));
    EXPECT_EQ(expected, family.use(&garbage));
    EXPECT_EQ(CKR_OK, family.release(&garbage));
    EXPECT_EQ(nullptr, family.field(garbage));
  }
}

// ---------------------------------------------------------------------------
// Key wrapping.

namespace {

struct AttributeCopy {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};

// Copies the type and value of each record from begin to end; a null value begin gives an empty
// value.
std::vector<AttributeCopy> attributesOf(const HostKeyObject* object) {
  std::vector<AttributeCopy> out;
  for (const ObjectAttribute* a = object->attributesBegin; a != object->attributesEnd; ++a)
    out.push_back({a->type, a->valueBegin ? Bytes(a->valueBegin, a->valueEnd) : Bytes{}});
  return out;
}

}  // namespace

TEST(Gost89Slots, WrapFormatIsEcbKeyThenMacUnderTheUkm) {
  const auto& f = *module().f;
  const Bytes kekValue = pattern(32, 22), cekValue = pattern(32, 23), ukm = pattern(8, 24);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("parameter set " + std::to_string(i));
    Key kek = secretKey(kekValue, kOid[i]);
    // The key to wrap has another parameter set; the expected bytes come from the wrapping key's
    // S-box.
    Key cek = secretKey(cekValue, kOid[(i + 1) % 5]);
    // 40 bytes of 0xEE: the last 4 must survive, so the slot writes exactly 36.
    Bytes wrapped(40, 0xEE);
    ASSERT_EQ(CKR_OK, f.lmWrapKey(mech(kWrap, &ukm), kek.get(), cek.get(), wrapped.data()));
    EXPECT_EQ(Bytes(4, 0xEE), Bytes(wrapped.begin() + 36, wrapped.end()));  // 36 bytes, no more
    // The first 32 bytes are the key value in ECB under the wrapping key.
    EXPECT_EQ(hex(engineEcb(kOidSBox[i], kekValue, true, cekValue)),
              hex(Bytes(wrapped.begin(), wrapped.begin() + 32)));
    Bytes xored = cekValue;
    for (int j = 0; j < 8; ++j) xored[std::size_t(j)] ^= ukm[std::size_t(j)];
    // The last 4 bytes are the wrapping key's MAC of the key value, with the UKM XORed into its
    // first 8 bytes.
    EXPECT_EQ(hex(engineMac(kOidSBox[i], kekValue, xored)),
              hex(Bytes(wrapped.begin() + 32, wrapped.begin() + 36)));
  }
  // Without a parameter the UKM is zero.
  Key kek = secretKey(kekValue, kOid[1]), cek = secretKey(cekValue, kOid[1]);
  Bytes wrapped(36);
  ASSERT_EQ(CKR_OK, f.lmWrapKey(mech(kWrap), kek.get(), cek.get(), wrapped.data()));
  // With the UKM at zero, the XOR changes nothing, so the MAC is that of the plain key value.
  EXPECT_EQ(hex(engineMac(1, kekValue, cekValue)), hex(Bytes(wrapped.begin() + 32, wrapped.end())));
}

TEST(Gost89Slots, UnwrapRoundTripsIntoANewKeyObject) {
  const auto& f = *module().f;
  const Bytes kekValue = pattern(32, 25), cekValue = pattern(32, 26), ukm = pattern(8, 27);
  Key kek = secretKey(kekValue, kOid[3]);
  Key cek = secretKey(cekValue, kOid[2]);
  Bytes wrapped(36);
  ASSERT_EQ(CKR_OK, f.lmWrapKey(mech(kWrap, &ukm), kek.get(), cek.get(), wrapped.data()));

  const Bytes label = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  Key templ;
  // The template holds a value and a class of its own, both of which the result must replace.
  templ.add(CKA_LABEL, label)
      .add(CKA_VALUE, Bytes(32, 0x55))
      .add(kParams, kOid[2])
      .add(CKA_CLASS, classValue(CKO_DATA))
      .add(CKA_ID, {});
  const HostKeyObject* templObject = templ.get();
  // The template goes in through the same pointer that the new object comes back out through.
  HostKeyObject* object = const_cast<HostKeyObject*>(templObject);
  ASSERT_EQ(CKR_OK, f.lmUnwrapKey(mech(kWrap, &ukm), kek.get(), wrapped.data(), 36, &object));
  // A new object is returned; the template record is not reused.
  ASSERT_NE(templObject, object);
  const auto attrs = attributesOf(object);
  // Class and value come first, then the template's other attributes in their own order, with its
  // class and value dropped.
  ASSERT_EQ(5u, attrs.size());
  EXPECT_EQ(CKA_CLASS, attrs[0].type);
  // The class is secret key even though the template gave the data class.
  EXPECT_EQ(classValue(CKO_SECRET_KEY), attrs[0].value);
  EXPECT_EQ(CKA_VALUE, attrs[1].type);
  EXPECT_EQ(hex(cekValue), hex(attrs[1].value));  // the template's own value does not override it
  EXPECT_EQ(CKA_LABEL, attrs[2].type);
  EXPECT_EQ(label, attrs[2].value);
  EXPECT_EQ(kParams, attrs[3].type);
  EXPECT_EQ(kOid[2], attrs[3].value);
  EXPECT_EQ(CKA_ID, attrs[4].type);
  // An attribute with no value is kept, still empty.
  EXPECT_TRUE(attrs[4].value.empty());
  EXPECT_EQ(attrs.size(), std::size_t(templObject->attributesEnd -
                                      templObject->attributesBegin));  // template unchanged

  // The new key works with the cipher slots: it encrypts as the original key does.
  const Bytes plain = pattern(100, 28);
  Bytes viaNew, viaOld;
  // The new object carries kOid[2] from the template, the same set as cek, so both keys must
  // encrypt alike.
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher), object, plain, viaNew));
  ASSERT_EQ(CKR_OK, cipherSlots(true, mech(kCipher), cek.get(), plain, viaOld));
  EXPECT_EQ(viaOld, viaNew);
  // Objects made by unwrap are released through the delete slot, which also accepts null.
  EXPECT_EQ(CKR_OK, f.lmDeleteObject(object));

  // Without a template: exactly class and value.
  HostKeyObject* bare = nullptr;
  ASSERT_EQ(CKR_OK, f.lmUnwrapKey(mech(kWrap, &ukm), kek.get(), wrapped.data(), 36, &bare));
  const auto two = attributesOf(bare);
  ASSERT_EQ(2u, two.size());
  EXPECT_EQ(CKA_CLASS, two[0].type);
  EXPECT_EQ(CKA_VALUE, two[1].type);
  EXPECT_EQ(hex(cekValue), hex(two[1].value));
  EXPECT_EQ(CKR_OK, f.lmDeleteObject(bare));
  EXPECT_EQ(CKR_OK, f.lmDeleteObject(nullptr));

  // A template whose end falls inside its third record: only the two whole records count.
  HostKeyObject cut = *templ.get();
  // The end falls 8 bytes into record 2, so only records 0 and 1, label and value, are whole. The
  // value is dropped as before, giving class, value and label.
  cut.attributesEnd =
      reinterpret_cast<ObjectAttribute*>(reinterpret_cast<char*>(cut.attributesBegin + 2) + 8);
  HostKeyObject* partial = &cut;
  ASSERT_EQ(CKR_OK, f.lmUnwrapKey(mech(kWrap, &ukm), kek.get(), wrapped.data(), 36, &partial));
  ASSERT_NE(&cut, partial);
  const auto three = attributesOf(partial);
  ASSERT_EQ(3u, three.size());
  EXPECT_EQ(CKA_LABEL, three[2].type);
  EXPECT_EQ(CKR_OK, f.lmDeleteObject(partial));
}

TEST(Gost89Slots, UnwrapRefusalsCreateNothing) {
  const auto& f = *module().f;
  const Bytes kekValue = pattern(32, 29), ukm = pattern(8, 30);
  Key kek = secretKey(kekValue, kOid[1]);
  Key cek = secretKey(pattern(32, 31), kOid[1]);
  Bytes wrapped(36);
  ASSERT_EQ(CKR_OK, f.lmWrapKey(mech(kWrap, &ukm), kek.get(), cek.get(), wrapped.data()));
  Bytes otherUkm = ukm;
  // Flips the low bit of the last UKM byte.
  otherUkm[7] ^= 1;
  Bytes tamperedKey = wrapped, tamperedMac = wrapped;
  // One bit in the encrypted key, one in the MAC.
  tamperedKey[3] ^= 0x80;
  tamperedMac[35] ^= 1;
  Key otherKek = secretKey(kekValue, kOid[2]);  // same bytes, other S-box
  Key badTemplate;
  // A template whose only value runs backwards.
  badTemplate.add(CKA_LABEL, Bytes(4, 'x')).reverseLast();
  Key reversedTemplate;
  // A template whose record array runs backwards.
  reversedTemplate.add(CKA_LABEL, Bytes(4, 'x')).add(CKA_ID, Bytes(2, 'y')).reverseArray();

  const struct {
    const char* what;
    const Bytes* ukm;
    const Bytes* wrapped;
    Key* kek;
    Key* templ;
    CK_RV expected;
  } cases[] = {
      {"wrong UKM", &otherUkm, &wrapped, &kek, nullptr, CKR_WRAPPED_KEY_INVALID},
      {"no UKM", nullptr, &wrapped, &kek, nullptr, CKR_WRAPPED_KEY_INVALID},
      {"key bytes changed", &ukm, &tamperedKey, &kek, nullptr, CKR_WRAPPED_KEY_INVALID},
      {"MAC changed", &ukm, &tamperedMac, &kek, nullptr, CKR_WRAPPED_KEY_INVALID},
      {"other parameter set", &ukm, &wrapped, &otherKek, nullptr, CKR_WRAPPED_KEY_INVALID},
      {"template value ends before it begins", &ukm, &wrapped, &kek, &badTemplate,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"template array ends before it begins", &ukm, &wrapped, &kek, &reversedTemplate,
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const auto& c : cases) {
    Key placeholder;
    const HostKeyObject* templObject = c.templ ? c.templ->get() : nullptr;
    HostKeyObject* object = const_cast<HostKeyObject*>(templObject);
    EXPECT_EQ(c.expected,
              f.lmUnwrapKey(mech(kWrap, c.ukm), c.kek->get(), c.wrapped->data(), 36, &object))
        << c.what;
    EXPECT_EQ(templObject, object) << c.what;  // nothing written through the pointer
  }
}
