// dovel-token: sets up soft GOST tokens through the libraries' own PKCS#11 interface.
//
//   dovel-token [--module qvpkcs11|rtPKCS11ZMR|PATH] [--slot N] COMMAND [options]
//     init       --label L --so-pin P --pin P     initialise the token and its user PIN
//     keygen     --pin P --id ID [--paramset A]   GOST R 34.10-2001 key pair on the token
//     pubkey     --id ID --out FILE               public key as PEM SubjectPublicKeyInfo
//     import-cert --pin P --id ID --file FILE     store a certificate (DER or PEM)
//     list       [--pin P]                        list the objects
//     sign       --pin P --id ID --in FILE --out FILE [--detached]
//                                                 PKCS#7 signature through the vendor extension
//     request    --pin P --id ID --subject "CN=..,O=.." --out FILE
//                                                 PKCS#10 request through the vendor extension
//
// Ids are texts whose bytes are the objects' CKA_ID; the labels are those the plug-in looks for.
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

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const char* const kCertificateLabel = "Certificate";
const char* const kPrivateKeyLabel = "Private Key";
const char* const kPublicKeyLabel = "Public Key";

struct Failure {
  std::string what;
};

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char code[32];
    std::snprintf(code, sizeof code, " failed: 0x%lx", static_cast<unsigned long>(rv));
    throw Failure{std::string(what) + code};
  }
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
  bool rutoken = false;

  explicit Library(const std::string& module) {
    std::string path = module.find('/') == std::string::npos ? ownDirectory() + module + ".so" : module;
    rutoken = path.find("rtPKCS11ZMR") != std::string::npos;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw Failure{"cannot load " + path};
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get) throw Failure{"no C_GetFunctionList in " + path};
    check(get(&f), "C_GetFunctionList");
    check(f->C_Initialize(nullptr), "C_Initialize");
  }
  ~Library() {
    if (f) f->C_Finalize(nullptr);
    if (handle) dlclose(handle);
  }
  void* symbol(const char* zeltak, const char* rutokenName) const {
    void* s = dlsym(handle, rutoken ? rutokenName : zeltak);
    if (!s) throw Failure{std::string("no extension ") + (rutoken ? rutokenName : zeltak)};
    return s;
  }
};

struct Session {
  const Library& lib;
  CK_SESSION_HANDLE h = 0;
  Session(const Library& l, CK_SLOT_ID slot) : lib(l) {
    check(lib.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
          "C_OpenSession");
  }
  ~Session() {
    lib.f->C_Logout(h);
    lib.f->C_CloseSession(h);
  }
  void login(CK_USER_TYPE user, const std::string& pin) {
    check(lib.f->C_Login(h, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                         pin.size()),
          "C_Login");
  }
  std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl) {
    check(lib.f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> out(256);
    CK_ULONG n = 0;
    CK_RV rv = lib.f->C_FindObjects(h, out.data(), out.size(), &n);
    lib.f->C_FindObjectsFinal(h);
    check(rv, "C_FindObjects");
    out.resize(n);
    return out;
  }
  bool attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, Bytes& value) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (lib.f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return false;
    value.assign(a.ulValueLen, 0);
    a.pValue = value.data();
    return lib.f->C_GetAttributeValue(h, o, &a, 1) == CKR_OK;
  }
  CK_OBJECT_HANDLE one(CK_OBJECT_CLASS cls, const char* label, const std::string& id) {
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                                      {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    auto found = find(tmpl);
    if (found.empty()) throw Failure{std::string("no ") + label + " with id " + id};
    return found.front();
  }
};

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const unsigned char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) throw Failure{"cannot write " + path};
}

Bytes paramSet(const std::string& name) {
  static const std::map<std::string, Bytes> sets = {
      {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
      {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
      {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
      {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
      {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}}};
  auto it = sets.find(name);
  if (it == sets.end()) throw Failure{"unknown parameter set " + name};
  return it->second;
}

std::string paramSetName(const Bytes& der) {
  for (const char* n : {"A", "B", "C", "XA", "XB"})
    if (paramSet(n) == der) return n;
  throw Failure{"unknown parameter set on the token"};
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

void cmdInit(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  std::string label = o["label"], so = o["so-pin"], pin = o["pin"];
  if (label.empty() || so.empty() || pin.empty()) throw Failure{"init needs --label, --so-pin and --pin"};
  if (label.size() > 32) throw Failure{"the label is longer than 32 bytes"};
  unsigned char field[32];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, label.data(), label.size());
  check(lib.f->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR*>(so.data()), so.size(), field),
        "C_InitToken");
  Session s(lib, slot);
  s.login(CKU_SO, so);
  check(lib.f->C_InitPIN(s.h, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_InitPIN");
  std::printf("token in slot %lu initialised, label \"%s\"\n", static_cast<unsigned long>(slot),
              label.c_str());
}

void cmdKeygen(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  std::string id = o["id"];
  if (id.empty() || o["pin"].empty()) throw Failure{"keygen needs --pin and --id"};
  Bytes params = paramSet(o.count("paramset") ? o["paramset"] : "A");
  Session s(lib, slot);
  s.login(CKU_USER, o["pin"]);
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
  check(lib.f->C_GenerateKeyPair(s.h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hp,
                                 &hq),
        "C_GenerateKeyPair");
  std::printf("key pair generated, id \"%s\"\n", id.c_str());
}

// The token's public key as a key object of the GOST engine, for PEM output.
void cmdPubkey(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  std::string id = o["id"], out = o["out"];
  if (id.empty() || out.empty()) throw Failure{"pubkey needs --id and --out"};
  Session s(lib, slot);
  CK_OBJECT_HANDLE key = s.one(CKO_PUBLIC_KEY, kPublicKeyLabel, id);
  Bytes value, params;
  if (!s.attribute(key, CKA_VALUE, value) || value.size() != 64 ||
      !s.attribute(key, CKA_GOSTR3410_PARAMS, params))
    throw Failure{"cannot read the public key"};

  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
  std::unique_ptr<ENGINE, decltype(&ENGINE_free)> found(ENGINE_by_id("gost"), &ENGINE_free);
  if (!found || !ENGINE_init(found.get())) throw Failure{"the GOST engine is not available"};
  std::unique_ptr<ENGINE, decltype(&ENGINE_finish)> engineRef(found.get(), &ENGINE_finish);
  ENGINE* engine = engineRef.get();
  ENGINE_register_pkey_asn1_meths(engine);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine), &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  std::string set = paramSetName(params);
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", set.c_str()) <= 0 ||
      EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
    throw Failure{"cannot make a key object"};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, &EVP_PKEY_free);
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey.get()));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_lebin2bn(value.data(), 32, nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_lebin2bn(value.data() + 32, 32, nullptr), &BN_free);
  if (!ec || !x || !y || EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) != 1)
    throw Failure{"the public key is not on its curve"};
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), pkey.get()) != 1) throw Failure{"cannot encode the key"};
  char* text = nullptr;
  long size = BIO_get_mem_data(pem.get(), &text);
  writeFile(out, reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(size));
  std::printf("public key of id \"%s\" written to %s\n", id.c_str(), out.c_str());
}

void cmdImportCert(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  std::string id = o["id"];
  if (id.empty() || o["pin"].empty() || o["file"].empty())
    throw Failure{"import-cert needs --pin, --id and --file"};
  Bytes der = readFile(o["file"]);
  if (text(der).find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    int n = cert ? i2d_X509(cert.get(), nullptr) : -1;
    if (n <= 0) throw Failure{"not a PEM certificate: " + o["file"]};
    der.assign(static_cast<size_t>(n), 0);
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
  }
  Session s(lib, slot);
  s.login(CKU_USER, o["pin"]);
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::vector<CK_ATTRIBUTE> tmpl = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(kCertificateLabel), std::strlen(kCertificateLabel)},
      {CKA_ID, id.data(), id.size()},
      {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE h = 0;
  check(lib.f->C_CreateObject(s.h, tmpl.data(), tmpl.size(), &h), "C_CreateObject");
  std::printf("certificate stored with id \"%s\" (%zu bytes)\n", id.c_str(), der.size());
}

void cmdList(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  Session s(lib, slot);
  if (!o["pin"].empty()) s.login(CKU_USER, o["pin"]);
  for (CK_OBJECT_HANDLE h : s.find({})) {
    Bytes cls, label, id;
    s.attribute(h, CKA_CLASS, cls);
    s.attribute(h, CKA_LABEL, label);
    s.attribute(h, CKA_ID, id);
    CK_OBJECT_CLASS c = CK_UNAVAILABLE_INFORMATION;
    if (cls.size() == sizeof c) std::memcpy(&c, cls.data(), sizeof c);
    const char* kind = c == CKO_CERTIFICATE   ? "certificate"
                       : c == CKO_PUBLIC_KEY  ? "public key"
                       : c == CKO_PRIVATE_KEY ? "private key"
                       : c == CKO_DATA        ? "data"
                                              : "object";
    std::printf("%-12s id \"%s\" label \"%s\"\n", kind, text(id).c_str(), text(label).c_str());
  }
}

using Pkcs7Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*,
                            CK_ULONG*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG);
using CreateCsr = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,
                            CK_BYTE_PTR*, CK_ULONG*, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,
                            CK_CHAR_PTR*, CK_ULONG);
using FreeBuffer = CK_RV (*)(CK_BYTE_PTR);

// Writes a buffer the library handed out and gives it back to the library.
void writeLibraryBuffer(const Library& lib, const std::string& path, CK_BYTE_PTR data, CK_ULONG size) {
  auto release = reinterpret_cast<FreeBuffer>(lib.symbol("freeBuffer", "C_EX_FreeBuffer"));
  std::unique_ptr<CK_BYTE, FreeBuffer> owned(data, release);
  writeFile(path, data, size);
}

void cmdSign(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  std::string id = o["id"];
  if (id.empty() || o["pin"].empty() || o["in"].empty() || o["out"].empty())
    throw Failure{"sign needs --pin, --id, --in and --out"};
  Bytes data = readFile(o["in"]);
  auto sign = reinterpret_cast<Pkcs7Sign>(lib.symbol("pkcs7Sign", "C_EX_PKCS7Sign"));
  Session s(lib, slot);
  CK_OBJECT_HANDLE cert = s.one(CKO_CERTIFICATE, kCertificateLabel, id);
  s.login(CKU_USER, o["pin"]);
  CK_BYTE_PTR out = nullptr;
  CK_ULONG outLen = 0;
  bool detached = o.count("detached") != 0;
  check(sign(s.h, data.data(), data.size(), cert, &out, &outLen, 0, nullptr, 0, detached ? 1 : 0),
        "pkcs7Sign");
  writeLibraryBuffer(lib, o["out"], out, outLen);
  std::printf("%s PKCS#7 signature of %s written to %s (%lu bytes)\n",
              detached ? "detached" : "attached", o["in"].c_str(), o["out"].c_str(),
              static_cast<unsigned long>(outLen));
}

void cmdRequest(Library& lib, CK_SLOT_ID slot, std::map<std::string, std::string>& o) {
  std::string id = o["id"], subject = o["subject"];
  if (id.empty() || o["pin"].empty() || subject.empty() || o["out"].empty())
    throw Failure{"request needs --pin, --id, --subject and --out"};
  // "CN=Name,O=Org" -> name, value, name, value ...
  std::vector<std::string> parts;
  std::stringstream in(subject);
  for (std::string item; std::getline(in, item, ',');) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) throw Failure{"subject parts are NAME=VALUE"};
    parts.push_back(item.substr(0, eq));
    parts.push_back(item.substr(eq + 1));
  }
  std::vector<CK_CHAR_PTR> dn;
  for (std::string& p : parts) dn.push_back(reinterpret_cast<CK_CHAR_PTR>(p.data()));
  auto create = reinterpret_cast<CreateCsr>(lib.symbol("createCSR", "C_EX_CreateCSR"));
  Session s(lib, slot);
  s.login(CKU_USER, o["pin"]);
  CK_OBJECT_HANDLE pub = s.one(CKO_PUBLIC_KEY, kPublicKeyLabel, id);
  CK_OBJECT_HANDLE priv = s.one(CKO_PRIVATE_KEY, kPrivateKeyLabel, id);
  CK_BYTE_PTR out = nullptr;
  CK_ULONG outLen = 0;
  check(create(s.h, pub, dn.data(), dn.size(), &out, &outLen, priv, nullptr, 0, nullptr, 0),
        "createCSR");
  writeLibraryBuffer(lib, o["out"], out, outLen);
  std::printf("request for id \"%s\" written to %s\n", id.c_str(), o["out"].c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: dovel-token [--module qvpkcs11|rtPKCS11ZMR|PATH] [--slot N] COMMAND\n"
               "  init --label L --so-pin P --pin P\n"
               "  keygen --pin P --id ID [--paramset A|B|C|XA|XB]\n"
               "  pubkey --id ID --out FILE\n"
               "  import-cert --pin P --id ID --file FILE\n"
               "  list [--pin P]\n"
               "  sign --pin P --id ID --in FILE --out FILE [--detached]\n"
               "  request --pin P --id ID --subject NAME=VALUE,... --out FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module = "qvpkcs11", command;
  CK_SLOT_ID slot = 0;
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (!command.empty()) return usage();
      command = arg;
      continue;
    }
    std::string name = arg.substr(2);
    if (name == "detached") {
      options[name] = "1";
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (name == "module") module = value;
    else if (name == "slot") {
      char* end = nullptr;
      slot = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end) return usage();
    }
    else options[name] = value;
  }
  static const std::map<std::string, void (*)(Library&, CK_SLOT_ID, std::map<std::string, std::string>&)>
      commands = {{"init", cmdInit},         {"keygen", cmdKeygen}, {"pubkey", cmdPubkey},
                  {"import-cert", cmdImportCert}, {"list", cmdList}, {"sign", cmdSign},
                  {"request", cmdRequest}};
  auto it = commands.find(command);
  if (it == commands.end()) return usage();
  try {
    Library lib(module);
    it->second(lib, slot, options);
  } catch (const Failure& f) {
    std::fprintf(stderr, "dovel-token: %s\n", f.what.c_str());
    return 1;
  }
  return 0;
}
