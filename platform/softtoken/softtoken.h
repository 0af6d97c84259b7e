// Inner parts of the soft GOST token: token state, its files and the GOST arithmetic.
// Built once into a static core that both vendor libraries link; nothing here is exported.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atomicfile.h"

namespace dovel::softtoken {

using Bytes = std::vector<unsigned char>;

// What the vendor build supplies (vendor.cpp, compiled once per library).
struct Vendor {
  const char* libraryName;            // "qvpkcs11" or "rtPKCS11ZMR": also the state sub-directory
  const char* manufacturer;           // CK_INFO / CK_TOKEN_INFO manufacturerID
  const char* model;                  // CK_TOKEN_INFO model
  const char* const* extensionNames;  // the vendor's extension exports, null-terminated
  // First session handle: the two libraries hand out different handles, so that a handle taken
  // to the wrong library is refused there instead of naming one of its own sessions.
  CK_SESSION_HANDLE firstSession;
};
const Vendor& vendor();

// ---- objects and tokens ----

struct Object {
  CK_OBJECT_HANDLE handle = 0;
  CK_SESSION_HANDLE session = 0;  // owning session of a session object; 0 for token objects
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;

  const Bytes* find(CK_ATTRIBUTE_TYPE type) const;
  CK_ULONG ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG otherwise) const;
  bool flag(CK_ATTRIBUTE_TYPE type, bool otherwise) const;
  CK_OBJECT_CLASS objectClass() const { return ulong(CKA_CLASS, CK_UNAVAILABLE_INFORMATION); }
  bool isPrivate() const { return flag(CKA_PRIVATE, false); }
  bool isSensitive(CK_ATTRIBUTE_TYPE type) const;
};

// Key material that is wiped when it is dropped.
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes bytes) : bytes_(std::move(bytes)) {}
  ~Secret() { clear(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Secret& operator=(Secret&& other) noexcept {
    clear();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  void clear();
  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A PIN as the token keeps it: a salted slow hash, the retry counter, and the token key sealed
// under a key that only the PIN gives.
struct Pin {
  bool set = false;
  uint32_t iterations = 0;
  Bytes salt, hash;
  CK_ULONG triesLeft = 0;
  Bytes sealedTokenKey;
};

struct Token {
  bool initialized = false;
  std::string label;   // 32 bytes, blank-padded
  std::string serial;  // 16 characters
  Pin so, user;
  CK_OBJECT_HANDLE nextHandle = 1;
  std::vector<Object> objects;  // token objects only
};

struct Layout {
  CK_ULONG count = 1;
  CK_ULONG present = 1;
};

// ---- state files (store.cpp) ----

// $DOVEL_TOKEN_DIR/<library name>, else ~/.dovel/token/<library name>, made (mode 0700) and
// checked to be the user's private folder; empty when it is refused (the reason on stderr).
std::string stateDirectory();
// The state directory's name as stateDirectory() gives it, without making or checking it;
// empty when no home directory is known.
std::string stateDirectoryName();
// Creates the directory (and missing parents) with mode 0700 and checks it as above.
bool makeStateDirectory(const std::string& dir);
Layout loadLayout(const std::string& dir);
bool saveLayout(const std::string& dir, const Layout& layout);
// A missing file gives a new, uninitialised token with a fresh serial number (saved at once);
// an unreadable or malformed file gives nothing and is left untouched.
std::optional<Token> loadToken(const std::string& dir, CK_SLOT_ID slot);
bool saveToken(const std::string& dir, CK_SLOT_ID slot, const Token& token);
std::string tokenFile(const std::string& dir, CK_SLOT_ID slot);
// A crash leaves the old or the new file.
using dovel::win::writeFileAtomic;

// Controls a test armed (control.cpp), kept in the state directory's file "armed" so that they
// reach the library in every process; each names the process that armed it.
struct Armer {
  unsigned long pid = 0;
  unsigned long started = 0;  // the process's start time: a process id is given out again
  bool operator==(const Armer& o) const { return pid == o.pid && started == o.started; }
};
struct ArmedFailure {
  Armer by;
  std::string function;
  CK_ULONG remaining;  // calls to let pass before this one fails
  CK_RV rv;
};
struct ArmedControls {
  std::vector<ArmedFailure> failures;
  Armer twinsBy;
  CK_ULONG twins = 0;  // key pairs still to get a twin
  Armer otherKeyBy;
  CK_ULONG otherKey = 0;  // PKCS#7 signatures still to be made by another key of the id
  bool empty() const { return failures.empty() && twins == 0 && otherKey == 0; }
};
std::string armedFile(const std::string& dir);
// A missing or unreadable file arms nothing.
ArmedControls loadArmed(const std::string& dir);
// Nothing armed removes the file.
bool saveArmed(const std::string& dir, const ArmedControls& armed);

// ---- PINs and the token key (store.cpp) ----
// Private key values are kept sealed (AES-256-GCM) under the token key, a random key of each
// token that both PIN records hold sealed under their PIN.

Secret newTokenKey();
// A new record for `pin` that holds `tokenKey`; unset when it cannot be made.
Pin makePin(const unsigned char* pin, size_t length, const Secret& tokenKey);
// True when the PIN is right; `tokenKey` then holds the token key (empty if it cannot be opened).
bool checkPin(const Pin& stored, const unsigned char* pin, size_t length, Secret& tokenKey);
bool seal(const Secret& key, const Bytes& plain, Bytes& sealed);
bool unseal(const Secret& key, const Bytes& sealed, Secret& plain);

// ---- GOST R 34.10-2001 / 34.11-94 (gost.cpp) ----

// DER of the parameter set OIDs that keys may use (1.2.643.2.2.35.1-3, 1.2.643.2.2.36.0-1).
bool knownParamSet(const Bytes& oidDer);
extern const Bytes kParamSetA;     // 1.2.643.2.2.35.1
extern const Bytes kDigestParams;  // 1.2.643.2.2.30.1

// New key pair: private scalar as 32 bytes least significant first; public key as x then y,
// 32 bytes each, least significant first.
bool generateKeyPair(const Bytes& paramSet, Bytes& privateValue, Bytes& publicValue);
// Raw signature of a 32-byte hash, in the byte order of the GOST engine's signature encoding
// (s then r, each 32 bytes big-endian), so that it can be handed to the engine unchanged.
bool signHash(const Bytes& paramSet, const Bytes& privateValue, const unsigned char* hash,
              unsigned char signature[64]);

// The DER subject, issuer and serial number of a DER certificate; false when it does not parse.
bool certificateNames(const Bytes& der, Bytes& subject, Bytes& issuer, Bytes& serial);

class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  bool ok() const;
  bool update(const unsigned char* data, size_t length);
  bool finish(unsigned char out[32]);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- failure injection and call counting (control.cpp) ----

// Counts a call of `function`; true (and the code in rv) when an armed failure hits it. Reads
// the state directory only while this process knows of something armed there.
bool injectedFailure(const char* function, CK_RV& rv);
// Reads what is armed in the state directory, as C_Initialize does first: controls armed in
// another process reach this one so.
void lookForArmedControls();
// With the state directory `dir` locked: whether the key pair being generated gets a twin, and,
// once both are stored, one twin fewer to make.
bool twinArmed(const std::string& dir);
void twinStored(const std::string& dir);
// Whether the next PKCS#7 signature of the extension is to be made by another key of the id
// (otherKeySignatures), and the count of one so made.
bool otherKeySignatureArmed(const std::string& dir);
void otherKeySignatureMade(const std::string& dir);
// A standard PKCS#11 function's name or one of this library's extension names.
bool knownFunctionName(const std::string& name);
// A standard PKCS#11 function's name, "C_Initialize" ... "C_WaitForSlotEvent" (pkcs11_general.cpp).
bool standardFunctionName(const std::string& name);

}  // namespace dovel::softtoken
