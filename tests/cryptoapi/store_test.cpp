// The "MY" store, certificate contexts and their key provider records, display names and the
// selection dialog.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "capi_admin.h"
#include "fixture.h"
#include "test_paths.h"

namespace capitest {

// SHA-1 computations of this process (below: OpenSSL's SHA1 with a count in front of it).
std::atomic<int> sha1Calls{0};

namespace {

class CapiStoreTest : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    installProvider();
    makeContainer(u"alpha", "", {AT_SIGNATURE});
    makeContainer(u"beta", "", {AT_SIGNATURE, AT_KEYEXCHANGE});
  }

  static HCERTSTORE openMy() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  }
  // The user's "MY" store, open while it lives.
  struct MyStore : Store {
    MyStore() { h = openMy(); }
  };

  // Adds a container key's certificate to the store, linked to its key, as the store fill does.
  void addLinked(const std::u16string& container, DWORD keySpec) {
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(&prov.h, container.c_str(), kProvider, PROV_GOST_2001_DH, 0));
    Bytes der = keyCertificate(prov.h, keySpec);
    Cert cert;
    cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()));
    ASSERT_NE(cert.c, nullptr);
    std::u16string c = container, p = kProvider;
    CRYPT_KEY_PROV_INFO info{c.data(), p.data(), PROV_GOST_2001_DH, 0, 0, nullptr, keySpec};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    MyStore store;
    ASSERT_NE(store.h, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(store.h, cert.c, CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
  }

  static std::string thumbprintOf(PCCERT_CONTEXT cert) {
    const BYTE* der = cert->pbCertEncoded;
    return hex(dovel::capi::sha1(Bytes(der, der + cert->cbCertEncoded)));
  }

  // The signature certificates of `containers`, in the store's own order (by thumbprint).
  struct Entry {
    std::string thumbprint;
    std::u16string container;
    Bytes der;
  };
  static std::vector<Entry> inStoreOrder(std::initializer_list<const char16_t*> containers) {
    std::vector<Entry> order;
    for (const char16_t* name : containers) {
      Prov prov;
      EXPECT_TRUE(CryptAcquireContextW(&prov.h, name, kProvider, PROV_GOST_2001_DH, 0));
      Bytes der = keyCertificate(prov.h, AT_SIGNATURE);
      order.push_back({hex(dovel::capi::sha1(der)), name, der});
    }
    std::sort(order.begin(), order.end(),
              [](const Entry& a, const Entry& b) { return a.thumbprint < b.thumbprint; });
    return order;
  }

  // The thumbprints a walk of `store` meets, in order, after `step` saw each certificate; a walk
  // still going after `bound` steps fails the test instead of running on.
  static std::vector<std::string> boundedWalk(HCERTSTORE store,
                                              const std::function<void(PCCERT_CONTEXT)>& step,
                                              size_t bound = 20) {
    std::vector<std::string> met;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
      if (met.size() == bound) {
        ADD_FAILURE() << "the walk has not ended after " << bound << " steps";
        CertFreeCertificateContext(cert);
        return met;
      }
      met.push_back(thumbprintOf(cert));
      if (step) step(cert);
    }
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    return met;
  }

  std::string storeFolder() const { return file("home/store/MY"); }
  // A store file written in place (opened, written, closed), as by hand or by another program.
  void writeStoreFile(const std::string& name, const Bytes& der) const {
    const std::string path = storeFolder() + "/" + name;
    dovel::win::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(out.get(), 0) << name;
    const std::string text = "cert " + hex(der) + "\n";
    ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::vector<std::string> storeFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(storeFolder()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<std::u16string> subjects() {
    std::vector<std::u16string> out;
    MyStore store;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) {
      char16_t name[64];
      CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(CapiStoreTest, KeyProviderRecordSurvivesAReopen) {
  addLinked(u"beta", AT_KEYEXCHANGE);
  addLinked(u"beta", AT_KEYEXCHANGE);  // replacing an equal certificate keeps one
  MyStore store;
  Cert cert;
  cert.c = CertEnumCertificatesInStore(store.h, nullptr);
  ASSERT_NE(cert.c, nullptr);
  EXPECT_EQ(CertEnumCertificateContextProperties(cert.c, 0), CERT_KEY_PROV_INFO_PROP_ID);
  EXPECT_EQ(CertEnumCertificateContextProperties(cert.c, CERT_KEY_PROV_INFO_PROP_ID), 0u);

  DWORD size = 0;
  ASSERT_TRUE(
      CertGetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<uint64_t> buffer(size / 8 + 1);
  DWORD small = size - 1;
  EXPECT_FALSE(
      CertGetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(
      CertGetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  // The texts lie inside the caller's buffer.
  const auto* begin = reinterpret_cast<const char*>(buffer.data());
  EXPECT_GE(reinterpret_cast<const char*>(info->pwszContainerName), begin);
  EXPECT_LT(reinterpret_cast<const char*>(info->pwszProvName), begin + size);
  EXPECT_EQ(std::u16string(info->pwszContainerName), u"beta");
  EXPECT_EQ(std::u16string(info->pwszProvName), kProvider);
  EXPECT_EQ(info->dwProvType, PROV_GOST_2001_DH);
  EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);

  PCCERT_CONTEXT next =
      CertEnumCertificatesInStore(store.h, CertDuplicateCertificateContext(cert.c));
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
}

TEST_F(CapiStoreTest, ClearingTheStoreWhileEnumerating) {
  addLinked(u"alpha", AT_SIGNATURE);
  addLinked(u"beta", AT_SIGNATURE);
  addLinked(u"beta", AT_KEYEXCHANGE);
  ASSERT_EQ(subjects().size(), 3u);
  // The way the store is cleared: keep a duplicate, delete the current, go on from the duplicate.
  MyStore store;
  PCCERT_CONTEXT last = nullptr;
  int deleted = 0;
  for (;;) {
    PCCERT_CONTEXT current = CertEnumCertificatesInStore(store.h, last);
    last = nullptr;
    if (current == nullptr) break;
    last = CertDuplicateCertificateContext(current);
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(current));
    ++deleted;
  }
  EXPECT_EQ(deleted, 3);
  EXPECT_TRUE(subjects().empty());
}

// A step of a walk reads the certificate's file and hashes it once: the thumbprint that tells the
// walk whether it met the certificate already is the context's own.
TEST_F(CapiStoreTest, AWalkHashesEachCertificateOnce) {
  addLinked(u"alpha", AT_SIGNATURE);
  addLinked(u"beta", AT_SIGNATURE);
  addLinked(u"beta", AT_KEYEXCHANGE);
  MyStore store;
  const int before = sha1Calls.load();
  int met = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) ++met;
  EXPECT_EQ(met, 3);
  EXPECT_EQ(sha1Calls.load() - before, met);
}

// A walk meets what the store holds when it takes each step: a certificate added after its place
// is met, one added before it or removed ahead of it is not, whether this process or another
// changed the store; removing the current one (as clearing does) leaves the walk where it was.
TEST_F(CapiStoreTest, AWalkMeetsTheChangesMadeDuringIt) {
  for (const char16_t* name : {u"gamma", u"delta", u"epsilon", u"zeta"})
    makeContainer(name, "", {AT_SIGNATURE});
  const std::vector<Entry> order =
      inStoreOrder({u"alpha", u"beta", u"gamma", u"delta", u"epsilon", u"zeta"});
  ASSERT_EQ(order.size(), 6u);
  auto positionOf = [&](PCCERT_CONTEXT cert) {
    std::string thumbprint = thumbprintOf(cert);
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i].thumbprint == thumbprint) return static_cast<int>(i);
    return -1;
  };
  auto add = [&](int at) { addLinked(order[at].container, AT_SIGNATURE); };
  auto remove = [&](int at) {  // through a walk of another handle
    MyStore other;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(other.h, cert)) != nullptr) {
      if (positionOf(cert) != at) continue;
      EXPECT_TRUE(CertDeleteCertificateFromStore(cert));
      return;
    }
    ADD_FAILURE() << "not in the store: " << at;
  };
  const std::string tool = dovel::testpaths::outDir() + "/dovel-capi";
  auto addElsewhere = [&](int at) {
    writeFile("elsewhere.der", order[at].der);
    std::string output;
    EXPECT_EQ(
        run({tool, "import-cert", "--provider", kProviderUtf8, "--container",
             dovel::capi::toUtf8(order[at].container), "--file", file("elsewhere.der"), "--store"},
            &output),
        0)
        << output;
  };
  auto removeElsewhere = [&](int at) {
    std::string output;
    EXPECT_EQ(run({tool, "delete-container", "--provider", kProviderUtf8, "--container",
                   dovel::capi::toUtf8(order[at].container)},
                  &output),
              0)
        << output;
  };

  for (int at : {1, 3, 5}) add(at);
  MyStore store;
  std::vector<int> met;
  PCCERT_CONTEXT previous = nullptr;
  while (PCCERT_CONTEXT current = CertEnumCertificatesInStore(store.h, previous)) {
    previous = current;
    const int at = positionOf(current);
    met.push_back(at);
    if (at == 1) {
      add(0);
      add(2);
      remove(3);
    } else if (at == 2) {
      previous = CertDuplicateCertificateContext(current);
      EXPECT_TRUE(CertDeleteCertificateFromStore(current));
      addElsewhere(4);
    } else if (at == 4) {
      removeElsewhere(5);
    }
  }
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  EXPECT_EQ(met, (std::vector<int>{1, 2, 4}));
  std::vector<int> held;
  for (PCCERT_CONTEXT cert = nullptr;
       (cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr;)
    held.push_back(positionOf(cert));
  EXPECT_EQ(held, (std::vector<int>{0, 1, 4}));
}

// A walk goes on from the file of the certificate it met last, and meets each certificate once:
// files named other than by their thumbprint (by hand), one certificate in two files, and files
// renamed ahead of the walk while it goes on. Clearing the store the way the plug-in does (delete
// the current one, go on from a duplicate) leaves no file behind.
TEST_F(CapiStoreTest, AWalkMeetsEachCertificateOnceWhateverTheFilesAreNamed) {
  makeContainer(u"gamma", "", {AT_SIGNATURE});
  const std::vector<Entry> e = inStoreOrder({u"alpha", u"beta", u"gamma"});
  ASSERT_EQ(e.size(), 3u);
  addLinked(u"alpha", AT_SIGNATURE);  // makes the store's folder
  const std::string folder = storeFolder();
  auto rename = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename((folder + "/" + from).c_str(), (folder + "/" + to).c_str()), 0) << from;
  };
  auto thumbprintName = [&](int i) { return e[i].thumbprint + ".crt"; };

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> files;  // name, certificate; empty: added as usual
    std::function<void(const std::string& thumbprint)> during;  // at each step
    std::vector<int> met;
  };
  const Case cases[] = {
      {"named in the reverse order",
       {{"a.crt", 2}, {"b.crt", 1}, {"c.crt", 0}},
       nullptr,
       {2, 1, 0}},
      {"one certificate in two files", {{"a.crt", 0}, {"b.crt", 0}, {"c.crt", 1}}, nullptr, {0, 1}},
      {"the current file renamed ahead",
       {},
       [&](const std::string& current) { rename(current + ".crt", "~" + current + ".crt"); },
       {0, 1, 2}},
      {"files renamed ahead and behind",
       {{"a.crt", 0}, {"b.crt", 1}, {"c.crt", 2}},
       [&](const std::string& thumbprint) {
         if (thumbprint != e[0].thumbprint) return;
         rename("a.crt", "z.crt");  // the current one, ahead
         rename("c.crt", "y.crt");  // one not met yet, ahead
         rename("b.crt", "0.crt");  // one not met yet, behind: not met
       },
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : storeFiles())
      ASSERT_EQ(::unlink((folder + "/" + name).c_str()), 0);
    if (c.files.empty()) {
      for (const Entry& entry : e) addLinked(entry.container, AT_SIGNATURE);
      ASSERT_EQ(storeFiles(), (std::vector<std::string>{thumbprintName(0), thumbprintName(1),
                                                        thumbprintName(2)}));
    }
    for (const auto& [name, at] : c.files) writeStoreFile(name, e[at].der);
    std::vector<std::string> expected;
    for (int at : c.met) expected.push_back(e[at].thumbprint);
    {
      MyStore store;
      auto during = [&](PCCERT_CONTEXT cert) {
        if (c.during) c.during(thumbprintOf(cert));
      };
      EXPECT_EQ(boundedWalk(store.h, during), expected);
    }
    MyStore store;
    boundedWalk(store.h, [&](PCCERT_CONTEXT current) {
      // The walk goes on from a duplicate (the same context) of the one deleted.
      EXPECT_EQ(CertDuplicateCertificateContext(current), current);
      EXPECT_TRUE(CertDeleteCertificateFromStore(current));
    });
    EXPECT_EQ(storeFiles(), std::vector<std::string>());
  }
}

// The listing of a walked store learns of changes from the kernel's notices. A certificate must be
// met however it came in after the walk's place: written in place (open, write, close) rather
// than renamed in, or renamed in while the notices were lost because more changes came than the
// kernel queues (the walk then reads the folder again). The walk meets it, and so does a new walk
// of the same store.
TEST_F(CapiStoreTest, AWalkMeetsACertificateHoweverItCameIn) {
  const std::vector<Entry> e = inStoreOrder({u"alpha", u"beta"});
  ASSERT_EQ(e.size(), 2u);
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > (1 << 20))
    GTEST_SKIP() << "the inotify queue's length is unknown or too long";

  struct Case {
    const char* what;
    std::function<void()> addSecond;
  } cases[] = {
      {"written in place", [&] { writeStoreFile(e[1].thumbprint + ".crt", e[1].der); }},
      {"renamed in after lost notices",
       [&] {
         // Files of another suffix, one more than the queue holds: the notice of the certificate
         // that follows them is lost.
         for (long i = 0; i <= queued; ++i) {
           const std::string name = storeFolder() + "/noise-" + std::to_string(i) + ".tmp";
           dovel::win::UniqueFd made(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
           ASSERT_GE(made.get(), 0) << name;
         }
         addLinked(e[1].container, AT_SIGNATURE);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::filesystem::exists(storeFolder())) std::filesystem::remove_all(storeFolder());
    addLinked(e[0].container, AT_SIGNATURE);
    MyStore store;
    auto atTheFirst = [&](PCCERT_CONTEXT cert) {
      if (thumbprintOf(cert) == e[0].thumbprint) c.addSecond();
    };
    const std::vector<std::string> both{e[0].thumbprint, e[1].thumbprint};
    EXPECT_EQ(boundedWalk(store.h, atTheFirst), both);
    EXPECT_EQ(boundedWalk(store.h, nullptr), both);
  }
}

TEST_F(CapiStoreTest, FailedDeleteStillReleasesTheContext) {
  addLinked(u"alpha", AT_SIGNATURE);
  MyStore store;
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.h, nullptr);
  ASSERT_NE(cert, nullptr);
  dovel::capi::control::failCall("CertDeleteCertificateFromStore", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CertDeleteCertificateFromStore(cert));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(dovel::capi::control::liveHandles().certificates, 0);
  EXPECT_EQ(subjects().size(), 1u);
}

TEST_F(CapiStoreTest, ContextsAreCounted) {
  addLinked(u"alpha", AT_SIGNATURE);
  MyStore store;
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.h, nullptr);
  ASSERT_NE(cert, nullptr);
  PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
  EXPECT_EQ(copy, cert);
  EXPECT_EQ(dovel::capi::control::liveHandles().certificates, 2);
  EXPECT_TRUE(CertFreeCertificateContext(cert));
  EXPECT_EQ(copy->cbCertEncoded > 0, true);  // still held by the duplicate
  EXPECT_TRUE(CertFreeCertificateContext(copy));
  EXPECT_EQ(dovel::capi::control::liveHandles().certificates, 0);
  EXPECT_FALSE(CertFreeCertificateContext(copy));
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_EQ(dovel::capi::control::misuse().releasedHandleUses,
            misuseAtStart_.releasedHandleUses + 1);
  misuseAtStart_ = dovel::capi::control::misuse();  // the counted free was this test's own
}

TEST_F(CapiStoreTest, ForcedCloseFreesTheStoresContextsAndCountsLaterUses) {
  addLinked(u"alpha", AT_SIGNATURE);
  using dovel::capi::control::liveHandles;
  auto staleCertificateUses = [] { return dovel::capi::control::misuse().staleCertificateUses; };
  int staleBefore = staleCertificateUses();
  HCERTSTORE store = openMy();
  PCCERT_CONTEXT fromStore = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(fromStore, nullptr);
  PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(fromStore);
  Cert own;  // a context of its own is not the store's
  own.c = CertCreateCertificateContext(X509_ASN_ENCODING, fromStore->pbCertEncoded,
                                       fromStore->cbCertEncoded);
  ASSERT_NE(own.c, nullptr);
  EXPECT_EQ(liveHandles().certificates, 3);

  ASSERT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
  EXPECT_EQ(liveHandles().certificates, 1);
  // Freeing or reading a freed context is refused and counted.
  EXPECT_FALSE(CertFreeCertificateContext(fromStore));
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  char16_t name[16];
  EXPECT_EQ(CertGetNameStringW(duplicate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 16), 0u);
  EXPECT_EQ(staleCertificateUses(), staleBefore + 2);
  EXPECT_EQ(liveHandles().certificates, 1);
  EXPECT_GT(CertGetNameStringW(own.c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 16), 0u);
  misuseAtStart_ = dovel::capi::control::misuse();  // the counted uses were this test's own

  // A close without the flag leaves the contexts to their holders.
  store = openMy();
  PCCERT_CONTEXT kept = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_TRUE(CertCloseStore(store, 0));
  EXPECT_GT(CertGetNameStringW(kept, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 16), 0u);
  EXPECT_TRUE(CertFreeCertificateContext(kept));
  EXPECT_EQ(staleCertificateUses(), misuseAtStart_.staleCertificateUses);
}

TEST_F(CapiStoreTest, OpenStoreRefusals) {
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0x20000, u"MY"), nullptr);
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_EQ(CertOpenStore(DOVEL_CAPI_INT_TEXT(2), 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"),
            nullptr);
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  // A store not made yet opens, empty.
  Store lower;
  lower.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"my");
  EXPECT_NE(lower.h, nullptr);

  // A store whose folder is refused (a symbolic link here) cannot be opened, and one opened before
  // cannot be walked: it cannot be read, which is not its end.
  addLinked(u"alpha", AT_SIGNATURE);
  MyStore before;
  const std::string folder = file("home/store/MY");
  ASSERT_EQ(::rename(folder.c_str(), file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(file("moved").c_str(), folder.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(openMy(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CertEnumCertificatesInStore(before.h, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find(folder + ": it is a symbolic link"), std::string::npos) << shown;
}

TEST_F(CapiStoreTest, CertificateInfoOfAContext) {
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"alpha", kProvider, PROV_GOST_2001_DH, 0));
  Bytes der = keyCertificate(prov.h, AT_SIGNATURE);
  Cert cert;
  cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  ASSERT_NE(cert.c, nullptr);
  const CERT_INFO* info = cert.c->pCertInfo;
  EXPECT_EQ(info->dwVersion, 2u);
  EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.2.2.19");
  EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");
  // The serial number is kept little-endian.
  dovel::capi::gostEngine();
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // The DER content octets, a leading 0x00 included where the first magnitude byte is 0x80 or
  // above, as Windows keeps them.
  unsigned char* serialDer = nullptr;
  int serialDerSize = i2d_ASN1_INTEGER(serial, &serialDer);
  ASSERT_GT(serialDerSize, 2);
  ASSERT_LT(serialDer[1], 0x80);  // short-form length
  Bytes expected(serialDer + 2, serialDer + serialDerSize);
  OPENSSL_free(serialDer);
  unsigned char* issuer = nullptr;
  int issuerSize = i2d_X509_NAME(X509_get_issuer_name(x), &issuer);
  Bytes issuerDer(issuer, issuer + issuerSize);
  OPENSSL_free(issuer);
  X509_free(x);
  Bytes serialLe(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
  std::reverse(serialLe.begin(), serialLe.end());
  EXPECT_EQ(serialLe, expected);
  EXPECT_EQ(Bytes(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData), issuerDer);
  EXPECT_EQ(info->cExtension, 2u);

  Bytes truncated(der.begin(), der.end() - 1);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, truncated.data(),
                                         static_cast<DWORD>(truncated.size())),
            nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
}

TEST_F(CapiStoreTest, SimpleDisplayNames) {
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"beta", kProvider, PROV_GOST_2001_DH, 0));
  struct Case {
    const char16_t* subject;
    DWORD capacity;
    std::u16string expected;
  } cases[] = {
      {u"CN=Анна, O=Org", 250, u"Анна"},
      {u"OU=Unit, O=Org, C=RU", 250, u"Unit"},
      {u"O=Org, C=RU", 250, u"Org"},
      {u"E=a@b.ru, C=RU", 250, u"a@b.ru"},
      {u"C=RU, L=Town", 250, u""},
      {u"CN=abcdefgh", 5, u"abcd"},  // cut to the room given, terminator included
  };
  for (const auto& c : cases) {
    dovel::capi::admin::KeyRef ref{kProviderUtf8, "beta", "", AT_SIGNATURE};
    Bytes der;
    std::string error;
    ASSERT_TRUE(dovel::capi::admin::issueCertificate(ref, c.subject, {}, 1, false, der, error))
        << error;
    Cert cert;
    cert.c =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert.c, nullptr);
    char16_t name[251] = {u'?'};
    DWORD n =
        CertGetNameStringW(cert.c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, c.capacity);
    EXPECT_EQ(std::u16string(name), c.expected);
    EXPECT_EQ(n, c.expected.size() + 1);
    // Self-issued: the issuer's name is the subject's.
    n = CertGetNameStringW(cert.c, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr,
                           name, c.capacity);
    EXPECT_EQ(std::u16string(name), c.expected);
  }
  Bytes der = keyCertificate(prov.h, AT_SIGNATURE);
  Cert cert;
  cert.c =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  char16_t name[16];
  EXPECT_EQ(CertGetNameStringW(cert.c, 5, 0, nullptr, name, 16), 0u);
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
}

TEST_F(CapiStoreTest, SelectionDialogAnsweredFromTheAnswersFile) {
  addLinked(u"alpha", AT_SIGNATURE);
  addLinked(u"beta", AT_SIGNATURE);
  MyStore store;
  // The thumbprint of beta's certificate.
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"beta", kProvider, PROV_GOST_2001_DH, 0));
  std::string betaSha1 = hex(dovel::capi::sha1(keyCertificate(prov.h, AT_SIGNATURE)));
  for (auto& ch : betaSha1) ch = static_cast<char>(toupper(ch));

  struct Case {
    std::string answer;
    std::u16string chosen;  // empty: nothing chosen
  } cases[] = {
      {"certificate subject:beta", u"beta"},
      {"certificate sha1:" + betaSha1, u"beta"},
      {"certificate 3", u""},
      {"certificate subject:nobody", u""},
      {"certificate cancel", u""},
      {"# no answer left: cancel", u""},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    testing::internal::CaptureStderr();
    Cert cert;
    cert.c = CryptUIDlgSelectCertificateFromStore(store.h, nullptr, u"Выбор сертификата",
                                                  u"Выберите сертификат", 0, 0, nullptr);
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("Выбор сертификата"), std::string::npos) << shown;
    EXPECT_NE(shown.find("alpha (issuer: alpha"), std::string::npos) << shown;
    if (c.chosen.empty()) {
      EXPECT_EQ(cert.c, nullptr) << c.answer;
      EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
      continue;
    }
    ASSERT_NE(cert.c, nullptr) << c.answer;
    char16_t name[64];
    CertGetNameStringW(cert.c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    EXPECT_EQ(std::u16string(name), c.chosen) << c.answer;
    // The chosen certificate carries its key provider record.
    DWORD size = 0;
    EXPECT_TRUE(
        CertGetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  }
  // By position: the order the dialog lists them in.
  answer("certificate 1");
  Cert first;
  first.c = CryptUIDlgSelectCertificateFromStore(store.h, nullptr, u"t", u"d", 0, 0, nullptr);
  ASSERT_NE(first.c, nullptr);
  PCCERT_CONTEXT listed = CertEnumCertificatesInStore(store.h, nullptr);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(Bytes(listed->pbCertEncoded, listed->pbCertEncoded + listed->cbCertEncoded),
            Bytes(first.c->pbCertEncoded, first.c->pbCertEncoded + first.c->cbCertEncoded));
  CertFreeCertificateContext(listed);
}

TEST_F(CapiStoreTest, StoreSurvivesAReload) {
  addLinked(u"alpha", AT_SIGNATURE);
  std::string output;
  ASSERT_EQ(run({dovel::testpaths::outDir() + "/dovel-capi", "list-store"}, &output), 0);
  EXPECT_NE(output.find("alpha\tissuer: alpha\tkey: " + std::string(kProviderUtf8) +
                        " / alpha / signature"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace capitest

extern "C" unsigned char* SHA1(const unsigned char* data, size_t length, unsigned char* digest) {
  using Sha1 = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);
  static const Sha1 real = reinterpret_cast<Sha1>(dlsym(RTLD_NEXT, "SHA1"));
  ++capitest::sha1Calls;
  return real(data, length, digest);
}
