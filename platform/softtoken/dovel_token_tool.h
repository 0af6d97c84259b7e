// What the two parts of dovel-token share: failures told in words, the PKCS#11 library and a
// session on one of its slots, the parsed command line with its PINs and files
// (dovel_token.cpp), and the commands that the command table runs (dovel_token_commands.cpp).
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "dovel_token_control.h"

namespace dovel::tokentool {

using Bytes = std::vector<unsigned char>;
namespace cli = dovel::cli;

inline const char* const kTool = "dovel-token";
// The labels that the plug-in looks for.
inline const char* const kCertificateLabel = "Certificate";
inline const char* const kPrivateKeyLabel = "Private Key";
inline const char* const kPublicKeyLabel = "Public Key";

// A refusal or failure; `status` is the exit status (cli::kUsage for a bad command line).
struct Failure {
  std::string what;
  int status = cli::kFailed;
};

// The usual causes of a failure in words, before the code's name.
std::string describe(CK_RV rv);
// Throws a Failure "cannot <what>: <cause>" unless `rv` is CKR_OK.
void check(CK_RV rv, const std::string& what);

// A PKCS#11 library, loaded and initialised for the life of the object.
struct Library {
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  DovelTokenControl* control = nullptr;  // only the project's soft token libraries have it
  bool rutoken = false;
  bool initialized = false;

  // A name in the tool's own directory, or a path.
  explicit Library(const std::string& module);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The vendor's extension export of that name; a Failure when the library has none.
  void* symbol(const char* zeltak, const char* rutokenName) const;
};

// A read-write session on a slot, logged out and closed at the end.
struct Session {
  const Library& lib;
  CK_SLOT_ID slot;
  CK_SESSION_HANDLE h = 0;

  Session(const Library& l, CK_SLOT_ID s);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void login(CK_USER_TYPE user, const std::string& pin);
  // Every object matching `tmpl`, however many there are.
  std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl);
  CK_RV attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, Bytes& value);
  // The keys of the class under the id: every key with that CKA_ID, whatever its label or
  // parameter set.
  std::vector<CK_OBJECT_HANDLE> keysOf(CK_OBJECT_CLASS cls, const std::string& id);
  // The first token object of the class with the label and id; a Failure naming `what` if none.
  CK_OBJECT_HANDLE one(CK_OBJECT_CLASS cls, const char* label, const std::string& id,
                       const char* what);
};

// The command line after parsing: the command, its options, and where its PINs come from.
struct Command {
  std::string name;
  CK_SLOT_ID slot = 0;
  std::map<std::string, std::string> options;
  bool has(const std::string& option) const { return options.count(option) != 0; }
  const std::string& operator[](const std::string& option) const {
    static const std::string none;
    auto it = options.find(option);
    return it == options.end() ? none : it->second;
  }
};

// Reads the user PIN (`so` false) or the SO PIN: from its file, else the next line of standard
// input with --pin-stdin, else a prompt on the terminal.
void readPin(const Command& c, bool so, cli::Secret& pin);
Bytes readFile(const std::string& path);
// Writes the whole file or, with a Failure, nothing.
void writeFile(const std::string& path, const unsigned char* data, size_t size);

// ---- the commands (dovel_token_commands.cpp)

// The parameter sets --paramset names, as the DER of their object identifiers.
const std::map<std::string, Bytes>& paramSets();

void cmdInit(Library& lib, const Command& c);
void cmdKeygen(Library& lib, const Command& c);
void cmdPubkey(Library& lib, const Command& c);
void cmdImportCert(Library& lib, const Command& c);
void cmdList(Library& lib, const Command& c);
void cmdSign(Library& lib, const Command& c);
void cmdRequest(Library& lib, const Command& c);

}  // namespace dovel::tokentool
