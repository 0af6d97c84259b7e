/*
 * Uses the GOST engine of OpenSSL as a reference for the tests. The engine handle is loaded once
 * for the whole process. Each cipher call first picks the parameter set through the CRYPT_PARAMS
 * control, then runs an EVP cipher context over all the data in one update. The MAC goes through
 * an EVP key made by keygen, and the digest through an EVP digest context. ECB, which the engine
 * lacks, is built from its CBC mode. Every OpenSSL failure becomes a std::runtime_error that
 * carries the library's error text. pattern and hex supply the fixed test data and the text form
 * the tests compare.
 */
#include "engine_ref.h"

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <openssl/err.h>

#include <memory>
#include <stdexcept>

namespace gost89test {
namespace {

ENGINE* engine() {
  // Initialised on first use under the C++ rules for local statics; if the lambda throws, the next
  // call tries again.
  static ENGINE* e = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    ENGINE* g = ENGINE_by_id("gost");
    if (!g || !ENGINE_init(g)) throw std::runtime_error("GOST engine not available");
    // The MAC is looked up by its default digest, which resolves only through the defaults.
    ENGINE_set_default(g, ENGINE_METHOD_ALL);
    return g;
  }();
  return e;
}

// Turns an OpenSSL free function into a unique_ptr deleter, so each context is freed on every
// exit, including the throws from check.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

void check(bool ok, const char* what) {
  if (!ok) {
    char err[256];
    // Takes the earliest error queued by OpenSSL on this thread and formats it into the fixed
    // buffer.
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    throw std::runtime_error(std::string("engine reference: ") + what + ": " + err);
  }
}

}  // namespace

// Only 1 to 5 have an engine parameter set; any other index, 0 included, throws, so S-box 0 cannot
// be checked against the engine's ciphers.
const char* cipherParamsetName(int sboxIndex) {
  switch (sboxIndex) {
    case 1:
      return "id-Gost28147-89-CryptoPro-A-ParamSet";
    case 2:
      return "id-Gost28147-89-CryptoPro-B-ParamSet";
    case 3:
      return "id-Gost28147-89-CryptoPro-C-ParamSet";
    case 4:
      return "id-Gost28147-89-CryptoPro-D-ParamSet";
    case 5:
      return "id-Gost28147-89-TestParamSet";
  }
  throw std::invalid_argument("no engine cipher parameter set for this S-box");
}

Bytes engineCipher(const std::string& name, int sboxIndex, const Bytes& key, const Bytes& iv,
                   bool encrypt, const Bytes& data) {
  ENGINE* e = engine();
  // The parameter set is an engine-wide setting, so it is set again on every call and not once.
  check(ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", cipherParamsetName(sboxIndex), 0) == 1,
        "CRYPT_PARAMS");
  const EVP_CIPHER* cipher = ENGINE_get_cipher(e, OBJ_sn2nid(name.c_str()));
  check(cipher != nullptr, "cipher");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_CipherInit_ex(ctx.get(), cipher, e, key.data(), iv.data(), encrypt ? 1 : 0) == 1,
        "init");
  // With padding off the output keeps the input's length; the 16 spare bytes only give update and
  // final room to write.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  check(EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) == 1, "update");
  check(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1, "final");
  // n + m is what update and final actually wrote together.
  out.resize(std::size_t(n + m));
  return out;
}

Bytes engineEcb(int sboxIndex, const Bytes& key, bool encrypt, const Bytes& data) {
  if (data.size() % 8 != 0) throw std::invalid_argument("ECB of a partial block");
  if (!encrypt) {
    Bytes out = engineCipher("gost89-cbc", sboxIndex, key, Bytes(8, 0), false, data);
    // CBC decryption with a zero IV gives each block's decryption XORed with the cipher block
    // before it; XORing that block back in leaves plain ECB. Block 0 had the zero IV, so the loop
    // starts at byte 8.
    for (std::size_t i = 8; i < out.size(); ++i) out[i] ^= data[i - 8];
    return out;
  }
  ENGINE* e = engine();
  check(ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", cipherParamsetName(sboxIndex), 0) == 1,
        "CRYPT_PARAMS");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const Bytes zeroIv(8, 0);
  check(ctx && EVP_CipherInit_ex(ctx.get(), ENGINE_get_cipher(e, OBJ_sn2nid("gost89-cbc")), e,
                                 key.data(), zeroIv.data(), 1) == 1,
        "init");
  Bytes out(data.size());
  uint8_t block[8];
  for (std::size_t at = 0; at < data.size(); at += 8) {
    // CBC would XOR each input with the previous cipher block. XORing that same block in
    // beforehand cancels it, so each output block is the bare encryption. Block 0 meets the zero
    // IV and is left as it is.
    for (int j = 0; j < 8; ++j) block[j] = data[at + j] ^ (at == 0 ? 0 : out[at - 8 + j]);
    int n = 0;
    // Requiring n == 8 makes sure the engine returned each block at once and kept nothing back for
    // later.
    check(EVP_CipherUpdate(ctx.get(), out.data() + at, &n, block, 8) == 1 && n == 8, "update");
  }
  return out;
}

Bytes engineMac(int sboxIndex, const Bytes& key, const Bytes& data) {
  ENGINE* e = engine();
  // The MAC key is made by keygen from the hexkey and paramset controls, not passed in as raw
  // bytes.
  PkeyCtx kctx(EVP_PKEY_CTX_new_id(OBJ_sn2nid("gost-mac"), e));
  check(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1, "mac keygen init");
  std::string hexKey = hex(key);
  check(EVP_PKEY_CTX_ctrl_str(kctx.get(), "hexkey", hexKey.c_str()) > 0, "mac key");
  check(EVP_PKEY_CTX_ctrl_str(kctx.get(), "paramset", cipherParamsetName(sboxIndex)) > 0,
        "mac paramset");
  EVP_PKEY* raw = nullptr;
  check(EVP_PKEY_keygen(kctx.get(), &raw) == 1, "mac keygen");
  Pkey pkey(raw);
  MdCtx md(EVP_MD_CTX_new());
  check(md && EVP_DigestSignInit(md.get(), nullptr, nullptr, e, pkey.get()) == 1, "mac init");
  check(EVP_DigestSignUpdate(md.get(), data.data(), data.size()) == 1, "mac update");
  std::size_t len = 0;
  // The first call, with a null buffer, only asks for the length; the second writes the MAC.
  check(EVP_DigestSignFinal(md.get(), nullptr, &len) == 1, "mac length");
  Bytes out(len);
  check(EVP_DigestSignFinal(md.get(), out.data(), &len) == 1, "mac final");
  out.resize(len);
  return out;
}

Bytes engineDigest(const Bytes& data) {
  ENGINE* e = engine();
  MdCtx md(EVP_MD_CTX_new());
  check(md && EVP_DigestInit_ex(md.get(), ENGINE_get_digest(e, OBJ_sn2nid("md_gost94")), e) == 1,
        "digest init");
  check(EVP_DigestUpdate(md.get(), data.data(), data.size()) == 1, "digest update");
  // Room for any digest; trimmed to the length the engine reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  check(EVP_DigestFinal_ex(md.get(), out.data(), &len) == 1, "digest final");
  out.resize(len);
  return out;
}

Bytes pattern(std::size_t size, uint32_t seed) {
  Bytes b(size);
  // The multiplier spreads nearby seeds apart; for seed 0 the +1 gives state 1, not 0, which the
  // xorshift steps would never leave.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    // Xorshift steps with shifts 13, 17 and 5; each byte is taken from bits 7 to 14 of the state.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x >> 7);
  }
  return b;
}

std::string hex(const Bytes& b) {
  // Lower case, two digits per byte, high nibble first, the same form in which openssl dgst prints
  // its hash.
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace gost89test
