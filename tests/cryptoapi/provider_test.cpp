// Providers, containers, PINs, the fault switch and persistence of containers.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "capi_admin.h"
#include "fixture.h"
#include "test_paths.h"

namespace capitest {
namespace {

// Only a name for the provider tests; it adds nothing to CapiTest.
class CapiProviderTest : public CapiTest {};

// The fresh home has no providers list yet, so enumeration finds nothing and no provider can be
// acquired by name.
TEST_F(CapiProviderTest, NoProviderInstalledFindsNone) {
  DWORD type = 0, size = 0;
  EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  Prov prov;
  EXPECT_FALSE(
      CryptAcquireContextW(&prov.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

// The providers, containers and store live in the user's own folder: one that others can write
// to, or that is reached through a link, is neither written nor read.
TEST_F(CapiProviderTest, HomeThatIsNotTheUsersOwnIsRefused) {
  installProvider();  // in the fixture's private home
  const std::string home = dir_ + "/home";
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"writable by all", false}, {"a link to the private home", true}};
  // Each case makes the home unusable in its own way and checks that nothing is read or written.
  // It then restores the variable and the 0700 mode, so the next case and the final check start
  // from a working home.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string used = home;
    if (c.link) {
      used = dir_ + "/link";
      // The link points at the real home, so only the way the home is reached makes it refused.
      ASSERT_EQ(::symlink(home.c_str(), used.c_str()), 0);
      ::setenv("DOVEL_CAPI_HOME", used.c_str(), 1);
    } else {
      ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    }
    testing::internal::CaptureStderr();
    DWORD type = 0, size = 0;
    EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size));  // not read
    std::string error;
    EXPECT_FALSE(
        dovel::capi::admin::installProvider("Other", PROV_GOST_2001_DH, error));  // not written
    const std::string said = testing::internal::GetCapturedStderr();
    // The refusal goes to stderr with the path as it was used (the link or the home) followed by
    // the reason.
    EXPECT_NE(said.find("refusing the folder " + used + ": it is "), std::string::npos) << said;
    ::setenv("DOVEL_CAPI_HOME", home.c_str(), 1);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  }
  DWORD type = 0, size = 0;
  // Providers installed before the refusals are found again, so refusing left the files untouched.
  EXPECT_TRUE(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size));  // the folder mended
}

// What cannot be read is not taken for nothing there: a refused home or providers list fails the
// provider calls with ERROR_ACCESS_DENIED, a refused container folder fails the container list,
// while a home, list or folder not made yet holds nothing.
TEST_F(CapiProviderTest, WhatCannotBeReadIsNotTakenForNothingThere) {
  const std::string used = dir_ + "/home";
  constexpr DWORD kDenied = ERROR_ACCESS_DENIED;
  // Moves the real path aside and puts a link to it in its place. The content stays the same and
  // only the link makes it refused.
  auto moveAside = [&](const std::string& path) {
    ASSERT_EQ(::rename(path.c_str(), (dir_ + "/aside").c_str()), 0) << path;
    ASSERT_EQ(::symlink((dir_ + "/aside").c_str(), path.c_str()), 0) << path;
  };
  // The first entry found under the containers folder; only the case that makes a container calls
  // it.
  auto containerFolder = [&] {
    return std::filesystem::directory_iterator(used + "/containers")->path().string();
  };
  // A missing part reads as empty (ERROR_NO_MORE_ITEMS, NTE_KEYSET_NOT_DEF). A linked part gives
  // ERROR_ACCESS_DENIED at the first level that cannot be read: a linked home or providers list
  // fails both provider calls, while a linked container folder fails only the container list.
  struct Case {
    const char* what;
    bool container;  // one made before
    std::function<void()> change;
    DWORD listError;        // of CryptEnumProvidersW, 0: listed
    DWORD acquireError;     // of a verification context, 0: acquired
    DWORD containersError;  // of the first PP_ENUMCONTAINERS, 0: a name
  } cases[] = {
      {"nothing made yet", false, [&] { std::filesystem::remove_all(used); }, ERROR_NO_MORE_ITEMS,
       NTE_KEYSET_NOT_DEF, 0},
      {"the home a link", true, [&] { moveAside(used); }, kDenied, kDenied, 0},
      {"the providers list a link", true, [&] { moveAside(used + "/providers"); }, kDenied, kDenied,
       0},
      {"no container yet", false, nullptr, 0, 0, ERROR_NO_MORE_ITEMS},
      {"the container folder a link", true, [&] { moveAside(containerFolder()); }, 0, 0, kDenied},
      {"readable", true, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the home and the moved copy are removed, so no case sees what the previous case
    // changed.
    std::filesystem::remove_all(used);
    std::filesystem::remove_all(dir_ + "/aside");
    installProvider();
    if (c.container) makeContainer(u"kept", "", {AT_SIGNATURE}, false);
    if (c.change) c.change();
    testing::internal::CaptureStderr();
    DWORD type = 0, size = 0;
    // Clearing the last error first ensures any error compared below was set by these calls.
    SetLastError(0);
    EXPECT_EQ(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size), c.listError == 0);
    if (c.listError != 0) {
      EXPECT_EQ(GetLastError(), c.listError);
    }
    Prov prov;
    EXPECT_EQ(
        CryptAcquireContextW(&prov.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT),
        c.acquireError == 0);
    if (c.acquireError != 0) {
      EXPECT_EQ(GetLastError(), c.acquireError);
    } else {
      // The container list is tried only on an acquired context. With no container made,
      // CRYPT_FIRST gives ERROR_NO_MORE_ITEMS, not a read failure.
      char name[256];
      DWORD length = sizeof name;
      EXPECT_EQ(CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length,
                                  CRYPT_FIRST),
                c.containersError == 0);
      if (c.containersError != 0) {
        EXPECT_EQ(GetLastError(), c.containersError);
      }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    // A message prefixed "dovel: " appears exactly when something was refused. A home or list not
    // made yet is silent.
    const bool refused = c.listError == kDenied || c.containersError == kDenied;
    EXPECT_EQ(said.find("dovel: ") != std::string::npos, refused) << said;
  }
}

// Index 1 is the second provider installed. Its size counts the terminator at two bytes per UTF-16
// unit, so a 28-character name gives (28+1)*2 = 58.
TEST_F(CapiProviderTest, EnumeratesInstalledProvidersWithSizeProtocol) {
  installProvider();
  installProvider("GOST R 34.10-2001 Zeltak CSP");
  DWORD type = 0, size = 0;
  ASSERT_TRUE(CryptEnumProvidersW(1, nullptr, 0, &type, nullptr, &size));
  EXPECT_EQ(type, PROV_GOST_2001_DH);
  std::u16string expected = u"GOST R 34.10-2001 Zeltak CSP";
  ASSERT_EQ(size, (expected.size() + 1) * 2);
  std::vector<char16_t> name(size / 2);
  // Two bytes short of the need, so the call fails with ERROR_MORE_DATA; the retry with the full
  // size succeeds.
  DWORD small = size - 2;
  EXPECT_FALSE(CryptEnumProvidersW(1, nullptr, 0, &type, name.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(CryptEnumProvidersW(1, nullptr, 0, &type, name.data(), &size));
  EXPECT_EQ(std::u16string(name.data()), expected);
  char narrow[128];
  DWORD narrowSize = sizeof narrow;
  // The narrow form gives the name in the system code page; this ASCII name matches its UTF-8
  // spelling byte for byte.
  ASSERT_TRUE(CryptEnumProvidersA(0, nullptr, 0, &type, narrow, &narrowSize));
  EXPECT_STREQ(narrow, kProviderUtf8);
  // Index 2 is past the two installed providers.
  EXPECT_FALSE(CryptEnumProvidersW(2, nullptr, 0, &type, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(CapiProviderTest, AcquireRefusesWhatItCannotServe) {
  installProvider();
  makeContainer(u"present", "", {AT_SIGNATURE}, false);
  struct Case {
    const char* what;
    const char16_t* container;
    const char16_t* provider;
    DWORD type;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"unknown provider", u"present", u"No Such CSP", 75, 0, NTE_KEYSET_NOT_DEF},
      {"wrong type", u"present", kProvider, 1, 0, NTE_PROV_TYPE_NO_MATCH},
      {"missing container", u"absent", kProvider, 75, 0, NTE_BAD_KEYSET},
      {"missing container, silent", u"absent", kProvider, 75, CRYPT_SILENT, NTE_BAD_KEYSET},
      {"deleting a missing container", u"absent", kProvider, 75, CRYPT_DELETEKEYSET,
       NTE_BAD_KEYSET},
      {"creating an existing container", u"present", kProvider, 75, CRYPT_NEWKEYSET, NTE_EXISTS},
      {"flags not used together", u"new", kProvider, 75, CRYPT_NEWKEYSET | CRYPT_SILENT,
       NTE_BAD_FLAGS},
      {"verification context with a container", u"present", kProvider, 75, CRYPT_VERIFYCONTEXT,
       NTE_BAD_FLAGS},
      {"no container", nullptr, kProvider, 75, 0, NTE_BAD_KEYSET_PARAM},
  };
  // Each case fails on a single rule, and the last error shows which one: unknown name, a type
  // other than the installed one, a container missing or already present, a missing container
  // name, or flags that do not go together.
  for (const auto& c : cases) {
    Prov prov;
    SetLastError(0);
    EXPECT_FALSE(CryptAcquireContextW(&prov.h, c.container, c.provider, c.type, c.flags)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

// Providers are found by name the way registry keys are, whatever the case of the name asked for;
// PP_NAME then gives the installed name, which differs from the one asked for.
TEST_F(CapiProviderTest, ProviderNameInOtherCaseFindsTheInstalledProvider) {
  // One of the two names is Cyrillic, so case-blind lookup is checked beyond ASCII.
  installProvider("GOST R 34.10-2001 RUTOKEN CSP");
  installProvider("Криптопровайдер");
  struct Case {
    const char16_t* asked;
    const char* installed;
  } cases[] = {
      {u"GOST R 34.10-2001 Rutoken CSP", "GOST R 34.10-2001 RUTOKEN CSP"},
      {u"gost r 34.10-2001 rutoken csp", "GOST R 34.10-2001 RUTOKEN CSP"},
      {u"КРИПТОПРОВАЙДЕР", "\xCA\xF0\xE8\xEF\xF2\xEE\xEF\xF0\xEE\xE2\xE0\xE9\xE4\xE5\xF0"},
  };
  for (const auto& c : cases) {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov.h, nullptr, c.asked, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT))
        << c.installed;
    char name[1000];
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov.h, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    // PP_NAME returns the installed spelling in the system code page, hence the byte string
    // expected for the Cyrillic provider.
    EXPECT_STREQ(name, c.installed);
  }
  // A trailing blank or a cut name is another name.
  for (const char16_t* other : {u"GOST R 34.10-2001 Rutoken CSP ", u"GOST R 34.10-2001 Rutoken"}) {
    Prov prov;
    EXPECT_FALSE(
        CryptAcquireContextW(&prov.h, nullptr, other, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
  }
  // Installing the same name in other case is installing the same provider.
  std::string error;
  // Same name in other case: with the same type it succeeds as a repeat; with another type it
  // fails. The list still holds two providers.
  EXPECT_TRUE(dovel::capi::admin::installProvider("gost r 34.10-2001 rutoken csp",
                                                  PROV_GOST_2001_DH, error));
  EXPECT_FALSE(dovel::capi::admin::installProvider("gost r 34.10-2001 rutoken csp", 1, error));
  std::vector<dovel::capi::admin::Provider> installed;
  EXPECT_TRUE(dovel::capi::admin::installedProviders(installed, error)) << error;
  EXPECT_EQ(installed.size(), 2u);
}

TEST_F(CapiProviderTest, EnumeratesContainersFirstAndNext) {
  installProvider();
  // Names of different lengths, one outside ASCII: enumerated in the system code page.
  std::vector<std::u16string> names = {u"a", u"контейнер", std::u16string(200, u'x')};
  // Empty keySpecs and no certificates, so these containers exist but hold no keys.
  for (const auto& n : names) makeContainer(n, "", {}, false);
  Prov prov;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));

  char name[1000];
  DWORD size = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(prov.h, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
  EXPECT_STREQ(name, kProviderUtf8);

  std::vector<std::string> seen;
  // CRYPT_UNIQUE goes only with the first request and later ones pass CRYPT_NEXT alone. The loop
  // ends on ERROR_NO_MORE_ITEMS.
  DWORD flags = CRYPT_FIRST | CRYPT_UNIQUE;
  for (;;) {
    size = 2;  // too short for every name: asks again with the size given back
    if (!CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size,
                           flags)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
      ASSERT_LE(size, sizeof name);
      ASSERT_TRUE(CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size,
                                    flags));
    }
    // The returned size counts the terminator, so it is the name's byte length in the code page
    // plus one.
    EXPECT_EQ(size, strlen(name) + 1);
    seen.push_back(name);
    flags = CRYPT_NEXT;
  }
  // The expected order is not the order of creation: the 200 x's come before the non-ASCII name.
  std::vector<std::string> expected = {"a", std::string(200, 'x'),
                                       "\xEA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0"};
  EXPECT_EQ(seen, expected);

  size = sizeof name;
  EXPECT_FALSE(
      CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, 4));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptGetProvParam(prov.h, 6, reinterpret_cast<BYTE*>(name), &size, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
}

// The provider hands container names out in the system code page, where "a✓b" would read as
// "a?b": such a name is never made, and one made by hand is passed over with the reason, so that
// no two containers are listed alike.
TEST_F(CapiProviderTest, ContainerNamesOutsideTheCodePageAreNeitherMadeNorListed) {
  installProvider();
  // "a?b" is made first as the template that the loop copies under names the code page cannot
  // hold.
  makeContainer(u"a?b", "", {AT_SIGNATURE}, false);
  for (const char16_t* name : {u"a✓b", u"日本", u"a😀b"}) {
    Prov prov;
    // Creating under such a name fails with NTE_BAD_KEYSET_PARAM, whether its characters lie
    // inside or outside the basic plane.
    EXPECT_FALSE(
        CryptAcquireContextW(&prov.h, name, kProvider, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
    // As another program could leave it: a copy of "a?b" under that name.
    auto made = dovel::capi::loadContainer(kProviderUtf8, "a?b");
    ASSERT_TRUE(made.has_value());
    // Saving the copy directly skips the checks of CryptAcquireContextW and leaves a container
    // file the enumeration must pass over.
    made->name = dovel::capi::toUtf8(name);
    ASSERT_TRUE(dovel::capi::saveContainer(*made));
  }
  Prov prov;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  testing::internal::CaptureStderr();
  std::vector<std::string> seen;
  char name[256];
  // size is reset to the full buffer before each call, because a successful call overwrites it
  // with the name's length.
  for (DWORD flags = CRYPT_FIRST, size = sizeof name;
       CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flags);
       flags = CRYPT_NEXT, size = sizeof name)
    seen.push_back(name);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, std::vector<std::string>{"a?b"});
  // Each skipped name is reported on stderr in UTF-8, with the reason it was skipped.
  for (const char* shown : {"a\xE2\x9C\x93"
                            "b",
                            "\xE6\x97\xA5\xE6\x9C\xAC",
                            "a\xF0\x9F\x98\x80"
                            "b"})
    EXPECT_NE(said.find(std::string("the name \"") + shown +
                        "\" has characters outside the system code page"),
              std::string::npos)
        << said;
}

// sig-only has a certificate on its signature key and no exchange key; bare has an exchange key
// and no certificate.
TEST_F(CapiProviderTest, KeysAndCertificatesOfAContainer) {
  installProvider();
  makeContainer(u"sig-only", "", {AT_SIGNATURE});
  makeContainer(u"bare", "", {AT_KEYEXCHANGE}, false);
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"sig-only", kProvider, PROV_GOST_2001_DH, 0));
  Key key;
  EXPECT_FALSE(CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key.h));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  EXPECT_FALSE(keyCertificate(prov.h, AT_SIGNATURE).empty());
  EXPECT_FALSE(CryptGenKey(prov.h, AT_SIGNATURE, 0, &key.h));  // a key is never silently replaced
  EXPECT_EQ(GetLastError(), NTE_EXISTS);

  Prov bare;
  ASSERT_TRUE(CryptAcquireContextW(&bare.h, u"bare", kProvider, PROV_GOST_2001_DH, 0));
  Key bareKey;
  ASSERT_TRUE(CryptGetUserKey(bare.h, AT_KEYEXCHANGE, &bareKey.h));
  DWORD size = 0;
  // Asking only for the size already tells that no certificate is there.
  EXPECT_FALSE(CryptGetKeyParam(bareKey.h, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(GetLastError(), SCARD_E_NO_SUCH_CERTIFICATE);
  // Another key's certificate does not go on this key.
  Bytes foreign = keyCertificate(prov.h, AT_SIGNATURE);
  // The certificate's public key must match the key it is set on, so one taken from the other
  // container's key is refused.
  EXPECT_FALSE(CryptSetKeyParam(bareKey.h, KP_CERTIFICATE, foreign.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
  // Bytes that do not decode as a certificate fail with CRYPT_E_ASN1_CORRUPT.
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(CryptSetKeyParam(bareKey.h, KP_CERTIFICATE, garbage.data(), 0));
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_CORRUPT);
  // An unknown key parameter number fails with NTE_BAD_TYPE.
  EXPECT_FALSE(CryptGetKeyParam(bareKey.h, 7, nullptr, &size, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
}

// Every PIN test starts with one container, guarded, whose signature key has PIN 1234 and a
// certificate.
class CapiPinTest : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    installProvider();
    makeContainer(u"guarded", "1234", {AT_SIGNATURE});
  }
  // Signs a hash of "data" through a context acquired with `flags`; returns the last error or 0.
  DWORD trySign(DWORD flags, const char* pin) {
    // The handles are scoped, so every early return releases them before TearDown counts live
    // handles.
    Prov prov;
    if (!CryptAcquireContextW(&prov.h, u"guarded", kProvider, PROV_GOST_2001_DH, flags))
      return GetLastError();
    // With no pin argument the PIN is left to the provider, which asks through the answers file or
    // fails in a silent context.
    if (pin != nullptr &&
        !CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0))
      return GetLastError();
    Hash hash;
    BYTE signature[64];
    DWORD size = sizeof signature;
    if (!CryptCreateHash(prov.h, CALG_GR3411, 0, 0, &hash.h) ||
        !CryptHashData(hash.h, reinterpret_cast<const BYTE*>("data"), 4, 0) ||
        !CryptSignHashW(hash.h, AT_SIGNATURE, nullptr, 0, signature, &size))
      return GetLastError();
    return 0;
  }
};

TEST_F(CapiPinTest, PinIsCheckedAndAskedForOnlyWhenAllowed) {
  EXPECT_EQ(trySign(0, "1234"), 0u);
  EXPECT_EQ(trySign(CRYPT_SILENT, "1234"), 0u);
  EXPECT_EQ(trySign(0, "4321"), SCARD_W_WRONG_CHV);
  EXPECT_EQ(trySign(CRYPT_SILENT, nullptr), NTE_SILENT_CONTEXT);
  // Without a PIN and not silent the provider asks: through the answers file.
  answer("pin 1234");
  EXPECT_EQ(trySign(0, nullptr), 0u);
  // Each answer line is used once. This one is taken by the next attempt and is wrong, and the
  // attempt after it finds nothing left.
  answer("pin 9999");
  EXPECT_EQ(trySign(0, nullptr), SCARD_W_WRONG_CHV);
  EXPECT_EQ(trySign(0, nullptr), SCARD_W_CANCELLED_BY_USER);  // no answer left: cancel
}

// The PIN window's answer goes to the container in the system code page: one with a character the
// code page lacks is no PIN of any container, and never the PIN with "?" in that place.
TEST_F(CapiPinTest, PinWindowAnswerOutsideTheCodePageIsWrong) {
  // The PIN is "a?b": exactly what substituting "?" for the missing character would make of the
  // first two answers.
  makeContainer(u"questioned", "a?b", {AT_SIGNATURE}, false);
  for (const char* pin : {"a✓b",
                          "a\xF0\x9F\x98\x80"
                          "b",
                          "a?b"}) {
    SCOPED_TRACE(pin);
    answer(std::string("pin ") + pin);
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"questioned", kProvider, PROV_GOST_2001_DH, 0));
    Key key;
    ASSERT_TRUE(CryptGetUserKey(prov.h, AT_SIGNATURE, &key.h));
    Hash hash;
    BYTE signature[64];
    DWORD size = sizeof signature;
    ASSERT_TRUE(CryptCreateHash(prov.h, CALG_GR3411, 0, 0, &hash.h));
    // Stderr is captured only around signing, where the PIN is asked for and a refused answer is
    // reported.
    testing::internal::CaptureStderr();
    BOOL signed_ = CryptSignHashW(hash.h, AT_SIGNATURE, nullptr, 0, signature, &size);
    const DWORD error = GetLastError();
    const std::string said = testing::internal::GetCapturedStderr();
    // Only the answer that is itself "a?b" signs. The others must fail as wrong PINs instead of
    // being converted to "a?b".
    const bool inCodePage = std::string(pin) == "a?b";
    EXPECT_EQ(signed_, inCodePage);
    if (!inCodePage) {
      EXPECT_EQ(error, SCARD_W_WRONG_CHV);
      EXPECT_NE(said.find("[pin] the PIN has characters outside the system code page: not taken"),
                std::string::npos)
          << said;
    }
  }
}

TEST_F(CapiPinTest, PinParameterOfAMissingKeyFails) {
  Prov prov;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov.h, u"guarded", kProvider, PROV_GOST_2001_DH, CRYPT_SILENT));
  // guarded has no exchange key, so a PIN for it fails with NTE_NO_KEY.
  EXPECT_FALSE(
      CryptSetProvParam(prov.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  EXPECT_TRUE(
      CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  // A nonzero flag value is refused with NTE_BAD_FLAGS, and an unknown parameter number with
  // NTE_BAD_TYPE.
  EXPECT_FALSE(
      CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptSetProvParam(prov.h, 34, reinterpret_cast<const BYTE*>("1234"), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
}

TEST_F(CapiPinTest, ChangedPinHoldsAndKeysStayUsable) {
  {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov.h, u"guarded", kProvider, PROV_GOST_2001_DH, CRYPT_SILENT));
    char newPin[] = "new-pin";
    PIN_CHANGE_RECORD record{0, newPin};
    // Silent and without the current PIN: refused.
    EXPECT_FALSE(
        CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    // Giving the current PIN first lets the change go through in the silent context.
    ASSERT_TRUE(
        CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    ASSERT_TRUE(
        CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0));
  }
  // The change is stored: a new context refuses the old PIN and accepts the new one.
  EXPECT_EQ(trySign(CRYPT_SILENT, "1234"), SCARD_W_WRONG_CHV);
  EXPECT_EQ(trySign(CRYPT_SILENT, "new-pin"), 0u);

  // Neither the PIN nor the private key is in the container file in the clear.
  std::string home = std::getenv("DOVEL_CAPI_HOME");
  // Reads the container file raw: the new PIN text must not appear, and the file must carry "
  // sealed " and never " plain ".
  auto text = dovel::capi::readFile(dovel::capi::containerPath(kProviderUtf8, "guarded"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("new-pin"), std::string::npos);
  EXPECT_EQ(text->find(" plain "), std::string::npos);
  EXPECT_NE(text->find(" sealed "), std::string::npos);

  // Removing the PIN (an empty new PIN) leaves a container that signs without one.
  Prov prov;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov.h, u"guarded", kProvider, PROV_GOST_2001_DH, CRYPT_SILENT));
  ASSERT_TRUE(
      CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("new-pin"), 0));
  char empty[] = "";
  PIN_CHANGE_RECORD record{0, empty};
  ASSERT_TRUE(CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0));
  EXPECT_EQ(trySign(CRYPT_SILENT, nullptr), 0u);
}

// A request makes a new container, gives it the PIN, then generates the key.
TEST_F(CapiPinTest, PinGivenToANewContainerProtectsItsKeys) {
  {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov.h, u"fresh", kProvider, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptSetProvParam(prov.h, PP_KEYEXCHANGE_PIN,
                                  reinterpret_cast<const BYTE*>("fresh-pin"), 0));
    Key key;
    ASSERT_TRUE(CryptGenKey(prov.h, AT_KEYEXCHANGE, 0, &key.h));
  }
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"fresh", kProvider, PROV_GOST_2001_DH, CRYPT_SILENT));
  // A wrong PIN for the exchange key is refused by the set call itself, so the PIN given before
  // generation was stored with the key.
  EXPECT_FALSE(
      CryptSetProvParam(prov.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("other"), 0));
  EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
  EXPECT_TRUE(
      CryptSetProvParam(prov.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("fresh-pin"), 0));
}

TEST_F(CapiPinTest, DeletingAContainer) {
  {
    Prov prov;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov.h, u"guarded", kProvider, PROV_GOST_2001_DH, CRYPT_SILENT));
    // Deleting needs the PIN, which a silent context cannot ask for. Once the PIN is given the
    // delete works, and the still-open context no longer finds keys.
    EXPECT_FALSE(CryptSetProvParam(prov.h, PP_DELETE_KEYSET, nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    ASSERT_TRUE(
        CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    ASSERT_TRUE(CryptSetProvParam(prov.h, PP_DELETE_KEYSET, nullptr, 0));
    Key key;
    EXPECT_FALSE(CryptGetUserKey(prov.h, AT_SIGNATURE, &key.h));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  }
  // A later acquire fails with NTE_BAD_KEYSET, so the delete reached the stored container.
  EXPECT_EQ(trySign(0, nullptr), NTE_BAD_KEYSET);

  makeContainer(u"other", "", {AT_SIGNATURE}, false);
  // prov starts nonzero to show that CRYPT_DELETEKEYSET sets it to 0: a delete leaves no context
  // to release.
  HCRYPTPROV prov = 1;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov, u"other", kProvider, PROV_GOST_2001_DH, CRYPT_DELETEKEYSET));
  EXPECT_EQ(prov, 0u);
  Prov again;
  EXPECT_FALSE(CryptAcquireContextW(&again.h, u"other", kProvider, PROV_GOST_2001_DH, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(CapiProviderTest, FilesArePrivate) {
  installProvider();
  makeContainer(u"c", "pin", {AT_SIGNATURE}, false);
  std::string home = std::getenv("DOVEL_CAPI_HOME");
  // The home must be 0700, and the providers list and container file 0600.
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home + "/providers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dovel::capi::containerPath(kProviderUtf8, "c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CapiProviderTest, FaultSwitchFailsTheNthCallOnly) {
  installProvider();
  // Only the second call from here on fails, with NTE_FAIL. The failed call makes no handle, so
  // two providers are live.
  dovel::capi::control::failCall("CryptAcquireContextW", 2, NTE_FAIL);
  Prov first, second, third;
  EXPECT_TRUE(
      CryptAcquireContextW(&first.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(
      CryptAcquireContextW(&second.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  EXPECT_TRUE(
      CryptAcquireContextW(&third.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(dovel::capi::control::liveHandles().providers, 2);

  // Or the nth and the calls right after it.
  dovel::capi::control::failCall("CryptAcquireContextW", 2, NTE_FAIL, 2);
  std::string outcomes;
  for (int call = 0; call < 4; ++call) {
    Prov prov;
    outcomes +=
        CryptAcquireContextW(&prov.h, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT)
            ? "+"
            : "-";
  }
  EXPECT_EQ(outcomes, "+--+");
}

TEST_F(CapiProviderTest, ReleasingTwiceOrWithFlagsFails) {
  installProvider();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  // A nonzero flag value is refused without releasing, so the release with 0 still works.
  // Releasing again fails with NTE_BAD_UID and counts one use of a released handle.
  EXPECT_FALSE(CryptReleaseContext(prov, 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_EQ(dovel::capi::control::misuse().releasedHandleUses,
            misuseAtStart_.releasedHandleUses + 1);
  misuseAtStart_ = dovel::capi::control::misuse();  // the counted release was this test's own
}

// Containers, PINs and certificates made in one process are found by another, and the other way
// round.
TEST_F(CapiProviderTest, ContainersSurviveAReload) {
  const std::string tool = dovel::testpaths::outDir() + "/dovel-capi";
  // The PIN reaches the tool through a file, not the command line, and the tool's output must not
  // echo it.
  std::ofstream(file("pin")) << "5678\n";
  ASSERT_EQ(run({tool, "install-provider", kProviderUtf8}), 0);
  std::string output;
  ASSERT_EQ(
      run({tool, "create-container", "--provider", kProviderUtf8, "--container", "made-outside",
           "--keys", "signature", "--pin-file", file("pin"), "--subject", "CN=Outside, C=RU"},
          &output),
      0)
      << output;
  EXPECT_EQ(output.find("5678"), std::string::npos);
  makeContainer(u"made-inside", "", {AT_KEYEXCHANGE});

  // The tool lists both containers, each with its key kind and the names from its certificate,
  // including the one made in this process.
  EXPECT_EQ(run({tool, "list-containers"}, &output), 0);
  EXPECT_NE(output.find("made-inside\texchange: made-inside / made-inside"), std::string::npos)
      << output;
  EXPECT_NE(output.find("made-outside\tsignature: Outside / Outside"), std::string::npos) << output;

  // In this process, the tool's container keeps PIN 5678 and its certificate.
  Prov prov;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov.h, u"made-outside", kProvider, PROV_GOST_2001_DH, CRYPT_SILENT));
  EXPECT_FALSE(
      CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("0000"), 0));
  EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
  EXPECT_TRUE(
      CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("5678"), 0));
  EXPECT_FALSE(keyCertificate(prov.h, AT_SIGNATURE).empty());
}

}  // namespace
}  // namespace capitest
