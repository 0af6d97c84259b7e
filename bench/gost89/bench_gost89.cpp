// Throughput of the GOST module's GOST 28147-89 core and digest slot next to the GOST engine's
// own EVP cipher and digest, on the same 64 MiB of data in one run.
#include "module.h"

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;  // fed in 1 MiB calls, as a host would

double mbPerSecond(const std::function<bool()>& run) {
    auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return double(kSize) / (1024.0 * 1024.0) / took.count();
}

void report(const char* what, double module, double engine) {
    std::printf("%-28s module %8.1f MB/s   engine %8.1f MB/s   ratio %.2f\n", what, module, engine,
                engine > 0 ? module / engine : 0.0);
}

}  // namespace

int main() {
    void* h = dlopen(DOVEL_OUT_DIR "/qvPKCS11x.so", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    LM_FUNCTION_LIST* f = nullptr;
    LM_LOW_LEVEL_FUNCTION_LIST* low = nullptr;
    reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(h, "lmGetFunctionList"))(&f);
    reinterpret_cast<void (*)(LM_LOW_LEVEL_FUNCTION_LIST**)>(dlsym(h, "lmGetLowLevelFunctionList"))(&low);
    low->lmLowInitialize();

    ENGINE* e = ENGINE_by_id("gost");
    if (e == nullptr || !ENGINE_init(e)) {
        std::fprintf(stderr, "GOST engine not available\n");
        return 1;
    }
    ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet", 0);

    std::vector<unsigned char> in(kSize), out(kSize), key(32), iv(8);
    for (std::size_t i = 0; i < kSize; ++i) in[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);

    auto moduleCipher = [&](CK_BYTE mode) {
        return [&, mode] {
            LmCipherContext* ctx = nullptr;
            if (!low->lmLowCipherCreate(&ctx, 1, 1, mode, 1, key.data(), iv.data())) return false;
            bool ok = true;
            for (std::size_t at = 0; ok && at < kSize; at += kChunk)
                ok = low->lmLowCipherUpdate(ctx, in.data() + at, out.data() + at, kChunk);
            low->lmLowCipherFree(&ctx);
            return ok;
        };
    };
    auto engineCipher = [&](const char* name) {
        return [&, name] {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            bool ok = ctx && EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(e, OBJ_sn2nid(name)), e, key.data(), iv.data());
            int n = 0;
            for (std::size_t at = 0; ok && at < kSize; at += kChunk)
                ok = EVP_EncryptUpdate(ctx, out.data() + at, &n, in.data() + at, int(kChunk)) == 1;
            EVP_CIPHER_CTX_free(ctx);
            return ok;
        };
    };
    report("GOST 28147-89 CFB", mbPerSecond(moduleCipher(1)), mbPerSecond(engineCipher("gost89")));
    report("GOST 28147-89 counter", mbPerSecond(moduleCipher(0)), mbPerSecond(engineCipher("gost89-cnt")));

    unsigned char digest[32];
    auto moduleDigest = [&] {
        static const CK_BYTE paramset[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
        LmOperationState state{};
        CK_MECHANISM m{0x1210, const_cast<CK_BYTE*>(paramset), sizeof paramset};
        bool ok = f->lmDigestInit(&state, m) == CKR_OK;
        for (std::size_t at = 0; ok && at < kSize; at += kChunk)
            ok = f->lmDigestUpdate(&state, in.data() + at, kChunk) == CKR_OK;
        ok = ok && f->lmDigestFinal(&state, digest) == CKR_OK;
        f->lmDigestFree(&state);
        return ok;
    };
    auto engineDigest = [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = ctx && EVP_DigestInit_ex(ctx, ENGINE_get_digest(e, OBJ_sn2nid("md_gost94")), e) == 1;
        for (std::size_t at = 0; ok && at < kSize; at += kChunk) ok = EVP_DigestUpdate(ctx, in.data() + at, kChunk) == 1;
        ok = ok && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    };
    report("GOST R 34.11-94 digest slot", mbPerSecond(moduleDigest), mbPerSecond(engineDigest));
    ENGINE_finish(e);
    ENGINE_free(e);
    return 0;
}
