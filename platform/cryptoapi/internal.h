// Shared internals of the CryptoAPI stand-in.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "atomicfile.h"
#include "cryptoapi.h"
#include "hex.h"
#include "ossl_ptr.h"
#include "unique_fd.h"

struct engine_st;

namespace dovel::capi {

using Bytes = std::vector<uint8_t>;

// OpenSSL objects, owned so that every path frees them.
using dovel::ossl::Asn1TypePtr, dovel::ossl::BnPtr, dovel::ossl::CipherCtxPtr, dovel::ossl::CrlPtr,
    dovel::ossl::IntegerPtr, dovel::ossl::MdCtxPtr, dovel::ossl::NamePtr, dovel::ossl::ObjectPtr,
    dovel::ossl::OsslPtr, dovel::ossl::Pkcs7Ptr, dovel::ossl::PkeyCtxPtr, dovel::ossl::PkeyPtr,
    dovel::ossl::ReqPtr, dovel::ossl::X509Ptr;

// One lock for every entry point: handles, counters and files are shared by the process.
std::recursive_mutex& apiLock();

// Sets the last error and returns the empty value of `Result`: FALSE for the functions that
// answer a BOOL, 0 or null for those that answer a count, a handle or a context.
template <typename Result = BOOL>
Result fail(DWORD error) {
  SetLastError(error);
  return Result{};
}

// True (with the last error set) when a fault was armed for this call of `entry`.
bool faultHit(const char* entry);

enum class Live { Provider, Key, Hash, Store, Certificate, Message };
void liveUp(Live kind);
void liveDown(Live kind);

// Misuse counted for the test control (capi_control.h).
enum class MisuseKind { ReleasedHandle, Orphan, StaleCertificate };
void countMisuse(MisuseKind kind);

// What the test control arms and reads, kept beside the checks above. The control itself
// (control.cpp) is an object of its own, which a program that never calls it does not link.
struct Fault {
  unsigned remaining;  // calls until the one that fails
  DWORD error;
  unsigned calls;  // calls that fail from that one on
};
std::mutex& faultsLock();
std::map<std::string, Fault>& faults();  // under faultsLock, by entry point name
constexpr size_t kLiveKinds = 6;
constexpr size_t kMisuseKinds = 3;
std::array<std::atomic<int>, kLiveKinds>& liveCounters();      // indexed by Live
std::array<std::atomic<int>, kMisuseKinds>& misuseCounters();  // indexed by MisuseKind

// Handles of one kind that were given out and since released, remembered (the most recent ones,
// up to a bound) so that a later use is told from a value that never was a handle. Handle values
// only grow, so the smallest is the oldest.
class ReleasedHandles {
 public:
  void add(uintptr_t handle);
  // Counts a use of `handle` when it is one of them.
  void countUse(uintptr_t handle) const;

 private:
  std::set<uintptr_t> handles_;
};

// Handle values from a sequence of their own that starts above `Start` and only grows.
template <uintptr_t Start>
uintptr_t handleSequence() {
  static uintptr_t next = Start;
  return next += 0x10;
}

// The live handles of one kind with their objects, counted live while they are held, and the
// handles released since. `next` gives the value of each new handle.
template <typename Handle, typename Object>
class HandleTable {
 public:
  HandleTable(Live kind, uintptr_t (*next)()) : kind_(kind), next_(next) {}

  // Keeps `object` under a new handle, which it returns.
  Handle add(Object object) {
    Handle handle;
    if constexpr (std::is_pointer_v<Handle>) handle = reinterpret_cast<Handle>(next_());
    else handle = next_();
    objects_[handle] = std::move(object);
    liveUp(kind_);
    return handle;
  }
  // The object of a live handle; null for any other value, counting the use of a released one.
  Object* find(Handle handle) {
    auto it = objects_.find(handle);
    if (it != objects_.end()) return &it->second;
    released_.countUse(value(handle));
    return nullptr;
  }
  // Releases a live handle: its object goes, and a later use of the handle is counted.
  void release(Handle handle) {
    objects_.erase(handle);
    released_.add(value(handle));
    liveDown(kind_);
  }

 private:
  static uintptr_t value(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>) return reinterpret_cast<uintptr_t>(handle);
    else return handle;
  }

  Live kind_;
  uintptr_t (*next_)();
  std::map<Handle, Object> objects_;
  ReleasedHandles released_;
};

// Copies `data` to a caller's buffer with the usual size protocol: a null buffer asks for the
// size; a short one fails with ERROR_MORE_DATA. The size is always written back.
BOOL copyOut(const void* data, size_t size, BYTE* out, DWORD* outSize);

// Lays out a structure followed by the data its pointers reach, in one caller's buffer.
class FlatLayout {
 public:
  explicit FlatLayout(size_t header) : size_(align(header)) {}
  size_t add(const void* data, size_t size) {
    size_t at = size_;
    parts_.push_back(
        {at, Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)});
    size_ = align(size_ + size);
    return at;
  }
  size_t add(const Bytes& data) { return add(data.data(), data.size()); }
  size_t size() const { return size_; }
  // Copies the data parts into `base` (which holds size() bytes) after zeroing it.
  void fill(uint8_t* base) const {
    std::fill(base, base + size_, 0);
    for (const auto& p : parts_) std::copy(p.second.begin(), p.second.end(), base + p.first);
  }

 private:
  static size_t align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
  size_t size_;
  std::vector<std::pair<size_t, Bytes>> parts_;
};

// Text conversions.
using dovel::win::fromUtf8;
using dovel::win::toUtf8;
inline std::string utf16ToAcp(const std::u16string& text) {
  return dovel::win::toCodePage(CP_ACP, text);
}
inline std::u16string acpToUtf16(const std::string& text) {
  return dovel::win::fromCodePage(CP_ACP, text);
}
inline std::string utf8ToAcp(const std::string& text) { return utf16ToAcp(fromUtf8(text)); }
std::u16string wideText(LPCWSTR text);  // empty for null

using dovel::win::fromHex;
using dovel::win::toHex;

// The GOST engine, loaded once and used explicitly for every key, digest and signature.
engine_st* gostEngine();
const EVP_MD* gost94();

Bytes digest94(const uint8_t* data, size_t size);
// Signs a 32-byte digest; the result is in the engine's (X.509/CMS) byte order.
bool signDigest(EVP_PKEY* key, const uint8_t* digest, size_t digestSize, Bytes& signature);
PkeyPtr generateGostKey(const std::string& paramSet);
PkeyPtr publicKeyFromSpki(const Bytes& spki);
PkeyPtr privateKeyFromDer(const Bytes& der);
Bytes spkiOf(EVP_PKEY* key);
Bytes privateDerOf(EVP_PKEY* key);
Bytes sha1(const Bytes& data);
void randomBytes(uint8_t* out, size_t size);

// Files under the home directory.
std::string home();
bool ensureDirectory(const std::string& path);  // mkdir -p with mode 0700
bool writeFileAtomic(const std::string& path, const std::string& content);  // mode 0600
std::optional<std::string> readFile(const std::string& path, size_t limit = 1 << 20);
std::vector<std::string> listFiles(const std::string& dir,
                                   const std::string& suffix);  // sorted names
// How `folder` (the home or a folder in it) and every folder from the home down to it stand as
// the user's private folders; nothing is made.
dovel::win::FolderState folderState(const std::string& folder);
bool hasSuffix(const std::string& name, const std::string& suffix);
// Why a file could not be read, after a read that failed with `error` (errno): a symbolic link
// is said as such.
std::string whyUnreadable(const std::string& path, int error);
// Says on stderr that `what` (a file of the home) is passed over, and why.
void passOver(const std::string& what, const std::string& why);
// The names in an open folder (the descriptor is taken over) that end in `suffix`, unsorted.
std::vector<std::string> namesInFolder(dovel::win::UniqueFd folder, const std::string& suffix);

// The names of the files of one suffix in a folder of the home, in order, listed once and then
// kept current from the kernel's notices of the folder's changes (inotify), so that walking a
// large folder a step at a time reads it once, and each step still sees every file added or
// removed since, by this process or another. Where the system gives no notices (the user's
// inotify instances used up, say) every update lists the folder again.
struct FolderNotices;
class FolderListing {
 public:
  FolderListing(std::string folder, std::string suffix);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // Brings the names up to date; false, with the reason on stderr, when the folder or one above
  // it in the home is refused. A missing folder holds no names.
  bool update();
  // The first name after `after` (the first of all for an empty one), or null.
  const std::string* nameAfter(const std::string& after) const;
  // A notice of a change in the folder (`name` empty when it concerns the folder itself).
  void notice(uint32_t mask, const std::string& name);

 private:
  void list();
  void stopWatching();

  // Kept by each listing, so that it outlives every listing however the process ends.
  std::shared_ptr<FolderNotices> notices_;
  std::string folder_, suffix_;
  std::set<std::string> names_;
  int watch_ = -1;                   // the inotify watch, or -1
  uint64_t device_ = 0, inode_ = 0;  // of the folder listed
  bool current_ = false;             // the names are the folder's, as its notices tell
};

// Installed providers (name UTF-8, type).
struct ProviderEntry {
  std::string name;
  DWORD type;
};
// The installed providers; none when the home or the list is not made yet, nullopt when either is
// refused or cannot be read, with the reason in `why`, or else on stderr.
std::optional<std::vector<ProviderEntry>> readProviders(std::string* why = nullptr);
// Providers are registered under their names the way registry keys are: found whatever the case
// of the name asked for (Latin and Cyrillic letters), while PP_NAME reports the installed name.
bool sameProviderName(const std::string& a, const std::string& b);  // both UTF-8

// A key container as kept in its file.
struct StoredKey {
  DWORD keySpec = 0;
  std::string paramSet;
  Bytes spki;
  bool sealed = false;  // private key encrypted with the PIN-derived key
  Bytes priv;           // DER, or nonce | ciphertext | tag when sealed
  Bytes cert;           // empty: no certificate
};

struct PinRecord {
  uint32_t iterations = 0;
  Bytes salt;
  Bytes verifier;
};

struct Container {
  std::string provider;  // UTF-8
  std::string name;      // UTF-8
  std::optional<PinRecord> pin;
  std::vector<StoredKey> keys;

  StoredKey* key(DWORD keySpec);
};

std::string containerPath(const std::string& provider, const std::string& name);
std::optional<Container> loadContainer(const std::string& provider, const std::string& name);
bool saveContainer(const Container& c);
bool removeContainer(const std::string& provider, const std::string& name);
// Removes the file in the place of container `name` when it cannot be read as that container (it
// does not parse, names another container, or is a symbolic link, which goes itself), saying so
// on stderr; false when there is none, or it is readable, or it cannot be removed.
bool removeUnreadableContainer(const std::string& provider, const std::string& name);
// The provider's container names, sorted, UTF-8; nullopt when their folder is refused. A file
// that cannot be read as a container, and a name the system code page cannot hold (the provider
// hands names in it), are passed over with the reason on stderr.
std::optional<std::vector<std::string>> containerNames(const std::string& provider);

// The PIN-derived secret: the verifier kept in the file and the key that seals private keys.
struct PinSecret {
  std::array<uint8_t, 32> verifier{};
  std::array<uint8_t, 32> sealKey{};
  ~PinSecret();
};
std::unique_ptr<PinSecret> derivePin(const std::string& pin, const PinRecord& record);
PinRecord newPinRecord(const std::string& pin, std::unique_ptr<PinSecret>& secret);
bool pinMatches(const PinRecord& record, const PinSecret& secret);
bool sealKey(const Bytes& der, const PinSecret& secret, const std::string& aad, Bytes& sealed);
bool unsealKey(const Bytes& sealed, const PinSecret& secret, const std::string& aad, Bytes& der);
std::string sealAad(const Container& c, DWORD keySpec);

// Provider contexts and their private-key access, shared with the other parts of the stand-in.
struct ProvState {
  std::string provider;   // UTF-8
  std::string container;  // UTF-8, empty for a verification context
  bool verifyOnly = false;
  bool silent = false;
  std::unique_ptr<PinSecret> secret;  // after the PIN was checked
  bool deleted = false;
  // Set when the context is released: its keys and hashes, and messages signing with it, are no
  // longer usable.
  bool released = false;
  // Container enumeration of PP_ENUMCONTAINERS.
  std::vector<std::string> enumNames;
  size_t enumNext = 0;
  bool enumStarted = false;
};

std::shared_ptr<ProvState> findProv(HCRYPTPROV handle);
// Loads the container of a context (NTE_BAD_KEYSET when it is gone).
std::optional<Container> containerOf(const ProvState& prov, DWORD& error);
// Makes sure the context may use the container's private keys, asking for the PIN through the
// answers file when none was given and the context is not silent.
bool authorize(ProvState& prov, const Container& c, DWORD& error);
// The private key of the given kind (AT_SIGNATURE or AT_KEYEXCHANGE), after authorization.
PkeyPtr privateKey(ProvState& prov, DWORD keySpec, DWORD& error);

// A silent context on a container for the administration functions, with its PIN checked.
std::shared_ptr<ProvState> openForAdmin(const std::string& provider, const std::string& container,
                                        const std::string& pin, DWORD& error);
// Generates a key of the given kind into the context's container, which must not hold one yet.
bool generateContainerKey(ProvState& prov, DWORD keySpec, const std::string& paramSet,
                          DWORD& error);

// Handle values of provider contexts, keys and hashes, from one sequence: no two handles of these
// kinds are ever equal.
inline constexpr auto nextHandle = handleSequence<0x10000>;

// The kinds of key a container holds: AT_SIGNATURE and AT_KEYEXCHANGE.
inline bool validKeySpec(DWORD keySpec) {
  return keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE;
}

// A key or hash of a live context; a released one, or one whose context was released, is refused
// and counted.
template <typename Handle, typename Object>
Object* findLive(HandleTable<Handle, Object>& table, Handle handle) {
  Object* object = table.find(handle);
  if (object == nullptr || !object->prov->released) return object;
  countMisuse(MisuseKind::Orphan);
  return nullptr;
}

// Destroys a key or hash. One whose context was released went with it: the call fails and is
// counted, and the handle is gone all the same.
template <typename Handle, typename Object>
BOOL destroyLive(HandleTable<Handle, Object>& table, Handle handle, DWORD badHandle) {
  Object* object = table.find(handle);
  if (object == nullptr) return fail(badHandle);
  bool orphan = object->prov->released;
  table.release(handle);
  if (!orphan) return TRUE;
  countMisuse(MisuseKind::Orphan);
  return fail(badHandle);
}

// A digest context started on GOST R 34.11-94, or null when none can be.
MdCtxPtr startDigest94();

// The object of a dotted identifier, or null unless `dotted` is one written the usual way
// (decimal arcs without leading zeros).
ObjectPtr oidObject(const char* dotted);
std::string oidText(const ASN1_OBJECT* object);  // dotted

// The DER encoding of an OpenSSL object of the given ASN.1 item; empty when it cannot be encoded.
Bytes derOf(const void* object, const ASN1_ITEM* item);
// The object of the given ASN.1 item encoded in all of `data` (nothing after it), or null; the
// caller owns it.
void* decodeDer(const uint8_t* data, size_t size, const ASN1_ITEM* item);
inline void* decodeDer(const Bytes& der, const ASN1_ITEM* item) {
  return decodeDer(der.data(), der.size(), item);
}

// AlgorithmIdentifier: the parameters are their DER, empty when absent.
struct AlgorithmParts {
  std::string oid;
  Bytes parameters;
};
AlgorithmParts algorithmParts(const X509_ALGOR* algorithm);
bool setAlgorithm(X509_ALGOR* algorithm, const char* oid, const Bytes& parameters);
// Puts a public key info's algorithm, parameters and key bits into `key`.
bool setPublicKeyInfo(X509_PUBKEY* key, const CERT_PUBLIC_KEY_INFO& info);

// Certificate contexts.
struct StoreData;
struct KeyProvInfo {
  std::optional<std::u16string> container;
  std::optional<std::u16string> provider;
  DWORD provType = 0;
  DWORD flags = 0;
  DWORD keySpec = 0;
};
std::string serializeProvInfo(const KeyProvInfo& info);
std::optional<KeyProvInfo> parseProvInfo(const std::string& text);

// Simple display name of a certificate's subject or issuer (CN, OU, O, e-mail, else empty).
std::u16string simpleDisplayName(const X509* cert, bool issuer);

}  // namespace dovel::capi
