// Administration: installing providers, generating keys and issuing certificates.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "capi_admin.h"
#include "escape.h"
#include "internal.h"

namespace dovel::capi::admin {
namespace {

// Gives the error's name from errorName, or its number as 0x%08X when errorName knows no name.
std::string describe(DWORD error) { return errorName(error); }

// Builds the extension from OpenSSL's config text form and appends it. X509_add_ext stores a copy,
// so the local extension is freed in every case. Freeing null is harmless when parsing fails.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, with no config database, so that values which
  // refer to either resolve against this certificate.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::string homeDirectory() { return home(); }

bool installedProviders(std::vector<Provider>& providers, std::string& error) {
  // Every administrative call holds the API lock for its whole run, so the provider list and the
  // containers do not change underneath it.
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  auto installed = readProviders(&error);
  if (!installed) return false;
  // The caller's vector is cleared only after the read succeeds, so a failure leaves it as it was.
  providers.clear();
  for (const auto& p : *installed) providers.push_back({p.name, p.type});
  return true;
}

bool installProvider(const std::string& name, DWORD type, std::string& error) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  // The list keeps one provider per line, so a newline in a name would break the file.
  if (name.empty() || name.find('\n') != std::string::npos) {
    error = "a provider name must be one non-empty line";
    return false;
  }
  // A list that cannot be read is not replaced: the providers it holds would be lost.
  auto installed = readProviders(&error);
  if (!installed) return false;
  std::vector<ProviderEntry>& providers = *installed;
  for (const auto& p : providers) {
    // A name already present in any case is a no-op when the type matches. It is an error when the
    // type differs, and nothing is written then.
    if (!sameProviderName(p.name, name)) continue;
    if (p.type == type) return true;
    error = "provider " + dovel::win::quoteUtf8(p.name) + " is installed with type " +
            std::to_string(p.type);
    return false;
  }
  providers.push_back({name, type});
  // Each line is "TYPE HEXNAME", for example type 75 and name "ab" give "75 6162". Hex lets any
  // bytes of a name survive the line format. The whole list is rewritten atomically.
  std::ostringstream out;
  for (const auto& p : providers)
    out << p.type << " " << toHex(reinterpret_cast<const uint8_t*>(p.name.data()), p.name.size())
        << "\n";
  if (!writeFileAtomic(home() + "/providers", out.str())) {
    error = "cannot write " + home() + "/providers: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool generateKey(const KeyRef& key, const std::string& paramSet, std::string& error) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  if (paramSet != "A" && paramSet != "XA") {
    error = "the parameter set is A or XA";
    return false;
  }
  DWORD code = 0;
  auto prov = openForAdmin(key.provider, key.container, key.pin, code);
  if (!prov || !generateContainerKey(*prov, key.keySpec, paramSet, code)) {
    error = "cannot generate the key: " + describe(code);
    return false;
  }
  return true;
}

bool issueCertificate(const KeyRef& subjectKey, const std::u16string& subject,
                      const KeyRef& issuerKey, int days, bool ca, std::vector<uint8_t>& der,
                      std::string& error) {
  std::lock_guard<std::recursive_mutex> guard(apiLock());
  DWORD code = 0;
  auto subjectProv = openForAdmin(subjectKey.provider, subjectKey.container, subjectKey.pin, code);
  auto container = subjectProv ? containerOf(*subjectProv, code) : std::nullopt;
  StoredKey* stored = container ? container->key(subjectKey.keySpec) : nullptr;
  if (stored == nullptr) {
    // The container can open and still lack this key, leaving `code` at 0. NTE_NO_KEY is reported
    // then.
    error = "no such key: " + describe(code != 0 ? code : NTE_NO_KEY);
    return false;
  }
  PkeyPtr publicKey = publicKeyFromSpki(stored->spki);

  // An empty issuer container means a self-signed certificate: the subject's provider and key spec
  // sign it.
  bool self = issuerKey.container.empty();
  auto issuerProv =
      self ? subjectProv
           : openForAdmin(issuerKey.provider, issuerKey.container, issuerKey.pin, code);
  DWORD issuerSpec = self ? subjectKey.keySpec : issuerKey.keySpec;
  PkeyPtr signingKey = issuerProv ? privateKey(*issuerProv, issuerSpec, code) : PkeyPtr();
  if (!publicKey || !signingKey) {
    error = "cannot use the issuer's key: " + describe(code);
    return false;
  }

  // The first call only measures the encoded name. The second call fills a buffer of that size.
  // The reverse flag puts the most significant part of the text last.
  DWORD nameSize = 0;
  if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(),
                      CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, nullptr, nullptr, &nameSize,
                      nullptr)) {
    error = "the subject is not a valid X.500 name (" + describe(GetLastError()) + ")";
    return false;
  }
  Bytes nameDer(nameSize);
  CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                 nullptr, nameDer.data(), &nameSize, nullptr);
  const unsigned char* p = nameDer.data();
  NamePtr subjectName(d2i_X509_NAME(nullptr, &p, static_cast<long>(nameSize)));

  X509Ptr issuerCert;
  // A separate issuer must already hold a certificate, because its subject becomes this
  // certificate's issuer name.
  if (!self) {
    auto issuerContainer = containerOf(*issuerProv, code);
    StoredKey* k = issuerContainer ? issuerContainer->key(issuerSpec) : nullptr;
    if (k == nullptr || k->cert.empty()) {
      error = "the issuer's key has no certificate";
      return false;
    }
    const unsigned char* q = k->cert.data();
    issuerCert.reset(d2i_X509(nullptr, &q, static_cast<long>(k->cert.size())));
  }

  X509Ptr cert(X509_new());
  uint8_t serial[16];
  randomBytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER INTEGER positive, for example a first byte of 0xFF becomes
  // 0x7F.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Each step runs only if every earlier one succeeded. Version value 2 means X.509 v3. For `days`
  // = 365, notAfter is now plus 31,536,000 seconds, and the cast to long is done before the
  // product is taken.
  bool ok =
      cert && subjectName && (self || issuerCert) && bn && X509_set_version(cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_set_subject_name(cert.get(), subjectName.get()) == 1 &&
      X509_set_issuer_name(
          cert.get(), self ? subjectName.get() : X509_get_subject_name(issuerCert.get())) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) != nullptr &&
      X509_set_pubkey(cert.get(), publicKey.get()) == 1 &&
      addExtension(cert.get(), NID_basic_constraints,
                   ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      addExtension(
          cert.get(), NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign,digitalSignature"
             : "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The certificate is signed with the GOST R 34.11-94 digest through the GOST engine, using the
  // issuer's private key.
  ok = ok && md &&
       EVP_DigestSignInit(md.get(), &pctx, gost94(), gostEngine(), signingKey.get()) == 1 &&
       X509_sign_ctx(cert.get(), md.get()) > 0;
  unsigned char* out = nullptr;
  int n = ok ? i2d_X509(cert.get(), &out) : 0;
  // Queued OpenSSL errors from any failed step are dropped, so later OpenSSL calls do not see
  // them.
  ERR_clear_error();
  if (n <= 0) {
    error = "cannot make the certificate";
    return false;
  }
  der.assign(out, out + n);
  OPENSSL_free(out);

  // Re-read the container: the issuer may be the same container.
  container = containerOf(*subjectProv, code);
  stored = container ? container->key(subjectKey.keySpec) : nullptr;
  if (stored == nullptr) {
    error = "the key went away: " + describe(code != 0 ? code : NTE_NO_KEY);
    return false;
  }
  // The DER is also returned to the caller through `der`, and the stored copy is written out with
  // the container.
  stored->cert = der;
  if (!saveContainer(*container)) {
    error = "cannot write the container: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace dovel::capi::admin
