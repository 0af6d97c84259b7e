// dovel-capi: installs providers, creates and deletes key containers with certificates, makes
// requests and takes in certificates issued elsewhere, lists containers and the "MY" store, and
// signs through the CryptoAPI stand-in (for people, tests and demonstrations).
#include <climits>
#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capi_admin.h"
#include "capi_handles.h"
#include "cli.h"
#include "cryptoapi.h"
#include "escape.h"
#include "wipe.h"

namespace {

namespace cli = dovel::cli;
using dovel::win::escapeUtf8;
using dovel::win::fromUtf8;
using dovel::win::quoteUtf8;
using dovel::win::toUtf8;

// The prefix given to the cli helpers for their messages.
const char* const kTool = "dovel-capi";

const char* const kUsageText =
    "usage: dovel-capi COMMAND [options]\n"
    "  install-provider NAME [--type N]          install a provider (type 75 unless given)\n"
    "  providers                                 list installed providers\n"
    "  create-container --provider P --container C [--keys signature|exchange|both]\n"
    "        [--paramset A|XA] [--pin-file F] [--subject X500] [--days N] [--ca]\n"
    "        [--issuer-provider P --issuer-container C [--issuer-key signature|exchange]\n"
    "         [--issuer-pin-file F]] [--store]\n"
    "                                            a container with keys and certificates\n"
    "                                            (self-signed unless an issuer is given;\n"
    "                                            --store also adds them to the MY store);\n"
    "                                            on failure nothing is left behind\n"
    "  delete-container --provider P --container C\n"
    "                                            the container (also one whose file cannot be\n"
    "                                            read), and its certificates in the MY store\n"
    "  list-containers                           containers of every installed provider\n"
    "  list-store                                certificates of the current user's MY store\n"
    "  request --provider P --container C [--key signature|exchange] [--pin-file F]\n"
    "        --subject X500 --out F              a PKCS#10 request (DER) for a CA to certify\n"
    "  import-cert --provider P --container C [--key signature|exchange] [--pin-file F]\n"
    "        --file F [--store]                  put a certificate (DER or PEM) on its key\n"
    "  export-cert --provider P --container C [--key signature|exchange] --out F\n"
    "  sign --provider P --container C [--key signature|exchange] [--pin-file F]\n"
    "        --in F --out F [--detached]         a CMS SignedData made through CryptMsg*\n"
    "X500 names read \"CN=..., O=..., C=RU\". A PIN is read from the first line of its file;\n"
    "container names and PINs hold only characters of the system code page (Windows-1251).\n"
    "without --pin-file it is asked for through $DOVEL_ANSWERS when the key has one.\n"
    "DOVEL_CAPI_HOME names the directory that holds providers, containers and the store\n"
    "(default ~/.dovel/capi).\n";

// A refusal or failure; `status` is the exit status (cli::kUsage for a bad command line).
struct Failure {
  std::string what;
  // main prints what only when it is non-empty. The number checks throw with an empty what and
  // only the status counts.
  int status = cli::kFailed;
};

// The usual causes of a CryptoAPI failure in words, with the error's name.
std::string describe(DWORD error) {
  // An error with an entry is shown as "cause (name)". One without an entry is shown by
  // errorName's text alone.
  static const std::map<DWORD, const char*> causes = {
      {SCARD_W_WRONG_CHV, "wrong PIN"},
      {SCARD_W_CANCELLED_BY_USER, "the PIN was not given"},
      {NTE_BAD_KEYSET, "there is no such container"},
      {NTE_EXISTS, "the container already exists (delete-container removes it)"},
      {NTE_KEYSET_NOT_DEF, "the provider is not installed (see providers)"},
      {NTE_PROV_TYPE_NOT_DEF, "no provider of that type is installed"},
      {NTE_PROV_TYPE_NO_MATCH, "the provider has another type"},
      {NTE_NO_KEY, "the container has no such key"},
      {SCARD_E_NO_SUCH_CERTIFICATE, "the key has no certificate"},
      {NTE_BAD_PUBLIC_KEY, "the certificate is for another key"},
      {NTE_BAD_KEYSET_PARAM, "the container name cannot be used"},
      {CRYPT_E_ASN1_BADTAG, "not a certificate"},
      {CRYPT_E_ASN1_CORRUPT, "not a certificate"},
      {CRYPT_E_INVALID_X500_STRING, "the name is not a valid X.500 name"},
      {ERROR_ACCESS_DENIED, "access denied"},
      {NTE_SILENT_CONTEXT, "a PIN is needed and none was given"},
  };
  std::string name = dovel::capi::errorName(error);
  auto it = causes.find(error);
  return it == causes.end() ? name : std::string(it->second) + " (" + name + ")";
}

// It reads GetLastError, so it must be called straight after the failing call, before anything
// else can change the error.
[[noreturn]] void fail(const std::string& what) {
  throw Failure{"cannot " + what + ": " + describe(GetLastError())};
}

using Prov = dovel::capi::ProvHandle;
using Key = dovel::capi::KeyHandle;
using Cert = dovel::capi::CertHandle;
using Store = dovel::capi::StoreHandle;
using Msg = dovel::capi::MsgHandle;
using Bytes = std::vector<BYTE>;

// The command line after parsing: the command, its words and its options.
struct Command {
  std::string name;
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  bool has(const std::string& option) const { return options.count(option) != 0; }
  // An absent option gives the fallback. An option given with an empty value gives the empty
  // value.
  std::string get(const std::string& option, const std::string& fallback = std::string()) const {
    auto it = options.find(option);
    return it == options.end() ? fallback : it->second;
  }
};

// Converts UTF-8 into the system code page, the encoding the provider uses for names and PINs.
std::string acp(const std::string& utf8text) {
  return dovel::win::toCodePage(CP_ACP, fromUtf8(utf8text));
}
// Reverses acp for the NUL-terminated names that CryptGetProvParam hands out.
std::string fromAcp(const char* text) { return toUtf8(dovel::win::fromCodePage(CP_ACP, text)); }

// A PIN is read from a file (its first line) so that it never shows on a command line.
void readPin(const std::string& file, cli::Secret& pin) {
  // With no file the PIN stays empty, which callers read as no PIN at all.
  pin.text.clear();
  if (file.empty()) return;
  std::string why;
  if (!cli::readSecretFile(kTool, file, pin.text, why))
    throw Failure{"cannot read the PIN: " + why};
  cli::Secret utf8;
  // The UTF-8 text moves into a second Secret before conversion, so pin ends up holding only the
  // code-page form.
  utf8.text.swap(pin.text);
  // Never a "?" in place of a character: the PIN would be another PIN.
  std::u16string wide = fromUtf8(utf8.text);
  // The wide copy is wiped before its result is acted on, so it is cleared also when the PIN is
  // refused.
  bool whole = dovel::win::convertsWhole(CP_ACP, wide);
  dovel::win::wipeText(wide);
  if (!whole)
    throw Failure{"the PIN in " + file +
                  " has characters outside the system code page (Windows-1251): a PIN cannot "
                  "hold them"};
  pin.text = acp(utf8.text);
}

DWORD keySpecOf(const std::string& name) {
  // Any name but "exchange" means the signature key; commandLine lets only the two names through.
  return name == "exchange" ? AT_KEYEXCHANGE : AT_SIGNATURE;
}
const char* keyName(DWORD keySpec) { return keySpec == AT_SIGNATURE ? "signature" : "exchange"; }

// A certificate's subject (or issuer) name, whole, for one line of output.
std::string nameOf(PCCERT_CONTEXT cert, DWORD flags) {
  // The first call gives the length with the terminator and the second fills the name. A length of
  // 0 leaves the name empty.
  DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  std::u16string name(size, u'\0');
  if (size > 0)
    size =
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(), size);
  // The length counts the terminator; a NUL inside the name is part of it.
  name.resize(size > 0 ? size - 1 : 0);
  return escapeUtf8(toUtf8(name));
}

Bytes readFile(const std::string& path) {
  std::string content, why;
  // The whole file is read into memory; on error the helper's reason becomes the Failure.
  if (!cli::readInputFile(path, content, why)) throw Failure{why};
  return Bytes(content.begin(), content.end());
}

void writeFile(const std::string& path, const Bytes& data) {
  std::string why;
  if (!cli::writeOutput(path, std::string(data.begin(), data.end()), why)) throw Failure{why};
}

bool keyCertificate(HCRYPTPROV prov, DWORD keySpec, Bytes& der) {
  Key key;
  // Returns false with the CryptoAPI error still set, so a caller can go straight to fail. The
  // first CryptGetKeyParam only asks for the size.
  if (!CryptGetUserKey(prov, keySpec, &key.h)) return false;
  DWORD size = 0;
  if (!CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &size, 0)) return false;
  der.resize(size);
  return CryptGetKeyParam(key.h, KP_CERTIFICATE, der.data(), &size, 0) != 0;
}

// The public key info of a container's key, in a block of its own.
class PublicKeyInfo {
 public:
  PublicKeyInfo(HCRYPTPROV prov, DWORD keySpec) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &size))
      fail("read the " + std::string(keyName(keySpec)) + " key");
    // size is in bytes. Dividing by 8 and adding one word rounds up: 100 bytes give 13 words, 104
    // bytes, room for the structure and the data it points to.
    block_.resize(size / sizeof(uint64_t) + 1);  // words: the structure at its start is aligned
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, info(), &size))
      fail("read the " + std::string(keyName(keySpec)) + " key");
  }
  // The pointers inside the structure point into block_, so this object must outlive any copy of
  // the structure, as it does in request.
  CERT_PUBLIC_KEY_INFO* info() { return reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block_.data()); }

 private:
  std::vector<uint64_t> block_;
};

void openMy(Store& store) {
  // The current user's system store named MY is opened anew on each use rather than kept open.
  store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (!store.h) fail("open the MY store");
}

// The key a certificate in the store is linked to, if any.
bool linkedKey(PCCERT_CONTEXT cert, std::string& provider, std::string& container, DWORD& keySpec) {
  DWORD size = 0;
  // This first call asks only for the size. A certificate without the key-link property makes it
  // fail, which callers read as unlinked.
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return false;
  // The buffer is in 8-byte words for the structure's alignment, rounded up as in PublicKeyInfo.
  std::vector<uint64_t> buffer(size / 8 + 1);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size))
    return false;
  // Null names become empty strings, which never equal a container name the tool accepts.
  provider = info->pwszProvName ? toUtf8(info->pwszProvName) : "";
  container = info->pwszContainerName ? toUtf8(info->pwszContainerName) : "";
  keySpec = info->dwKeySpec;
  return true;
}

void addToStore(const std::string& provider, const std::string& container, DWORD keySpec,
                const Bytes& der) {
  Cert cert;
  cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  if (!cert.c) fail("read the certificate");
  CRYPT_KEY_PROV_INFO info{};
  // info only points into these wide strings, so they must live until the property is set.
  std::u16string c = fromUtf8(container), p = fromUtf8(provider);
  info.pwszContainerName = c.data();
  info.pwszProvName = p.data();
  // The provider type recorded is PROV_GOST_2001_DH, the same type this tool passes to
  // CryptAcquireContextW.
  info.dwProvType = PROV_GOST_2001_DH;
  info.dwKeySpec = keySpec;
  if (!CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    fail("link the certificate to its key");
  Store store;
  openMy(store);
  // An existing copy of the same certificate is replaced, so adding it twice leaves one entry.
  if (!CertAddCertificateContextToStore(store.h, cert.c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    fail("add the certificate to the MY store");
}

// Removes from the MY store every certificate linked to the container; their number.
int removeFromStore(const std::string& provider, const std::string& container) {
  Store store;
  openMy(store);
  // Matches are duplicated into a list and deleted after the walk, so the store does not change
  // while it is being enumerated. CertEnumCertificatesInStore frees the context it is given on
  // each step.
  std::list<Cert> doomed;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) {
    std::string p, c;
    DWORD keySpec = 0;
    if (linkedKey(cert, p, c, keySpec) && p == provider && c == container) {
      doomed.emplace_back();
      doomed.back().c = CertDuplicateCertificateContext(cert);
    }
  }
  int removed = 0;
  for (Cert& d : doomed) {
    // CertDeleteCertificateFromStore frees the context it is given, also on failure.
    PCCERT_CONTEXT owned = d.c;
    // Clearing d.c before the call keeps the Cert from freeing the context a second time.
    d.c = nullptr;
    // A failure stops at that certificate, and the ones removed before it stay removed.
    if (!CertDeleteCertificateFromStore(owned)) fail("remove a certificate from the MY store");
    ++removed;
  }
  return removed;
}

void installProvider(const Command& c) {
  // The provider's name is the one word after the command; commandLine allows no second.
  if (c.words.empty()) throw Failure{"install-provider needs the provider's NAME", cli::kUsage};
  // Without --type the provider gets PROV_GOST_2001_DH; --type takes any value from 1 to
  // 0xFFFFFFFF.
  unsigned long type = PROV_GOST_2001_DH;
  if (c.has("type") && !cli::number(kTool, "--type", c.get("type"), 1, 0xFFFFFFFFul, type))
    throw Failure{"", cli::kUsage};
  std::string error;
  if (!dovel::capi::admin::installProvider(c.words[0], static_cast<DWORD>(type), error))
    throw Failure{error};
  std::cout << "installed provider " << quoteUtf8(c.words[0]) << "\n";
}

// The installed providers; a list that cannot be read fails the command.
std::vector<dovel::capi::admin::Provider> installedProviders() {
  std::vector<dovel::capi::admin::Provider> providers;
  std::string error;
  if (!dovel::capi::admin::installedProviders(providers, error)) throw Failure{error};
  return providers;
}

void listProviders(const Command&) {
  for (const auto& p : installedProviders())
    std::cout << p.type << "\t" << escapeUtf8(p.name) << "\n";
}

void deleteContainer(const std::string& provider, const std::string& container) {
  std::u16string wProvider = fromUtf8(provider), wContainer = fromUtf8(container);
  // CRYPT_DELETEKEYSET gives no handle, so the variable only receives 0. The provider removes also
  // a container whose file cannot be read.
  HCRYPTPROV none = 0;
  if (!CryptAcquireContextW(&none, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH,
                            CRYPT_DELETEKEYSET))
    fail("delete the container " + quoteUtf8(container));
}

void createContainer(const Command& c) {
  std::string provider = c.get("provider"), container = c.get("container");
  // --keys picks the key types to make; "both" makes the signature key first, then the exchange
  // key.
  std::string keys = c.get("keys", "both");
  std::vector<DWORD> keySpecs;
  if (keys == "signature" || keys == "both") keySpecs.push_back(AT_SIGNATURE);
  if (keys == "exchange" || keys == "both") keySpecs.push_back(AT_KEYEXCHANGE);
  cli::Secret pin, issuerPin;
  // Both PIN files are read before anything is created, so a bad PIN file fails the command with
  // nothing to undo.
  readPin(c.get("pin-file"), pin);
  readPin(c.get("issuer-pin-file"), issuerPin);
  unsigned long days = 365;
  // --days runs from 1 to 36500 and defaults to 365.
  if (c.has("days") && !cli::number(kTool, "--days", c.get("days"), 1, 36500, days))
    throw Failure{"", cli::kUsage};
  std::u16string wProvider = fromUtf8(provider), wContainer = fromUtf8(container);

  {
    // The creating context lives only in this block, so its handle is released before the
    // container is opened again.
    Prov prov;
    if (!CryptAcquireContextW(&prov.h, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH,
                              CRYPT_NEWKEYSET))
      fail("create the container " + quoteUtf8(container));
  }
  // From here on the container is ours: a failure removes it, so that the name stays free.
  try {
    // The PIN goes in through PP_CHANGE_PIN on a fresh context. The new container has no PIN, so
    // authorizing passes without one, and it has no keys to re-seal.
    if (!pin.text.empty()) {
      Prov prov;
      // dwReserved is 0 and the new PIN is in the code page, as CryptSetProvParam requires.
      PIN_CHANGE_RECORD record{0, pin.text.data()};
      if (!CryptAcquireContextW(&prov.h, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH,
                                0) ||
          !CryptSetProvParam(prov.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0))
        fail("set the PIN");
    }
    std::vector<Bytes> certificates;
    std::string error;
    for (DWORD keySpec : keySpecs) {
      dovel::capi::admin::KeyRef ref{provider, container, pin.text, keySpec};
      // Without --paramset, the exchange key uses XA and the signature key A. A given --paramset
      // applies to every key made.
      std::string paramSet = c.get("paramset", keySpec == AT_KEYEXCHANGE ? "XA" : "A");
      if (!dovel::capi::admin::generateKey(ref, paramSet, error)) throw Failure{error};
      dovel::capi::admin::KeyRef issuer;
      // Without --issuer-container the issuer KeyRef keeps its defaults. With it, the issuer's
      // provider defaults to this one and its key to the signature key.
      if (c.has("issuer-container"))
        issuer = {c.get("issuer-provider", provider), c.get("issuer-container"), issuerPin.text,
                  keySpecOf(c.get("issuer-key", "signature"))};
      Bytes der;
      // The subject defaults to "CN=" followed by the container name.
      std::u16string subject = fromUtf8(c.get("subject", "CN=" + container));
      if (!dovel::capi::admin::issueCertificate(ref, subject, issuer, static_cast<int>(days),
                                                c.has("ca"), der, error))
        throw Failure{error};
      certificates.push_back(der);
    }
    // Certificates reach the store only after every key has one, so a failure while issuing adds
    // nothing to the store.
    for (size_t i = 0; i < keySpecs.size(); ++i) {
      if (c.has("store")) addToStore(provider, container, keySpecs[i], certificates[i]);
      std::cout << "container " << quoteUtf8(container) << " of " << quoteUtf8(provider) << ": "
                << keyName(keySpecs[i]) << " key with a certificate"
                << (c.has("store") ? " (in the MY store)" : "") << "\n";
    }
  } catch (const Failure&) {
    // The error is saved first, because the cleanup calls below set their own.
    DWORD error = GetLastError();
    try {
      // An error while clearing the store is reported but does not stop the container's deletion.
      if (c.has("store")) removeFromStore(provider, container);
    } catch (const Failure& f) {
      cli::error(kTool, f.what);
    }
    HCRYPTPROV none = 0;
    // The result is ignored: the first failure is the one reported.
    CryptAcquireContextW(&none, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH,
                         CRYPT_DELETEKEYSET);
    SetLastError(error);
    // The same Failure is rethrown, with its message as built at the first failure.
    throw;
  }
}

void deleteContainerCommand(const Command& c) {
  std::string provider = c.get("provider"), container = c.get("container");
  // The container goes first; if deleting it fails, the store is left as it was.
  deleteContainer(provider, container);
  int removed = removeFromStore(provider, container);
  std::cout << "deleted container " << quoteUtf8(container) << " of " << quoteUtf8(provider);
  if (removed > 0)
    std::cout << " and its " << removed << " certificate" << (removed == 1 ? "" : "s")
              << " in the MY store";
  std::cout << "\n";
}

void listContainers(const Command&) {
  // A provider that cannot be opened or listed stops the whole command, so no later provider is
  // shown.
  for (const auto& p : installedProviders()) {
    std::u16string wProvider = fromUtf8(p.name);
    const std::string shownName = escapeUtf8(p.name);
    Prov all;
    // A verify context opens the provider without a container, which is all the enumeration needs.
    if (!CryptAcquireContextW(&all.h, nullptr, wProvider.c_str(), p.type, CRYPT_VERIFYCONTEXT))
      fail("open the provider " + quoteUtf8(p.name));
    // There is room for a name of up to 1023 code-page bytes plus its terminator.
    char name[1024];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      // size is reset on each turn, since each call overwrites it with the length it returned.
      DWORD size = sizeof name;
      BYTE* out = reinterpret_cast<BYTE*>(name);
      if (!CryptGetProvParam(all.h, PP_ENUMCONTAINERS, out, &size, flags)) {
        // ERROR_NO_MORE_ITEMS is the normal end of the list; any other error fails the command.
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        fail("list the containers of " + quoteUtf8(p.name));
      }
      // Only the first call passes CRYPT_FIRST, which makes the provider take a fresh snapshot of
      // the names.
      flags = CRYPT_NEXT;
      std::string container = fromAcp(name);
      std::cout << shownName << "\t" << escapeUtf8(container);
      Prov one;
      std::u16string wContainer = fromUtf8(container);
      // CRYPT_SILENT keeps any PIN prompt away. A container that cannot be opened shows its name
      // alone.
      if (CryptAcquireContextW(&one.h, wContainer.c_str(), wProvider.c_str(), p.type,
                               CRYPT_SILENT)) {
        for (DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
          Key key;
          // Keys the container lacks are skipped. Each present key is named, with subject and
          // issuer when its certificate can be read.
          if (!CryptGetUserKey(one.h, keySpec, &key.h)) continue;
          std::cout << "\t" << keyName(keySpec);
          Bytes der;
          Cert cert;
          if (keyCertificate(one.h, keySpec, der) &&
              (cert.c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()))))
            std::cout << ": " << nameOf(cert.c, 0) << " / "
                      << nameOf(cert.c, CERT_NAME_ISSUER_FLAG);
        }
      }
      std::cout << "\n";
    }
  }
}

void listStore(const Command&) {
  Store store;
  openMy(store);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.h, cert)) != nullptr) {
    std::cout << nameOf(cert, 0) << "\tissuer: " << nameOf(cert, CERT_NAME_ISSUER_FLAG);
    std::string provider, container;
    DWORD keySpec = 0;
    // Certificates without a key link show only their subject and issuer.
    if (linkedKey(cert, provider, container, keySpec))
      std::cout << "\tkey: " << escapeUtf8(provider) << " / " << escapeUtf8(container) << " / "
                << keyName(keySpec);
    std::cout << "\n";
  }
}

// Opens the container of --provider/--container and gives it the PIN of --pin-file, if any.
void openKey(const Command& c, Prov& prov, DWORD& keySpec) {
  std::u16string wProvider = fromUtf8(c.get("provider")), wContainer = fromUtf8(c.get("container"));
  // Without --key the signature key is used.
  keySpec = keySpecOf(c.get("key", "signature"));
  if (!CryptAcquireContextW(&prov.h, wContainer.c_str(), wProvider.c_str(), PROV_GOST_2001_DH, 0))
    fail("open the container " + quoteUtf8(c.get("container")));
  cli::Secret pin;
  // The PIN file is read only after the container has opened, so an unknown container fails before
  // the file is touched.
  readPin(c.get("pin-file"), pin);
  // The PIN goes in through the parameter of the chosen key. With no file nothing is set, and the
  // PIN is asked for later when the key needs one.
  if (!pin.text.empty() &&
      !CryptSetProvParam(prov.h, keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                         reinterpret_cast<const BYTE*>(pin.text.c_str()), 0))
    fail("use the PIN");
}

void exportCert(const Command& c) {
  Prov prov;
  DWORD keySpec = 0;
  Bytes der;
  openKey(c, prov, keySpec);
  if (!keyCertificate(prov.h, keySpec, der))
    fail("read the certificate of the " + std::string(keyName(keySpec)) + " key");
  writeFile(c.get("out"), der);
}

// A PKCS#10 request for the container's key, signed with that key.
void request(const Command& c) {
  Prov prov;
  DWORD keySpec = 0;
  openKey(c, prov, keySpec);
  std::u16string subject = fromUtf8(c.get("subject"));
  DWORD nameSize = 0;
  // CERT_NAME_STR_REVERSE_FLAG reverses the order of the name's parts, so "CN=..., O=..., C=RU" is
  // encoded from C to CN.
  const DWORD nameFlags = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  // The first call checks the subject and gets the encoded size. A subject that does not parse is
  // a usage error, not a failure.
  if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), nameFlags, nullptr, nullptr, &nameSize,
                      nullptr))
    throw Failure{"--subject: " + quoteUtf8(c.get("subject")) +
                      " is not an X.500 name such as \"CN=Ivan Petrov, O=Dovel, C=RU\"",
                  cli::kUsage};
  Bytes name(nameSize);
  if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), nameFlags, nullptr, name.data(),
                      &nameSize, nullptr))
    fail("encode the subject");
  // key must outlive the signing below, since requestInfo's public key info points into its block.
  PublicKeyInfo key(prov.h, keySpec);
  CERT_REQUEST_INFO requestInfo{};
  requestInfo.dwVersion = 0;
  requestInfo.Subject = {nameSize, name.data()};
  requestInfo.SubjectPublicKeyInfo = *key.info();
  // The algorithm is named by its OID in a writable array, because pszObjId is a non-const char
  // pointer.
  char signatureOid[] = "1.2.643.2.2.3";
  CRYPT_ALGORITHM_IDENTIFIER algorithm{signatureOid, {0, nullptr}};
  DWORD size = 0;
  // The first call asks for the size. The second signs and sets size to the length actually
  // written, which the resize keeps.
  if (!CryptSignAndEncodeCertificate(prov.h, keySpec, X509_ASN_ENCODING,
                                     X509_CERT_REQUEST_TO_BE_SIGNED, &requestInfo, &algorithm,
                                     nullptr, nullptr, &size))
    fail("make the request");
  Bytes out(size);
  if (!CryptSignAndEncodeCertificate(prov.h, keySpec, X509_ASN_ENCODING,
                                     X509_CERT_REQUEST_TO_BE_SIGNED, &requestInfo, &algorithm,
                                     nullptr, out.data(), &size))
    fail("sign the request");
  out.resize(size);
  writeFile(c.get("out"), out);
  std::cout << "request for the " << keyName(keySpec) << " key of " << quoteUtf8(c.get("container"))
            << " written to " << escapeUtf8(c.get("out")) << " (DER)\n";
}

void importCert(const Command& c) {
  Bytes der;
  std::string why;
  // The certificate file is read before the container is opened, so an unreadable file fails
  // without asking for a PIN.
  if (!cli::readCertificateFile(c.get("file"), der, why)) throw Failure{why};
  Prov prov;
  DWORD keySpec = 0;
  openKey(c, prov, keySpec);
  Key key;
  if (!CryptGetUserKey(prov.h, keySpec, &key.h))
    fail("use the " + std::string(keyName(keySpec)) + " key");
  if (!CryptSetKeyParam(key.h, KP_CERTIFICATE, der.data(), 0))
    fail("put the certificate on the " + std::string(keyName(keySpec)) + " key");
  // The store gets the certificate only after the key has taken it.
  if (c.has("store")) addToStore(c.get("provider"), c.get("container"), keySpec, der);
  std::cout << "certificate put on the " << keyName(keySpec) << " key of "
            << quoteUtf8(c.get("container")) << (c.has("store") ? " (in the MY store)" : "")
            << "\n";
}

void sign(const Command& c) {
  // The input is read first, so a missing file fails before the container is opened.
  Bytes data = readFile(c.get("in"));
  Prov prov;
  DWORD keySpec = 0;
  Bytes der;
  openKey(c, prov, keySpec);
  if (!keyCertificate(prov.h, keySpec, der))
    fail("use the " + std::string(keyName(keySpec)) + " key's certificate");
  Cert cert;
  cert.c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
  if (!cert.c) fail("read the key's certificate");
  // The signature must verify with the certificate it carries.
  PublicKeyInfo key(prov.h, keySpec);
  // A certificate for another key fails the command before any message is built.
  if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert.c->pCertInfo->SubjectPublicKeyInfo,
                                key.info()))
    fail("sign with the " + std::string(keyName(keySpec)) + " key");
  // There is one signer, using the container's key through prov.h, with the certificate info of
  // that key's certificate.
  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = sizeof signer;
  signer.pCertInfo = cert.c->pCertInfo;
  signer.hCryptProv = prov.h;
  signer.dwKeySpec = keySpec;
  // The hash algorithm is named by its OID in a writable array, because pszObjId is non-const.
  char hashOid[] = "1.2.643.2.2.9";
  signer.HashAlgorithm.pszObjId = hashOid;
  CERT_BLOB certBlob{cert.c->cbCertEncoded, cert.c->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signer;
  // The signer's certificate is carried in the message along with the signature.
  info.cCertEncoded = 1;
  info.rgCertEncoded = &certBlob;
  // --detached leaves the content out of the SignedData; otherwise the content is carried inside.
  DWORD flags = c.has("detached") ? CMSG_DETACHED_FLAG : 0;
  Msg msg;
  msg.h = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, flags, CMSG_SIGNED, &info,
                               nullptr, nullptr);
  // All data goes in one update marked final.
  if (!msg.h || !CryptMsgUpdate(msg.h, data.data(), static_cast<DWORD>(data.size()), TRUE))
    fail("sign");
  DWORD size = 0;
  // A size query comes first, then the encoded message is fetched and trimmed to the length
  // written.
  if (!CryptMsgGetParam(msg.h, CMSG_CONTENT_PARAM, 0, nullptr, &size))
    fail("read the signed message");
  Bytes out(size);
  if (!CryptMsgGetParam(msg.h, CMSG_CONTENT_PARAM, 0, out.data(), &size))
    fail("read the signed message");
  out.resize(size);
  writeFile(c.get("out"), out);
  std::cout << "signed " << data.size() << " bytes: " << size << "-byte SignedData"
            << (flags ? " (detached)" : " (attached)") << "\n";
}

struct CommandSpec {
  void (*run)(const Command&);
  // install-provider takes 1, its NAME; every other command takes 0.
  size_t words;  // words after the command
  std::set<std::string> required;
  std::set<std::string> optional;
};

const std::map<std::string, CommandSpec>& commands() {
  // These are request's optional options; the other commands list theirs inline.
  static const std::set<std::string> keyOptions = {"key", "pin-file"};
  static const std::map<std::string, CommandSpec> table = {
      {"install-provider", {installProvider, 1, {}, {"type"}}},
      {"providers", {listProviders, 0, {}, {}}},
      {"create-container",
       {createContainer,
        0,
        {"provider", "container"},
        {"keys", "paramset", "pin-file", "subject", "days", "ca", "issuer-provider",
         "issuer-container", "issuer-key", "issuer-pin-file", "store"}}},
      {"delete-container", {deleteContainerCommand, 0, {"provider", "container"}, {}}},
      {"list-containers", {listContainers, 0, {}, {}}},
      {"list-store", {listStore, 0, {}, {}}},
      {"request", {request, 0, {"provider", "container", "subject", "out"}, keyOptions}},
      {"import-cert",
       {importCert, 0, {"provider", "container", "file"}, {"key", "pin-file", "store"}}},
      {"export-cert", {exportCert, 0, {"provider", "container", "out"}, {"key"}}},
      {"sign", {sign, 0, {"provider", "container", "in", "out"}, {"key", "pin-file", "detached"}}},
  };
  return table;
}

// Checks the command line against the command's options; the parsed command or a refusal.
Command commandLine(const cli::Parsed& parsed) {
  Command c;
  c.name = parsed.words[0];
  auto spec = commands().find(c.name);
  if (spec == commands().end())
    throw Failure{"unknown command " + quoteUtf8(c.name) + " (try --help)", cli::kUsage};
  c.words.assign(parsed.words.begin() + 1, parsed.words.end());
  // Extra words are refused by naming the first one past the limit: "providers x" reports x.
  if (c.words.size() > spec->second.words)
    throw Failure{
        "unexpected " + quoteUtf8(c.words[spec->second.words]) + " (options start with --)",
        cli::kUsage};
  for (const auto& [name, value] : parsed.options) {
    if (!spec->second.required.count(name) && !spec->second.optional.count(name))
      throw Failure{"option --" + name + " does not apply to " + c.name, cli::kUsage};
    // Each option may be given only once.
    if (c.has(name)) throw Failure{"option --" + name + " is given twice", cli::kUsage};
    c.options[name] = value;
  }
  // A required option given with an empty value counts as absent.
  for (const std::string& name : spec->second.required)
    if (c.get(name).empty()) throw Failure{c.name + " needs --" + name, cli::kUsage};
  static const std::map<std::string, std::set<std::string>> choices = {
      {"keys", {"signature", "exchange", "both"}},
      {"key", {"signature", "exchange"}},
      {"issuer-key", {"signature", "exchange"}},
      {"paramset", {"A", "XA"}},
  };
  // The allowed values come from a std::set, so the message lists them sorted: a bad --key lists
  // "exchange, signature".
  for (const auto& [name, allowed] : choices) {
    if (!c.has(name) || allowed.count(c.get(name))) continue;
    std::string list;
    for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + a;
    throw Failure{"--" + name + ": " + quoteUtf8(c.get(name)) + " is not one of " + list,
                  cli::kUsage};
  }
  // The provider lists container names in the system code page: a name with a character it lacks
  // would be another's (with "?" in its place). delete-container still takes any name, so that a
  // container that was made by hand with one can go.
  for (const char* name : {"container", "issuer-container"}) {
    // delete-container is exempt, so a container whose name has other characters can still be
    // removed.
    if (!c.has(name) || c.name == "delete-container" ||
        dovel::win::convertsWhole(CP_ACP, fromUtf8(c.get(name))))
      continue;
    throw Failure{std::string("--") + name + ": \"" + dovel::win::escapeControls(c.get(name)) +
                      "\" has characters outside the system code page (Windows-1251), which a "
                      "container name cannot hold",
                  cli::kUsage};
  }
  // Issuer options given without --issuer-container are refused, since only an issuer container
  // makes use of them.
  for (const char* issuerOnly : {"issuer-provider", "issuer-key", "issuer-pin-file"})
    if (c.has(issuerOnly) && !c.has("issuer-container"))
      throw Failure{std::string("--") + issuerOnly + " needs --issuer-container", cli::kUsage};
  std::string why;
  // --out is checked against the input and PIN files so that writing the output cannot replace any
  // of them.
  if (!cli::distinctOutput(
          c.get("out"), {c.get("in"), c.get("file"), c.get("pin-file"), c.get("issuer-pin-file")},
          why))
    throw Failure{why, cli::kUsage};
  // --days and --type are checked here too, so a bad number is a usage error before any command
  // runs. The commands parse them again for their values.
  unsigned long number = 0;
  if (c.has("days") && !cli::number(kTool, "--days", c.get("days"), 1, 36500, number))
    throw Failure{"", cli::kUsage};
  if (c.has("type") && !cli::number(kTool, "--type", c.get("type"), 1, 0xFFFFFFFFul, number))
    throw Failure{"", cli::kUsage};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // clang-format off
  static const std::vector<cli::Option> options = {
      {"provider", true},       {"container", true},        {"keys", true},       {"key", true},
      {"paramset", true},       {"pin-file", true},         {"subject", true},    {"days", true},
      {"ca", false},            {"issuer-provider", true},  {"issuer-container", true},
      {"issuer-key", true},     {"issuer-pin-file", true},  {"store", false},     {"out", true},
      {"in", true},             {"file", true},             {"detached", false},  {"type", true}};
  // clang-format on
  cli::Parsed parsed;
  // cli::start parses the arguments and handles the help. Any status other than kGoOn is returned
  // as it is.
  if (int status = cli::start(kTool, argc, argv, options, kUsageText, true, parsed);
      status != cli::kGoOn)
    return status;
  try {
    Command c = commandLine(parsed);
    // at cannot throw here, because commandLine already found the command.
    commands().at(c.name).run(c);
  } catch (const Failure& f) {
    // Each failure carries its exit status: kUsage for a bad command line, kFailed otherwise.
    if (!f.what.empty()) cli::error(kTool, f.what);
    return f.status;
  }
  return cli::kOk;
}
