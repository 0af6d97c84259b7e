// The CryptoAPI stand-in's "MY" store, whose cost per certificate should not grow with the store:
// a walk that reads each certificate's name (as `dovel-capi list-store` does) and a walk that
// removes each certificate it meets (as the plug-in's store clearing does), each at 250 and at
// 4,000 certificates so that growth shows in one run.
//
// The certificates are made with one Ed25519 key (quick to sign with; the store does not look at
// the key) and added through the stand-in once; each store is then filled by copying that many
// of its files, since every addition through the stand-in syncs its file to disk.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cryptoapi.h"
#include "ossl_ptr.h"

namespace {

const char* const kProgram = "bench_cryptoapi";
const unsigned long kCounts[] = {250, 4000};
constexpr double kMostGrowth = 1.5;

using dovel::bench::Best;
using dovel::bench::Failure;
using dovel::bench::threadCpuSeconds;
namespace fs = std::filesystem;

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: %s [--runs=N] [--help]\n"
      "Prints the CPU time per certificate of a walk through the CryptoAPI stand-in's MY store\n"
      "(reading each name) and of a walk that removes each certificate, at 250 and 4000\n"
      "certificates, and how much more a certificate costs at 4000.\n"
      "  --runs=N  runs per figure, the best one counts, 1 to 100 (default 5)\n"
      "  --help    this text\n",
      kProgram);
}

void check(bool ok, const char* call) {
  if (ok) return;
  char text[128];
  std::snprintf(text, sizeof text, "%s failed (last error 0x%08x)", call,
                static_cast<unsigned>(GetLastError()));
  throw Failure{text};
}

using dovel::ossl::PkeyPtr, dovel::ossl::X509Ptr;

struct Store {
  HCERTSTORE h =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  Store() { check(h != nullptr, "CertOpenStore"); }
  ~Store() { CertCloseStore(h, 0); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// The DER of certificate `number`, "CN=Bench certificate <number>", issued by itself.
std::vector<BYTE> makeCertificate(EVP_PKEY* key, unsigned long number) {
  X509Ptr x(X509_new());
  const std::string name = "Bench certificate " + std::to_string(number);
  X509_NAME* subject = x ? X509_get_subject_name(x.get()) : nullptr;
  check(subject != nullptr && X509_set_version(x.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(number)) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x.get(), subject) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400) != nullptr &&
            X509_set_pubkey(x.get(), key) == 1 && X509_sign(x.get(), key, nullptr) > 0,
        "making a certificate");
  unsigned char* der = nullptr;
  const int size = i2d_X509(x.get(), &der);
  check(size > 0, "i2d_X509");
  std::vector<BYTE> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

class Bench {
 public:
  Bench(const std::string& folder, unsigned long runs) : folder_(folder), runs_(runs) {}

  void run() {
    std::printf(
        "MY store of the CryptoAPI stand-in: best of %lu runs, CPU time of the calling thread\n\n",
        runs_);
    const std::vector<std::string> files = makeSource();
    struct Size {
      unsigned long count;
      std::vector<std::string> files;
      Best walk, clear;
    };
    std::vector<Size> sizes;
    for (unsigned long count : kCounts) {
      sizes.push_back(
          {count,
           std::vector<std::string>(files.begin(), files.begin() + static_cast<long>(count)),
           {},
           {}});
      useHome(count);
      fill(sizes.back().files);
    }
    // The sizes take turns, in either order, and a small store is walked as many times as it takes
    // to meet as many certificates as the large one, so that both are timed alike.
    for (unsigned long run = 0; run < runs_; ++run) {
      for (size_t turn = 0; turn < sizes.size(); ++turn) {
        Size& size = sizes[run % 2 == 0 ? turn : sizes.size() - 1 - turn];
        useHome(size.count);
        const unsigned long rounds = kCounts[1] / size.count;
        double walkTime = 0, clearTime = 0;
        for (unsigned long round = 0; round < rounds; ++round) {
          double start = threadCpuSeconds();
          const unsigned long walked = walk();
          walkTime += threadCpuSeconds() - start;
          start = threadCpuSeconds();
          const unsigned long cleared = clear();
          clearTime += threadCpuSeconds() - start;
          if (walked != size.count || cleared != size.count)
            throw Failure{"met " + std::to_string(walked) + " and removed " +
                          std::to_string(cleared) + " of " + std::to_string(size.count)};
          fill(size.files);
        }
        size.walk.add(walkTime / static_cast<double>(rounds * size.count));
        size.clear.add(clearTime / static_cast<double>(rounds * size.count));
      }
    }
    std::printf("%-14s %14s %14s\n", "certificates", "walk us/cert", "clear us/cert");
    for (const Size& size : sizes)
      std::printf("%-14lu %14.2f %14.2f\n", size.count, size.walk.get() * 1e6,
                  size.clear.get() * 1e6);
    std::printf("per certificate at %lu / at %lu: walk %.2f (at most %.1f), clear %.2f\n",
                kCounts[1], kCounts[0], sizes.back().walk.get() / sizes.front().walk.get(),
                kMostGrowth, sizes.back().clear.get() / sizes.front().clear.get());
  }

 private:
  // The home of the store of `count` certificates (0: the source of the copies).
  void useHome(unsigned long count) {
    home_ = folder_ + (count == 0 ? std::string("/source") : "/home-" + std::to_string(count));
    setenv("DOVEL_CAPI_HOME", home_.c_str(), 1);
  }
  std::string storeFolder() const { return home_ + "/store/MY"; }

  // Adds the largest number of certificates through the stand-in; their files, sorted.
  std::vector<std::string> makeSource() {
    useHome(0);
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    check(key != nullptr, "EVP_PKEY_Q_keygen");
    Store store;
    for (unsigned long number = 1; number <= kCounts[1]; ++number) {
      const std::vector<BYTE> der = makeCertificate(key.get(), number);
      PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()));
      check(cert != nullptr, "CertCreateCertificateContext");
      const bool added =
          CertAddCertificateContextToStore(store.h, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
      CertFreeCertificateContext(cert);
      check(added, "CertAddCertificateContextToStore");
    }
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(storeFolder()))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.size() != kCounts[1])
      throw Failure{"the source store holds " + std::to_string(files.size()) + " files"};
    return files;
  }

  // The store of the current home holding copies of `files`.
  void fill(const std::vector<std::string>& files) {
    fs::create_directories(storeFolder());
    fs::permissions(home_, fs::perms::owner_all);
    fs::permissions(home_ + "/store", fs::perms::owner_all);
    fs::permissions(storeFolder(), fs::perms::owner_all);
    for (const std::string& file : files)
      fs::copy_file(file, storeFolder() + "/" + fs::path(file).filename().string(),
                    fs::copy_options::overwrite_existing);
  }

  // Every certificate met and its subject's name read; their number.
  unsigned long walk() {
    Store store;
    unsigned long met = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) {
      char16_t name[64];
      check(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64) > 1,
            "CertGetNameStringW");
      ++met;
    }
    check(GetLastError() == CRYPT_E_NOT_FOUND, "CertEnumCertificatesInStore");
    return met;
  }

  // Every certificate met removed, going on from a copy of it; their number.
  unsigned long clear() {
    Store store;
    unsigned long removed = 0;
    PCCERT_CONTEXT last = nullptr;
    for (;;) {
      PCCERT_CONTEXT current = CertEnumCertificatesInStore(store.h, last);
      if (current == nullptr) break;
      last = CertDuplicateCertificateContext(current);
      check(last != nullptr, "CertDuplicateCertificateContext");
      check(CertDeleteCertificateFromStore(current), "CertDeleteCertificateFromStore");
      ++removed;
    }
    check(GetLastError() == CRYPT_E_NOT_FOUND, "CertEnumCertificatesInStore");
    return removed;
  }

  const std::string folder_;
  const unsigned long runs_;
  std::string home_;
};

}  // namespace

int main(int argc, char** argv) {
  return dovel::bench::mainWithRuns(
      argc, argv, kProgram, usage, 5,
      [](const std::string& folder, unsigned long runs) { Bench(folder, runs).run(); });
}
