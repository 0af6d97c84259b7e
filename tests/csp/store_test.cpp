// TokenCSP's "MY" store clearing and filling, key lists, container counts, container deletion and
// the provider listing, on containers made with dovel-capi and through the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>

#include "capi_control.h"
#include "container_test.h"
#include "test_files.h"
#include "test_paths.h"

namespace csptest {
namespace {

using dovel::capi::control::failCall;
using dovel::capi::control::liveHandles;

// (container, provider number, key (AT_SIGNATURE or AT_KEYEXCHANGE)) of a certificate in "MY".
using StoreEntry = std::tuple<std::string, int, DWORD>;

class CspStoreTest : public CspContainerTest {
 protected:
  // The certificates of the current user's "MY" store, each by its key provider record.
  std::multiset<StoreEntry> storeEntries() {
    std::multiset<StoreEntry> entries;
    capitest::Store store;
    store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    EXPECT_NE(store.h, nullptr);
    if (store.h == nullptr) return entries;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) {
      DWORD size = 0;
      if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        entries.insert({"(no record)", 0, 0});
        continue;
      }
      std::vector<uint64_t> block(size / 8 + 1);
      EXPECT_TRUE(
          CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
      EXPECT_EQ(info->dwProvType, PROV_GOST_2001_DH);
      entries.insert({narrow(info->pwszContainerName), cspProviderNumber(info->pwszProvName),
                      info->dwKeySpec});
    }
    return entries;
  }

  // A container made by the tool, its keys certified by the test CA.
  void toolContainer(int provider, const std::string& name, const std::string& keys) {
    std::string output;
    ASSERT_EQ(
        capitest::run({dovel::testpaths::outDir() + "/dovel-capi", "create-container", "--provider",
                       providerUtf8(provider), "--container", name, "--keys", keys,
                       "--issuer-provider", providerUtf8(1), "--issuer-container", "test-ca"},
                      &output),
        0)
        << output;
  }

  // Removes the test CA's container once the test's certificates are issued, so that a walk meets
  // only the test's own containers.
  void dropTestCa() {
    HCRYPTPROV none = 0;
    ASSERT_TRUE(CryptAcquireContextW(&none, u"test-ca", cspProviderName(1), PROV_GOST_2001_DH,
                                     CRYPT_DELETEKEYSET));
  }

  void issue(int provider, const std::u16string& container, DWORD keySpec,
             const std::u16string& subject) {
    dovel::capi::admin::KeyRef ref{providerUtf8(provider), narrow(container), "", keySpec};
    dovel::capi::admin::KeyRef ca{providerUtf8(1), "test-ca", "", AT_SIGNATURE};
    Bytes der;
    std::string error;
    ASSERT_TRUE(dovel::capi::admin::issueCertificate(ref, subject, ca, 30, false, der, error))
        << error;
  }
};

TEST_F(CspStoreTest, ClearThenFillFromToolContainersAddsEachKeyOnceLinkedToIt) {
  // A certificate left in the store by a container that is gone: clearing removes it too.
  makeContainer(spec(2, u"gone", "", {AT_SIGNATURE}, u"", true, true));
  HCRYPTPROV none = 0;
  ASSERT_TRUE(CryptAcquireContextW(&none, u"gone", cspProviderName(2), PROV_GOST_2001_DH,
                                   CRYPT_DELETEKEYSET));
  ASSERT_EQ(storeEntries().size(), 1u);

  EXPECT_TRUE(csp().clearStore());
  EXPECT_EQ(code(), 0);
  EXPECT_TRUE(storeEntries().empty());
  EXPECT_NE(newLog().find("=== Total deleted: 1 certificates ==="), std::string::npos);
  EXPECT_TRUE(csp().clearStore());
  EXPECT_NE(newLog().find("=== Total deleted: 0 certificates ==="), std::string::npos);

  toolContainer(3, "sig-only", "signature");
  toolContainer(4, "exch-only", "exchange");
  toolContainer(6, "both", "both");
  toolContainer(5, "never-walked", "both");

  const std::multiset<StoreEntry> expected = {{"test-ca", 1, AT_SIGNATURE},
                                              {"sig-only", 3, AT_SIGNATURE},
                                              {"exch-only", 4, AT_KEYEXCHANGE},
                                              {"both", 6, AT_SIGNATURE},
                                              {"both", 6, AT_KEYEXCHANGE}};
  EXPECT_TRUE(csp().fillStore());
  EXPECT_EQ(storeEntries(), expected);
  // The walk went on past keys that are missing; the last of them left its code.
  EXPECT_EQ(code(), 12);
  std::string log = newLog();
  EXPECT_NE(log.find("----- Container friendly namee:  [sig-only]  -----"), std::string::npos);
  EXPECT_EQ(log.find("never-walked"), std::string::npos);

  // A second fill replaces what the first added.
  EXPECT_TRUE(csp().fillStore());
  EXPECT_EQ(storeEntries(), expected);
  EXPECT_TRUE(csp().prepareStore());
  EXPECT_EQ(storeEntries(), expected);
  EXPECT_EQ(liveHandles().total(), 0);
}

// A "MY" store whose folder is refused (here a symbolic link to a folder of the user's own)
// cannot be opened: every store body fails with code 1 and stores nothing, and the tool ends
// with status 1 and says why.
TEST_F(CspStoreTest, AStoreThatCannotBeOpenedFailsEveryStoreBody) {
  makeContainer(spec(2, u"would-be-added", "", {AT_SIGNATURE}));
  const std::string store = std::string(std::getenv("DOVEL_CAPI_HOME")) + "/store";
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(file("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file("elsewhere").c_str(), (store + "/MY").c_str()), 0);

  const std::pair<const char*, bool (TokenCSP::*)()> bodies[] = {
      {"clearStore", &TokenCSP::clearStore},
      {"fillStore", &TokenCSP::fillStore},
      {"prepareStore", &TokenCSP::prepareStore}};
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    EXPECT_FALSE((csp().*body)());
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code(), 1);
    EXPECT_NE(shown.find("MY: it is a symbolic link"), std::string::npos) << shown;
    EXPECT_EQ(liveHandles().total(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(file("elsewhere")));

  std::string output;
  EXPECT_EQ(capitest::run({dovel::testpaths::outDir() + "/dovel-capi", "list-store"}, &output), 1);
  EXPECT_NE(output.find("MY: it is a symbolic link"), std::string::npos) << output;
  EXPECT_NE(output.find("cannot open the MY store: access denied (ERROR_ACCESS_DENIED)"),
            std::string::npos)
      << output;
}

// An entry of "MY" that cannot be read (a link, a file without a certificate) cannot be deleted
// either: a clear that leaves it behind fails, and says what it passed over.
TEST_F(CspStoreTest, AClearThatLeavesAnEntryBehindFails) {
  for (const char16_t* name : {u"linked", u"emptied", u"cleared"})
    makeContainer(spec(2, name, "", {AT_SIGNATURE}, u"CN=" + std::u16string(name), true, true));
  const std::string my = std::string(std::getenv("DOVEL_CAPI_HOME")) + "/store/MY";
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(my))
    entries.push_back(entry.path().string());
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(::rename(entries[0].c_str(), file("outside.crt").c_str()), 0);
  ASSERT_EQ(::symlink(file("outside.crt").c_str(), entries[0].c_str()), 0);
  dovel::testfiles::writeFile(entries[1], "cert\n");

  // The dialog lists what it can read and names what it cannot.
  answer("certificate cancel");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(csp().selectCertificate().empty());
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("dovel: passing over " + entries[0] + ": it is a symbolic link"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  1. "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("  2. "), std::string::npos) << shown;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(csp().clearStore());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code(), 1);
  EXPECT_NE(newLog().find("Reading the store failed"), std::string::npos);
  EXPECT_NE(said.find("dovel: passing over " + entries[0] + ": it is a symbolic link"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("dovel: passing over " + entries[1] + ": it holds no certificate"),
            std::string::npos)
      << said;
  // The readable one went; the link stays, and what it points to is untouched.
  EXPECT_FALSE(std::filesystem::exists(entries[2]));
  EXPECT_TRUE(std::filesystem::is_symlink(entries[0]));
  EXPECT_TRUE(std::filesystem::is_regular_file(file("outside.crt")));
  EXPECT_EQ(liveHandles().total(), 0);
}

TEST_F(CspStoreTest, KeyListEntriesFollowTheWalkOrderAndTheirKeys) {
  // Made from the last provider to the first, so that the order of the list is the walk's.
  makeContainer(
      spec(6, u"six", "", {AT_SIGNATURE, AT_KEYEXCHANGE}, u"CN=Six Both, O=Dovel Test, C=RU"));
  makeContainer(spec(5, u"five", "", {AT_SIGNATURE, AT_KEYEXCHANGE}));
  makeContainer(spec(4, u"four-without-keys", "", {}, u"", false));
  makeContainer(spec(3, u"three", "", {AT_KEYEXCHANGE}));
  makeContainer(spec(2, u"a-rather-long-container-name-of-provider-two", "", {AT_SIGNATURE}));
  makeContainer(spec(2, u"b", "", {AT_SIGNATURE}));
  makeContainer(spec(1, u"keys-no-certificates", "", {AT_SIGNATURE, AT_KEYEXCHANGE}, u"", false));
  makeContainer(spec(1, u"z-both", "", {AT_SIGNATURE, AT_KEYEXCHANGE}, u"", false));
  issue(1, u"z-both", AT_SIGNATURE, u"CN=Signature Name, C=RU");
  issue(1, u"z-both", AT_KEYEXCHANGE, u"CN=Exchange Name, C=RU");

  std::vector<std::u16string> list = csp().getKeyList();
  std::vector<std::string> entries;
  for (const auto& entry : list) entries.push_back(narrow(entry));
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "1::keys-no-certificates",
                         "1::test-ca::Dovel Test CA::Dovel Test CA",
                         "1::z-both::Signature Name::Dovel Test CA::Exchange Name::Dovel Test CA",
                         "2::a-rather-long-container-name-of-provider-two::"
                         "a-rather-long-container-name-of-provider-two::Dovel Test CA",
                         "2::b::b::Dovel Test CA",
                         "3::three::three::Dovel Test CA",
                         "4::four-without-keys",
                         "6::six::Six Both::Dovel Test CA::Six Both::Dovel Test CA",
                     }));
  std::string log = newLog();
  EXPECT_NE(log.find("No keys found in container"), std::string::npos);
  EXPECT_EQ(log.find("five"), std::string::npos);

  // Provider 5 is not counted either.
  EXPECT_EQ(csp().getKeyContainerCountAll(), 8);
  EXPECT_EQ(code(), 0);
  EXPECT_NE(newLog().find("--> a-rather-long-container-name-of-provider-two"), std::string::npos);
  EXPECT_EQ(liveHandles().total(), 0);
}

TEST_F(CspStoreTest, AContainerThatCannotBeOpenedHidesNoneAfterIt) {
  for (const char16_t* name : {u"a", u"b", u"c"})
    makeContainer(spec(2, name, "", {AT_SIGNATURE, AT_KEYEXCHANGE}));
  dropTestCa();

  // Acquisitions: provider 1's list, provider 2's list, "a", then "b".
  failCall("CryptAcquireContextW", 4, NTE_BAD_KEYSET);
  std::vector<std::u16string> list = csp().getKeyList();
  EXPECT_EQ(list, (std::vector<std::u16string>{u"2::a::a::Dovel Test CA::a::Dovel Test CA",
                                               u"2::c::c::Dovel Test CA::c::Dovel Test CA"}));
  EXPECT_EQ(code(), 7);
  EXPECT_NE(newLog().find("Container [b] cannot be opened; skipped"), std::string::npos);
  EXPECT_EQ(liveHandles().total(), 0);

  failCall("CryptAcquireContextW", 4, NTE_BAD_KEYSET);
  EXPECT_TRUE(csp().fillStore());
  EXPECT_EQ(storeEntries(), (std::multiset<StoreEntry>{{"a", 2, AT_SIGNATURE},
                                                       {"a", 2, AT_KEYEXCHANGE},
                                                       {"c", 2, AT_SIGNATURE},
                                                       {"c", 2, AT_KEYEXCHANGE}}));
  EXPECT_EQ(code(), 7);
  EXPECT_EQ(liveHandles().total(), 0);
}

TEST_F(CspStoreTest, AFailingContainerListIsReportedNotTakenForItsEnd) {
  for (const char16_t* name : {u"a", u"b"})
    makeContainer(spec(6, name, "", {AT_SIGNATURE, AT_KEYEXCHANGE}));
  dropTestCa();
  // Each list of the walk reads one name more than it holds; provider 6's second read fails.
  // Reads: providers 1 to 4 one each (empty), then provider 6's "a", then the failing one.
  failCall("CryptGetProvParam", 6, NTE_FAIL);
  EXPECT_EQ(csp().getKeyList(),
            (std::vector<std::u16string>{u"6::a::a::Dovel Test CA::a::Dovel Test CA"}));
  EXPECT_EQ(code(), 6);
  EXPECT_NE(newLog().find("Reading the container list failed"), std::string::npos);

  failCall("CryptGetProvParam", 6, NTE_FAIL);
  EXPECT_TRUE(csp().fillStore());  // the other providers' fills succeeded
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(storeEntries(),
            (std::multiset<StoreEntry>{{"a", 6, AT_SIGNATURE}, {"a", 6, AT_KEYEXCHANGE}}));

  // The count reads the provider's name first; its containers then fail after "a".
  failCall("CryptGetProvParam", 11, NTE_FAIL);
  EXPECT_EQ(csp().getKeyContainerCountAll(), 0);
  EXPECT_EQ(code(), 8);
  EXPECT_EQ(csp().getKeyContainerCountAll(), 2);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(liveHandles().total(), 0);
}

TEST_F(CspStoreTest, AFailedCountIsKeptToTheEndOfTheWalk) {
  for (const char16_t* name : {u"x", u"y", u"z"})
    makeContainer(spec(2, name, "", {AT_SIGNATURE}, u"", false));
  makeContainer(spec(6, u"w", "", {AT_SIGNATURE}, u"", false));
  dropTestCa();
  // Reads: provider 1's name and its empty list, provider 2's name and "x", then the failing one.
  failCall("CryptGetProvParam", 5, NTE_FAIL);
  EXPECT_EQ(csp().getKeyContainerCountAll(), 1);  // provider 6's: provider 2's could not be counted
  EXPECT_EQ(code(), 8);
  EXPECT_EQ(csp().getKeyContainerCountAll(), 4);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(liveHandles().total(), 0);
}

TEST_F(CspStoreTest, FaultsInTheWalkLeaveTheirCodeTheRestOfTheWalkAndNoHandle) {
  makeContainer(spec(2, u"first", "", {AT_SIGNATURE, AT_KEYEXCHANGE}));
  makeContainer(spec(2, u"second", "", {AT_SIGNATURE, AT_KEYEXCHANGE}));
  dropTestCa();
  const std::string first = "2::first::first::Dovel Test CA::first::Dovel Test CA";
  const std::string second = "2::second::second::Dovel Test CA::second::Dovel Test CA";

  struct Row {
    const char* entry;
    unsigned nth;
    int32_t code;
    std::vector<std::string> list;  // the key list with that fault
  };
  const Row listRows[] = {
      // A name that cannot be read leaves that pair out; the walk goes on.
      {"CertGetNameStringW", 1, 21, {"2::first::first::Dovel Test CA", second}},
      {"CertGetNameStringW", 4, 21, {"2::first::first::Dovel Test CA", second}},
      {"CryptGetUserKey", 3, 12, {first, "2::second::second::Dovel Test CA"}},
      {"CryptGetKeyParam", 1, 13, {"2::first::first::Dovel Test CA", second}},
      {"CertCreateCertificateContext", 2, 16, {"2::first::first::Dovel Test CA", second}},
      // A container context that cannot be released ends the provider's walk (the first release
      // is provider 1's list context).
      {"CryptReleaseContext", 2, 10, {first}},
  };
  for (const Row& row : listRows) {
    SCOPED_TRACE(std::string(row.entry) + " #" + std::to_string(row.nth));
    failCall(row.entry, row.nth, NTE_FAIL);
    std::vector<std::string> entries;
    for (const auto& entry : csp().getKeyList()) entries.push_back(narrow(entry));
    EXPECT_EQ(entries, row.list);
    EXPECT_EQ(code(), row.code);
    EXPECT_EQ(liveHandles().total(), 0);
    dovel::capi::control::clearFaults();
  }

  const std::multiset<StoreEntry> all = {{"first", 2, AT_SIGNATURE},
                                         {"first", 2, AT_KEYEXCHANGE},
                                         {"second", 2, AT_SIGNATURE},
                                         {"second", 2, AT_KEYEXCHANGE}};
  struct FillRow {
    const char* entry;
    unsigned nth;
    int32_t code;
    bool result;
    size_t missing;  // certificates of the walk that did not reach the store
  };
  const FillRow fillRows[] = {
      {"CertOpenStore", 2, 1, true, 4},  // provider 2's store: its containers are not walked
      {"CryptGetUserKey", 4, 12, true, 1},
      {"CryptGetKeyParam", 3, 13, true, 1},
      {"CertCreateCertificateContext", 1, 16, true, 1},
      {"CertSetCertificateContextProperty", 2, 17, true, 1},
      {"CertAddCertificateContextToStore", 4, 18, true, 1},
      {"CryptReleaseContext", 2, 10, true, 2},
  };
  for (const FillRow& row : fillRows) {
    SCOPED_TRACE(std::string(row.entry) + " #" + std::to_string(row.nth));
    ASSERT_TRUE(csp().clearStore());
    failCall(row.entry, row.nth, NTE_FAIL);
    EXPECT_EQ(csp().fillStore(), row.result);
    EXPECT_EQ(code(), row.code);
    EXPECT_EQ(storeEntries().size(), all.size() - row.missing);
    EXPECT_EQ(liveHandles().total(), 0);
    dovel::capi::control::clearFaults();
  }
  ASSERT_TRUE(csp().clearStore());
  EXPECT_TRUE(csp().fillStore());
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(storeEntries(), all);

  struct ClearRow {
    const char* entry;
    unsigned nth;
    int32_t code;
    size_t remaining;  // certificates left in the store
  };
  // The store that cannot be read to its end: one deleted, the other three still offered.
  for (const ClearRow& row :
       {ClearRow{"CertOpenStore", 1, 1, 4}, ClearRow{"CertDuplicateCertificateContext", 1, 2, 4},
        ClearRow{"CertDeleteCertificateFromStore", 1, 3, 4},
        ClearRow{"CertEnumCertificatesInStore", 2, 1, 3}}) {
    SCOPED_TRACE(row.entry);
    failCall(row.entry, row.nth, NTE_FAIL);
    EXPECT_FALSE(csp().clearStore());
    EXPECT_EQ(code(), row.code);
    EXPECT_EQ(storeEntries().size(), row.remaining);
    EXPECT_EQ(liveHandles().total(), 0);
  }
  EXPECT_TRUE(csp().prepareStore());
  EXPECT_EQ(storeEntries(), all);

  // The provider listing: a name that cannot be read, after its size could; a list that cannot
  // be read at all, which is not its end.
  failCall("CryptEnumProvidersW", 2, NTE_FAIL);
  EXPECT_FALSE(csp().listCSP());
  EXPECT_EQ(code(), 30);
  failCall("CryptEnumProvidersW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(csp().listCSP());
  EXPECT_EQ(code(), 30);
  EXPECT_NE(newLog().find("[ERROR] CryptEnumProviders error"), std::string::npos);
  EXPECT_TRUE(csp().listCSP());
  EXPECT_NE(newLog().find("Provider type 75:\t " + providerUtf8(6)), std::string::npos);
  EXPECT_EQ(liveHandles().total(), 0);
}

// Provider 3 is not installed: each walk gives 6 for it and goes on with the next provider.
class CspMissingProviderTest : public CspStoreTest {
 protected:
  void installProviders() override {
    for (int number : {1, 2, 4, 5, 6}) installProvider(providerUtf8(number));
  }
};

TEST_F(CspMissingProviderTest, EachWalkGives6ForItAndGoesOn) {
  for (int provider : {2, 4, 6})
    makeContainer(spec(provider, u"box", "", {AT_SIGNATURE, AT_KEYEXCHANGE}));
  dropTestCa();
  EXPECT_TRUE(csp().fillStore());
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(storeEntries(), (std::multiset<StoreEntry>{{"box", 2, AT_SIGNATURE},
                                                       {"box", 2, AT_KEYEXCHANGE},
                                                       {"box", 4, AT_SIGNATURE},
                                                       {"box", 4, AT_KEYEXCHANGE},
                                                       {"box", 6, AT_SIGNATURE},
                                                       {"box", 6, AT_KEYEXCHANGE}}));
  std::vector<std::string> entries;
  for (const auto& entry : csp().getKeyList()) entries.push_back(narrow(entry).substr(0, 6));
  EXPECT_EQ(entries, (std::vector<std::string>{"2::box", "4::box", "6::box"}));
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(csp().getKeyContainerCountAll(), 3);  // provider 3 adds 0
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(liveHandles().total(), 0);
}

// Provider 2 is installed under its name in other letters: acquired by the table's name (found
// whatever the case, as registry keys are), while the name it reads back differs from it.
class CspRenamedProviderTest : public CspStoreTest {
 protected:
  void installProviders() override {
    for (int number : {1, 3, 4, 5, 6}) installProvider(providerUtf8(number));
    installProvider("gost r 34.10-2001 rutoken csp");
  }
};

TEST_F(CspRenamedProviderTest, ItsContainersAreNotCountedAndNoCodeIsSet) {
  makeContainer(spec(2, u"two", "", {AT_SIGNATURE}, u"", false));
  makeContainer(spec(4, u"four", "", {AT_SIGNATURE}, u"", false));
  EXPECT_EQ(csp().getKeyContainerCountAll(), 2);  // the test CA and "four"
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(newLog().find("--> two"), std::string::npos);
}

TEST_F(CspStoreTest, DeletionWithAndWithoutAPin) {
  makeContainer(spec(1, u"locked", "1234", {AT_SIGNATURE}));
  makeContainer(spec(3, u"open", "", {AT_KEYEXCHANGE}));
  makeContainer(spec(6, u"six-locked", "1234", {AT_SIGNATURE}));

  struct Row {
    int provider;
    const char16_t* container;
    const char16_t* pin;
    bool deleted;
    int32_t code;
    const char* answer = nullptr;  // queued for a PIN window, which the silent context never opens
  };
  const Row rows[] = {
      {1, u"locked", u"", false, 47},  // a PIN is needed and none is set
      {1, u"locked", u"", false, 47, "pin 1234"},
      {1, u"locked", u"9999", false, 47},  // the wrong one
      {1, u"locked", u"1234", true, 0},
      {1, u"locked", u"1234", false, 6},  // gone
      {3, u"open", u"", true, 0},
      {6, u"six-locked", u"", true, 0},  // this provider deletes without a PIN
      {6, u"six-locked", u"", false, 6},
      {0, u"open", u"", false, 33},
      {2, u"", u"", false, 33},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(narrow(row.container) + " on " + std::to_string(row.provider) + " with PIN \"" +
                 narrow(row.pin) + "\"");
    bool existed = row.provider >= 1 && containerExists(row.provider, row.container);
    if (row.answer != nullptr) answer(row.answer);
    EXPECT_EQ(csp().deleteKeyContainer(row.provider, row.container, row.pin), row.deleted);
    EXPECT_EQ(code(), row.code);
    if (row.provider >= 1) {
      EXPECT_EQ(containerExists(row.provider, row.container), existed && !row.deleted);
    }
    if (row.answer != nullptr) {
      EXPECT_EQ(dovel::testfiles::readFile(file("answers")), std::string(row.answer) + "\n");
      dovel::testfiles::writeFile(file("answers"), "");
    }
    EXPECT_EQ(liveHandles().total(), 0);
  }
  std::string log = newLog();
  EXPECT_EQ(log.find("9999"), std::string::npos);
  EXPECT_EQ(log.find("1234"), std::string::npos);
}

}  // namespace
}  // namespace csptest
