// Certificate contexts, the current user's "MY" store kept as files, display names and the
// certificate selection dialog.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <sstream>
#include <unordered_set>

#include "answers.h"
#include "escape.h"
#include "internal.h"

namespace dovel::capi {

struct StoreData {
  std::string dir;
  // The store's files, listed when it is first walked and kept up to date until it is closed.
  std::unique_ptr<FolderListing> listing;
};

namespace {

// The certificates one walk through a store has met (by thumbprint), handed from each step to the
// next with the context it returned: a walk meets each certificate at most once, whatever the
// files are named and however they are renamed while it goes on.
class StoreWalk {
 public:
  // True the first time.
  bool meet(const Bytes& thumbprint) { return met_.insert(key(thumbprint)).second; }
  void forget(const Bytes& thumbprint) { met_.erase(key(thumbprint)); }
  // A file the walk could not read was passed over: its end is then no clean end of the store.
  bool passedOver = false;

 private:
  static std::string key(const Bytes& thumbprint) {
    return std::string(thumbprint.begin(), thumbprint.end());
  }
  std::unordered_set<std::string> met_;
};

struct CertObj {
  CERT_CONTEXT ctx{};
  int refs = 1;
  std::shared_ptr<StoreData> store;  // null for a context of its own
  Bytes der;
  X509Ptr x509;
  Bytes thumbprint;
  CERT_INFO info{};
  std::vector<Bytes> parts;  // backing of the pointers in `info`
  std::vector<CERT_EXTENSION> extensions;
  std::optional<KeyProvInfo> provInfo;
  std::string file;                 // the store's file it was read from, if any
  std::shared_ptr<StoreWalk> walk;  // the walk that met it, while it is valid
  // No longer valid: freed by a forced close of its store (as Windows frees it), or freed to its
  // last reference. Kept for a while (see bury) so that a later use is recognised, refused and
  // counted instead of touching freed memory.
  bool closedWithStore = false;
  bool freed = false;
};

std::map<const CERT_CONTEXT*, std::unique_ptr<CertObj>>& certs() {
  static std::map<const CERT_CONTEXT*, std::unique_ptr<CertObj>> m;
  return m;
}
HandleTable<HCERTSTORE, std::shared_ptr<StoreData>>& stores() {
  static HandleTable<HCERTSTORE, std::shared_ptr<StoreData>> table(Live::Store,
                                                                   handleSequence<0x5000>);
  return table;
}

// Contexts no longer valid, oldest first. While one is kept its address is not given to another
// context, so a use of it is told from a use of a new one.
constexpr size_t kDeadContextsKept = 1024;
std::deque<const CERT_CONTEXT*>& deadContexts() {
  static std::deque<const CERT_CONTEXT*> dead;
  return dead;
}

void bury(CertObj* cert) {
  deadContexts().push_back(&cert->ctx);
  if (deadContexts().size() > kDeadContextsKept) {
    certs().erase(deadContexts().front());
    deadContexts().pop_front();
  }
}

CertObj* findCert(PCCERT_CONTEXT ctx) {
  auto it = certs().find(ctx);
  if (it == certs().end()) return nullptr;
  if (it->second->closedWithStore) {
    countMisuse(MisuseKind::StaleCertificate);
    return nullptr;
  }
  if (it->second->freed) {
    countMisuse(MisuseKind::ReleasedHandle);
    return nullptr;
  }
  return it->second.get();
}

void releaseCert(CertObj* cert) {
  liveDown(Live::Certificate);
  if (--cert->refs > 0) return;
  cert->freed = true;
  cert->walk.reset();
  bury(cert);
}

FILETIME fileTimeOf(const ASN1_TIME* time) {
  FILETIME ft{0, 0};
  struct tm tm {};
  if (time != nullptr && ASN1_TIME_to_tm(time, &tm) == 1) {
    int64_t seconds = static_cast<int64_t>(timegm(&tm)) + 11644473600LL;
    uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  }
  ERR_clear_error();
  return ft;
}

// Keeps `data` alive in the object and returns its address (moving a vector keeps its buffer).
BYTE* keep(CertObj& cert, Bytes data) {
  if (data.empty()) return nullptr;
  cert.parts.push_back(std::move(data));
  return cert.parts.back().data();
}

LPSTR keepText(CertObj& cert, const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return reinterpret_cast<LPSTR>(keep(cert, b));
}

void keepAlgorithm(CertObj& cert, const X509_ALGOR* algorithm, CRYPT_ALGORITHM_IDENTIFIER& out) {
  AlgorithmParts parts = algorithmParts(algorithm);
  out.pszObjId = keepText(cert, parts.oid);
  out.Parameters.cbData = static_cast<DWORD>(parts.parameters.size());
  out.Parameters.pbData = keep(cert, std::move(parts.parameters));
}

void keepBits(CertObj& cert, const ASN1_BIT_STRING* bits, CRYPT_BIT_BLOB& out) {
  if (bits == nullptr) return;
  const uint8_t* data = ASN1_STRING_get0_data(bits);
  out.cbData = static_cast<DWORD>(ASN1_STRING_length(bits));
  out.cUnusedBits =
      (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 ? static_cast<DWORD>(bits->flags & 7) : 0;
  out.pbData = keep(cert, Bytes(data, data + out.cbData));
}

// CERT_INFO over the certificate OpenSSL read. Issuer and Subject must be the certificate's own
// encoding, which signer identifiers are compared with byte for byte: OpenSSL keeps the names as
// they were read and writes them back unchanged.
bool fillCertInfo(CertObj& cert) {
  const X509* x = cert.x509.get();
  CERT_INFO& info = cert.info;
  info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  // CryptoAPI keeps the serial number's INTEGER content least significant byte first.
  Bytes serial = derOf(X509_get0_serialNumber(x), ASN1_ITEM_rptr(ASN1_INTEGER));
  const unsigned char* p = serial.data();
  long length = 0;
  int tag = 0, cls = 0;
  if (serial.empty() ||
      ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(serial.size())) != 0 || length < 1)
    return false;
  serial.erase(serial.begin(), serial.begin() + (p - serial.data()));
  std::reverse(serial.begin(), serial.end());
  info.SerialNumber.cbData = static_cast<DWORD>(serial.size());
  info.SerialNumber.pbData = keep(cert, serial);
  keepAlgorithm(cert, X509_get0_tbs_sigalg(x), info.SignatureAlgorithm);
  Bytes issuer = derOf(X509_get_issuer_name(x), ASN1_ITEM_rptr(X509_NAME));
  Bytes subject = derOf(X509_get_subject_name(x), ASN1_ITEM_rptr(X509_NAME));
  if (issuer.empty() || subject.empty()) return false;
  info.Issuer.cbData = static_cast<DWORD>(issuer.size());
  info.Issuer.pbData = keep(cert, std::move(issuer));
  info.Subject.cbData = static_cast<DWORD>(subject.size());
  info.Subject.pbData = keep(cert, std::move(subject));
  info.NotBefore = fileTimeOf(X509_get0_notBefore(x));
  info.NotAfter = fileTimeOf(X509_get0_notAfter(x));
  X509_ALGOR* keyAlgorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlgorithm, X509_get_X509_PUBKEY(x)) !=
      1)
    return false;
  keepAlgorithm(cert, keyAlgorithm, info.SubjectPublicKeyInfo.Algorithm);
  keepBits(cert, X509_get0_pubkey_bitstr(x), info.SubjectPublicKeyInfo.PublicKey);
  const ASN1_BIT_STRING *issuerId = nullptr, *subjectId = nullptr;
  X509_get0_uids(x, &issuerId, &subjectId);
  keepBits(cert, issuerId, info.IssuerUniqueId);
  keepBits(cert, subjectId, info.SubjectUniqueId);
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    CERT_EXTENSION out{};
    out.pszObjId = keepText(cert, oidText(X509_EXTENSION_get_object(ext)));
    out.fCritical = X509_EXTENSION_get_critical(ext) != 0;
    out.Value.cbData = static_cast<DWORD>(ASN1_STRING_length(value));
    out.Value.pbData = keep(
        cert, Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + out.Value.cbData));
    cert.extensions.push_back(out);
  }
  info.cExtension = static_cast<DWORD>(cert.extensions.size());
  info.rgExtension = cert.extensions.empty() ? nullptr : cert.extensions.data();
  return true;
}

// A new context over `der`, whose SHA-1 is `thumbprint`, or null when it is not a certificate.
CertObj* makeCert(const Bytes& der, Bytes thumbprint, const std::shared_ptr<StoreData>& store) {
  auto cert = std::make_unique<CertObj>();
  cert->x509.reset(static_cast<X509*>(decodeDer(der, ASN1_ITEM_rptr(X509))));
  if (!cert->x509) return nullptr;
  cert->der = der;
  cert->thumbprint = std::move(thumbprint);
  cert->store = store;
  if (!fillCertInfo(*cert)) return nullptr;
  cert->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  cert->ctx.pbCertEncoded = cert->der.data();
  cert->ctx.cbCertEncoded = static_cast<DWORD>(cert->der.size());
  cert->ctx.pCertInfo = &cert->info;
  cert->ctx.hCertStore = store ? static_cast<HCERTSTORE>(store.get()) : nullptr;
  CertObj* raw = cert.get();
  certs()[&raw->ctx] = std::move(cert);
  liveUp(Live::Certificate);
  return raw;
}

// ---- the store's files: "<sha1>.crt" holding "cert <hex>" and an optional key provider record
// ----

std::string entryName(const Bytes& thumbprint) { return toHex(thumbprint) + ".crt"; }

std::string entryPath(const StoreData& store, const Bytes& thumbprint) {
  return store.dir + "/" + entryName(thumbprint);
}

bool writeEntry(const StoreData& store, const Bytes& der,
                const std::optional<KeyProvInfo>& provInfo) {
  std::string text = "cert " + toHex(der) + "\n";
  if (provInfo) text += serializeProvInfo(*provInfo) + "\n";
  return writeFileAtomic(entryPath(store, sha1(der)), text);
}

// A store file's certificate, its SHA-1 (computed once, for the walk and the context alike) and
// key provider record.
struct Entry {
  Bytes der;
  Bytes thumbprint;
  std::optional<KeyProvInfo> provInfo;
};

// The entry of a store file; nullopt when it cannot be read as one, with the reason in `why`
// when it is given.
std::optional<Entry> readEntry(const StoreData& store, const std::string& file,
                               std::string* why = nullptr) {
  auto refuse = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return std::optional<Entry>();
  };
  const std::string path = store.dir + "/" + file;
  errno = 0;
  auto text = readFile(path);
  if (!text) return refuse(whyUnreadable(path, errno));
  std::istringstream in(*text);
  std::string line;
  Entry entry;
  while (std::getline(in, line)) {
    if (line.rfind("cert ", 0) == 0) {
      if (!fromHex(line.substr(5), entry.der)) return refuse("it holds no certificate");
    } else if (line.rfind("prov ", 0) == 0) {
      entry.provInfo = parseProvInfo(line);
    }
  }
  if (entry.der.empty()) return refuse("it holds no certificate");
  entry.thumbprint = sha1(entry.der);
  return entry;
}

CertObj* makeStoreCert(const std::shared_ptr<StoreData>& store, const std::string& file,
                       Entry entry) {
  CertObj* cert = makeCert(entry.der, std::move(entry.thumbprint), store);
  if (cert == nullptr) return nullptr;
  cert->provInfo = std::move(entry.provInfo);
  cert->file = file;
  return cert;
}

CertObj* loadEntry(const std::shared_ptr<StoreData>& store, const std::string& file) {
  std::optional<Entry> entry = readEntry(*store, file);
  return entry ? makeStoreCert(store, file, std::move(*entry)) : nullptr;
}

std::shared_ptr<StoreData> findStore(HCERTSTORE handle) {
  std::shared_ptr<StoreData>* store = stores().find(handle);
  return store != nullptr ? *store : nullptr;
}

// The first certificate in a file after `afterFile` (in the order of the names) that `walk` has
// not met yet, or the first of all; null with the error at the store's end or when its folder is
// refused.
CertObj* nextInStore(const std::shared_ptr<StoreData>& store, const std::string& afterFile,
                     StoreWalk& walk, DWORD& error) {
  if (!store->listing) store->listing = std::make_unique<FolderListing>(store->dir, ".crt");
  if (!store->listing->update()) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  for (const std::string* file = store->listing->nameAfter(afterFile); file != nullptr;
       file = store->listing->nameAfter(*file)) {
    std::string why;
    std::optional<Entry> entry = readEntry(*store, *file, &why);
    if (entry && !walk.meet(entry->thumbprint)) continue;
    if (entry) {
      if (CertObj* cert = makeStoreCert(store, *file, std::move(*entry))) return cert;
      why = "its certificate cannot be read";
    }
    // Said, and remembered: a walk that passed over a file did not see the whole store (a clear
    // would leave it behind).
    passOver(store->dir + "/" + *file, why);
    walk.passedOver = true;
  }
  error = walk.passedOver ? ERROR_INVALID_DATA : CRYPT_E_NOT_FOUND;
  return nullptr;
}

std::u16string nameOf(const CertObj& cert, bool issuer) {
  return simpleDisplayName(cert.x509.get(), issuer);
}

}  // namespace
}  // namespace dovel::capi

using namespace dovel::capi;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/,
                         HCRYPTPROV_LEGACY /*hCryptProv*/, DWORD dwFlags, const void* pvPara) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertOpenStore")) return nullptr;
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W) return fail<HCERTSTORE>(NTE_BAD_TYPE);
  if (dwFlags != CERT_SYSTEM_STORE_CURRENT_USER) return fail<HCERTSTORE>(NTE_BAD_FLAGS);
  std::u16string name = wideText(static_cast<LPCWSTR>(pvPara));
  if (name.size() != 2 || (name[0] != u'M' && name[0] != u'm') ||
      (name[1] != u'Y' && name[1] != u'y'))
    return fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND);
  auto store = std::make_shared<StoreData>();
  store->dir = home() + "/store/MY";
  // A store that does not exist yet is empty; one whose folder is not the user's own cannot be
  // opened (the reason is on stderr).
  if (folderState(store->dir) == dovel::win::FolderState::Refused)
    return fail<HCERTSTORE>(ERROR_ACCESS_DENIED);
  return stores().add(store);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertCloseStore")) return FALSE;
  if (dwFlags != 0 && dwFlags != CERT_CLOSE_STORE_FORCE_FLAG) return fail(NTE_BAD_FLAGS);
  std::shared_ptr<StoreData> store = findStore(hCertStore);
  if (!store) return fail(ERROR_INVALID_HANDLE);
  if (dwFlags == CERT_CLOSE_STORE_FORCE_FLAG) {
    // A forced close frees every context still taken from the store, whatever its references.
    // Without the flag they stay with their holders (and keep the store's memory until freed).
    std::vector<CertObj*> taken;
    for (auto& entry : certs()) {
      CertObj& cert = *entry.second;
      if (cert.store == store && !cert.closedWithStore && !cert.freed) taken.push_back(&cert);
    }
    for (CertObj* cert : taken) {
      for (; cert->refs > 0; --cert->refs) liveDown(Live::Certificate);
      cert->closedWithStore = true;
      cert->walk.reset();
      bury(cert);
    }
  }
  store->listing.reset();  // contexts may keep the store's data, not its listing
  stores().release(hCertStore);
  return TRUE;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertCreateCertificateContext")) return nullptr;
  if ((dwCertEncodingType & ~PKCS_7_ASN_ENCODING) != X509_ASN_ENCODING)
    return fail<PCCERT_CONTEXT>(NTE_BAD_TYPE);
  if (pbCertEncoded == nullptr || cbCertEncoded == 0)
    return fail<PCCERT_CONTEXT>(CRYPT_E_ASN1_CORRUPT);
  Bytes der(pbCertEncoded, pbCertEncoded + cbCertEncoded);
  CertObj* cert = makeCert(der, sha1(der), nullptr);
  if (cert == nullptr) return fail<PCCERT_CONTEXT>(CRYPT_E_ASN1_BADTAG);
  return &cert->ctx;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertDuplicateCertificateContext")) return nullptr;
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail<PCCERT_CONTEXT>(E_INVALIDARG);
  ++cert->refs;
  liveUp(Live::Certificate);
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (pCertContext == nullptr) return TRUE;
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail(E_INVALIDARG);
  if (faultHit("CertFreeCertificateContext")) return FALSE;
  releaseCert(cert);
  return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail(E_INVALIDARG);
  // The context is released whatever the outcome.
  std::shared_ptr<StoreData> store = cert->store;
  Bytes thumbprint = cert->thumbprint;
  // A file named other than by the thumbprint (renamed by hand) that it was read from goes too.
  std::string otherFile = cert->file != entryName(thumbprint) ? cert->file : std::string();
  Bytes der = otherFile.empty() ? Bytes() : cert->der;
  std::shared_ptr<StoreWalk> walk = cert->walk;
  releaseCert(cert);
  if (faultHit("CertDeleteCertificateFromStore")) return FALSE;
  if (!store) return fail(E_INVALIDARG);
  if (::unlink(entryPath(*store, thumbprint).c_str()) != 0 && errno != ENOENT)
    return fail(ERROR_ACCESS_DENIED);
  if (!otherFile.empty()) {
    // Unless it was given another certificate since.
    std::optional<Entry> entry = readEntry(*store, otherFile);
    const std::string path = store->dir + "/" + otherFile;
    if (entry && entry->der == der && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(ERROR_ACCESS_DENIED);
  }
  // Another file that still holds it (a copy under another name) is met again, so that a walk
  // that clears the store leaves none behind.
  if (walk) walk->forget(thumbprint);
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  auto store = findStore(hCertStore);
  std::string after;
  std::shared_ptr<StoreWalk> walk;
  if (pPrevCertContext != nullptr) {
    CertObj* prev = findCert(pPrevCertContext);
    if (prev == nullptr) return fail<PCCERT_CONTEXT>(E_INVALIDARG);
    // Enumeration goes on from the previous certificate's file, even if it was deleted or renamed
    // since, or from where its file would be when it was not read from one.
    after = prev->file.empty() ? entryName(prev->thumbprint) : prev->file;
    walk = prev->walk;
    releaseCert(prev);
  }
  if (faultHit("CertEnumCertificatesInStore")) return nullptr;
  if (!store) return fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE);
  if (!walk) walk = std::make_shared<StoreWalk>();
  DWORD error = 0;
  CertObj* next = nextInStore(store, after, *walk, error);
  if (next == nullptr) return fail<PCCERT_CONTEXT>(error);
  next->walk = std::move(walk);
  return &next->ctx;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
  if (faultHit("CertAddCertificateContextToStore")) return FALSE;
  auto store = findStore(hCertStore);
  if (!store) return fail(ERROR_INVALID_HANDLE);
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail(E_INVALIDARG);
  if (dwAddDisposition != CERT_STORE_ADD_REPLACE_EXISTING) return fail(NTE_BAD_FLAGS);
  if (!writeEntry(*store, cert->der, cert->provInfo)) return fail(ERROR_ACCESS_DENIED);
  if (ppStoreContext != nullptr) {
    CertObj* added = makeCert(cert->der, cert->thumbprint, store);
    if (added == nullptr) return fail(NTE_FAIL);
    added->provInfo = cert->provInfo;
    *ppStoreContext = &added->ctx;
  }
  return TRUE;
}

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertEnumCertificateContextProperties")) return 0;
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail<DWORD>(E_INVALIDARG);
  if (dwPropId < CERT_KEY_PROV_INFO_PROP_ID && cert->provInfo) return CERT_KEY_PROV_INFO_PROP_ID;
  return fail<DWORD>(CRYPT_E_NOT_FOUND);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertGetCertificateContextProperty")) return FALSE;
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr || pcbData == nullptr) return fail(E_INVALIDARG);
  if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID || !cert->provInfo) return fail(CRYPT_E_NOT_FOUND);
  const KeyProvInfo& info = *cert->provInfo;
  FlatLayout layout(sizeof(CRYPT_KEY_PROV_INFO));
  auto addText = [&layout](const std::optional<std::u16string>& text) -> std::optional<size_t> {
    if (!text) return std::nullopt;
    return layout.add(text->c_str(), (text->size() + 1) * sizeof(char16_t));
  };
  auto containerAt = addText(info.container);
  auto providerAt = addText(info.provider);
  DWORD given = *pcbData;
  *pcbData = static_cast<DWORD>(layout.size());
  if (pvData == nullptr) return TRUE;
  if (given < layout.size()) return fail(ERROR_MORE_DATA);
  auto* base = static_cast<uint8_t*>(pvData);
  layout.fill(base);
  auto* out = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
  out->pwszContainerName = containerAt ? reinterpret_cast<LPWSTR>(base + *containerAt) : nullptr;
  out->pwszProvName = providerAt ? reinterpret_cast<LPWSTR>(base + *providerAt) : nullptr;
  out->dwProvType = info.provType;
  out->dwFlags = info.flags;
  out->cProvParam = 0;
  out->rgProvParam = nullptr;
  out->dwKeySpec = info.keySpec;
  return TRUE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertSetCertificateContextProperty")) return FALSE;
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail(E_INVALIDARG);
  if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) return fail(NTE_BAD_TYPE);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  std::optional<KeyProvInfo> provInfo;
  if (pvData != nullptr) {
    const auto* in = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
    if (in->cProvParam != 0) return fail(E_INVALIDARG);
    KeyProvInfo info;
    if (in->pwszContainerName != nullptr) info.container = std::u16string(in->pwszContainerName);
    if (in->pwszProvName != nullptr) info.provider = std::u16string(in->pwszProvName);
    info.provType = in->dwProvType;
    info.flags = in->dwFlags;
    info.keySpec = in->dwKeySpec;
    provInfo = info;
  }
  cert->provInfo = provInfo;
  // A certificate of the store keeps its properties in the store, while it is still there.
  if (cert->store && ::access(entryPath(*cert->store, cert->thumbprint).c_str(), F_OK) == 0 &&
      !writeEntry(*cert->store, cert->der, cert->provInfo))
    return fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         void* /*pvTypePara*/, LPWSTR pszNameString, DWORD cchNameString) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CertGetNameStringW")) return 0;
  CertObj* cert = findCert(pCertContext);
  if (cert == nullptr) return fail<DWORD>(E_INVALIDARG);
  if (dwType != CERT_NAME_SIMPLE_DISPLAY_TYPE) return fail<DWORD>(NTE_BAD_TYPE);
  if (dwFlags != 0 && dwFlags != CERT_NAME_ISSUER_FLAG) return fail<DWORD>(NTE_BAD_FLAGS);
  std::u16string name = nameOf(*cert, dwFlags == CERT_NAME_ISSUER_FLAG);
  if (pszNameString == nullptr || cchNameString == 0) return static_cast<DWORD>(name.size() + 1);
  size_t n = std::min<size_t>(name.size(), cchNameString - 1);
  std::copy(name.begin(), name.begin() + static_cast<long>(n), pszNameString);
  pszNameString[n] = u'\0';
  return static_cast<DWORD>(n + 1);
}

PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND /*hwnd*/,
                                                    LPCWSTR pwszTitle, LPCWSTR pwszDisplayString,
                                                    DWORD /*dwDontUseColumn*/, DWORD dwFlags,
                                                    void* pvReserved) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (faultHit("CryptUIDlgSelectCertificateFromStore")) return nullptr;
  auto store = findStore(hCertStore);
  if (!store) return fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return fail<PCCERT_CONTEXT>(NTE_BAD_FLAGS);
  if (pvReserved != nullptr) return fail<PCCERT_CONTEXT>(E_INVALIDARG);
  struct Row {
    std::string file;
    std::string subject;
    std::string thumbprint;
  };
  std::vector<Row> rows;
  std::ostringstream prompt;
  prompt << toUtf8(wideText(pwszTitle)) << "\n" << toUtf8(wideText(pwszDisplayString)) << "\n";
  for (const auto& file : listFiles(store->dir, ".crt")) {
    std::string why = "its certificate cannot be read";
    std::optional<Entry> entry = readEntry(*store, file, &why);
    CertObj* cert = entry ? makeStoreCert(store, file, std::move(*entry)) : nullptr;
    if (cert == nullptr) {
      passOver(store->dir + "/" + file, why);
      continue;
    }
    Row row{file, toUtf8(nameOf(*cert, false)), toHex(cert->thumbprint)};
    // Escaped, so that no name can end its row and make up another.
    prompt << "  " << rows.size() + 1 << ". " << dovel::win::escapeUtf8(row.subject)
           << " (issuer: " << dovel::win::escapeUtf8(toUtf8(nameOf(*cert, true))) << ", SHA-1 "
           << row.thumbprint << ")\n";
    releaseCert(cert);
    rows.push_back(row);
  }
  if (rows.empty()) prompt << "  (no certificates)\n";
  prompt << "Answer with a number, subject:NAME, sha1:HEX or cancel";
  auto answer = dovel::win::askAnswer("certificate", prompt.str());

  const Row* chosen = nullptr;
  if (answer && !answer->empty() && *answer != "cancel") {
    const std::string& a = *answer;
    if (a.rfind("subject:", 0) == 0) {
      for (const auto& r : rows)
        if (r.subject == a.substr(8)) {
          chosen = &r;
          break;
        }
    } else if (a.rfind("sha1:", 0) == 0) {
      std::string hex = a.substr(5);
      for (auto& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const auto& r : rows)
        if (r.thumbprint == hex) {
          chosen = &r;
          break;
        }
    } else if (a.find_first_not_of("0123456789") == std::string::npos && a.size() < 9) {
      size_t index = std::stoul(a);
      if (index >= 1 && index <= rows.size()) chosen = &rows[index - 1];
    }
    if (chosen == nullptr) std::cerr << "[certificate] no such certificate: " << a << std::endl;
  }
  CertObj* cert = chosen != nullptr ? loadEntry(store, chosen->file) : nullptr;
  if (cert == nullptr) return fail<PCCERT_CONTEXT>(ERROR_CANCELLED);
  return &cert->ctx;
}
