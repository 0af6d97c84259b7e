#include "gost89.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace dovel::gost89 {
namespace {

// Rows K1..K8 of each parameter set of RFC 4357 (K1 substitutes bits 0-3).
constexpr SBox kSBoxes[kSBoxCount] = {
    // 0: 1.2.643.2.2.30.1 (GOST R 34.11-94 CryptoPro parameters)
    {{{0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF},
      {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8},
      {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD},
      {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3},
      {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5},
      {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3},
      {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB},
      {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC}}},
    // 1: 1.2.643.2.2.31.1 (CryptoPro A)
    {{{0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
      {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
      {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
      {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
      {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
      {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
      {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
      {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4}}},
    // 2: 1.2.643.2.2.31.2 (CryptoPro B)
    {{{0x8, 0x4, 0xB, 0x1, 0x3, 0x5, 0x0, 0x9, 0x2, 0xE, 0xA, 0xC, 0xD, 0x6, 0x7, 0xF},
      {0x0, 0x1, 0x2, 0xA, 0x4, 0xD, 0x5, 0xC, 0x9, 0x7, 0x3, 0xF, 0xB, 0x8, 0x6, 0xE},
      {0xE, 0xC, 0x0, 0xA, 0x9, 0x2, 0xD, 0xB, 0x7, 0x5, 0x8, 0xF, 0x3, 0x6, 0x1, 0x4},
      {0x7, 0x5, 0x0, 0xD, 0xB, 0x6, 0x1, 0x2, 0x3, 0xA, 0xC, 0xF, 0x4, 0xE, 0x9, 0x8},
      {0x2, 0x7, 0xC, 0xF, 0x9, 0x5, 0xA, 0xB, 0x1, 0x4, 0x0, 0xD, 0x6, 0x8, 0xE, 0x3},
      {0x8, 0x3, 0x2, 0x6, 0x4, 0xD, 0xE, 0xB, 0xC, 0x1, 0x7, 0xF, 0xA, 0x0, 0x9, 0x5},
      {0x5, 0x2, 0xA, 0xB, 0x9, 0x1, 0xC, 0x3, 0x7, 0x4, 0xD, 0x0, 0x6, 0xF, 0x8, 0xE},
      {0x0, 0x4, 0xB, 0xE, 0x8, 0x3, 0x7, 0x1, 0xA, 0x2, 0x9, 0x6, 0xF, 0xD, 0x5, 0xC}}},
    // 3: 1.2.643.2.2.31.3 (CryptoPro C)
    {{{0x1, 0xB, 0xC, 0x2, 0x9, 0xD, 0x0, 0xF, 0x4, 0x5, 0x8, 0xE, 0xA, 0x7, 0x6, 0x3},
      {0x0, 0x1, 0x7, 0xD, 0xB, 0x4, 0x5, 0x2, 0x8, 0xE, 0xF, 0xC, 0x9, 0xA, 0x6, 0x3},
      {0x8, 0x2, 0x5, 0x0, 0x4, 0x9, 0xF, 0xA, 0x3, 0x7, 0xC, 0xD, 0x6, 0xE, 0x1, 0xB},
      {0x3, 0x6, 0x0, 0x1, 0x5, 0xD, 0xA, 0x8, 0xB, 0x2, 0x9, 0x7, 0xE, 0xF, 0xC, 0x4},
      {0x8, 0xD, 0xB, 0x0, 0x4, 0x5, 0x1, 0x2, 0x9, 0x3, 0xC, 0xE, 0x6, 0xF, 0xA, 0x7},
      {0xC, 0x9, 0xB, 0x1, 0x8, 0xE, 0x2, 0x4, 0x7, 0x3, 0x6, 0x5, 0xA, 0x0, 0xF, 0xD},
      {0xA, 0x9, 0x6, 0x8, 0xD, 0xE, 0x2, 0x0, 0xF, 0x3, 0x5, 0xB, 0x4, 0x1, 0xC, 0x7},
      {0x7, 0x4, 0x0, 0x5, 0xA, 0x2, 0xF, 0xE, 0xC, 0x6, 0x1, 0xB, 0xD, 0x9, 0x3, 0x8}}},
    // 4: 1.2.643.2.2.31.4 (CryptoPro D)
    {{{0xF, 0xC, 0x2, 0xA, 0x6, 0x4, 0x5, 0x0, 0x7, 0x9, 0xE, 0xD, 0x1, 0xB, 0x8, 0x3},
      {0xB, 0x6, 0x3, 0x4, 0xC, 0xF, 0xE, 0x2, 0x7, 0xD, 0x8, 0x0, 0x5, 0xA, 0x9, 0x1},
      {0x1, 0xC, 0xB, 0x0, 0xF, 0xE, 0x6, 0x5, 0xA, 0xD, 0x4, 0x8, 0x9, 0x3, 0x7, 0x2},
      {0x1, 0x5, 0xE, 0xC, 0xA, 0x7, 0x0, 0xD, 0x6, 0x2, 0xB, 0x4, 0x9, 0x3, 0xF, 0x8},
      {0x0, 0xC, 0x8, 0x9, 0xD, 0x2, 0xA, 0xB, 0x7, 0x3, 0x6, 0x5, 0x4, 0xE, 0xF, 0x1},
      {0x8, 0x0, 0xF, 0x3, 0x2, 0x5, 0xE, 0xB, 0x1, 0xA, 0x4, 0x7, 0xC, 0x9, 0xD, 0x6},
      {0x3, 0x0, 0x6, 0xF, 0x1, 0xE, 0x9, 0x2, 0xD, 0x8, 0xC, 0x4, 0xB, 0xA, 0x5, 0x7},
      {0x1, 0xA, 0x6, 0x8, 0xF, 0xB, 0x0, 0x4, 0xC, 0x3, 0x5, 0x9, 0x7, 0xD, 0x2, 0xE}}},
    // 5: 1.2.643.2.2.31.0 (test parameter set)
    {{{0x4, 0x2, 0xF, 0x5, 0x9, 0x1, 0x0, 0x8, 0xE, 0x3, 0xB, 0xC, 0xD, 0x7, 0xA, 0x6},
      {0xC, 0x9, 0xF, 0xE, 0x8, 0x1, 0x3, 0xA, 0x2, 0x7, 0x4, 0xD, 0x6, 0x0, 0xB, 0x5},
      {0xD, 0x8, 0xE, 0xC, 0x7, 0x3, 0x9, 0xA, 0x1, 0x5, 0x2, 0x4, 0x6, 0xF, 0x0, 0xB},
      {0xE, 0x9, 0xB, 0x2, 0x5, 0xF, 0x7, 0x1, 0x0, 0xD, 0xC, 0x6, 0xA, 0x4, 0x3, 0x8},
      {0x3, 0xE, 0x5, 0x9, 0x6, 0x8, 0x0, 0xD, 0xA, 0xB, 0x7, 0xC, 0x2, 0x1, 0xF, 0x4},
      {0x8, 0xF, 0x6, 0xB, 0x1, 0x9, 0xC, 0x5, 0xD, 0x3, 0x7, 0xA, 0x0, 0xE, 0x2, 0x4},
      {0x9, 0xB, 0xC, 0x0, 0x3, 0x6, 0x7, 0x5, 0x4, 0x8, 0xE, 0xF, 0x1, 0xA, 0x2, 0xD},
      {0xC, 0x6, 0x5, 0x2, 0xB, 0x0, 0x9, 0xD, 0x3, 0xE, 0x7, 0xA, 0xF, 0x4, 0x1, 0x8}}},
};

// The constant that key meshing "decrypts" into the new key (RFC 4357, section 2.3.1).
constexpr uint8_t kMeshingConstant[kKeySize] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

using Tables = std::array<uint32_t[4][256], kSBoxCount>;

inline uint32_t rol11(uint32_t x) { return (x << 11) | (x >> 21); }

// Per S-box: byte j of the round input goes through table j, which substitutes both of its
// nibbles and places the result already rotated by 11 bits. Built once per process.
const Tables& tables() {
  static const Tables built = [] {
    Tables t{};
    for (int s = 0; s < kSBoxCount; ++s) {
      const auto& r = kSBoxes[s].row;
      for (uint32_t i = 0; i < 256; ++i) {
        for (int j = 0; j < 4; ++j) {
          uint32_t v = (uint32_t(r[2 * j + 1][i >> 4]) << 4 | r[2 * j][i & 15]) << (8 * j);
          t[s][j][i] = rol11(v);
        }
      }
    }
    return t;
  }();
  return built;
}

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline uint32_t f(const uint32_t (*t)[256], uint32_t x) {
  return t[0][x & 255] ^ t[1][(x >> 8) & 255] ^ t[2][(x >> 16) & 255] ^ t[3][x >> 24];
}

// The key word of each of the 32 rounds.
constexpr uint8_t kEncryptOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                       0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr uint8_t kDecryptOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                       7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};

}  // namespace

const SBox* sboxByIndex(int index) {
  return index >= 0 && index < kSBoxCount ? &kSBoxes[index] : nullptr;
}

BlockCipher::BlockCipher(int sboxIndex, const uint8_t* key)
    : table_(tables()[sboxByIndex(sboxIndex) ? sboxIndex : 1]) {
  setKey(key);
}

BlockCipher::~BlockCipher() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(roundKeys_, sizeof roundKeys_);
}

void BlockCipher::setKey(const uint8_t* key) {
  for (int i = 0; i < 8; ++i) key_[i] = load32(key + 4 * i);
  for (int r = 0; r < 32; ++r) {
    roundKeys_[0][r] = key_[kEncryptOrder[r]];
    roundKeys_[1][r] = key_[kDecryptOrder[r]];
  }
}

// Two rounds with the halves' names swapped instead of the halves themselves.
#define DOVEL_GOST_2ROUNDS(k0, k1) \
  n2 ^= f(t, n1 + key_[k0]);       \
  n1 ^= f(t, n2 + key_[k1])
// Eight rounds with the key words in their order, and in the reverse order.
#define DOVEL_GOST_8ROUNDS_FORWARD \
  DOVEL_GOST_2ROUNDS(0, 1);        \
  DOVEL_GOST_2ROUNDS(2, 3);        \
  DOVEL_GOST_2ROUNDS(4, 5);        \
  DOVEL_GOST_2ROUNDS(6, 7)
#define DOVEL_GOST_8ROUNDS_BACKWARD \
  DOVEL_GOST_2ROUNDS(7, 6);         \
  DOVEL_GOST_2ROUNDS(5, 4);         \
  DOVEL_GOST_2ROUNDS(3, 2);         \
  DOVEL_GOST_2ROUNDS(1, 0)

void BlockCipher::encryptBlock(const uint8_t* in, uint8_t* out) const {
  const auto* t = table_;
  uint32_t n1 = load32(in), n2 = load32(in + 4);
  for (int r = 0; r < 3; ++r) {
    DOVEL_GOST_8ROUNDS_FORWARD;
  }
  DOVEL_GOST_8ROUNDS_BACKWARD;
  store32(out, n2);
  store32(out + 4, n1);
}

void BlockCipher::decryptBlock(const uint8_t* in, uint8_t* out) const {
  const auto* t = table_;
  uint32_t n1 = load32(in), n2 = load32(in + 4);
  DOVEL_GOST_8ROUNDS_FORWARD;
  for (int r = 0; r < 3; ++r) {
    DOVEL_GOST_8ROUNDS_BACKWARD;
  }
  store32(out, n2);
  store32(out + 4, n1);
}

void BlockCipher::macStep(uint8_t* buffer, const uint8_t* block) const {
  const auto* t = table_;
  uint32_t n1 = load32(buffer) ^ load32(block), n2 = load32(buffer + 4) ^ load32(block + 4);
  for (int r = 0; r < 2; ++r) {
    DOVEL_GOST_8ROUNDS_FORWARD;
  }
  store32(buffer, n1);
  store32(buffer + 4, n2);
}

#undef DOVEL_GOST_8ROUNDS_BACKWARD
#undef DOVEL_GOST_8ROUNDS_FORWARD
#undef DOVEL_GOST_2ROUNDS

void BlockCipher::cryptBlocks(const uint8_t* in, uint8_t* out, std::size_t count,
                              bool decrypt) const {
  constexpr std::size_t kBatchBytes = kLanes * kBlockSize;
  const auto* t = table_;
  const uint32_t* rk = roundKeys_[decrypt ? 1 : 0];
  for (std::size_t at = 0; at < count * kBlockSize; at += kBatchBytes) {
    // A short last batch runs in padded lanes: every lane loop keeps its fixed count, so
    // the compiler unrolls it and keeps the halves in registers as far as they fit.
    const std::size_t bytes = std::min(kBatchBytes, count * kBlockSize - at);
    uint8_t padded[kBatchBytes];
    const uint8_t* src = in + at;
    if (bytes < kBatchBytes) {
      std::memcpy(padded, src, bytes);
      std::memset(padded + bytes, 0, kBatchBytes - bytes);
      src = padded;
    }
    uint32_t n1[kLanes], n2[kLanes];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLanes; ++j) {
      n1[j] = load32(src + kBlockSize * j);
      n2[j] = load32(src + kBlockSize * j + 4);
    }
    for (int r = 0; r < 32; r += 2) {
      const uint32_t ka = rk[r], kb = rk[r + 1];
#pragma GCC unroll 16
      for (std::size_t j = 0; j < kLanes; ++j) n2[j] ^= f(t, n1[j] + ka);
#pragma GCC unroll 16
      for (std::size_t j = 0; j < kLanes; ++j) n1[j] ^= f(t, n2[j] + kb);
    }
    uint8_t* dst = bytes < kBatchBytes ? padded : out + at;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLanes; ++j) {
      store32(dst + kBlockSize * j, n2[j]);
      store32(dst + kBlockSize * j + 4, n1[j]);
    }
    if (bytes < kBatchBytes) {
      std::memcpy(out + at, padded, bytes);
      OPENSSL_cleanse(padded, sizeof padded);
    }
  }
}

void BlockCipher::meshKey(uint8_t* iv) {
  uint8_t newKey[kKeySize];
  cryptBlocks(kMeshingConstant, newKey, kKeySize / kBlockSize, true);
  setKey(newKey);
  OPENSSL_cleanse(newKey, sizeof newKey);
  if (iv) encryptBlock(iv, iv);
}

StreamCipher::StreamCipher(int sboxIndex, bool keyMeshing, Mode mode, bool encrypt,
                           const uint8_t* key, const uint8_t* iv)
    : cipher_(sboxIndex, key), mode_(mode), encrypt_(encrypt), keyMeshing_(keyMeshing) {
  if (iv) std::memcpy(iv_, iv, kBlockSize);
  else std::memset(iv_, 0, kBlockSize);
  std::memset(gamma_, 0, kBlockSize);
  std::memset(feedback_, 0, kBlockSize);
  std::memset(batch_, 0, sizeof batch_);
}

StreamCipher::~StreamCipher() {
  OPENSSL_cleanse(iv_, sizeof iv_);
  OPENSSL_cleanse(gamma_, sizeof gamma_);
  OPENSSL_cleanse(feedback_, sizeof feedback_);
  OPENSSL_cleanse(batch_, sizeof batch_);
}

bool StreamCipher::update(const uint8_t* in, uint8_t* out, std::size_t len) {
  switch (mode_) {
    case Mode::Ecb:
      if (len % kBlockSize != 0) return false;
      cipher_.cryptBlocks(in, out, len / kBlockSize, !encrypt_);
      return true;
    case Mode::Cfb:
      cfb(in, out, len);
      return true;
    case Mode::Counter:
      counter(in, out, len);
      return true;
  }
  return false;
}

// Starts the next run of at most `wanted` blocks (and at most kLanes) under one key: meshes
// the key when 1024 bytes have gone since the last meshing, encrypts the counter once at the
// start in counter mode, and stops the run at the next meshing point. Returns its length.
std::size_t StreamCipher::beginBlocks(std::size_t wanted) {
  if (keyMeshing_ && count_ == 1024) cipher_.meshKey(iv_);
  if (mode_ == Mode::Counter && count_ == 0) cipher_.encryptBlock(iv_, iv_);
  const unsigned since = count_ % 1024;
  const std::size_t n =
      std::min({wanted, BlockCipher::kLanes, std::size_t(1024 - since) / kBlockSize});
  count_ = since + unsigned(n * kBlockSize);
  return n;
}

// Steps the counter n times and writes each value it takes to out, 8 bytes each. The low word
// steps by 0x01010101 modulo 2^32, the high word by 0x01010104 modulo 2^32 - 1.
void StreamCipher::stepCounter(uint8_t* out, std::size_t n) {
  uint32_t n3 = load32(iv_), n4 = load32(iv_ + 4);
  for (std::size_t b = 0; b < n; ++b) {
    n3 += 0x01010101u;
    const uint32_t stepped = n4 + 0x01010104u;
    n4 = stepped + (stepped < n4 ? 1 : 0);
    store32(out + b * kBlockSize, n3);
    store32(out + b * kBlockSize + 4, n4);
  }
  store32(iv_, n3);
  store32(iv_ + 4, n4);
}

// Makes one gamma block: CFB encrypts the feedback register, counter mode the stepped counter.
void StreamCipher::nextGamma() {
  beginBlocks(1);
  if (mode_ == Mode::Counter) stepCounter(gamma_, 1);
  cipher_.encryptBlock(mode_ == Mode::Counter ? gamma_ : iv_, gamma_);
}

void StreamCipher::cfb(const uint8_t* in, uint8_t* out, std::size_t len) {
  auto byteStep = [this](uint8_t c) {
    uint8_t o = gamma_[used_] ^ c;
    feedback_[used_] = encrypt_ ? o : c;
    if (++used_ == kBlockSize) {
      std::memcpy(iv_, feedback_, kBlockSize);
      used_ = 0;
    }
    return o;
  };
  std::size_t i = 0;
  for (; i < len && used_ != 0; ++i) out[i] = byteStep(in[i]);
  if (encrypt_) {
    // Each gamma block needs the cipher text just made: one block at a time.
    for (; len - i >= kBlockSize; i += kBlockSize) {
      nextGamma();
      for (std::size_t j = 0; j < kBlockSize; ++j) out[i + j] = gamma_[j] ^ in[i + j];
      std::memcpy(iv_, out + i, kBlockSize);
    }
  } else {
    // The gamma of each block is the encrypted cipher text before it, all known already.
    while (len - i >= kBlockSize) {
      const std::size_t n = beginBlocks((len - i) / kBlockSize);
      const std::size_t bytes = n * kBlockSize;
      std::memcpy(batch_, iv_, kBlockSize);
      std::memcpy(batch_ + kBlockSize, in + i, bytes - kBlockSize);
      std::memcpy(iv_, in + i + bytes - kBlockSize, kBlockSize);  // before out, which may be in
      cipher_.cryptBlocks(batch_, batch_, n, false);
      for (std::size_t j = 0; j < bytes; ++j) out[i + j] = batch_[j] ^ in[i + j];
      i += bytes;
    }
  }
  if (i < len) {
    nextGamma();
    for (; i < len; ++i) out[i] = byteStep(in[i]);
  }
}

void StreamCipher::counter(const uint8_t* in, uint8_t* out, std::size_t len) {
  std::size_t i = 0;
  while (i < len && used_ != 0) {
    out[i] = gamma_[used_] ^ in[i];
    ++i;
    if (++used_ == kBlockSize) used_ = 0;
  }
  while (len - i >= kBlockSize) {
    const std::size_t n = beginBlocks((len - i) / kBlockSize);
    stepCounter(batch_, n);
    cipher_.cryptBlocks(batch_, batch_, n, false);
    for (std::size_t j = 0; j < n * kBlockSize; ++j) out[i + j] = batch_[j] ^ in[i + j];
    i += n * kBlockSize;
  }
  if (i < len) {
    nextGamma();
    for (; i < len; ++i) out[i] = gamma_[used_++] ^ in[i];
  }
}

Mac::Mac(int sboxIndex, bool keyMeshing, const uint8_t* key, const uint8_t* iv)
    : cipher_(sboxIndex, key), keyMeshing_(keyMeshing) {
  if (iv) std::memcpy(buffer_, iv, kBlockSize);
  else std::memset(buffer_, 0, kBlockSize);
  std::memset(partial_, 0, kBlockSize);
}

Mac::~Mac() {
  OPENSSL_cleanse(buffer_, sizeof buffer_);
  OPENSSL_cleanse(partial_, sizeof partial_);
}

void Mac::block(const uint8_t* data) {
  // The chaining buffer is not an IV for key meshing: only the key changes.
  if (keyMeshing_ && count_ == 1024) cipher_.meshKey(nullptr);
  cipher_.macStep(buffer_, data);
  count_ = count_ % 1024 + kBlockSize;
}

// The last block of the data so far is kept back (even when whole) so that final() knows
// whether the message had more than one block.
void Mac::update(const uint8_t* data, std::size_t len) {
  if (partialLen_ != 0) {
    while (partialLen_ < kBlockSize && len > 0) {
      partial_[partialLen_++] = *data++;
      --len;
    }
    if (partialLen_ < kBlockSize) return;
    if (len == 0) return;
    block(partial_);
    partialLen_ = 0;
  }
  while (len > kBlockSize) {
    block(data);
    data += kBlockSize;
    len -= kBlockSize;
  }
  if (len != 0) std::memcpy(partial_, data, len);  // an empty update may come as a null pointer
  partialLen_ = unsigned(len);
}

void Mac::final(uint8_t* out) {
  if (count_ == 0 && partialLen_ != 0) {
    static const uint8_t zero[kBlockSize] = {};
    update(zero, kBlockSize);
  }
  if (partialLen_ != 0) {
    std::memset(partial_ + partialLen_, 0, kBlockSize - partialLen_);
    block(partial_);
    partialLen_ = 0;
  }
  std::memcpy(out, buffer_, kMacSize);
}

}  // namespace dovel::gost89
