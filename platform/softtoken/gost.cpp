// GOST R 34.10-2001 keys and signatures, GOST R 34.11-94 hashing for the soft token.
//
// The GOST module that runs in the same process redirects the GOST engine's own signing and
// hashing entries to this token while it signs. So the token never signs or hashes through
// those entries: the curves come from the engine's parameter generation, the signature is
// computed here on them with plain EC arithmetic, and the hash comes from the GOST provider
// loaded into a library context of the token's own.
#include "gost_engine.h"
#include "ossl_ptr.h"
#include "softtoken.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace dovel::softtoken {

const Bytes kParamSetA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kDigestParams = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

namespace {

using dovel::ossl::BnCtxPtr, dovel::ossl::BnPtr, dovel::ossl::GroupPtr, dovel::ossl::MdCtxPtr,
    dovel::ossl::PkeyCtxPtr, dovel::ossl::PkeyPtr, dovel::ossl::PointPtr, dovel::ossl::X509Ptr;

const char* paramSetName(const Bytes& oid) {
  static const struct {
    unsigned char arc1, arc2;
    const char* name;
  } sets[] = {{0x23, 0x01, "A"},
              {0x23, 0x02, "B"},
              {0x23, 0x03, "C"},
              {0x24, 0x00, "XA"},
              {0x24, 0x01, "XB"}};
  static const unsigned char prefix[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02};
  if (oid.size() != 9 || std::memcmp(oid.data(), prefix, sizeof prefix) != 0) return nullptr;
  for (const auto& set : sets)
    if (oid[7] == set.arc1 && oid[8] == set.arc2) return set.name;
  return nullptr;
}

// The engine, held from first use until the library is unloaded (at exit, before OpenSSL's own
// clean-up). Key objects of the engine's type can only be made once its key formats are known.
ENGINE* gostEngine() {
  static dovel::ossl::GostEngine engine(dovel::ossl::kGostKeyFormats);
  return engine.get();
}

// The curve of a parameter set, as the engine's parameter generation makes it.
GroupPtr curve(const Bytes& oid) {
  const char* name = paramSetName(oid);
  ENGINE* engine = gostEngine();  // first, so that the cache below is freed before the engine
  if (!name || !engine) return nullptr;
  static std::mutex lock;
  static std::map<std::string, GroupPtr> cache;
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(name);
  if (it == cache.end()) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", name) <= 0 ||
        EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
      return nullptr;
    PkeyPtr params(raw);
    auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(params.get()));
    const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
    GroupPtr copy(group ? EC_GROUP_dup(group) : nullptr);
    if (!copy) return nullptr;
    it = cache.emplace(name, std::move(copy)).first;
  }
  return GroupPtr(EC_GROUP_dup(it->second.get()));
}

bool toLittleEndian(const BIGNUM* n, unsigned char* out) {
  return BN_bn2lebinpad(n, out, 32) == 32;
}

bool toBigEndian(const BIGNUM* n, unsigned char* out) { return BN_bn2binpad(n, out, 32) == 32; }

// A random number in [1, order - 1].
BnPtr randomScalar(const BIGNUM* order) {
  BnPtr k(BN_secure_new());
  if (!k) return nullptr;
  do {
    if (BN_priv_rand_range(k.get(), order) != 1) return nullptr;
  } while (BN_is_zero(k.get()));
  return k;
}

// Freed when the library is unloaded; at exit before OpenSSL's own clean-up, which making the
// library context sets up first.
struct DigestProvider {
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* provider = nullptr;
  EVP_MD* md = nullptr;
  DigestProvider() {
    OPENSSL_init_crypto(0, nullptr);
    libctx = OSSL_LIB_CTX_new();
    if (libctx) provider = OSSL_PROVIDER_load(libctx, "gostprov");
    if (provider) md = EVP_MD_fetch(libctx, "md_gost94", nullptr);
  }
  ~DigestProvider() {
    EVP_MD_free(md);
    if (provider) OSSL_PROVIDER_unload(provider);
    OSSL_LIB_CTX_free(libctx);
  }
  DigestProvider(const DigestProvider&) = delete;
  DigestProvider& operator=(const DigestProvider&) = delete;
};

const EVP_MD* gost94() {
  static DigestProvider provider;
  return provider.md;
}

}  // namespace

bool knownParamSet(const Bytes& oidDer) { return paramSetName(oidDer) != nullptr; }

bool generateKeyPair(const Bytes& paramSet, Bytes& privateValue, Bytes& publicValue) {
  GroupPtr group = curve(paramSet);
  BnCtxPtr bnctx(BN_CTX_secure_new());
  if (!group || !bnctx) return false;
  BnPtr d = randomScalar(EC_GROUP_get0_order(group.get()));
  PointPtr q(EC_POINT_new(group.get()));
  BnPtr x(BN_new()), y(BN_new());
  if (!d || !q || !x || !y ||
      EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), bnctx.get()) != 1)
    return false;
  privateValue.assign(32, 0);
  publicValue.assign(64, 0);
  return toLittleEndian(d.get(), privateValue.data()) &&
         toLittleEndian(x.get(), publicValue.data()) &&
         toLittleEndian(y.get(), publicValue.data() + 32);
}

bool signHash(const Bytes& paramSet, const Bytes& privateValue, const unsigned char* hash,
              unsigned char signature[64]) {
  GroupPtr group = curve(paramSet);
  BnCtxPtr bnctx(BN_CTX_secure_new());
  if (!group || !bnctx || privateValue.size() != 32) return false;
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  // The hash is read least significant byte first, as the engine reads it.
  BnPtr d(BN_lebin2bn(privateValue.data(), 32, BN_secure_new()));
  BnPtr e(BN_lebin2bn(hash, 32, nullptr));
  BnPtr r(BN_new()), s(BN_new()), t(BN_new()), x(BN_new());
  PointPtr c(EC_POINT_new(group.get()));
  if (!d || !e || !r || !s || !t || !x || !c || BN_is_zero(d.get()) ||
      BN_mod(e.get(), e.get(), q, bnctx.get()) != 1)
    return false;
  if (BN_is_zero(e.get()) && BN_one(e.get()) != 1) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    BnPtr k = randomScalar(q);
    if (!k || EC_POINT_mul(group.get(), c.get(), k.get(), nullptr, nullptr, bnctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), c.get(), x.get(), nullptr, bnctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), q, bnctx.get()) != 1)
      return false;
    if (BN_is_zero(r.get())) continue;
    // s = (r d + k e) mod q
    if (BN_mod_mul(s.get(), r.get(), d.get(), q, bnctx.get()) != 1 ||
        BN_mod_mul(t.get(), k.get(), e.get(), q, bnctx.get()) != 1 ||
        BN_mod_add(s.get(), s.get(), t.get(), q, bnctx.get()) != 1)
      return false;
    if (BN_is_zero(s.get())) continue;
    return toBigEndian(s.get(), signature) && toBigEndian(r.get(), signature + 32);
  }
  return false;
}

bool certificateNames(const Bytes& der, Bytes& subject, Bytes& issuer, Bytes& serial) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return false;
  auto encode = [](auto* object, auto i2d, Bytes& out) {
    int n = i2d(object, nullptr);
    if (n <= 0) return false;
    out.assign(static_cast<size_t>(n), 0);
    unsigned char* q = out.data();
    return i2d(object, &q) == n;
  };
  return encode(X509_get_subject_name(cert.get()), i2d_X509_NAME, subject) &&
         encode(X509_get_issuer_name(cert.get()), i2d_X509_NAME, issuer) &&
         encode(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER, serial);
}

struct Digest::Impl {
  MdCtxPtr ctx;
};

Digest::Digest() : impl_(new Impl) {
  const EVP_MD* md = gost94();
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!md || !impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) != 1)
    impl_->ctx.reset();
}

Digest::~Digest() = default;

bool Digest::ok() const { return impl_->ctx != nullptr; }

bool Digest::update(const unsigned char* data, size_t length) {
  return ok() && (length == 0 || EVP_DigestUpdate(impl_->ctx.get(), data, length) == 1);
}

bool Digest::finish(unsigned char out[32]) {
  unsigned int length = 0;
  return ok() && EVP_DigestFinal_ex(impl_->ctx.get(), out, &length) == 1 && length == 32;
}

}  // namespace dovel::softtoken
