// Common machinery: the lock, live counters, the fault check, text conversions, the GOST engine,
// files under the home directory, providers, containers and PINs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "atomicfile.h"
#include "capi_admin.h"
#include "escape.h"
#include "gost_engine.h"
#include "internal.h"

namespace dovel::capi {

// A function-local static, so the lock exists from its first use whatever order globals start in;
// being recursive, a thread that already holds it can take it again without deadlocking.
std::recursive_mutex& apiLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Guards the fault table below; faultHit and the control functions that arm and clear faults all
// take it before touching the map.
std::mutex& faultsLock() {
  static std::mutex lock;
  return lock;
}
// Armed faults keyed by entry-point name, at most one per name; arming the same name again
// replaces the earlier fault.
std::map<std::string, Fault>& faults() {
  static std::map<std::string, Fault> f;
  return f;
}
// One zero-initialised atomic per kind, indexed by the kind's enum value, so counting up and down
// needs no lock.
std::array<std::atomic<int>, kLiveKinds>& liveCounters() {
  static std::array<std::atomic<int>, kLiveKinds> counters{};
  return counters;
}
std::array<std::atomic<int>, kMisuseKinds>& misuseCounters() {
  static std::array<std::atomic<int>, kMisuseKinds> counters{};
  return counters;
}

namespace {

// Upper bound on how many released handles are remembered for misuse counting; past it, add drops
// one entry for each one it inserts.
constexpr size_t kReleasedHandlesKept = 65536;

}  // namespace

// Counts down the named fault and fails only when it reaches zero, then keeps failing for `calls`
// consecutive calls. Example: armed with nth 3 and calls 2, calls one and two pass (remaining 2,
// then 1), call three fails (calls drops to 1, remaining reset to 1), and call four fails and
// erases the fault. A name with no armed fault always passes.
bool faultHit(const char* entry) {
  std::lock_guard<std::mutex> guard(faultsLock());
  auto it = faults().find(entry);
  if (it == faults().end()) return false;
  if (--it->second.remaining > 0) return false;
  // Read before the erase on the next line, which invalidates the iterator.
  DWORD error = it->second.error;
  if (--it->second.calls == 0) faults().erase(it);
  else it->second.remaining = 1;  // the next call fails too
  SetLastError(error);
  return true;
}

// Each successful open should pair with one liveDown on release, so a nonzero count at the end
// shows handles left open.
void liveUp(Live kind) { ++liveCounters()[static_cast<size_t>(kind)]; }
void liveDown(Live kind) { --liveCounters()[static_cast<size_t>(kind)]; }

void countMisuse(MisuseKind kind) { ++misuseCounters()[static_cast<size_t>(kind)]; }

// The set is not checked for duplicates by the caller; a handle already present is simply not
// added twice.
void ReleasedHandles::add(uintptr_t handle) {
  handles_.insert(handle);
  if (handles_.size() > kReleasedHandlesKept) handles_.erase(handles_.begin());
}

// Only counts the use; the caller still decides whether to refuse the handle.
void ReleasedHandles::countUse(uintptr_t handle) const {
  if (handles_.count(handle) != 0) countMisuse(MisuseKind::ReleasedHandle);
}

// Follows the two-call size query: *outSize is set to the needed size before any check, so a null
// `out` reports the size and succeeds, and a too-small buffer fails with the size still reported.
// Example: size 40 with *outSize 32 sets *outSize to 40 and fails with ERROR_MORE_DATA.
BOOL copyOut(const void* data, size_t size, BYTE* out, DWORD* outSize) {
  if (outSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // DWORD is 32 bits, so a larger size could not be reported without truncation.
  if (size > UINT32_MAX) return fail(NTE_BAD_LEN);
  DWORD given = *outSize;
  *outSize = static_cast<DWORD>(size);
  if (out == nullptr) return TRUE;
  if (given < size) return fail(ERROR_MORE_DATA);
  if (size > 0) std::memcpy(out, data, size);
  return TRUE;
}

// ---- text ----

std::u16string wideText(LPCWSTR text) {
  // A null pointer gives an empty string; otherwise the text is read up to its terminating zero.
  return text == nullptr ? std::u16string() : std::u16string(text);
}

// ---- the GOST engine ----

engine_st* gostEngine() {
  // Parsing GOST keys and certificates needs the engine's key formats to be known; operations
  // still name the engine explicitly. Kept for the life of the process.
  static ENGINE* engine = [] {
    // Static initialisation runs once, even with threads racing; a null result stays null for the
    // process and every GOST helper below then fails.
    ENGINE* kept = dovel::ossl::GostEngine(dovel::ossl::kGostKeyFormats).keepForever();
    if (kept != nullptr) ERR_clear_error();
    return kept;
  }();
  return engine;
}

// Null when the engine could not be loaded, which makes startDigest94 fail.
const EVP_MD* gost94() {
  ENGINE* e = gostEngine();
  return e == nullptr ? nullptr : ENGINE_get_digest(e, NID_id_GostR3411_94);
}

// Any failure yields an empty pointer, with OpenSSL's error queue cleared so no stale error leaks
// into later calls.
MdCtxPtr startDigest94() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = gost94();
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, gostEngine()) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// A GOST R 34.11-94 digest is 32 bytes; an empty result is the only failure signal, including when
// the engine is missing.
Bytes digest94(const uint8_t* data, size_t size) {
  MdCtxPtr ctx = startDigest94();
  Bytes out(32);
  unsigned int len = 0;
  if (!ctx || EVP_DigestUpdate(ctx.get(), data, size) <= 0 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) <= 0 || len != 32) {
    ERR_clear_error();
    return Bytes();
  }
  return out;
}

// GOST R 34.10-2001 signatures are 64 bytes; any other length counts as failure. `signature` is
// left at 64 bytes either way, so callers must go by the return value.
bool signDigest(EVP_PKEY* key, const uint8_t* digest, size_t digestSize, Bytes& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, gostEngine()));
  size_t len = 64;
  signature.assign(64, 0);
  bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
            EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest, digestSize) > 0 && len == 64;
  ERR_clear_error();
  return ok;
}

// paramSet is passed as text to the engine's "paramset" control before key generation starts; a
// name the engine rejects ends in an empty pointer.
PkeyPtr generateGostKey(const std::string& paramSet) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gostEngine()));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramSet.c_str()) <= 0 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    ERR_clear_error();
    return PkeyPtr();
  }
  return PkeyPtr(key);
}

namespace {

// d2i with a null first argument allocates a new key; `p` is advanced by the decoder and then
// discarded. A parse failure gives an empty pointer.
PkeyPtr decodeKey(const Bytes& der, EVP_PKEY* (*decode)(EVP_PKEY**, const unsigned char**, long)) {
  gostEngine();  // the engine's key types must be known to read a GOST key
  const unsigned char* p = der.data();
  EVP_PKEY* key = decode(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return PkeyPtr(key);
}

// The DER that `encode` makes of a key; OpenSSL's copy of a secret one is wiped.
Bytes encodeKey(EVP_PKEY* key, int (*encode)(const EVP_PKEY*, unsigned char**), bool secret) {
  // Passing a pointer to null asks OpenSSL to allocate the output buffer, which must be freed with
  // OpenSSL's allocator below.
  unsigned char* der = nullptr;
  int n = encode(key, &der);
  if (n <= 0) {
    ERR_clear_error();
    return Bytes();
  }
  Bytes out(der, der + n);
  if (secret) OPENSSL_clear_free(der, static_cast<size_t>(n));
  else OPENSSL_free(der);
  return out;
}

}  // namespace

// Thin bindings of the decoder and encoder pairs; only the private encoding is wiped after
// copying.
PkeyPtr publicKeyFromSpki(const Bytes& spki) { return decodeKey(spki, d2i_PUBKEY); }
PkeyPtr privateKeyFromDer(const Bytes& der) { return decodeKey(der, d2i_AutoPrivateKey); }
Bytes spkiOf(EVP_PKEY* key) { return encodeKey(key, i2d_PUBKEY, false); }
Bytes privateDerOf(EVP_PKEY* key) { return encodeKey(key, i2d_PrivateKey, true); }

// Always 20 bytes, whatever the input size, including empty input.
Bytes sha1(const Bytes& data) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), out.data());
  return out;
}

void randomBytes(uint8_t* out, size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1)
    std::abort();  // no safe way on without randomness
}

// ---- files ----

std::string home() {
  // A non-empty DOVEL_CAPI_HOME wins; an empty one counts as unset.
  const char* dir = std::getenv("DOVEL_CAPI_HOME");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return dovel::win::defaultStateRoot() + "/capi";
}

namespace {

// `folder` as the home and the path below it when it lies in the home, else as a root of its own.
std::pair<std::string, std::string> rootAndBelow(const std::string& folder) {
  // Example with home "/h/capi": "/h/capi/containers/ab" gives {"/h/capi", "containers/ab"};
  // "/h/capix" fails the '/' check and gives {"/h/capix", ""}; the home itself gives {"/h/capi",
  // ""}.
  const std::string root = home();
  if (folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 &&
      folder[root.size()] == '/')
    return {root, folder.substr(root.size() + 1)};
  return {folder, std::string()};
}

// Examples: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

// Creates the folders below the home (or the folder itself when outside it) with the checks of
// makePrivateFolders; an empty path is refused outright.
bool ensureDirectory(const std::string& path) {
  if (path.empty()) return false;
  auto [root, below] = rootAndBelow(path);
  return dovel::win::makePrivateFolders(root, below);
}

dovel::win::FolderState folderState(const std::string& folder) {
  auto [root, below] = rootAndBelow(folder);
  return dovel::win::checkPrivateFolders(root, below);
}

// A path without any '/' is refused; otherwise the parent folder is made first.
bool writeFileAtomic(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || !ensureDirectory(path.substr(0, slash))) return false;
  return dovel::win::writeFileAtomic(path, content);
}

// `limit` bounds how much is read; callers in this file use its default.
std::optional<std::string> readFile(const std::string& path, size_t limit) {
  // Missing, or not the user's own: nothing to read.
  if (folderState(folderOf(path)) != dovel::win::FolderState::Private) return std::nullopt;
  // Nor is anything but a regular file (a FIFO would hold every reader up).
  std::string why;
  // The reason in `why` is not used here; whyUnreadable reconstructs one for callers that need it.
  dovel::win::UniqueFd file = dovel::win::openStateFile(path, O_RDONLY, why);
  if (file.get() < 0) return std::nullopt;
  return dovel::win::readAll(file.get(), limit);
}

// lstat does not follow links, so a link is named as such rather than judged by its target. An
// error of 0 is reported as EIO.
std::string whyUnreadable(const std::string& path, int error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "it is not a regular file";
  }
  return std::strerror(error != 0 ? error : EIO);
}

// Both parts go through escapeControls before reaching stderr.
void passOver(const std::string& what, const std::string& why) {
  std::cerr << "dovel: passing over " << dovel::win::escapeControls(what) << ": "
            << dovel::win::escapeControls(why) << std::endl;
}

// The name must be strictly longer than the suffix, so a file named just ".ctr" does not match.
bool hasSuffix(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes ownership of the descriptor: if fdopendir fails, UniqueFd closes it; if it succeeds,
// ownership moves to the stream.
std::vector<std::string> namesInFolder(dovel::win::UniqueFd folder, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = folder.get() < 0 ? nullptr : ::fdopendir(folder.get());
  if (d == nullptr) return names;
  // Without release, UniqueFd would close a descriptor that closedir closes again.
  folder.release();  // closed with the stream
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (hasSuffix(name, suffix)) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Sorted so listings come out in the same order on every call; a folder that is missing or not
// private gives no names.
std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix) {
  if (folderState(dir) != dovel::win::FolderState::Private) return {};
  std::vector<std::string> names = namesInFolder(
      dovel::win::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), suffix);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- providers ----
// The providers file: one provider a line, "<type> <hex of the UTF-8 name>".

std::optional<std::vector<ProviderEntry>> readProviders(std::string* why) {
  std::vector<ProviderEntry> out;
  const std::string root = home();
  const dovel::win::FolderState state = folderState(root);  // a refusal says why on stderr
  if (state == dovel::win::FolderState::Refused) {
    if (why != nullptr) *why = "the folder " + root + " is refused";
    return std::nullopt;
  }
  if (state == dovel::win::FolderState::Missing) return out;
  const std::string path = root + "/providers";
  errno = 0;  // a list over the read limit fails without a system call to say why
  auto text = readFile(path);
  if (!text) {
    // Saved now because the lstat below may overwrite errno.
    const int error = errno != 0 ? errno : EIO;
    // None installed yet; a list that is there and cannot be read is no empty list.
    struct stat st {};
    // Only a file that is truly absent counts as no providers; any other lstat failure falls
    // through to the error.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
    const std::string reason = "cannot read " + path + ": " + whyUnreadable(path, error);
    if (why != nullptr) *why = reason;
    else std::cerr << "dovel: " << reason << std::endl;
    return std::nullopt;
  }
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long type = 0;
    std::string hex;
    Bytes name;
    // Malformed lines are skipped rather than failing the whole list: a missing field, bad hex, or
    // an empty name. The type is read as unsigned long and then narrowed to DWORD.
    if (!(fields >> type >> hex) || !fromHex(hex, name) || name.empty()) continue;
    out.push_back({std::string(name.begin(), name.end()), static_cast<DWORD>(type)});
  }
  return out;
}

namespace {
char16_t upperLetter(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);  // а..я
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);  // ѐ..џ
  return c;
}
}  // namespace

// Identical bytes match first; otherwise both names are compared as UTF-16 with the folding above.
// An empty conversion never matches, so two names whose conversions are both empty match only when
// byte-identical.
bool sameProviderName(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::u16string x = fromUtf8(a), y = fromUtf8(b);
  return !x.empty() && x.size() == y.size() &&
         std::equal(x.begin(), x.end(), y.begin(),
                    [](char16_t l, char16_t r) { return upperLetter(l) == upperLetter(r); });
}

// ---- containers ----
// A container file, one field a line: "name <hex>", optionally "pin <iterations> <salt>
// <verifier>", and per key "key <keySpec> <paramset> <spki> <plain|sealed> <private> <certificate
// or ->".

StoredKey* Container::key(DWORD keySpec) {
  // Returns the first key with this keySpec; the pointer is into `keys` and becomes invalid if
  // that vector reallocates.
  for (auto& k : keys)
    if (k.keySpec == keySpec) return &k;
  return nullptr;
}

namespace {
// Always 64 hex characters, so file and folder names never carry characters from the names
// themselves.
std::string nameDigest(const std::string& text) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d);
  return toHex(d, sizeof d);
}
std::string providerDir(const std::string& provider) {
  return home() + "/containers/" + nameDigest(provider);
}
}  // namespace

// Both the provider folder and the file are named by digests, so different names normally land in
// different files.
std::string containerPath(const std::string& provider, const std::string& name) {
  return providerDir(provider) + "/" + nameDigest(name) + ".ctr";
}

namespace {
// Unknown tags and blank lines are ignored; a repeated name or pin line overwrites the earlier
// one, and key lines are appended in order, duplicates included. Only a missing name line or a
// malformed known line rejects the file.
std::optional<Container> parseContainer(const std::string& provider, const std::string& text) {
  Container c;
  c.provider = provider;
  std::istringstream in(text);
  std::string line;
  bool named = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string tag;
    f >> tag;
    if (tag == "name") {
      std::string hex;
      Bytes b;
      if (!(f >> hex) || !fromHex(hex, b)) return std::nullopt;
      c.name.assign(b.begin(), b.end());
      named = true;
    } else if (tag == "pin") {
      PinRecord p;
      std::string salt, verifier;
      if (!(f >> p.iterations >> salt >> verifier) || !fromHex(salt, p.salt) ||
          !fromHex(verifier, p.verifier) || p.verifier.size() != 32 || p.iterations == 0)
        return std::nullopt;
      c.pin = p;
    } else if (tag == "key") {
      StoredKey k;
      std::string spki, form, priv, cert;
      // A certificate of "-" leaves k.cert empty, which saveContainer writes back as "-".
      if (!(f >> k.keySpec >> k.paramSet >> spki >> form >> priv >> cert) ||
          !fromHex(spki, k.spki) || !fromHex(priv, k.priv) ||
          (cert != "-" && !fromHex(cert, k.cert)))
        return std::nullopt;
      if (form != "plain" && form != "sealed") return std::nullopt;
      k.sealed = form == "sealed";
      c.keys.push_back(std::move(k));
    }
  }
  if (!named) return std::nullopt;
  return c;
}

// The container a file holds, or nullopt with the reason in `why`.
std::optional<Container> readContainerFile(const std::string& provider, const std::string& path,
                                           std::string& why) {
  // Cleared so that a failure setting no errno reaches whyUnreadable as 0 and is reported as EIO.
  errno = 0;
  auto text = readFile(path);
  if (!text) {
    why = whyUnreadable(path, errno);
    return std::nullopt;
  }
  auto c = parseContainer(provider, *text);
  if (!c) why = "it cannot be read as a key container";
  return c;
}
}  // namespace

// A file found at this name's path that names another container is treated as absent.
std::optional<Container> loadContainer(const std::string& provider, const std::string& name) {
  auto text = readFile(containerPath(provider, name));
  if (!text) return std::nullopt;
  auto c = parseContainer(provider, *text);
  if (!c || c->name != name) return std::nullopt;
  return c;
}

// Writes fields in the same tags and order parseContainer reads; the name goes out as hex so
// spaces or newlines in it cannot break the one-field-a-line format.
bool saveContainer(const Container& c) {
  std::ostringstream out;
  out << "name " << toHex(reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size()) << "\n";
  if (c.pin)
    out << "pin " << c.pin->iterations << " " << toHex(c.pin->salt) << " " << toHex(c.pin->verifier)
        << "\n";
  for (const auto& k : c.keys) {
    out << "key " << k.keySpec << " " << k.paramSet << " " << toHex(k.spki) << " "
        << (k.sealed ? "sealed" : "plain") << " " << toHex(k.priv) << " "
        << (k.cert.empty() ? std::string("-") : toHex(k.cert)) << "\n";
  }
  std::string text = out.str();
  bool ok = writeFileAtomic(containerPath(c.provider, c.name), text);
  // The text may hold plain private keys in hex, so the copy is wiped once written.
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

// Fails when the file is absent as well as when unlink is refused.
bool removeContainer(const std::string& provider, const std::string& name) {
  return ::unlink(containerPath(provider, name).c_str()) == 0;
}

// Removes only a file or link that does not read as this container, either because it cannot be
// parsed or because it names another container; a readable, matching container is kept and false
// returned.
bool removeUnreadableContainer(const std::string& provider, const std::string& name) {
  if (folderState(providerDir(provider)) != dovel::win::FolderState::Private) return false;
  const std::string path = containerPath(provider, name);
  struct stat st {};
  // A file or a link in its place; a link goes itself, never what it points to.
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return false;
  std::string why;
  auto c = readContainerFile(provider, path, why);
  if (c && c->name == name) return false;  // readable: not this function's to remove
  if (c) why = "it holds the container \"" + c->name + "\"";
  if (::unlink(path.c_str()) != 0) return false;
  std::cerr << "dovel: removed " << dovel::win::escapeControls(path)
            << ", which could not be read as the container \"" << dovel::win::escapeControls(name)
            << "\": " << dovel::win::escapeControls(why) << std::endl;
  return true;
}

// A refused provider folder gives nullopt; a missing one gives an empty list. Files whose digest
// does not match the name they hold, or whose name cannot be converted wholly to the system code
// page, are reported on stderr and left out.
std::optional<std::vector<std::string>> containerNames(const std::string& provider) {
  std::vector<std::string> names;
  std::string dir = providerDir(provider);
  if (folderState(dir) == dovel::win::FolderState::Refused) return std::nullopt;
  for (const auto& file : listFiles(dir, ".ctr")) {
    const std::string path = dir + "/" + file;
    std::string why;
    auto c = readContainerFile(provider, path, why);
    if (c && file != nameDigest(c->name) + ".ctr")
      why = "it holds the container \"" + c->name + "\", whose file is another";
    else if (c && !dovel::win::convertsWhole(CP_ACP, fromUtf8(c->name)))
      why = "the name \"" + c->name + "\" has characters outside the system code page";
    else if (c) names.push_back(c->name);
    if (!why.empty()) passOver(path, why);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- PINs ----

namespace {
// Used only for new PIN records; existing records keep the count stored with them.
constexpr uint32_t kPinIterations = 100000;
}

// Both halves are wiped so key material does not linger in freed memory.
PinSecret::~PinSecret() {
  OPENSSL_cleanse(verifier.data(), verifier.size());
  OPENSSL_cleanse(sealKey.data(), sealKey.size());
}

// PBKDF2-HMAC-SHA256 over the record's salt and iterations yields 64 bytes: the first 32 are the
// verifier stored in the container, the last 32 the sealing key, which is never stored.
std::unique_ptr<PinSecret> derivePin(const std::string& pin, const PinRecord& record) {
  uint8_t out[64];
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), record.salt.data(),
                        static_cast<int>(record.salt.size()), static_cast<int>(record.iterations),
                        EVP_sha256(), sizeof out, out) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  auto secret = std::make_unique<PinSecret>();
  std::memcpy(secret->verifier.data(), out, 32);
  std::memcpy(secret->sealKey.data(), out + 32, 32);
  OPENSSL_cleanse(out, sizeof out);
  return secret;
}

// A 16-byte random salt with kPinIterations. If derivation fails, `secret` comes back null and the
// verifier stays empty, so pinMatches never accepts this record.
PinRecord newPinRecord(const std::string& pin, std::unique_ptr<PinSecret>& secret) {
  PinRecord record;
  record.iterations = kPinIterations;
  record.salt.resize(16);
  randomBytes(record.salt.data(), record.salt.size());
  secret = derivePin(pin, record);
  if (secret) record.verifier.assign(secret->verifier.begin(), secret->verifier.end());
  return record;
}

// A constant-time comparison; a stored verifier of any length other than 32 never matches.
bool pinMatches(const PinRecord& record, const PinSecret& secret) {
  return record.verifier.size() == 32 &&
         CRYPTO_memcmp(record.verifier.data(), secret.verifier.data(), 32) == 0;
}

// Ties a sealed key to its provider, container and slot. Example: provider "P", container "c",
// keySpec 1 give "P\nc\n1", so a blob copied to another container or slot fails to unseal.
std::string sealAad(const Container& c, DWORD keySpec) {
  return c.provider + "\n" + c.name + "\n" + std::to_string(keySpec);
}

// Layout: 12-byte random nonce, then ciphertext the same length as der, then the 16-byte GCM tag.
// Example: a 100-byte der seals to 128 bytes.
bool sealKey(const Bytes& der, const PinSecret& secret, const std::string& aad, Bytes& sealed) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  sealed.assign(12 + der.size() + 16, 0);
  randomBytes(sealed.data(), 12);
  int n = 0, m = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.sealKey.data(),
                               sealed.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), sealed.data() + 12, &n, der.data(),
                              static_cast<int>(der.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), sealed.data() + 12 + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                sealed.data() + 12 + der.size()) == 1;
  ERR_clear_error();
  return ok;
}

// 28 bytes is the nonce plus the tag around an empty key; anything shorter cannot be a sealed
// blob.
bool unsealKey(const Bytes& sealed, const PinSecret& secret, const std::string& aad, Bytes& der) {
  if (sealed.size() < 28) return false;
  size_t size = sealed.size() - 28;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  der.assign(size, 0);
  Bytes tag(sealed.end() - 16, sealed.end());
  int n = 0, m = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.sealKey.data(),
                               sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), der.data(), &n, sealed.data() + 12,
                              static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), der.data() + n, &m) == 1;
  ERR_clear_error();
  // On any failure, including a tag mismatch, the partly decrypted bytes are wiped and the output
  // emptied.
  if (!ok) {
    OPENSSL_cleanse(der.data(), der.size());
    der.clear();
  }
  return ok;
}

}  // namespace dovel::capi
