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
#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ckrname.h"
#include "cli.h"
#include "dovel_token_control.h"
#include "winapi.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace cli = dovel::cli;

const char* const kTool = "dovel-token";
const char* const kCertificateLabel = "Certificate";
const char* const kPrivateKeyLabel = "Private Key";
const char* const kPublicKeyLabel = "Public Key";

// A refusal or failure; `status` is the exit status (cli::kUsage for a bad command line).
struct Failure {
  std::string what;
  int status = cli::kFailed;
};

std::string codeName(CK_RV rv) {
  if (const char* name = ckrKnownName(rv)) return name;
  char code[32];
  std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
  return code;
}

// The usual causes of a failure in words, before the code's name.
std::string describe(CK_RV rv) {
  static const std::map<CK_RV, const char*> causes = {
      {CKR_SLOT_ID_INVALID, "there is no such slot (see --slot)"},
      {CKR_TOKEN_NOT_PRESENT, "there is no token in the slot"},
      {CKR_TOKEN_NOT_RECOGNIZED, "the token in the slot is not recognised"},
      {CKR_USER_PIN_NOT_INITIALIZED, "the token has no user PIN yet: initialise it with init first"},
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

void check(CK_RV rv, const std::string& what) {
  if (rv != CKR_OK) throw Failure{"cannot " + what + ": " + describe(rv)};
}

std::string ownDirectory() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

struct Library {
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  DovelTokenControl* control = nullptr;  // only the project's soft token libraries have it
  bool rutoken = false;
  bool initialized = false;

  explicit Library(const std::string& module) {
    std::string path = module.find('/') == std::string::npos ? ownDirectory() + module + ".so" : module;
    rutoken = path.find("rtPKCS11ZMR") != std::string::npos;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw Failure{"cannot load " + path + ": " + dlerror()};
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get) throw Failure{path + " is not a PKCS#11 library: it has no C_GetFunctionList"};
    check(get(&f), "get the function list");
    check(f->C_Initialize(nullptr), "initialise " + path);
    initialized = true;
    auto controlOf = reinterpret_cast<DovelTokenControlFunction>(dlsym(handle, DOVEL_TOKEN_CONTROL_NAME));
    if (controlOf && controlOf(&control) != CKR_OK) control = nullptr;
  }
  ~Library() {
    if (initialized) f->C_Finalize(nullptr);
    if (handle) dlclose(handle);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void* symbol(const char* zeltak, const char* rutokenName) const {
    const char* name = rutoken ? rutokenName : zeltak;
    void* s = dlsym(handle, name);
    if (!s) throw Failure{std::string("the library has no extension ") + name};
    return s;
  }
};

// What a wrong PIN leaves: the soft token tells the count, other libraries only their flags.
std::string triesLeft(const Library& lib, CK_SLOT_ID slot, CK_USER_TYPE user) {
  CK_ULONG tries = 0;
  if (lib.control && lib.control->getPinTries(slot, user, &tries) == CKR_OK)
    return ", " + std::to_string(tries) + (tries == 1 ? " try left" : " tries left");
  CK_TOKEN_INFO info{};
  if (lib.f->C_GetTokenInfo(slot, &info) == CKR_OK) {
    CK_FLAGS final = user == CKU_SO ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    CK_FLAGS low = user == CKU_SO ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    if (info.flags & final) return ", 1 try left";
    if (info.flags & low) return ", few tries left";
  }
  return "";
}

struct Session {
  const Library& lib;
  CK_SLOT_ID slot;
  CK_SESSION_HANDLE h = 0;
  Session(const Library& l, CK_SLOT_ID s) : lib(l), slot(s) {
    check(lib.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
          "open a session in slot " + std::to_string(slot));
  }
  ~Session() {
    lib.f->C_Logout(h);
    lib.f->C_CloseSession(h);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void login(CK_USER_TYPE user, const std::string& pin) {
    CK_RV rv = lib.f->C_Login(h, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    const char* who = user == CKU_SO ? "log in as the SO" : "log in";
    if (rv == CKR_PIN_INCORRECT)
      throw Failure{std::string("cannot ") + who + ": wrong PIN" + triesLeft(lib, slot, user) + " (" + codeName(rv) + ")"};
    check(rv, who);
  }
  // Every object matching `tmpl`, however many there are.
  std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl) {
    check(lib.f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), "search the token");
    std::vector<CK_OBJECT_HANDLE> out;
    CK_RV rv = CKR_OK;
    for (;;) {
      CK_OBJECT_HANDLE chunk[64];
      CK_ULONG n = 0;
      rv = lib.f->C_FindObjects(h, chunk, 64, &n);
      if (rv != CKR_OK || n == 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    lib.f->C_FindObjectsFinal(h);
    check(rv, "search the token");
    return out;
  }
  CK_RV attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, Bytes& value) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = lib.f->C_GetAttributeValue(h, o, &a, 1);
    if (rv != CKR_OK) return rv;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_GENERAL_ERROR;
    value.assign(a.ulValueLen, 0);
    a.pValue = value.data();
    return lib.f->C_GetAttributeValue(h, o, &a, 1);
  }
  CK_OBJECT_HANDLE one(CK_OBJECT_CLASS cls, const char* label, const std::string& id, const char* what) {
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                                      {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    auto found = find(tmpl);
    if (found.empty()) throw Failure{std::string("there is no ") + what + " with id \"" + id + "\" on the token"};
    return found.front();
  }
};

Bytes readFile(const std::string& path) {
  std::string content, why;
  if (!cli::readInputFile(path, content, why)) throw Failure{why};
  return Bytes(content.begin(), content.end());
}

void writeFile(const std::string& path, const unsigned char* data, size_t size) {
  std::string why;
  if (!cli::writeOutput(path, std::string(reinterpret_cast<const char*>(data), size), why)) throw Failure{why};
}

const std::map<std::string, Bytes>& paramSets() {
  static const std::map<std::string, Bytes> sets = {
      {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
      {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
      {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
      {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
      {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}}};
  return sets;
}

std::string paramSetName(const Bytes& der) {
  for (const auto& [name, value] : paramSets())
    if (value == der) return name;
  throw Failure{"the key on the token has a parameter set this tool does not know"};
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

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
  if (pin.text.empty()) throw Failure{std::string("the ") + who + " is empty"};
}

void cmdInit(Library& lib, const Command& c) {
  const std::string& label = c["label"];
  cli::Secret so, pin;
  readPin(c, true, so);
  readPin(c, false, pin);
  unsigned char field[32];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, label.data(), label.size());
  check(lib.f->C_InitToken(c.slot, reinterpret_cast<CK_UTF8CHAR*>(so.text.data()), so.text.size(), field),
        "initialise the token");
  Session s(lib, c.slot);
  s.login(CKU_SO, so.text);
  check(lib.f->C_InitPIN(s.h, reinterpret_cast<CK_UTF8CHAR*>(pin.text.data()), pin.text.size()),
        "set the user PIN");
  std::printf("token in slot %lu initialised, label \"%s\"\n", static_cast<unsigned long>(c.slot), label.c_str());
}

// What became of a new key pair that had to go: removed, or the reason it (or a half) stays.
std::string removeNewKeyPair(Session& s, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey) {
  CK_RV first = CKR_OK;
  for (CK_OBJECT_HANDLE key : {privateKey, publicKey}) {
    CK_RV rv = s.lib.f->C_DestroyObject(s.h, key);
    if (first == CKR_OK) first = rv;
  }
  return first == CKR_OK ? "the new key pair was removed"
                         : "the new key pair could not be removed whole: " + describe(first);
}

// Another program may make a pair under the same id between the check before generating and the
// generation. Whichever pair sees another private key under its id gives the id up (the plug-in
// keeps the same rule): of two pairs, the later one to look always sees the earlier, so at most
// one keeps the id. A search that fails cannot tell, so the new pair goes then as well.
void keepOnlyUnderOwnId(Session& s, const std::string& id, CK_OBJECT_HANDLE publicKey,
                        CK_OBJECT_HANDLE privateKey) {
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  size_t holders = 0;
  try {
    holders = s.find({{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, const_cast<char*>(id.data()), id.size()}})
                  .size();
  } catch (const Failure& f) {
    throw Failure{f.what + "; " + removeNewKeyPair(s, publicKey, privateKey)};
  }
  if (holders > 1)
    throw Failure{"another key pair took id \"" + id + "\" while this one was generated; " +
                  removeNewKeyPair(s, publicKey, privateKey) + "; choose another id"};
}

void cmdKeygen(Library& lib, const Command& c) {
  std::string id = c["id"];
  Bytes params = paramSets().at(c.has("paramset") ? c["paramset"] : "A");
  cli::Secret pin;
  readPin(c, false, pin);
  Session s(lib, c.slot);
  s.login(CKU_USER, pin.text);
  // A second key pair under one id would make every later lookup by id ambiguous.
  auto used = s.find({{CKA_ID, id.data(), id.size()}});
  if (!used.empty())
    throw Failure{"id \"" + id + "\" is already used on the token (" + std::to_string(used.size()) +
                  (used.size() == 1 ? " object" : " objects") + "); choose another id"};
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  std::vector<CK_ATTRIBUTE> pub = {
      {CKA_CLASS, &pubClass, sizeof pubClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(kPublicKeyLabel), std::strlen(kPublicKeyLabel)},
      {CKA_GOSTR3410_PARAMS, params.data(), params.size()},
      {CKA_ID, id.data(), id.size()}};
  std::vector<CK_ATTRIBUTE> priv = {
      {CKA_CLASS, &privClass, sizeof privClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(kPrivateKeyLabel), std::strlen(kPrivateKeyLabel)},
      {CKA_GOSTR3410_PARAMS, params.data(), params.size()},
      {CKA_ID, id.data(), id.size()}};
  CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hp = 0, hq = 0;
  check(lib.f->C_GenerateKeyPair(s.h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hq),
        "generate the key pair");
  keepOnlyUnderOwnId(s, id, hp, hq);
  std::printf("key pair generated, id \"%s\", parameter set %s\n", id.c_str(),
              (c.has("paramset") ? c["paramset"] : std::string("A")).c_str());
}

// The token's public key as a key object of the GOST engine, for PEM output.
void cmdPubkey(Library& lib, const Command& c) {
  std::string id = c["id"], out = c["out"];
  Session s(lib, c.slot);
  CK_OBJECT_HANDLE key = s.one(CKO_PUBLIC_KEY, kPublicKeyLabel, id, "public key");
  Bytes value, params;
  check(s.attribute(key, CKA_VALUE, value), "read the public key with id \"" + id + "\"");
  check(s.attribute(key, CKA_GOSTR3410_PARAMS, params), "read the parameter set of the key with id \"" + id + "\"");
  if (value.size() != 64)
    throw Failure{"the public key with id \"" + id + "\" is " + std::to_string(value.size()) +
                  " bytes long, not 64: it is not a GOST R 34.10-2001 key"};

  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
  std::unique_ptr<ENGINE, decltype(&ENGINE_free)> found(ENGINE_by_id("gost"), &ENGINE_free);
  if (!found || !ENGINE_init(found.get())) throw Failure{"the GOST engine of OpenSSL is not available"};
  std::unique_ptr<ENGINE, decltype(&ENGINE_finish)> engineRef(found.get(), &ENGINE_finish);
  ENGINE* engine = engineRef.get();
  ENGINE_register_pkey_asn1_meths(engine);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  std::string set = paramSetName(params);
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", set.c_str()) <= 0 || EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
    throw Failure{"cannot make a key object of the GOST engine"};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, &EVP_PKEY_free);
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey.get()));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_lebin2bn(value.data(), 32, nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_lebin2bn(value.data() + 32, 32, nullptr), &BN_free);
  if (!ec || !x || !y || EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) != 1)
    throw Failure{"the public key with id \"" + id + "\" is not on its curve"};
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), pkey.get()) != 1) throw Failure{"cannot encode the public key"};
  char* data = nullptr;
  long size = BIO_get_mem_data(pem.get(), &data);
  writeFile(out, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(size));
  std::printf("public key of id \"%s\" written to %s\n", id.c_str(), out.c_str());
}

// The GOST R 34.10-2001 public key a certificate carries, as the token keeps it in CKA_VALUE
// (the 64 bytes of the subjectPublicKey's OCTET STRING), and its subject in one line; the key is
// empty when the certificate has no such key.
void certificateKey(const Bytes& der, Bytes& key, std::string& subject) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  key.clear();
  if (!cert) return;
  std::unique_ptr<BIO, decltype(&BIO_free)> name(BIO_new(BIO_s_mem()), &BIO_free);
  if (name && X509_NAME_print_ex(name.get(), X509_get_subject_name(cert.get()), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* text = nullptr;
    long size = BIO_get_mem_data(name.get(), &text);
    if (text && size > 0) subject.assign(text, static_cast<size_t>(size));
  }
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  if (!bits) return;
  const unsigned char* q = bits->data;
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(
      d2i_ASN1_OCTET_STRING(nullptr, &q, bits->length), &ASN1_OCTET_STRING_free);
  if (value) key.assign(value->data, value->data + value->length);
}

void cmdImportCert(Library& lib, const Command& c) {
  std::string id = c["id"];
  Bytes der;
  std::string why;
  if (!cli::readCertificateFile(c["file"], der, why)) throw Failure{why};
  cli::Secret pin;
  readPin(c, false, pin);
  Session s(lib, c.slot);
  s.login(CKU_USER, pin.text);
  // A certificate stored beside another key pair would have every signature under this id
  // refused by whoever checks it.
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  auto keys = s.find({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id.data(), id.size()}});
  if (keys.empty())
    throw Failure{"there is no key pair with id \"" + id + "\" on the token for the certificate (keygen makes one)"};
  Bytes certified, held;
  std::string subject;
  certificateKey(der, certified, subject);
  check(s.attribute(keys.front(), CKA_VALUE, held), "read the public key with id \"" + id + "\"");
  if (certified.empty() || certified != held)
    throw Failure{"the certificate of \"" + subject + "\" in " + c["file"] +
                  " is for another key: its public key is not that of the key pair with id \"" + id + "\""};
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_LABEL, const_cast<char*>(kCertificateLabel), std::strlen(kCertificateLabel)},
                                    {CKA_ID, id.data(), id.size()},
                                    {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE h = 0;
  check(lib.f->C_CreateObject(s.h, tmpl.data(), tmpl.size(), &h), "store the certificate");
  std::printf("certificate stored with id \"%s\" (%zu bytes)\n", id.c_str(), der.size());
}

void cmdList(Library& lib, const Command& c) {
  Session s(lib, c.slot);
  if (c.has("login") || c.has("pin-file") || c.has("pin-stdin")) {
    cli::Secret pin;
    readPin(c, false, pin);
    s.login(CKU_USER, pin.text);
  }
  auto objects = s.find({});
  for (CK_OBJECT_HANDLE h : objects) {
    Bytes cls, label, id;
    s.attribute(h, CKA_CLASS, cls);
    s.attribute(h, CKA_LABEL, label);
    s.attribute(h, CKA_ID, id);
    CK_OBJECT_CLASS kind = CK_UNAVAILABLE_INFORMATION;
    if (cls.size() == sizeof kind) std::memcpy(&kind, cls.data(), sizeof kind);
    const char* name = kind == CKO_CERTIFICATE   ? "certificate"
                       : kind == CKO_PUBLIC_KEY  ? "public key"
                       : kind == CKO_PRIVATE_KEY ? "private key"
                       : kind == CKO_DATA        ? "data"
                                                 : "object";
    std::printf("%-12s id \"%s\" label \"%s\"\n", name, text(id).c_str(), text(label).c_str());
  }
  std::printf("%zu object%s\n", objects.size(), objects.size() == 1 ? "" : "s");
}

using Pkcs7Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*, CK_ULONG*,
                            CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG);
using CreateCsr = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_BYTE_PTR*, CK_ULONG*,
                            CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_CHAR_PTR*, CK_ULONG);
using FreeBuffer = CK_RV (*)(CK_BYTE_PTR);

// Writes a buffer the library handed out and gives it back to the library.
void writeLibraryBuffer(const Library& lib, const std::string& path, CK_BYTE_PTR data, CK_ULONG size) {
  auto release = reinterpret_cast<FreeBuffer>(lib.symbol("freeBuffer", "C_EX_FreeBuffer"));
  std::unique_ptr<CK_BYTE, FreeBuffer> owned(data, release);
  writeFile(path, data, size);
}

void cmdSign(Library& lib, const Command& c) {
  std::string id = c["id"];
  Bytes data = readFile(c["in"]);
  if (data.empty()) throw Failure{"no data to sign: the file is empty (" + c["in"] + ")"};
  auto sign = reinterpret_cast<Pkcs7Sign>(lib.symbol("pkcs7Sign", "C_EX_PKCS7Sign"));
  cli::Secret pin;
  readPin(c, false, pin);
  Session s(lib, c.slot);
  CK_OBJECT_HANDLE cert = s.one(CKO_CERTIFICATE, kCertificateLabel, id, "certificate");
  s.login(CKU_USER, pin.text);
  CK_BYTE_PTR out = nullptr;
  CK_ULONG outLen = 0;
  bool detached = c.has("detached");
  check(sign(s.h, data.data(), data.size(), cert, &out, &outLen, 0, nullptr, 0, detached ? 1 : 0),
        "sign " + c["in"]);
  writeLibraryBuffer(lib, c["out"], out, outLen);
  std::printf("%s PKCS#7 signature of %s written to %s (%lu bytes)\n", detached ? "detached" : "attached",
              c["in"].c_str(), c["out"].c_str(), static_cast<unsigned long>(outLen));
}

void cmdRequest(Library& lib, const Command& c) {
  std::string id = c["id"];
  // "CN=Name,O=Org" -> name, value, name, value ...
  std::vector<std::string> parts;
  std::stringstream in(c["subject"]);
  for (std::string item; std::getline(in, item, ',');) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
      throw Failure{"--subject: \"" + item + "\" is not NAME=VALUE (for example CN=Ivan Petrov,O=Dovel)", cli::kUsage};
    parts.push_back(item.substr(0, eq));
    parts.push_back(item.substr(eq + 1));
  }
  std::vector<CK_CHAR_PTR> dn;
  for (std::string& p : parts) dn.push_back(reinterpret_cast<CK_CHAR_PTR>(p.data()));
  auto create = reinterpret_cast<CreateCsr>(lib.symbol("createCSR", "C_EX_CreateCSR"));
  cli::Secret pin;
  readPin(c, false, pin);
  Session s(lib, c.slot);
  s.login(CKU_USER, pin.text);
  CK_OBJECT_HANDLE pub = s.one(CKO_PUBLIC_KEY, kPublicKeyLabel, id, "public key");
  CK_OBJECT_HANDLE priv = s.one(CKO_PRIVATE_KEY, kPrivateKeyLabel, id, "private key");
  CK_BYTE_PTR out = nullptr;
  CK_ULONG outLen = 0;
  check(create(s.h, pub, dn.data(), dn.size(), &out, &outLen, priv, nullptr, 0, nullptr, 0), "make the request");
  writeLibraryBuffer(lib, c["out"], out, outLen);
  std::printf("request for id \"%s\" written to %s (DER)\n", id.c_str(), c["out"].c_str());
}

const char* const kUsageText =
    "usage: dovel-token [--module qvpkcs11|rtPKCS11ZMR|PATH] [--slot N] COMMAND [options]\n"
    "  init --label L                      initialise the token: SO PIN, then user PIN\n"
    "  keygen --id ID [--paramset A|B|C|XA|XB]\n"
    "                                      GOST R 34.10-2001 key pair (parameter set A unless given)\n"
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
  void (*run)(Library&, const Command&);
  std::set<std::string> required;
  std::set<std::string> optional;
};

const std::set<std::string> kPinOptions = {"pin-file", "pin-stdin"};

const std::map<std::string, CommandSpec>& commands() {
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
  return text.empty() ||
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Checks the command line against the command's options; the parsed command or a refusal.
Command commandLine(const cli::Parsed& parsed, std::string& module) {
  if (parsed.words.size() > 1)
    throw Failure{"unexpected \"" + parsed.words[1] + "\" after the command (options start with --)", cli::kUsage};
  Command c;
  c.name = parsed.words[0];
  auto spec = commands().find(c.name);
  if (spec == commands().end()) throw Failure{"unknown command \"" + c.name + "\" (try --help)", cli::kUsage};
  for (const auto& [name, value] : parsed.options) {
    if (name == "pin" || name == "so-pin")
      throw Failure{"--" + name +
                        " is refused: a PIN on the command line can be read by every user of the machine; "
                        "use --" + (name == "pin" ? "pin-file" : "so-pin-file") +
                        " FILE, --pin-stdin or the prompt",
                    cli::kUsage};
    if (name == "module") {
      if (value.empty()) throw Failure{"--module: the name is empty", cli::kUsage};
      module = value;
      continue;
    }
    if (name == "slot") {
      unsigned long slot = 0;
      if (!cli::number(kTool, "--" + name, value, 0, ULONG_MAX, slot)) throw Failure{"", cli::kUsage};
      c.slot = slot;
      continue;
    }
    if (!spec->second.required.count(name) && !spec->second.optional.count(name))
      throw Failure{"option --" + name + " does not apply to " + c.name, cli::kUsage};
    if (c.has(name)) throw Failure{"option --" + name + " is given twice", cli::kUsage};
    c.options[name] = value;
  }
  for (const std::string& name : spec->second.required)
    if (c[name].empty()) throw Failure{c.name + " needs --" + name, cli::kUsage};
  if (c.has("paramset") && !paramSets().count(c["paramset"]))
    throw Failure{"--paramset: \"" + c["paramset"] + "\" is not one of A, B, C, XA, XB", cli::kUsage};
  if (c.has("label")) {
    const std::string& label = c["label"];
    if (!validUtf8(label)) throw Failure{"--label: the label is not valid UTF-8", cli::kUsage};
    if (label.size() > 32)
      throw Failure{"--label: the label is " + std::to_string(label.size()) + " bytes long; at most 32 fit",
                    cli::kUsage};
  }
  if (c.has("pin-stdin") && c.has("pin-file") && (c.name != "init" || c.has("so-pin-file")))
    throw Failure{"give the PIN one way: --pin-file or --pin-stdin", cli::kUsage};
  std::string why;
  if (!cli::distinctOutput(c["out"], {c["in"], c["file"], c["pin-file"], c["so-pin-file"]}, why))
    throw Failure{why, cli::kUsage};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<cli::Option> options = {
      {"module", true}, {"slot", true},     {"label", true},       {"id", true},        {"paramset", true},
      {"out", true},    {"file", true},     {"in", true},          {"subject", true},   {"detached", false},
      {"login", false}, {"pin-file", true}, {"so-pin-file", true}, {"pin-stdin", false},
      // Named only to be refused with the reason.
      {"pin", true},    {"so-pin", true}};
  cli::Parsed parsed;
  if (int status = cli::start(kTool, argc, argv, options, kUsageText, true, parsed); status != cli::kGoOn)
    return status;
  try {
    std::string module = "qvpkcs11";
    Command c = commandLine(parsed, module);
    Library lib(module);
    commands().at(c.name).run(lib, c);
  } catch (const Failure& f) {
    if (!f.what.empty()) cli::error(kTool, f.what);
    return f.status;
  }
  return cli::kOk;
}
