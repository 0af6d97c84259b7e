// State files of the soft token: slot layout and one file per token, written atomically.
#include "dovel_token_control.h"
#include "ossl_ptr.h"
#include "softtoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace dovel::softtoken {
namespace {

// The first line of every token file must equal this text exactly, or loadToken refuses the file.
constexpr const char* kTokenMagic = "dovel-softtoken 2";
constexpr uint32_t kPinIterations = 100000;
constexpr size_t kMaxStateFile = 64u * 1024u * 1024u;

// Two lowercase digits per byte, high nibble first: the byte 0x3A becomes "3a", and an empty input
// gives an empty string.
std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts either letter case, so "FF" and "ff" read alike; -1 marks any character that is not a
// hex digit.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "-" stands for an empty value, so that every field is a non-empty word.
std::string hexField(const Bytes& bytes) { return bytes.empty() ? "-" : hex(bytes); }

// Undoes hexField: "-" gives an empty value, and "0aFF" gives the bytes 0x0a 0xff. An empty text,
// an odd length or any non-hex character fails. `out` is cleared first, so a failure can leave it
// partly filled.
bool unhexField(const std::string& text, Bytes& out) {
  out.clear();
  if (text == "-") return true;
  if (text.empty() || text.size() % 2) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// Each character is checked against `base` before strtoull runs. With base 10 the nibble of 'a' is
// 10, which is not below 10, so "1a" is refused and never read as 1. strtoull would also take
// signs and blanks, and this check keeps them out. Twenty characters is the length of the largest
// 64-bit decimal, and ERANGE from strtoull catches larger values of that length.
bool parseUlong(const std::string& text, CK_ULONG& out, int base = 10) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (nibble(c) < 0 || nibble(c) >= base) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno || *end) return false;
  out = static_cast<CK_ULONG>(v);
  return true;
}

// A state file that is there but is no regular file of its own (a link, a FIFO, a folder) is
// refused, and stderr says why.
bool readFile(const std::string& path, std::string& out, bool& missing) {
  // `missing` is true only when openStateFile gave no reason and errno is ENOENT, so callers can
  // tell an absent file, which loadToken then creates, from one that was refused.
  missing = false;
  std::string why;
  dovel::win::UniqueFd file = dovel::win::openStateFile(path, O_RDONLY, why);
  if (file.get() < 0) {
    missing = why.empty() && errno == ENOENT;
    if (!missing) std::cerr << "dovel: refusing the file " << path << ": " << why << std::endl;
    return false;
  }
  out.clear();
  std::optional<std::string> text = dovel::win::readAll(file.get(), kMaxStateFile);
  // A failed read returns false with `missing` still false, so the file is treated as damaged
  // rather than absent.
  if (!text) return false;
  out = std::move(*text);
  return true;
}

std::string newSerial() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) std::memset(random, 0, sizeof random);
  std::string serial = hex(Bytes(random, random + sizeof random));
  // Eight random bytes give sixteen hex characters, and loadToken requires a serial of exactly
  // sixteen bytes.
  for (char& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return serial;
}

// Writes the six words that loadToken's "pin" branch expects, in this order: who, iterations,
// salt, hash, tries left and sealed token key.
std::string pinLine(const char* who, const Pin& pin) {
  std::ostringstream out;
  out << "pin " << who << ' ' << pin.iterations << ' ' << hexField(pin.salt) << ' '
      << hexField(pin.hash) << ' ' << pin.triesLeft << ' ' << hexField(pin.sealedTokenKey) << '\n';
  return out.str();
}

using dovel::ossl::CipherCtxPtr, dovel::ossl::CipherPtr, dovel::ossl::MdPtr;

MdPtr sha256() {
  // Fetched from the default provider by name: never affected by engine defaults.
  return MdPtr(EVP_MD_fetch(nullptr, "SHA256", nullptr));
}

// The PIN's slow hash P; what is stored is a hash of P, and the key that seals the token key is
// another, so the file gives neither the PIN nor that key.
bool pinKeys(const unsigned char* pin, size_t length, const Bytes& salt, uint32_t iterations,
             Bytes& check, Secret& sealingKey) {
  // P is PBKDF2-HMAC-SHA256 over the PIN with the stored salt and iteration count, 32 bytes long.
  auto md = sha256();
  if (!md) return false;
  Bytes p(32);
  // An empty PIN still passes a non-null pointer, together with length 0.
  static const unsigned char empty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(length ? pin : &empty),
                        static_cast<int>(length), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md.get(), static_cast<int>(p.size()),
                        p.data()) != 1)
    return false;
  // Each output is SHA-256(P followed by the purpose text). The different purposes make the stored
  // check value and the sealing key unrelated, even though both come from the same P.
  auto derive = [&](const char* purpose, Bytes& out) {
    Bytes input = p;
    input.insert(input.end(), purpose, purpose + std::strlen(purpose));
    out.assign(32, 0);
    unsigned int n = 0;
    bool ok = EVP_Digest(input.data(), input.size(), out.data(), &n, md.get(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), input.size());
    return ok;
  };
  Bytes key;
  bool ok = derive("pin check", check) && derive("token key", key);
  // The key moves into a Secret even on failure; the caller then sees a false return.
  sealingKey = Secret(std::move(key));
  OPENSSL_cleanse(p.data(), p.size());
  return ok;
}

constexpr size_t kIv = 12, kTag = 16;

}  // namespace

// For example, the directory "/s" and slot 3 give "/s/token-3".
std::string tokenFile(const std::string& dir, CK_SLOT_ID slot) {
  return dir + "/token-" + std::to_string(slot);
}

namespace {

// The folder the state directory is made in, and its path below that folder.
void stateRoot(std::string& root, std::string& below) {
  // A non-empty DOVEL_TOKEN_DIR is used as the root, with only the library name below it.
  // Otherwise the platform default root is used, with "token/<library name>" below it.
  if (const char* dir = std::getenv("DOVEL_TOKEN_DIR"); dir && *dir) {
    root = dir;
    below = vendor().libraryName;
  } else {
    root = dovel::win::defaultStateRoot();
    below = std::string("token/") + vendor().libraryName;
  }
}

}  // namespace

// Returns an empty string when the folders cannot be made, and callers must treat that as having
// no state directory.
std::string stateDirectory() {
  std::string root, below;
  stateRoot(root, below);
  // Every folder of the state is the user's own: a token file holds the PIN records.
  if (!dovel::win::makePrivateFolders(root, below)) return std::string();
  return root + "/" + below;
}

// Gives the same path as stateDirectory, but creates nothing.
std::string stateDirectoryName() {
  std::string root, below;
  stateRoot(root, below);
  return root.empty() ? std::string() : root + "/" + below;
}

bool makeStateDirectory(const std::string& dir) {
  return !dir.empty() && dovel::win::makePrivateFolders(dir);
}

// Any failure, whether an unreadable file, a wrong first word, bad numbers or a count outside
// 1..16, leaves the default Layout. `present` is read in hex, to match saveLayout.
Layout loadLayout(const std::string& dir) {
  Layout layout;
  std::string text;
  bool missing = false;
  if (!readFile(dir + "/slots", text, missing)) return layout;
  std::istringstream in(text);
  std::string word, count, present;
  if (in >> word >> count >> present && word == "slots") {
    Layout read;
    if (parseUlong(count, read.count) && parseUlong(present, read.present, 16) && read.count >= 1 &&
        read.count <= 16)
      layout = read;
  }
  return layout;
}

bool saveLayout(const std::string& dir, const Layout& layout) {
  std::ostringstream out;
  // `present` is written in hex and `count` in decimal, the same bases that loadLayout reads them
  // in.
  out << "slots " << layout.count << ' ' << std::hex << layout.present << '\n';
  return makeStateDirectory(dir) && writeFileAtomic(dir + "/slots", out.str());
}

std::string armedFile(const std::string& dir) { return dir + "/armed"; }

// One line a control, with the process that armed it:
//   fail <pid> <started> <function> <calls to let pass> <code in hex>
//   twins <pid> <started> <count>
//   otherkey <pid> <started> <count>
// A line that does not read so arms nothing.
ArmedControls loadArmed(const std::string& dir) {
  // A line whose kind, pid or start time does not parse is skipped. For "twins" and "otherkey" a
  // later valid line replaces an earlier one, while "fail" lines add up.
  ArmedControls armed;
  std::string text;
  bool missing = false;
  if (!readFile(armedFile(dir), text, missing)) return armed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, pid, started, first, second, third;
    Armer by;
    if (!(words >> kind >> pid >> started) || !parseUlong(pid, by.pid) ||
        !parseUlong(started, by.started))
      continue;
    CK_ULONG remaining = 0, rv = 0, count = 0;
    if (kind == "fail" && words >> first >> second >> third && knownFunctionName(first) &&
        parseUlong(second, remaining) && parseUlong(third, rv, 16)) {
      armed.failures.push_back({by, first, remaining, rv});
    } else if (kind == "twins" && words >> first && parseUlong(first, count)) {
      armed.twinsBy = by;
      armed.twins = count;
    } else if (kind == "otherkey" && words >> first && parseUlong(first, count)) {
      armed.otherKeyBy = by;
      armed.otherKey = count;
    }
  }
  return armed;
}

bool saveArmed(const std::string& dir, const ArmedControls& armed) {
  const std::string path = armedFile(dir);
  // With nothing armed the file is removed, and a file that is already gone counts as success.
  if (armed.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  std::ostringstream out;
  for (const ArmedFailure& f : armed.failures)
    out << "fail " << f.by.pid << ' ' << f.by.started << ' ' << f.function << ' ' << f.remaining
        << ' ' << std::hex << f.rv << std::dec << '\n';
  if (armed.twins > 0)
    out << "twins " << armed.twinsBy.pid << ' ' << armed.twinsBy.started << ' ' << armed.twins
        << '\n';
  if (armed.otherKey > 0)
    out << "otherkey " << armed.otherKeyBy.pid << ' ' << armed.otherKeyBy.started << ' '
        << armed.otherKey << '\n';
  return makeStateDirectory(dir) && writeFileAtomic(path, out.str());
}

// The text ends with "end" so that loadToken can tell a complete file from a cut-short one.
bool saveToken(const std::string& dir, CK_SLOT_ID slot, const Token& token) {
  std::ostringstream out;
  out << kTokenMagic << '\n';
  out << "initialized " << (token.initialized ? 1 : 0) << '\n';
  out << "label " << hexField(Bytes(token.label.begin(), token.label.end())) << '\n';
  out << "serial " << hexField(Bytes(token.serial.begin(), token.serial.end())) << '\n';
  if (token.so.set) out << pinLine("so", token.so);
  if (token.user.set) out << pinLine("user", token.user);
  out << "next-handle " << token.nextHandle << '\n';
  for (const Object& object : token.objects) {
    out << "object " << object.handle << '\n';
    for (const auto& [type, value] : object.attributes)
      out << "a " << std::hex << type << std::dec << ' ' << hexField(value) << '\n';
  }
  out << "end\n";
  return makeStateDirectory(dir) && writeFileAtomic(tokenFile(dir, slot), out.str());
}

std::optional<Token> loadToken(const std::string& dir, CK_SLOT_ID slot) {
  std::string text;
  bool missing = false;
  // A file that is absent, as opposed to refused or unreadable, gives a new uninitialised token
  // with a blank 32-space label and a random serial. It is written at once, and if that write
  // fails, no token is returned.
  if (!readFile(tokenFile(dir, slot), text, missing)) {
    if (!missing) return std::nullopt;
    Token fresh;
    fresh.label.assign(32, ' ');
    fresh.serial = newSerial();
    if (!saveToken(dir, slot, fresh)) return std::nullopt;
    return fresh;
  }

  Token token;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kTokenMagic) return std::nullopt;
  bool ended = false;
  Object* current = nullptr;
  // Any line that is unknown or malformed rejects the whole file, so a damaged file is never read
  // in part.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    Bytes bytes;
    CK_ULONG number = 0;
    if (key == "initialized" && args.size() == 1 && parseUlong(args[0], number)) {
      token.initialized = number != 0;
    } else if (key == "label" && args.size() == 1 && unhexField(args[0], bytes) &&
               bytes.size() == 32) {
      token.label.assign(bytes.begin(), bytes.end());
    } else if (key == "serial" && args.size() == 1 && unhexField(args[0], bytes) &&
               bytes.size() == 16) {
      token.serial.assign(bytes.begin(), bytes.end());
    } else if (key == "pin" && args.size() == 6 && (args[0] == "so" || args[0] == "user")) {
      Pin pin;
      CK_ULONG iterations = 0;
      pin.set = true;
      // The iteration count must be between 1 and 10,000,000 and the hash exactly 32 bytes, the
      // size pinKeys produces.
      if (!parseUlong(args[1], iterations) || iterations == 0 || iterations > 10000000 ||
          !unhexField(args[2], pin.salt) || !unhexField(args[3], pin.hash) ||
          pin.hash.size() != 32 || !parseUlong(args[4], pin.triesLeft) ||
          !unhexField(args[5], pin.sealedTokenKey))
        return std::nullopt;
      pin.iterations = static_cast<uint32_t>(iterations);
      (args[0] == "so" ? token.so : token.user) = pin;
    } else if (key == "next-handle" && args.size() == 1 && parseUlong(args[0], number) &&
               number > 0) {
      token.nextHandle = number;
    } else if (key == "object" && args.size() == 1 && parseUlong(args[0], number) && number) {
      token.objects.emplace_back();
      current = &token.objects.back();
      current->handle = number;
    } else if (key == "a" && args.size() == 2 && current && parseUlong(args[0], number, 16) &&
               unhexField(args[1], bytes)) {
      current->attributes[number] = std::move(bytes);
    } else if (key == "end" && args.empty()) {
      ended = true;
      break;
    } else {
      return std::nullopt;
    }
  }
  // A file cut short is never taken for a token without its last objects.
  if (!ended || token.label.size() != 32 || token.serial.size() != 16) return std::nullopt;
  // Every stored handle must be below next-handle, and a file that breaks this is refused whole.
  for (const Object& object : token.objects)
    if (object.handle >= token.nextHandle) return std::nullopt;
  // Objects are looked up by halving, which wants them in handle order: the order in which they
  // are made, and so the order of every file written here; a file written otherwise is put in it.
  std::stable_sort(token.objects.begin(), token.objects.end(),
                   [](const Object& a, const Object& b) { return a.handle < b.handle; });
  return token;
}

void Secret::clear() {
  // The bytes are overwritten before the vector is emptied, because clear() alone would leave them
  // in freed memory.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Secret newTokenKey() {
  Bytes key(32);
  // A failed draw gives an empty Secret, which makePin refuses.
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) return Secret();
  return Secret(std::move(key));
}

// The sealed layout is a 12-byte random IV, then the ciphertext (GCM keeps the plain length), then
// a 16-byte tag. A 32-byte token key therefore seals to 12 + 32 + 16 = 60 bytes.
bool seal(const Secret& key, const Bytes& plain, Bytes& sealed) {
  if (key.bytes().size() != 32) return false;
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  sealed.assign(kIv + plain.size() + kTag, 0);
  int n = 0, m = 0;
  return cipher && ctx && RAND_bytes(sealed.data(), kIv) == 1 &&
         EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.bytes().data(), sealed.data(), nullptr) ==
             1 &&
         EVP_EncryptUpdate(ctx.get(), sealed.data() + kIv, &n, plain.data(),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kIv + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                             sealed.data() + kIv + plain.size()) == 1;
}

bool unseal(const Secret& key, const Bytes& sealed, Secret& plain) {
  // Anything shorter than 28 bytes cannot hold both the IV and the tag. GCM's final step fails
  // when the tag does not match, so a wrong key or altered bytes return false.
  if (key.bytes().size() != 32 || sealed.size() < kIv + kTag) return false;
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(sealed.size() - kIv - kTag);
  Bytes tag(sealed.end() - kTag, sealed.end());
  int n = 0, m = 0;
  bool ok = cipher && ctx &&
            EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.bytes().data(), sealed.data(),
                                nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data() + kIv,
                              static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) == 1;
  // Partly decrypted bytes are wiped on failure, and `plain` keeps its old value.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  plain = Secret(std::move(out));
  return true;
}

Pin makePin(const unsigned char* pin, size_t length, const Secret& tokenKey) {
  Pin out;
  // Each PIN gets a fresh 16-byte salt, the full iteration count and the full number of tries.
  out.salt.assign(16, 0);
  out.iterations = kPinIterations;
  out.triesLeft = DOVEL_TOKEN_PIN_TRIES;
  Secret sealingKey;
  // An empty token key or any failed step returns Pin{}, whose `set` stays false.
  if (tokenKey.empty() || RAND_bytes(out.salt.data(), static_cast<int>(out.salt.size())) != 1 ||
      !pinKeys(pin, length, out.salt, out.iterations, out.hash, sealingKey) ||
      !seal(sealingKey, tokenKey.bytes(), out.sealedTokenKey))
    return Pin{};
  out.set = true;
  return out;
}

bool checkPin(const Pin& stored, const unsigned char* pin, size_t length, Secret& tokenKey) {
  Bytes check;
  Secret sealingKey;
  if (!stored.set || !pinKeys(pin, length, stored.salt, stored.iterations, check, sealingKey) ||
      check.size() != stored.hash.size() ||
      CRYPTO_memcmp(check.data(), stored.hash.data(), check.size()) != 0)
    return false;
  // A matching PIN still returns true when the token key cannot be unsealed; `tokenKey` is then
  // left empty, and callers must check it.
  if (!unseal(sealingKey, stored.sealedTokenKey, tokenKey)) tokenKey.clear();
  return true;
}

}  // namespace dovel::softtoken
