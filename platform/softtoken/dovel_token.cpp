// dovel-token: sets up soft GOST tokens through the libraries' own PKCS#11 interface.
//
//   dovel-token [--module qvpkcs11|rtPKCS11ZMR|PATH] [--slot N] COMMAND [options]
//     init        --label L                       initialise the token, its SO PIN and user PIN
//     keygen      --id ID [--paramset A]          GOST R 34.10-2001 key pair on the token
//     pubkey      --id ID --out FILE              public key as PEM SubjectPublicKeyInfo
//     import-cert --id ID --file FILE             store a certificate (DER or PEM)
//     list        [--login]                       list every object
//     sign        --id ID --in FILE --out FILE [--detached]
//                                                 PKCS#7 signature through the vendor extension
//     request     --id ID --subject "CN=..,O=.." --out FILE
//                                                 PKCS#10 request through the vendor extension
//
// PINs never come from the command line, where every user of the machine can read them: they
// are read from --pin-file/--so-pin-file, from standard input (--pin-stdin), or asked for on the
// terminal without echo. Ids are texts whose bytes are the objects' CKA_ID; the labels are
// those the plug-in looks for.
//
// This file holds the frame of the tool: failures in words, the library and its sessions, PINs
// and files, the command table and the command line; what each command does on the token is in
// dovel_token_commands.cpp.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ckrname.h"
#include "cli.h"
#include "dovel_token_control.h"
#include "dovel_token_tool.h"
#include "escape.h"
#include "winapi.h"

namespace dovel::tokentool {

using dovel::win::quoteUtf8;

namespace {

std::string codeName(CK_RV rv) {
  if (const char* name = ckrKnownName(rv)) return name;
  char code[32];
  std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
  return code;
}

// Resolves the running program's own path through /proc/self/exe and keeps everything up to and
// including the last slash, e.g. "/opt/dovel/bin/dovel-token" gives "/opt/dovel/bin/". If readlink
// fails, the result is "./". If the path has no slash, rfind gives npos, npos + 1 wraps to 0, and
// the result is empty.
std::string ownDirectory() {
  char path[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length n
  // rather than from a zero-terminated buffer.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

// What a wrong PIN leaves: the soft token tells the count, other libraries only their flags.
std::string triesLeft(const Library& lib, CK_SLOT_ID slot, CK_USER_TYPE user) {
  // The vendor control extension, when the library has one, reports the exact remaining count.
  // Other libraries only show the PKCS#11 flags read below.
  CK_ULONG tries = 0;
  if (lib.control && lib.control->getPinTries(slot, user, &tries) == CKR_OK)
    return ", " + std::to_string(tries) + (tries == 1 ? " try left" : " tries left");
  CK_TOKEN_INFO info{};
  if (lib.f->C_GetTokenInfo(slot, &info) == CKR_OK) {
    // The final-try flag is tested before the count-low flag, so a token that sets both reports
    // the more precise "1 try left".
    CK_FLAGS final = user == CKU_SO ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    CK_FLAGS low = user == CKU_SO ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    if (info.flags & final) return ", 1 try left";
    if (info.flags & low) return ", few tries left";
  }
  // Neither source gave anything, so the message about the wrong PIN simply carries no count.
  return "";
}

}  // namespace

// Gives a known cause together with the code's name, as "cause (name)". A code missing from the
// table gives only its name, or its hex value when ckrKnownName has no name for it.
std::string describe(CK_RV rv) {
  static const std::map<CK_RV, const char*> causes = {
      {CKR_SLOT_ID_INVALID, "there is no such slot (see --slot)"},
      {CKR_TOKEN_NOT_PRESENT, "there is no token in the slot"},
      {CKR_TOKEN_NOT_RECOGNIZED, "the token in the slot is not recognised"},
      {CKR_USER_PIN_NOT_INITIALIZED,
       "the token has no user PIN yet: initialise it with init first"},
      {CKR_USER_NOT_LOGGED_IN, "this needs a login"},
      {CKR_PIN_INCORRECT, "wrong PIN"},
      {CKR_PIN_LOCKED, "the PIN is locked after too many wrong tries"},
      {CKR_PIN_LEN_RANGE, "the PIN's length is outside what the token accepts"},
      {CKR_PIN_INVALID, "the PIN has characters the token does not accept"},
      {CKR_DEVICE_MEMORY, "the token is full"},
      {CKR_TOKEN_WRITE_PROTECTED, "the token is write-protected"},
      {CKR_FUNCTION_NOT_SUPPORTED, "the library does not support this"},
      {CKR_DEVICE_REMOVED, "the token was removed"},
      {CKR_DATA_LEN_RANGE, "the data's length is outside what the token accepts"},
      {CKR_TEMPLATE_INCONSISTENT, "the token refused the object's attributes"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "the token refused an attribute's value"},
  };
  auto it = causes.find(rv);
  return it == causes.end() ? codeName(rv) : std::string(it->second) + " (" + codeName(rv) + ")";
}

// Every PKCS#11 call in the tool goes through this check, so each failure reads "cannot <what>:
// <cause>". For example, check(rv, "search the token") with CKR_DEVICE_REMOVED reads "cannot
// search the token: the token was removed (...)".
void check(CK_RV rv, const std::string& what) {
  if (rv != CKR_OK) throw Failure{"cannot " + what + ": " + describe(rv)};
}

// A module given without a slash is looked up beside the executable with ".so" appended, so
// "qvpkcs11" becomes "<own directory>qvpkcs11.so". Anything that contains a slash is used as the
// path unchanged.
Library::Library(const std::string& module) {
  std::string path =
      module.find('/') == std::string::npos ? ownDirectory() + module + ".so" : module;
  // The choice of vendor rests only on this substring of the path. Library::symbol uses it to
  // choose between the two sets of extension names.
  rutoken = path.find("rtPKCS11ZMR") != std::string::npos;
  // RTLD_NOW resolves every symbol while loading, so a library with unresolved dependencies fails
  // here with dlerror's text rather than later in the middle of a command.
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw Failure{"cannot load " + path + ": " + dlerror()};
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (!get) throw Failure{path + " is not a PKCS#11 library: it has no C_GetFunctionList"};
  // This fills f. Every later call in the tool goes through this function list.
  check(get(&f), "get the function list");
  check(f->C_Initialize(nullptr), "initialise " + path);
  // This is set only after C_Initialize succeeds, so the destructor calls C_Finalize only on a
  // library that was initialised.
  initialized = true;
  // The control extension is optional. When its entry point fails, control is set to null, and
  // triesLeft then falls back to the token flags.
  auto controlOf =
      reinterpret_cast<DovelTokenControlFunction>(dlsym(handle, DOVEL_TOKEN_CONTROL_NAME));
  if (controlOf && controlOf(&control) != CKR_OK) control = nullptr;
}

Library::~Library() {
  // C_Finalize has to run before dlclose, because f points into the library's code, which dlclose
  // may unmap.
  if (initialized) f->C_Finalize(nullptr);
  if (handle) dlclose(handle);
}

void* Library::symbol(const char* zeltak, const char* rutokenName) const {
  // The same extension has a different exported name in each vendor's library. The rutoken flag
  // set in the constructor picks which name is used.
  const char* name = rutoken ? rutokenName : zeltak;
  void* s = dlsym(handle, name);
  // The callers cast and call the result directly, so a missing symbol becomes a Failure here
  // instead of a null pointer.
  if (!s) throw Failure{std::string("the library has no extension ") + name};
  return s;
}

Session::Session(const Library& l, CK_SLOT_ID s) : lib(l), slot(s) {
  // PKCS#11 requires CKF_SERIAL_SESSION on every session. The session is read-write because
  // commands create and destroy objects through it.
  check(lib.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
        "open a session in slot " + std::to_string(slot));
}

Session::~Session() {
  // Logout runs even when no login took place. Its result and that of C_CloseSession are ignored,
  // so the destructor never throws.
  lib.f->C_Logout(h);
  lib.f->C_CloseSession(h);
}

void Session::login(CK_USER_TYPE user, const std::string& pin) {
  // The PIN is passed with its length, so no terminating zero is needed. The const_cast is there
  // only because the C interface takes a non-const pointer.
  CK_RV rv = lib.f->C_Login(h, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                            pin.size());
  const char* who = user == CKU_SO ? "log in as the SO" : "log in";
  // Only a wrong PIN gets the remaining tries added, e.g. "cannot log in: wrong PIN, 2 tries left
  // (...)". Every other code goes through check.
  if (rv == CKR_PIN_INCORRECT)
    throw Failure{std::string("cannot ") + who + ": wrong PIN" + triesLeft(lib, slot, user) + " (" +
                  codeName(rv) + ")"};
  check(rv, who);
}

std::vector<CK_OBJECT_HANDLE> Session::find(std::vector<CK_ATTRIBUTE> tmpl) {
  // An empty template matches every object the session can see. cmdList relies on this.
  check(lib.f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), "search the token");
  std::vector<CK_OBJECT_HANDLE> out;
  CK_RV rv = CKR_OK;
  // Handles are fetched in chunks of 64 until a call returns none. For example, 150 matches come
  // back as 64, 64 and 22, and then a call that returns 0 ends the loop.
  for (;;) {
    CK_OBJECT_HANDLE chunk[64];
    CK_ULONG n = 0;
    rv = lib.f->C_FindObjects(h, chunk, 64, &n);
    if (rv != CKR_OK || n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  // C_FindObjectsFinal runs even after a failed C_FindObjects, so the session can start another
  // search. The error is only thrown after that.
  lib.f->C_FindObjectsFinal(h);
  check(rv, "search the token");
  return out;
}

// Uses the two-step PKCS#11 read: first the length with a null buffer, then the value into a
// buffer of that size. A zero length leaves value empty.
CK_RV Session::attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, Bytes& value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = lib.f->C_GetAttributeValue(h, o, &a, 1);
  if (rv != CKR_OK) return rv;
  // An attribute that is sensitive or missing reports CK_UNAVAILABLE_INFORMATION as its length.
  // That would be far too large to allocate, so it is turned into an error instead.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_GENERAL_ERROR;
  value.assign(a.ulValueLen, 0);
  a.pValue = value.data();
  return lib.f->C_GetAttributeValue(h, o, &a, 1);
}

std::vector<CK_OBJECT_HANDLE> Session::keysOf(CK_OBJECT_CLASS cls, const std::string& id) {
  // The search is on class and id only, with no label or CKA_TOKEN, so it also finds keys that
  // other programs made under the id.
  return find({{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}});
}

// Narrows the search to token objects with the plug-in's label. When several match, the first one
// found is taken.
CK_OBJECT_HANDLE Session::one(CK_OBJECT_CLASS cls, const char* label, const std::string& id,
                              const char* what) {
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                                    {CKA_ID, const_cast<char*>(id.data()), id.size()}};
  auto found = find(tmpl);
  if (found.empty())
    throw Failure{std::string("there is no ") + what + " with id " + quoteUtf8(id) +
                  " on the token"};
  return found.front();
}

Bytes readFile(const std::string& path) {
  std::string content, why;
  // Turns cli's boolean-plus-reason results into the tool's Failure, and does the same for
  // writeFile below.
  if (!cli::readInputFile(path, content, why)) throw Failure{why};
  return Bytes(content.begin(), content.end());
}

void writeFile(const std::string& path, const unsigned char* data, size_t size) {
  std::string why;
  if (!cli::writeOutput(path, std::string(reinterpret_cast<const char*>(data), size), why))
    throw Failure{why};
}

// The PIN sources are tried in a fixed order: the file option, then standard input, then the
// terminal prompt. With no terminal and neither option, the result is a usage failure. cmdInit
// calls this for the SO PIN first, so with --pin-stdin the SO PIN is the first line read.
void readPin(const Command& c, bool so, cli::Secret& pin) {
  const char* who = so ? "SO PIN" : "user PIN";
  std::string file = c[so ? "so-pin-file" : "pin-file"], why;
  bool ok = true;
  if (!file.empty()) ok = cli::readSecretFile(kTool, file, pin.text, why);
  else if (c.has("pin-stdin")) ok = cli::readSecretLine(pin.text, why);
  else if (cli::interactive()) ok = cli::promptSecret(std::string(who) + ": ", pin.text, why);
  else
    throw Failure{std::string("no ") + who + ": give --" + (so ? "so-pin-file" : "pin-file") +
                      " FILE or --pin-stdin, or run on a terminal to be asked",
                  cli::kUsage};
  if (!ok) throw Failure{std::string("cannot read the ") + who + ": " + why};
  // An empty PIN is refused whatever its source, including an empty first line of a PIN file.
  if (pin.text.empty()) throw Failure{std::string("the ") + who + " is empty"};
}

namespace {

const char* const kUsageText =
    "usage: dovel-token [--module qvpkcs11|rtPKCS11ZMR|PATH] [--slot N] COMMAND [options]\n"
    "  init --label L                      initialise the token: SO PIN, then user PIN\n"
    "  keygen --id ID [--paramset A|B|C|XA|XB]\n"
    "                                      GOST R 34.10-2001 key pair (parameter set A unless "
    "given)\n"
    "  pubkey --id ID --out FILE           the public key as PEM, for a CA to certify\n"
    "  import-cert --id ID --file FILE     store a certificate (DER or PEM) beside the key\n"
    "  list [--login]                      every object (private ones only after a login)\n"
    "  sign --id ID --in FILE --out FILE [--detached]\n"
    "                                      PKCS#7 signature (DER) made on the token\n"
    "  request --id ID --subject NAME=VALUE,... --out FILE\n"
    "                                      PKCS#10 request (DER) signed by the token's key\n"
    "PINs are never taken from the command line. Commands that need one read it from\n"
    "  --pin-file FILE        the user PIN, first line of FILE (init: also --so-pin-file FILE)\n"
    "  --pin-stdin            one PIN per line on standard input (init: SO PIN first)\n"
    "or ask for it on the terminal without showing it.\n"
    "The module is a name in dovel-token's own directory or a path; the slot is 0 unless given.\n"
    "Token state lives in $DOVEL_TOKEN_DIR (default ~/.dovel/token).\n";

struct CommandSpec {
  // The handler run for the command, and the options it accepts. --module and --slot are handled
  // for every command in commandLine and are not listed in these sets.
  void (*run)(Library&, const Command&);
  std::set<std::string> required;
  std::set<std::string> optional;
};

const std::map<std::string, CommandSpec>& commands() {
  // The table is a function-local static, so it is built on first use.
  static const std::map<std::string, CommandSpec> table = {
      {"init", {cmdInit, {"label"}, {"pin-file", "so-pin-file", "pin-stdin"}}},
      {"keygen", {cmdKeygen, {"id"}, {"paramset", "pin-file", "pin-stdin"}}},
      {"pubkey", {cmdPubkey, {"id", "out"}, {}}},
      {"import-cert", {cmdImportCert, {"id", "file"}, {"pin-file", "pin-stdin"}}},
      {"list", {cmdList, {}, {"login", "pin-file", "pin-stdin"}}},
      {"sign", {cmdSign, {"id", "in", "out"}, {"detached", "pin-file", "pin-stdin"}}},
      {"request", {cmdRequest, {"id", "subject", "out"}, {"pin-file", "pin-stdin"}}},
  };
  return table;
}

bool validUtf8(const std::string& text) {
  // MultiByteToWideChar returns 0 for malformed input when MB_ERR_INVALID_CHARS is set, but it
  // also returns 0 for empty input. That is why the empty label is accepted separately.
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Checks the command line against the command's options; the parsed command or a refusal.
Command commandLine(const cli::Parsed& parsed, std::string& module) {
  // Only the command itself may appear as a bare word. Anything after it is most likely a
  // forgotten "--".
  if (parsed.words.size() > 1)
    throw Failure{
        "unexpected " + quoteUtf8(parsed.words[1]) + " after the command (options start with --)",
        cli::kUsage};
  Command c;
  c.name = parsed.words[0];
  auto spec = commands().find(c.name);
  if (spec == commands().end())
    throw Failure{"unknown command " + quoteUtf8(c.name) + " (try --help)", cli::kUsage};
  for (const auto& [name, value] : parsed.options) {
    // --pin and --so-pin are parsed only so that they can be refused here with the reason and the
    // ways that are allowed.
    if (name == "pin" || name == "so-pin")
      throw Failure{
          "--" + name +
              " is refused: a PIN on the command line can be read by every user of the machine; "
              "use --" +
              (name == "pin" ? "pin-file" : "so-pin-file") + " FILE, --pin-stdin or the prompt",
          cli::kUsage};
    if (name == "module") {
      if (value.empty()) throw Failure{"--module: the name is empty", cli::kUsage};
      module = value;
      continue;
    }
    if (name == "slot") {
      unsigned long slot = 0;
      // The slot may be any unsigned long. Failure text is left empty, so main adds no second
      // message to the one cli::number gives.
      if (!cli::number(kTool, "--" + name, value, 0, ULONG_MAX, slot))
        throw Failure{"", cli::kUsage};
      c.slot = slot;
      continue;
    }
    if (!spec->second.required.count(name) && !spec->second.optional.count(name))
      throw Failure{"option --" + name + " does not apply to " + c.name, cli::kUsage};
    // Each option may be given only once. A repeat would otherwise silently replace the earlier
    // value.
    if (c.has(name)) throw Failure{"option --" + name + " is given twice", cli::kUsage};
    c.options[name] = value;
  }
  for (const std::string& name : spec->second.required)
    if (c[name].empty()) throw Failure{c.name + " needs --" + name, cli::kUsage};
  if (c.has("paramset") && !paramSets().count(c["paramset"]))
    throw Failure{"--paramset: " + quoteUtf8(c["paramset"]) + " is not one of A, B, C, XA, XB",
                  cli::kUsage};
  if (c.has("label")) {
    const std::string& label = c["label"];
    if (!validUtf8(label)) throw Failure{"--label: the label is not valid UTF-8", cli::kUsage};
    // The token label is a 32-byte field that cmdInit pads with spaces. The limit counts bytes,
    // not characters, so a label of Cyrillic letters, at two bytes each in UTF-8, can have at most
    // 16 of them.
    if (label.size() > 32)
      throw Failure{
          "--label: the label is " + std::to_string(label.size()) + " bytes long; at most 32 fit",
          cli::kUsage};
  }
  // Only init may combine --pin-file with --pin-stdin, and then only without --so-pin-file: the SO
  // PIN comes from standard input and the user PIN from the file. In every other case one of the
  // two sources would go unused.
  if (c.has("pin-stdin") && c.has("pin-file") && (c.name != "init" || c.has("so-pin-file")))
    throw Failure{"give the PIN one way: --pin-file or --pin-stdin", cli::kUsage};
  std::string why;
  // An --out that cli::distinctOutput finds among the input or PIN files is refused before
  // anything is written.
  if (!cli::distinctOutput(c["out"], {c["in"], c["file"], c["pin-file"], c["so-pin-file"]}, why))
    throw Failure{why, cli::kUsage};
  return c;
}

}  // namespace
}  // namespace dovel::tokentool

using namespace dovel::tokentool;

int main(int argc, char** argv) {
  // Each entry is an option name and whether it takes a value. Which options apply to which
  // command is checked later against the command table.
  static const std::vector<cli::Option> options = {{"module", true},
                                                   {"slot", true},
                                                   {"label", true},
                                                   {"id", true},
                                                   {"paramset", true},
                                                   {"out", true},
                                                   {"file", true},
                                                   {"in", true},
                                                   {"subject", true},
                                                   {"detached", false},
                                                   {"login", false},
                                                   {"pin-file", true},
                                                   {"so-pin-file", true},
                                                   {"pin-stdin", false},
                                                   // Named only to be refused with the reason.
                                                   {"pin", true},
                                                   {"so-pin", true}};
  cli::Parsed parsed;
  // When cli::start returns anything other than kGoOn, its status is the tool's exit status, e.g.
  // after --help or a parse error.
  if (int status = cli::start(kTool, argc, argv, options, kUsageText, true, parsed);
      status != cli::kGoOn)
    return status;
  try {
    // qvpkcs11 is used unless --module names another module.
    std::string module = "qvpkcs11";
    // The command line is checked completely before the library is loaded, so a mistyped option
    // never initialises the token library.
    Command c = commandLine(parsed, module);
    Library lib(module);
    // lib stays alive for the whole command and is finalised and unloaded when this block ends,
    // before main returns.
    commands().at(c.name).run(lib, c);
  } catch (const Failure& f) {
    // A Failure with empty text means the reason was already printed, so only its status is
    // returned.
    if (!f.what.empty()) cli::error(kTool, f.what);
    return f.status;
  }
  return cli::kOk;
}
