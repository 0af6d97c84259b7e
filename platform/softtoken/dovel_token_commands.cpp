// What each dovel-token command does on the token: initialise it, generate a key pair, write
// out a public key, store a certificate, list the objects, and sign or make a request through
// the vendor's extension. The command table and the command line are in dovel_token.cpp.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dovel_token_tool.h"
#include "escape.h"
#include "gost_engine.h"
#include "ossl_ptr.h"

namespace dovel::tokentool {
namespace {

using dovel::ossl::BioPtr, dovel::ossl::BnPtr, dovel::ossl::OsslPtr, dovel::ossl::PkeyCtxPtr,
    dovel::ossl::PkeyPtr, dovel::ossl::X509Ptr;
using dovel::win::escapeUtf8, dovel::win::quoteUtf8;

std::string paramSetName(const Bytes& der) {
  for (const auto& [name, value] : paramSets())
    if (value == der) return name;
  throw Failure{"the key on the token has a parameter set this tool does not know"};
}

// A value read from the token, quoted on one line of output.
std::string quoted(const Bytes& b) { return quoteUtf8(std::string(b.begin(), b.end())); }

}  // namespace

const std::map<std::string, Bytes>& paramSets() {
  static const std::map<std::string, Bytes> sets = {
      {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
      {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
      {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
      {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
      {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}}};
  return sets;
}

void cmdInit(Library& lib, const Command& c) {
  const std::string& label = c["label"];
  cli::Secret so, pin;
  readPin(c, true, so);
  readPin(c, false, pin);
  unsigned char field[32];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, label.data(), label.size());
  check(lib.f->C_InitToken(c.slot, reinterpret_cast<CK_UTF8CHAR*>(so.text.data()), so.text.size(),
                           field),
        "initialise the token");
  Session s(lib, c.slot);
  s.login(CKU_SO, so.text);
  check(lib.f->C_InitPIN(s.h, reinterpret_cast<CK_UTF8CHAR*>(pin.text.data()), pin.text.size()),
        "set the user PIN");
  std::printf("token in slot %lu initialised, label %s\n", static_cast<unsigned long>(c.slot),
              quoteUtf8(label).c_str());
}

namespace {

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
  size_t holders = 0;
  try {
    holders = s.keysOf(CKO_PRIVATE_KEY, id).size();
  } catch (const Failure& f) {
    throw Failure{f.what + "; " + removeNewKeyPair(s, publicKey, privateKey)};
  }
  if (holders > 1)
    throw Failure{"another key pair took id " + quoteUtf8(id) + " while this one was generated; " +
                  removeNewKeyPair(s, publicKey, privateKey) + "; choose another id"};
}

}  // namespace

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
    throw Failure{"id " + quoteUtf8(id) + " is already used on the token (" +
                  std::to_string(used.size()) + (used.size() == 1 ? " object" : " objects") +
                  "); choose another id"};
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  // The two halves of the pair differ only in their class and label.
  auto half = [&](CK_OBJECT_CLASS& objectClass, const char* label) {
    return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &objectClass, sizeof objectClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                                     {CKA_GOSTR3410_PARAMS, params.data(), params.size()},
                                     {CKA_ID, id.data(), id.size()}};
  };
  std::vector<CK_ATTRIBUTE> pub = half(pubClass, kPublicKeyLabel);
  std::vector<CK_ATTRIBUTE> priv = half(privClass, kPrivateKeyLabel);
  CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hp = 0, hq = 0;
  check(lib.f->C_GenerateKeyPair(s.h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hp,
                                 &hq),
        "generate the key pair");
  keepOnlyUnderOwnId(s, id, hp, hq);
  std::printf("key pair generated, id %s, parameter set %s\n", quoteUtf8(id).c_str(),
              (c.has("paramset") ? c["paramset"] : std::string("A")).c_str());
}

// The token's public key as a key object of the GOST engine, for PEM output.
void cmdPubkey(Library& lib, const Command& c) {
  std::string id = c["id"], out = c["out"];
  Session s(lib, c.slot);
  CK_OBJECT_HANDLE key = s.one(CKO_PUBLIC_KEY, kPublicKeyLabel, id, "public key");
  Bytes value, params;
  check(s.attribute(key, CKA_VALUE, value), "read the public key with id " + quoteUtf8(id));
  check(s.attribute(key, CKA_GOSTR3410_PARAMS, params),
        "read the parameter set of the key with id " + quoteUtf8(id));
  if (value.size() != 64)
    throw Failure{"the public key with id " + quoteUtf8(id) + " is " +
                  std::to_string(value.size()) +
                  " bytes long, not 64: it is not a GOST R 34.10-2001 key"};

  dovel::ossl::GostEngine engine(dovel::ossl::kGostKeyFormats);
  if (!engine.get()) throw Failure{"the GOST engine of OpenSSL is not available"};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine.get()));
  EVP_PKEY* raw = nullptr;
  std::string set = paramSetName(params);
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", set.c_str()) <= 0 ||
      EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
    throw Failure{"cannot make a key object of the GOST engine"};
  PkeyPtr pkey(raw);
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey.get()));
  BnPtr x(BN_lebin2bn(value.data(), 32, nullptr));
  BnPtr y(BN_lebin2bn(value.data() + 32, 32, nullptr));
  if (!ec || !x || !y || EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) != 1)
    throw Failure{"the public key with id " + quoteUtf8(id) + " is not on its curve"};
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), pkey.get()) != 1)
    throw Failure{"cannot encode the public key"};
  char* data = nullptr;
  long size = BIO_get_mem_data(pem.get(), &data);
  writeFile(out, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(size));
  std::printf("public key of id %s written to %s\n", quoteUtf8(id).c_str(),
              escapeUtf8(out).c_str());
}

namespace {

// The GOST R 34.10-2001 public key a certificate carries, as the token keeps it in CKA_VALUE
// (the 64 bytes of the subjectPublicKey's OCTET STRING), and its subject in one line; the key is
// empty when the certificate has no such key.
void certificateKey(const Bytes& der, Bytes& key, std::string& subject) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  key.clear();
  if (!cert) return;
  BioPtr name(BIO_new(BIO_s_mem()));
  if (name && X509_NAME_print_ex(name.get(), X509_get_subject_name(cert.get()), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* text = nullptr;
    long size = BIO_get_mem_data(name.get(), &text);
    if (text && size > 0) subject.assign(text, static_cast<size_t>(size));
  }
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  if (!bits) return;
  const unsigned char* q = bits->data;
  OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(
      d2i_ASN1_OCTET_STRING(nullptr, &q, bits->length));
  if (value) key.assign(value->data, value->data + value->length);
}

}  // namespace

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
  auto keys = s.keysOf(CKO_PUBLIC_KEY, id);
  if (keys.empty())
    throw Failure{"there is no key pair with id " + quoteUtf8(id) +
                  " on the token for the certificate (keygen makes one)"};
  Bytes certified, held;
  std::string subject;
  certificateKey(der, certified, subject);
  check(s.attribute(keys.front(), CKA_VALUE, held), "read the public key with id " + quoteUtf8(id));
  if (certified.empty() || certified != held)
    throw Failure{"the certificate of \"" + escapeUtf8(subject) + "\" in " + c["file"] +
                  " is for another key: its public key is not that of the key pair with id " +
                  quoteUtf8(id)};
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::vector<CK_ATTRIBUTE> tmpl = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(kCertificateLabel), std::strlen(kCertificateLabel)},
      {CKA_ID, id.data(), id.size()},
      {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE h = 0;
  check(lib.f->C_CreateObject(s.h, tmpl.data(), tmpl.size(), &h), "store the certificate");
  std::printf("certificate stored with id %s (%zu bytes)\n", quoteUtf8(id).c_str(), der.size());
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
    std::printf("%-12s id %s label %s\n", name, quoted(id).c_str(), quoted(label).c_str());
  }
  std::printf("%zu object%s\n", objects.size(), objects.size() == 1 ? "" : "s");
}

namespace {

using Pkcs7Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                            CK_BYTE_PTR*, CK_ULONG*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG,
                            CK_ULONG);
using CreateCsr = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,
                            CK_BYTE_PTR*, CK_ULONG*, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,
                            CK_CHAR_PTR*, CK_ULONG);
using FreeBuffer = CK_RV (*)(CK_BYTE_PTR);

// Writes a buffer the library handed out and gives it back to the library.
void writeLibraryBuffer(const Library& lib, const std::string& path, CK_BYTE_PTR data,
                        CK_ULONG size) {
  auto release = reinterpret_cast<FreeBuffer>(lib.symbol("freeBuffer", "C_EX_FreeBuffer"));
  std::unique_ptr<CK_BYTE, FreeBuffer> owned(data, release);
  writeFile(path, data, size);
}

// The one key of the class under the id, whatever its label or parameter set. Of several, which
// one is the id's cannot be told, so none is taken.
CK_OBJECT_HANDLE onlyKeyOf(Session& s, CK_OBJECT_CLASS cls, const std::string& id,
                           const char* what) {
  std::vector<CK_OBJECT_HANDLE> keys = s.keysOf(cls, id);
  if (keys.empty())
    throw Failure{std::string("there is no ") + what + " with id \"" + id + "\" on the token"};
  if (keys.size() > 1)
    throw Failure{"id \"" + id + "\" holds " + std::to_string(keys.size()) + " " + what +
                  "s; which one is the id's cannot be told"};
  return keys.front();
}

}  // namespace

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
  std::printf("%s PKCS#7 signature of %s written to %s (%lu bytes)\n",
              detached ? "detached" : "attached", escapeUtf8(c["in"]).c_str(),
              escapeUtf8(c["out"]).c_str(), static_cast<unsigned long>(outLen));
}

void cmdRequest(Library& lib, const Command& c) {
  std::string id = c["id"];
  // "CN=Name,O=Org" -> name, value, name, value ...
  std::vector<std::string> parts;
  std::stringstream in(c["subject"]);
  for (std::string item; std::getline(in, item, ',');) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
      throw Failure{"--subject: " + quoteUtf8(item) +
                        " is not NAME=VALUE (for example CN=Ivan Petrov,O=Dovel)",
                    cli::kUsage};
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
  CK_OBJECT_HANDLE priv = onlyKeyOf(s, CKO_PRIVATE_KEY, id, "private key");
  CK_OBJECT_HANDLE pub = onlyKeyOf(s, CKO_PUBLIC_KEY, id, "public key");
  CK_BYTE_PTR out = nullptr;
  CK_ULONG outLen = 0;
  check(create(s.h, pub, dn.data(), dn.size(), &out, &outLen, priv, nullptr, 0, nullptr, 0),
        "make the request");
  writeLibraryBuffer(lib, c["out"], out, outLen);
  std::printf("request for id %s written to %s (DER)\n", quoteUtf8(id).c_str(),
              escapeUtf8(c["out"]).c_str());
}

}  // namespace dovel::tokentool
