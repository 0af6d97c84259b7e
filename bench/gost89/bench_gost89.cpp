// Throughput of the GOST module's GOST 28147-89 core, MAC and digest slot next to the GOST
// engine's own EVP equivalents, on the same data in the same run.
//
// Each row runs the module (loaded as a host loads it) and the engine alternately, several
// times, the one or the other first by turns, and keeps the best CPU time of this thread for
// each: other work on the machine then disturbs the figures as little as it can. Every row's
// output is checked: against the engine's bytes, or for ECB, which the engine lacks, through the
// engine's CBC.
#include "module.h"
#include "gost_engine.h"
#include "ossl_ptr.h"

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>
#include "bench_support.h"
#include "hex.h"
#include "test_paths.h"

namespace {

using dovel::ossl::CipherCtxPtr, dovel::ossl::MdCtxPtr, dovel::ossl::PkeyCtxPtr,
    dovel::ossl::PkeyPtr;
using Bytes = std::vector<unsigned char>;

const char* const kProgram = "bench_gost89";
constexpr int kSBox = 1;  // 1.2.643.2.2.31.1, CryptoPro A: the engine's default parameter set
constexpr const char* kEngineParamset = "id-Gost28147-89-CryptoPro-A-ParamSet";

struct Options {
  unsigned long sizeMiB = 16;
  unsigned long chunk = 1u << 20;  // fed in 1 MiB calls, as a host would
  unsigned long runs = 7;
};

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: %s [--size=MIB] [--chunk=BYTES] [--runs=N] [--help]\n"
      "Prints the throughput of the GOST module's GOST 28147-89 modes, MAC and digest slot\n"
      "next to the GOST engine's, and the ratio module/engine.\n"
      "  --size=MIB     data per run in MiB, 1 to 1024 (default 16)\n"
      "  --chunk=BYTES  bytes per update call, a multiple of 8 up to the data size\n"
      "                 (default 1048576)\n"
      "  --runs=N       runs per row, the best one counts, 1 to 100 (default 7)\n"
      "  --help         this text\n",
      kProgram);
}

// Parses the command line; returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& options) {
  unsigned long chunk = 0;
  const int status =
      dovel::bench::parseOptions(argc, argv, kProgram,
                                 {{"size", 1, 1024, &options.sizeMiB},
                                  {"chunk", 8, std::numeric_limits<unsigned long>::max(), &chunk},
                                  {"runs", 1, 100, &options.runs}},
                                 usage);
  if (status >= 0) return status;
  if (chunk == 0) return -1;
  if (chunk % 8 != 0) {
    std::fprintf(stderr, "%s: bad number for --chunk: %lu is not a multiple of 8\n", kProgram,
                 chunk);
    return 2;
  }
  if (chunk > options.sizeMiB << 20) {
    std::fprintf(stderr, "%s: bad number for --chunk: %lu is more than the data size\n", kProgram,
                 chunk);
    return 2;
  }
  options.chunk = chunk;
  return -1;
}

// One side of a row: processes the whole input in chunks, false on any failure. A row's check
// has the same form: true when the module's output of the last run is right.
using Job = std::function<bool()>;

struct Row {
  const char* name;
  const char* evp;  // the engine's EVP cipher or digest the row compares with
  Job module;
  Job engine;
  Job check;
};

class Bench {
 public:
  Bench(const Options& options, LM_FUNCTION_LIST* f, LM_LOW_LEVEL_FUNCTION_LIST* low, ENGINE* e)
      : options_(options), size_(options.sizeMiB << 20), f_(f), low_(low), e_(e), in_(size_),
        moduleOut_(size_), engineOut_(size_), key_(32), iv_(8) {
    for (std::size_t i = 0; i < size_; ++i)
      in_[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 7 + 1);
    for (std::size_t i = 0; i < iv_.size(); ++i) iv_[i] = static_cast<unsigned char>(0xA5 ^ i);
  }

  int run() {
    std::printf(
        "GOST 28147-89 (S-box 1.2.643.2.2.31.1) and GOST R 34.11-94: module against the GOST "
        "engine\n");
    std::printf(
        "%lu MiB per run in %lu-byte calls, best of %lu runs, CPU time of the thread; MB = 10^6 "
        "bytes\n\n",
        options_.sizeMiB, options_.chunk, options_.runs);
    std::printf("%-14s %12s %12s %7s   %s\n", "", "module MB/s", "engine MB/s", "ratio",
                "engine EVP");
    // The engine has no ECB: its CBC, one block function call per block as well, stands in.
    const Row rows[] = {
        {"CFB encrypt", "gost89", moduleCipher(1, true), engineCipher("gost89", true),
         same(moduleOut_, engineOut_)},
        {"CFB decrypt", "gost89", moduleCipher(1, false), engineCipher("gost89", false),
         same(moduleOut_, engineOut_)},
        {"counter", "gost89-cnt", moduleCipher(0, true), engineCipher("gost89-cnt", true),
         same(moduleOut_, engineOut_)},
        {"ECB encrypt", "gost89-cbc", moduleCipher(3, true), engineCipher("gost89-cbc", true),
         ecbEncryptionCheck()},
        {"ECB decrypt", "gost89-cbc", moduleCipher(3, false), engineCipher("gost89-cbc", false),
         ecbDecryptionCheck()},
        {"MAC", "gost-mac", moduleMac(), engineMac(), same(moduleMac_, engineMac_)},
        {"digest slot", "md_gost94", moduleDigest(), engineDigest(),
         same(moduleDigest_, engineDigest_)},
    };
    int status = 0;
    for (const Row& row : rows) {
      dovel::bench::Best moduleBest, engineBest;
      for (unsigned long i = 0; i < options_.runs; ++i) {
        // Whichever goes second may find caches and clocks warmed by the first: by turns.
        const bool moduleFirst = i % 2 == 0;
        const bool ok = moduleFirst ? best(row.module, moduleBest) && best(row.engine, engineBest)
                                    : best(row.engine, engineBest) && best(row.module, moduleBest);
        if (!ok) {
          std::fprintf(stderr, "%s: %s failed\n", kProgram, row.name);
          return 1;
        }
      }
      const double mb = double(size_) / 1e6;
      std::printf("%-14s %12.1f %12.1f %7.2f   %s\n", row.name, mb / moduleBest.get(),
                  mb / engineBest.get(), engineBest.get() / moduleBest.get(), row.evp);
      if (!row.check()) {
        std::fprintf(stderr, "%s: %s: the module's result differs from the engine's\n", kProgram,
                     row.name);
        status = 1;
      }
    }
    return status;
  }

 private:
  static bool best(const Job& job, dovel::bench::Best& seconds) {
    const double start = dovel::bench::threadCpuSeconds();
    if (!job()) return false;
    seconds.add(dovel::bench::threadCpuSeconds() - start);
    return true;
  }

  Job moduleCipher(CK_BYTE mode, bool encrypt) {
    return [this, mode, encrypt] {
      // CFB decryption deciphers what the engine enciphered in the row before; the other
      // rows work on the plain input.
      const Bytes& input = mode == 1 && !encrypt ? cipherText_ : in_;
      LmCipherContext* ctx = nullptr;
      bool ok =
          low_->lmLowCipherCreate(&ctx, kSBox, 1, mode, encrypt ? 1 : 0, key_.data(), iv_.data());
      for (std::size_t at = 0; ok && at < size_; at += options_.chunk)
        ok = low_->lmLowCipherUpdate(ctx, input.data() + at, moduleOut_.data() + at, chunkAt(at));
      low_->lmLowCipherFree(&ctx);
      return ok;
    };
  }

  Job engineCipher(const char* name, bool encrypt) {
    return [this, name, encrypt] {
      const bool cfbDecrypt = std::strcmp(name, "gost89") == 0 && !encrypt;
      const bool ok = engineCipherRun(name, encrypt, cfbDecrypt ? cipherText_ : in_, engineOut_);
      if (ok && std::strcmp(name, "gost89") == 0 && encrypt) cipherText_ = engineOut_;
      return ok;
    };
  }

  // The engine's cipher `name` over the whole input, in chunks, into output.
  bool engineCipherRun(const char* name, bool encrypt, const Bytes& input, Bytes& output) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && ENGINE_ctrl_cmd_string(e_, "CRYPT_PARAMS", kEngineParamset, 0) == 1 &&
              EVP_CipherInit_ex(ctx.get(), ENGINE_get_cipher(e_, OBJ_sn2nid(name)), e_, key_.data(),
                                iv_.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    int n = 0;
    for (std::size_t at = 0; ok && at < size_; at += options_.chunk)
      ok = EVP_CipherUpdate(ctx.get(), output.data() + at, &n, input.data() + at,
                            int(chunkAt(at))) == 1;
    return ok;
  }

  static Job same(const Bytes& module, const Bytes& engine) {
    return [&module, &engine] { return module == engine; };
  }

  // CBC decryption gives D(c[i]) ^ c[i-1], with the IV before the first block: undone, what is
  // left is each block deciphered alone, as ECB does.
  bool cbcUndoneIs(const Bytes& cbcDecrypted, const Bytes& cipherText,
                   const Bytes& expected) const {
    for (std::size_t i = 0; i < size_; ++i)
      if ((cbcDecrypted[i] ^ (i < 8 ? iv_[i] : cipherText[i - 8])) != expected[i]) return false;
    return true;
  }

  // The module's ECB of the input, deciphered by the engine's CBC and undone, is the input.
  Job ecbEncryptionCheck() {
    return [this] {
      Bytes deciphered(size_);
      return engineCipherRun("gost89-cbc", false, moduleOut_, deciphered) &&
             cbcUndoneIs(deciphered, moduleOut_, in_);
    };
  }

  // The engine's CBC decryption of the same input, undone, is the module's ECB decryption.
  Job ecbDecryptionCheck() {
    return [this] { return cbcUndoneIs(engineOut_, in_, moduleOut_); };
  }

  Job moduleMac() {
    return [this] {
      LmMacContext* ctx = nullptr;
      moduleMac_.assign(4, 0);
      bool ok = low_->lmLowMacCreate(&ctx, kSBox, 1, key_.data(), nullptr);
      for (std::size_t at = 0; ok && at < size_; at += options_.chunk)
        ok = low_->lmLowMacUpdate(ctx, in_.data() + at, chunkAt(at));
      ok = ok && low_->lmLowMacFinal(ctx, moduleMac_.data());
      low_->lmLowMacFree(&ctx);
      return ok;
    };
  }

  Job engineMac() {
    return [this] {
      PkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(OBJ_sn2nid("gost-mac"), e_));
      EVP_PKEY* raw = nullptr;
      const std::string hexKey = dovel::win::toHex(key_);
      bool ok = kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 &&
                EVP_PKEY_CTX_ctrl_str(kctx.get(), "hexkey", hexKey.c_str()) > 0 &&
                EVP_PKEY_CTX_ctrl_str(kctx.get(), "paramset", kEngineParamset) > 0 &&
                EVP_PKEY_keygen(kctx.get(), &raw) == 1;
      PkeyPtr pkey(raw);
      MdCtxPtr md(EVP_MD_CTX_new());
      ok = ok && md &&
           EVP_DigestSignInit(md.get(), nullptr, ENGINE_get_digest(e_, OBJ_sn2nid("gost-mac")), e_,
                              pkey.get()) == 1;
      for (std::size_t at = 0; ok && at < size_; at += options_.chunk)
        ok = EVP_DigestSignUpdate(md.get(), in_.data() + at, chunkAt(at)) == 1;
      std::size_t len = 4;
      engineMac_.assign(4, 0);
      ok = ok && EVP_DigestSignFinal(md.get(), engineMac_.data(), &len) == 1 && len == 4;
      return ok;
    };
  }

  Job moduleDigest() {
    return [this] {
      static const CK_BYTE paramset[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
      LmOperationState state{};
      CK_MECHANISM m{0x1210, const_cast<CK_BYTE*>(paramset), sizeof paramset};
      moduleDigest_.assign(32, 0);
      bool ok = f_->lmDigestInit(&state, m) == CKR_OK;
      for (std::size_t at = 0; ok && at < size_; at += options_.chunk)
        ok = f_->lmDigestUpdate(&state, in_.data() + at, chunkAt(at)) == CKR_OK;
      ok = ok && f_->lmDigestFinal(&state, moduleDigest_.data()) == CKR_OK;
      f_->lmDigestFree(&state);
      return ok;
    };
  }

  Job engineDigest() {
    return [this] {
      MdCtxPtr ctx(EVP_MD_CTX_new());
      engineDigest_.assign(32, 0);
      bool ok = ctx && EVP_DigestInit_ex(ctx.get(), ENGINE_get_digest(e_, OBJ_sn2nid("md_gost94")),
                                         e_) == 1;
      for (std::size_t at = 0; ok && at < size_; at += options_.chunk)
        ok = EVP_DigestUpdate(ctx.get(), in_.data() + at, chunkAt(at)) == 1;
      return ok && EVP_DigestFinal_ex(ctx.get(), engineDigest_.data(), nullptr) == 1;
    };
  }

  std::size_t chunkAt(std::size_t at) const {
    return std::min<std::size_t>(options_.chunk, size_ - at);
  }

  const Options options_;
  const std::size_t size_;
  LM_FUNCTION_LIST* f_;
  LM_LOW_LEVEL_FUNCTION_LIST* low_;
  ENGINE* e_;
  Bytes in_, moduleOut_, engineOut_, key_, iv_;
  Bytes cipherText_;  // the engine's CFB encryption of in_, input of the CFB decryption row
  Bytes moduleMac_, engineMac_, moduleDigest_, engineDigest_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0) return status;

  void* h = dlopen((dovel::testpaths::outDir() + "/qvPKCS11x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "%s: %s\n", kProgram, dlerror());
    return 1;
  }
  auto getList = reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(h, "lmGetFunctionList"));
  auto getLowList = reinterpret_cast<void (*)(LM_LOW_LEVEL_FUNCTION_LIST**)>(
      dlsym(h, "lmGetLowLevelFunctionList"));
  if (getList == nullptr || getLowList == nullptr) {
    std::fprintf(stderr, "%s: the module lacks its function lists\n", kProgram);
    return 1;
  }
  LM_FUNCTION_LIST* f = nullptr;
  LM_LOW_LEVEL_FUNCTION_LIST* low = nullptr;
  getList(&f);
  getLowList(&low);
  low->lmLowInitialize();

  dovel::ossl::GostEngine engine(0);  // the engine alone, registered for nothing
  if (engine.get() == nullptr) {
    std::fprintf(stderr, "%s: GOST engine not available\n", kProgram);
    return 1;
  }
  return Bench(options, f, low, engine.get()).run();
}
