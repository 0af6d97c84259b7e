// dovel-capi: installs providers, creates key containers with certificates, lists containers and
// the "MY" store, and signs through the CryptoAPI stand-in (for tests and demonstrations).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capi_admin.h"
#include "capi_handles.h"
#include "cryptoapi.h"

namespace {

using Args = std::map<std::string, std::string>;
using dovel::win::fromUtf8;
using dovel::win::toUtf8;

int usage() {
  std::cerr <<
      "usage: dovel-capi COMMAND [options]\n"
      "  install-provider NAME [--type N]          install a provider (type 75 unless given)\n"
      "  providers                                 list installed providers\n"
      "  create-container --provider P --container C [--keys signature|exchange|both]\n"
      "        [--paramset A|XA] [--pin-file F] [--subject X500] [--days N] [--ca]\n"
      "        [--issuer-provider P --issuer-container C [--issuer-key signature|exchange]\n"
      "         [--issuer-pin-file F]] [--store]\n"
      "                                            a container with keys and certificates\n"
      "                                            (self-signed unless an issuer is given;\n"
      "                                            --store also adds them to the MY store)\n"
      "  list-containers                           containers of every installed provider\n"
      "  list-store                                certificates of the current user's MY store\n"
      "  export-cert --provider P --container C [--key signature|exchange] --out F\n"
      "  sign --provider P --container C [--key signature|exchange] [--pin-file F]\n"
      "        --in F --out F [--detached]         a CMS SignedData made through CryptMsg*\n"
      "DOVEL_CAPI_HOME names the directory that holds providers, containers and the store.\n";
  return 2;
}

bool parse(int argc, char** argv, int from, Args& args) {
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return false;
    a = a.substr(2);
    if (a == "ca" || a == "store" || a == "detached") {
      args[a] = "1";
    } else if (i + 1 < argc) {
      args[a] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

std::string get(const Args& args, const std::string& key, const std::string& fallback = std::string()) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->second;
}

std::string acp(const std::string& utf8text) { return dovel::win::toCodePage(CP_ACP, fromUtf8(utf8text)); }
std::string fromAcp(const char* text) { return toUtf8(dovel::win::fromCodePage(CP_ACP, text)); }

// A PIN is read from a file (its first line) so that it never shows on a command line.
bool readPin(const std::string& file, std::string& pin) {
  pin.clear();
  if (file.empty()) return true;
  std::ifstream in(file);
  if (!in) {
    std::cerr << "cannot read " << file << "\n";
    return false;
  }
  std::getline(in, pin);
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  pin = acp(pin);
  return true;
}

bool keySpecOf(const std::string& name, DWORD& keySpec) {
  if (name == "signature") keySpec = AT_SIGNATURE;
  else if (name == "exchange") keySpec = AT_KEYEXCHANGE;
  else return false;
  return true;
}

int fail(const std::string& what) {
  std::cerr << "dovel-capi: " << what << " (last error 0x" << std::hex << GetLastError() << std::dec << ")\n";
  return 1;
}

std::string nameOf(PCCERT_CONTEXT cert, DWORD flags) {
  char16_t buffer[256] = {};
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, buffer, 256);
  return toUtf8(buffer);
}

using Prov = dovel::capi::ProvHandle;
using Key = dovel::capi::KeyHandle;
using Cert = dovel::capi::CertHandle;
using Store = dovel::capi::StoreHandle;
using Msg = dovel::capi::MsgHandle;

bool keyCertificate(HCRYPTPROV prov, DWORD keySpec, std::vector<BYTE>& der) {
  Key key;
  if (!CryptGetUserKey(prov, keySpec, &key.h)) return false;
  DWORD size = 0;
  if (!CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &size, 0)) return false;
  der.resize(size);
  return CryptGetKeyParam(key.h, KP_CERTIFICATE, der.data(), &size, 0) != 0;
}

int installProvider(int argc, char** argv) {
  if (argc < 3) return usage();
  Args args;
  if (!parse(argc, argv, 3, args)) return usage();
  std::string error;
  if (!dovel::capi::admin::installProvider(argv[2], static_cast<DWORD>(std::stoul(get(args, "type", "75"))), error)) {
    std::cerr << "dovel-capi: " << error << "\n";
    return 1;
  }
  std::cout << "installed provider \"" << argv[2] << "\"\n";
  return 0;
}

int listProviders() {
  for (const auto& p : dovel::capi::admin::installedProviders()) std::cout << p.type << "\t" << p.name << "\n";
  return 0;
}

bool addToStore(const std::u16string& provider, const std::u16string& container, DWORD keySpec,
                const std::vector<BYTE>& der) {
  Cert cert;
  cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  if (!cert.c) return false;
  CRYPT_KEY_PROV_INFO info{};
  std::u16string c = container, p = provider;
  info.pwszContainerName = c.data();
  info.pwszProvName = p.data();
  info.dwProvType = PROV_GOST_2001_DH;
  info.dwKeySpec = keySpec;
  if (!CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) return false;
  Store store;
  store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  return store.h && CertAddCertificateContextToStore(store.h, cert.c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
}

int createContainer(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, 2, args)) return usage();
  std::string provider = get(args, "provider"), container = get(args, "container");
  if (provider.empty() || container.empty()) return usage();
  std::string keys = get(args, "keys", "both");
  std::vector<DWORD> keySpecs;
  if (keys == "signature" || keys == "both") keySpecs.push_back(AT_SIGNATURE);
  if (keys == "exchange" || keys == "both") keySpecs.push_back(AT_KEYEXCHANGE);
  if (keySpecs.empty()) return usage();
  std::string pin, issuerPin;
  if (!readPin(get(args, "pin-file"), pin) || !readPin(get(args, "issuer-pin-file"), issuerPin)) return 1;
  std::u16string wProvider = fromUtf8(provider), wContainer = fromUtf8(container);

  {
    Prov prov;
    if (!CryptAcquireContextW(&prov.h, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH, CRYPT_NEWKEYSET))
      return fail("cannot create the container");
    if (!pin.empty()) {
      PIN_CHANGE_RECORD record{0, pin.data()};
      if (!CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0))
        return fail("cannot set the PIN");
    }
  }
  std::string error;
  for (DWORD keySpec : keySpecs) {
    dovel::capi::admin::KeyRef ref{provider, container, pin, keySpec};
    std::string paramSet = get(args, "paramset", keySpec == AT_KEYEXCHANGE ? "XA" : "A");
    if (!dovel::capi::admin::generateKey(ref, paramSet, error)) {
      std::cerr << "dovel-capi: " << error << "\n";
      return 1;
    }
    dovel::capi::admin::KeyRef issuer;
    if (!get(args, "issuer-container").empty()) {
      DWORD issuerSpec = AT_SIGNATURE;
      if (!keySpecOf(get(args, "issuer-key", "signature"), issuerSpec)) return usage();
      issuer = {get(args, "issuer-provider", provider), get(args, "issuer-container"), issuerPin, issuerSpec};
    }
    std::vector<uint8_t> der;
    std::u16string subject = fromUtf8(get(args, "subject", "CN=" + container));
    if (!dovel::capi::admin::issueCertificate(ref, subject, issuer, std::stoi(get(args, "days", "365")),
                                              args.count("ca") > 0, der, error)) {
      std::cerr << "dovel-capi: " << error << "\n";
      return 1;
    }
    if (args.count("store") && !addToStore(wProvider, wContainer, keySpec, der)) return fail("cannot add to the store");
    std::cout << "container \"" << container << "\" of \"" << provider << "\": "
              << (keySpec == AT_SIGNATURE ? "signature" : "exchange") << " key with a certificate"
              << (args.count("store") ? " (in the MY store)" : "") << "\n";
  }
  return 0;
}

int listContainers() {
  for (const auto& p : dovel::capi::admin::installedProviders()) {
    std::u16string wProvider = fromUtf8(p.name);
    Prov all;
    if (!CryptAcquireContextW(&all.h, nullptr, wProvider.c_str(), p.type, CRYPT_VERIFYCONTEXT)) continue;
    char name[1024];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      DWORD size = sizeof name;
      if (!CryptGetProvParam(all.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flags)) break;
      flags = CRYPT_NEXT;
      std::string container = fromAcp(name);
      std::cout << p.name << "\t" << container;
      Prov one;
      std::u16string wContainer = fromUtf8(container);
      if (CryptAcquireContextW(&one.h, wContainer.c_str(), wProvider.c_str(), p.type, CRYPT_SILENT)) {
        for (DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
          Key key;
          if (!CryptGetUserKey(one.h, keySpec, &key.h)) continue;
          std::cout << "\t" << (keySpec == AT_SIGNATURE ? "signature" : "exchange");
          std::vector<BYTE> der;
          Cert cert;
          if (keyCertificate(one.h, keySpec, der) &&
              (cert.c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()))))
            std::cout << ": " << nameOf(cert.c, 0) << " / " << nameOf(cert.c, CERT_NAME_ISSUER_FLAG);
        }
      }
      std::cout << "\n";
    }
  }
  return 0;
}

int listStore() {
  Store store;
  store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (!store.h) return fail("cannot open the MY store");
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) {
    std::cout << nameOf(cert, 0) << "\tissuer: " << nameOf(cert, CERT_NAME_ISSUER_FLAG);
    DWORD size = 0;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      std::vector<uint64_t> buffer(size / 8 + 1);
      auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
      if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size))
        std::cout << "\tkey: " << (info->pwszProvName ? toUtf8(info->pwszProvName) : "") << " / "
                  << (info->pwszContainerName ? toUtf8(info->pwszContainerName) : "") << " / "
                  << (info->dwKeySpec == AT_SIGNATURE ? "signature" : "exchange");
    }
    std::cout << "\n";
  }
  return 0;
}

bool openKey(const Args& args, Prov& prov, DWORD& keySpec) {
  std::u16string wProvider = fromUtf8(get(args, "provider")), wContainer = fromUtf8(get(args, "container"));
  if (!keySpecOf(get(args, "key", "signature"), keySpec)) return false;
  if (!CryptAcquireContextW(&prov.h, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH, 0)) return false;
  std::string pin;
  if (!readPin(get(args, "pin-file"), pin)) return false;
  if (!pin.empty() &&
      !CryptSetProvParam(prov.h, keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                         reinterpret_cast<const BYTE*>(pin.c_str()), 0))
    return false;
  return true;
}

int exportCert(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, 2, args) || get(args, "out").empty()) return usage();
  Prov prov;
  DWORD keySpec = 0;
  std::vector<BYTE> der;
  if (!openKey(args, prov, keySpec) || !keyCertificate(prov.h, keySpec, der)) return fail("cannot read the certificate");
  std::ofstream(get(args, "out"), std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                          static_cast<std::streamsize>(der.size()));
  return 0;
}

int sign(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, 2, args) || get(args, "in").empty() || get(args, "out").empty()) return usage();
  std::ifstream in(get(args, "in"), std::ios::binary);
  if (!in) return fail("cannot read " + get(args, "in"));
  std::vector<BYTE> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Prov prov;
  DWORD keySpec = 0;
  std::vector<BYTE> der;
  if (!openKey(args, prov, keySpec) || !keyCertificate(prov.h, keySpec, der)) return fail("cannot use the key");
  Cert cert;
  cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  if (!cert.c) return fail("bad certificate");
  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = sizeof signer;
  signer.pCertInfo = cert.c->pCertInfo;
  signer.hCryptProv = prov.h;
  signer.dwKeySpec = keySpec;
  char hashOid[] = "1.2.643.2.2.9";
  signer.HashAlgorithm.pszObjId = hashOid;
  CERT_BLOB certBlob{cert.c->cbCertEncoded, cert.c->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signer;
  info.cCertEncoded = 1;
  info.rgCertEncoded = &certBlob;
  DWORD flags = args.count("detached") ? CMSG_DETACHED_FLAG : 0;
  Msg msg;
  msg.h = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, flags, CMSG_SIGNED, &info, nullptr, nullptr);
  if (!msg.h || !CryptMsgUpdate(msg.h, data.data(), static_cast<DWORD>(data.size()), TRUE)) return fail("cannot sign");
  DWORD size = 0;
  if (!CryptMsgGetParam(msg.h, CMSG_CONTENT_PARAM, 0, nullptr, &size)) return fail("cannot read the message");
  std::vector<BYTE> out(size);
  if (!CryptMsgGetParam(msg.h, CMSG_CONTENT_PARAM, 0, out.data(), &size)) return fail("cannot read the message");
  std::ofstream(get(args, "out"), std::ios::binary).write(reinterpret_cast<const char*>(out.data()), size);
  std::cout << "signed " << data.size() << " bytes: " << size << "-byte SignedData"
            << (flags ? " (detached)" : " (attached)") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  try {
    if (command == "install-provider") return installProvider(argc, argv);
    if (command == "providers") return listProviders();
    if (command == "create-container") return createContainer(argc, argv);
    if (command == "list-containers") return listContainers();
    if (command == "list-store") return listStore();
    if (command == "export-cert") return exportCert(argc, argv);
    if (command == "sign") return sign(argc, argv);
  } catch (const std::exception& e) {  // a malformed number option
    std::cerr << "dovel-capi: " << e.what() << "\n";
    return 2;
  }
  return usage();
}
