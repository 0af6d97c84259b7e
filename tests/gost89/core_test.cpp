// The module's GOST 28147-89 core against the GOST engine, which is the independent reference.
#include "engine_ref.h"
#include "gost89.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

using namespace gost89test;
using dovel::gost89::BlockCipher;
using dovel::gost89::Mac;
using dovel::gost89::Mode;
using dovel::gost89::StreamCipher;

namespace {

// Short inputs, block edges, and inputs that cross one or more 1024-byte key meshings.
const std::size_t kLengths[] = {1, 7, 8, 13, 64, 1023, 1024, 1025, 1031, 2053, 4100};
const int kEngineSBoxes[] = {1, 2, 3, 4, 5};

Bytes coreCipher(int sbox, bool meshing, Mode mode, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& data) {
  StreamCipher c(sbox, meshing, mode, encrypt, key.data(), iv.data());
  Bytes out(data.size());
  EXPECT_TRUE(c.update(data.data(), out.data(), out.size()));
  return out;
}

using Chunks = std::vector<std::size_t>;

// The same stream fed in chunks of the given sizes, taken in turn, each processed in place.
Bytes coreCipherInPieces(int sbox, bool meshing, Mode mode, bool encrypt, const Bytes& key,
                         const Bytes& iv, Bytes data,
                         const Chunks& chunks = {5, 11, 1, 8, 3, 16, 1000, 29}) {
  StreamCipher c(sbox, meshing, mode, encrypt, key.data(), iv.data());
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    std::size_t n = std::min(chunks[i % chunks.size()], data.size() - at);
    EXPECT_TRUE(c.update(data.data() + at, data.data() + at, n));
    at += n;
  }
  return data;
}

// Counter, CFB decryption and ECB run BlockCipher::kLanes blocks side by side. These chunkings
// start, cut and end such batches at every kind of place, the 1024-byte key meshing included.
constexpr std::size_t kBatch = BlockCipher::kLanes * dovel::gost89::kBlockSize;
const Chunks kBatchChunkings[] = {
    {1000, 64},                        // the second call crosses the meshing point in one batch
    {1020, 12, 1},                     // a partial block right before the meshing point
    {1016, 16, 1008, 24},              // runs that end one block before or at the meshing point
    {8, 16, 24, 40, 56, 72, 120},      // runs of 1, 2, 3, 5, 7, 9 and 15 blocks
    {kBatch - 8, kBatch + 8, kBatch},  // a batch short by one block, over by one, exact
    {kBatch - 1, 1, kBatch + 3, 5},    // batches cut inside a block
    {3, 61, 5, 67, 13, 2000},
};

Bytes xorBytes(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// Gamma modes without key meshing, built on the engine's block function: the engine has
// neither its counter mode nor (for the CryptoPro sets) its CFB mode without meshing.
// CFB: the gamma of each block is the encryption of the cipher text before it (of the IV first).
Bytes modelCfbGamma(int sbox, const Bytes& key, const Bytes& iv, const Bytes& cipherText) {
  const std::size_t blocks = (cipherText.size() + 7) / 8;
  Bytes inputs = iv;
  inputs.insert(inputs.end(), cipherText.begin(), cipherText.begin() + 8 * (blocks - 1));
  return engineEcb(sbox, key, true, inputs);
}

// Counter: the encrypted IV is the counter's start; for every block the low word steps by
// 0x01010101 modulo 2^32, the high word by 0x01010104 with the carry added back in (modulo
// 2^32 - 1, as the engine computes it), and the gamma is the encrypted counter.
Bytes modelCounterGamma(int sbox, const Bytes& key, const Bytes& iv, std::size_t len) {
  const Bytes start = engineEcb(sbox, key, true, iv);
  auto word = [&](int at) {
    return uint32_t(start[at]) | uint32_t(start[at + 1]) << 8 | uint32_t(start[at + 2]) << 16 |
           uint32_t(start[at + 3]) << 24;
  };
  uint32_t low = word(0), high = word(4);
  Bytes counters;
  for (std::size_t at = 0; at < len; at += 8) {
    low += 0x01010101u;
    const uint64_t sum = uint64_t(high) + 0x01010104u;
    high = uint32_t(sum) + uint32_t(sum >> 32);
    for (uint32_t w : {low, high})
      for (int b = 0; b < 4; ++b) counters.push_back(uint8_t(w >> (8 * b)));
  }
  return engineEcb(sbox, key, true, counters);
}

Bytes coreMac(int sbox, bool meshing, const Bytes& key, const uint8_t* iv, const Bytes& data,
              std::size_t chunk = 0) {
  Mac m(sbox, meshing, key.data(), iv);
  if (chunk == 0) {
    m.update(data.data(), data.size());
  } else {
    for (std::size_t at = 0; at < data.size(); at += chunk)
      m.update(data.data() + at, std::min(chunk, data.size() - at));
  }
  Bytes out(dovel::gost89::kMacSize);
  m.final(out.data());
  return out;
}

}  // namespace

TEST(Gost89Core, CfbEqualsEngineForEveryParameterSet) {
  const Bytes key = pattern(32, 1), iv = pattern(8, 2);
  for (int sbox : kEngineSBoxes) {
    for (std::size_t len : kLengths) {
      SCOPED_TRACE("S-box " + std::to_string(sbox) + ", " + std::to_string(len) + " bytes");
      const Bytes plain = pattern(len, uint32_t(len));
      const Bytes expected = engineCipher("gost89", sbox, key, iv, true, plain);
      EXPECT_EQ(hex(coreCipher(sbox, true, Mode::Cfb, true, key, iv, plain)), hex(expected));
      EXPECT_EQ(hex(coreCipherInPieces(sbox, true, Mode::Cfb, true, key, iv, plain)),
                hex(expected));
      EXPECT_EQ(hex(coreCipherInPieces(sbox, true, Mode::Cfb, false, key, iv, expected)),
                hex(plain));
    }
  }
}

TEST(Gost89Core, CounterEqualsEngine) {
  // The engine's counter mode exists for 1.2.643.2.2.31.1 with key meshing only.
  const Bytes key = pattern(32, 3), iv = pattern(8, 4);
  for (std::size_t len : kLengths) {
    SCOPED_TRACE(std::to_string(len) + " bytes");
    const Bytes plain = pattern(len, uint32_t(len) + 7);
    const Bytes expected = engineCipher("gost89-cnt", 1, key, iv, true, plain);
    EXPECT_EQ(hex(coreCipher(1, true, Mode::Counter, true, key, iv, plain)), hex(expected));
    EXPECT_EQ(hex(coreCipherInPieces(1, true, Mode::Counter, false, key, iv, plain)),
              hex(expected));
  }
  // A counter whose high word overflows (the step is modulo 2^32 - 1).
  const Bytes highIv = {0xff, 0xff, 0xff, 0xff, 0xfd, 0xff, 0xff, 0xff};
  for (int k = 0; k < 64; ++k) {
    const Bytes k32 = pattern(32, 100 + k);
    const Bytes plain = pattern(40, 5);
    ASSERT_EQ(hex(coreCipher(1, true, Mode::Counter, true, k32, highIv, plain)),
              hex(engineCipher("gost89-cnt", 1, k32, highIv, true, plain)));
  }
}

TEST(Gost89Core, EcbEqualsEngineSingleBlocks) {
  const Bytes key = pattern(32, 5), zeroIv(8, 0);
  for (int sbox : kEngineSBoxes) {
    SCOPED_TRACE("S-box " + std::to_string(sbox));
    const Bytes data = pattern(64, uint32_t(sbox));
    const Bytes enc = coreCipher(sbox, false, Mode::Ecb, true, key, zeroIv, data);
    const Bytes dec = coreCipher(sbox, false, Mode::Ecb, false, key, zeroIv, data);
    for (std::size_t at = 0; at < data.size(); at += 8) {
      const Bytes block(data.begin() + at, data.begin() + at + 8);
      EXPECT_EQ(hex(Bytes(enc.begin() + at, enc.begin() + at + 8)),
                hex(engineCipher("gost89-cbc", sbox, key, zeroIv, true, block)));
      EXPECT_EQ(hex(Bytes(dec.begin() + at, dec.begin() + at + 8)),
                hex(engineCipher("gost89-cbc", sbox, key, zeroIv, false, block)));
    }
  }
}

TEST(Gost89Core, BatchedModesEqualEngineHoweverChunked) {
  const Bytes key = pattern(32, 17), iv = pattern(8, 18), plain = pattern(4100, 19);
  const Bytes counterText = engineCipher("gost89-cnt", 1, key, iv, true, plain);
  for (std::size_t c = 0; c < std::size(kBatchChunkings); ++c) {
    const Chunks& chunks = kBatchChunkings[c];
    SCOPED_TRACE("chunking " + std::to_string(c));
    EXPECT_EQ(hex(coreCipherInPieces(1, true, Mode::Counter, true, key, iv, plain, chunks)),
              hex(counterText));
    for (int sbox : kEngineSBoxes) {
      SCOPED_TRACE("S-box " + std::to_string(sbox));
      const Bytes cfbText = engineCipher("gost89", sbox, key, iv, true, plain);
      EXPECT_EQ(hex(coreCipherInPieces(sbox, true, Mode::Cfb, false, key, iv, cfbText, chunks)),
                hex(plain));
      // ECB takes whole blocks only: the chunks rounded up to them.
      Chunks blocks;
      for (std::size_t n : chunks) blocks.push_back((n + 7) / 8 * 8);
      const Bytes ecbPlain(plain.begin(), plain.begin() + 4096);
      const Bytes ecbText = engineEcb(sbox, key, true, ecbPlain);
      EXPECT_EQ(hex(coreCipherInPieces(sbox, false, Mode::Ecb, true, key, iv, ecbPlain, blocks)),
                hex(ecbText));
      EXPECT_EQ(hex(coreCipherInPieces(sbox, false, Mode::Ecb, false, key, iv, ecbText, blocks)),
                hex(ecbPlain));
    }
  }
}

TEST(Gost89Core, EcbEqualsEngineForEveryBatchLength) {
  const Bytes key = pattern(32, 20);
  for (int sbox : kEngineSBoxes) {
    for (std::size_t blocks = 1; blocks <= 3 * BlockCipher::kLanes + 1; ++blocks) {
      SCOPED_TRACE("S-box " + std::to_string(sbox) + ", " + std::to_string(blocks) + " blocks");
      const Bytes plain = pattern(8 * blocks, uint32_t(blocks));
      const Bytes expected = engineEcb(sbox, key, true, plain);
      EXPECT_EQ(hex(coreCipher(sbox, false, Mode::Ecb, true, key, {}, plain)), hex(expected));
      EXPECT_EQ(hex(coreCipher(sbox, false, Mode::Ecb, false, key, {}, expected)), hex(plain));
    }
  }
}

TEST(Gost89Core, GammaModesWithoutKeyMeshingEqualTheModelOnTheEnginesBlocks) {
  const Bytes key = pattern(32, 21), iv = pattern(8, 22);
  for (int sbox : {1, 5}) {
    for (std::size_t len : {13u, 1024u, 1029u, 2100u}) {
      SCOPED_TRACE("S-box " + std::to_string(sbox) + ", " + std::to_string(len) + " bytes");
      const Bytes plain = pattern(len, uint32_t(len) + 23);
      Bytes gamma = modelCounterGamma(sbox, key, iv, len);
      gamma.resize(len);
      const Bytes counterText = xorBytes(plain, gamma);
      EXPECT_EQ(hex(coreCipher(sbox, false, Mode::Counter, true, key, iv, plain)),
                hex(counterText));
      for (const Chunks& chunks : kBatchChunkings)
        EXPECT_EQ(
            hex(coreCipherInPieces(sbox, false, Mode::Counter, false, key, iv, plain, chunks)),
            hex(counterText));
      // CFB: the core's cipher text deciphers under the model, and the core deciphers it.
      const Bytes cfbText = coreCipher(sbox, false, Mode::Cfb, true, key, iv, plain);
      gamma = modelCfbGamma(sbox, key, iv, cfbText);
      gamma.resize(len);
      EXPECT_EQ(hex(xorBytes(cfbText, gamma)), hex(plain));
      for (const Chunks& chunks : kBatchChunkings)
        EXPECT_EQ(hex(coreCipherInPieces(sbox, false, Mode::Cfb, false, key, iv, cfbText, chunks)),
                  hex(plain));
    }
  }
}

TEST(Gost89Core, EcbRefusesPartialBlocksWithoutTouchingOutput) {
  const Bytes key = pattern(32, 6);
  StreamCipher c(1, false, Mode::Ecb, true, key.data(), nullptr);
  Bytes in = pattern(16, 1), out(16, 0xAA);
  EXPECT_FALSE(c.update(in.data(), out.data(), 10));
  EXPECT_EQ(out, Bytes(16, 0xAA));
  EXPECT_TRUE(c.update(in.data(), out.data(), 16));
}

TEST(Gost89Core, KeyMeshingFlagMattersOnlyPastTheFirst1024Bytes) {
  const Bytes key = pattern(32, 7), iv = pattern(8, 8), plain = pattern(2048, 9);
  for (Mode mode : {Mode::Cfb, Mode::Counter}) {
    const Bytes on = coreCipher(1, true, mode, true, key, iv, plain);
    const Bytes off = coreCipher(1, false, mode, true, key, iv, plain);
    EXPECT_EQ(0, std::memcmp(on.data(), off.data(), 1024));
    EXPECT_NE(0, std::memcmp(on.data() + 1024, off.data() + 1024, 1024));
  }
  const Bytes macOn = coreMac(1, true, key, nullptr, plain),
              macOff = coreMac(1, false, key, nullptr, plain);
  EXPECT_NE(macOn, macOff);
  const Bytes shortData(plain.begin(), plain.begin() + 1024);
  EXPECT_EQ(coreMac(1, true, key, nullptr, shortData), coreMac(1, false, key, nullptr, shortData));
}

TEST(Gost89Core, MacEqualsEngineForEveryParameterSet) {
  const Bytes key = pattern(32, 10);
  const std::size_t lengths[] = {1, 5, 8, 9, 16, 100, 1024, 1025, 1032, 2100};
  for (int sbox : kEngineSBoxes) {
    for (std::size_t len : lengths) {
      SCOPED_TRACE("S-box " + std::to_string(sbox) + ", " + std::to_string(len) + " bytes");
      const Bytes data = pattern(len, uint32_t(len) * 3);
      const std::string expected = hex(engineMac(sbox, key, data));
      EXPECT_EQ(hex(coreMac(sbox, true, key, nullptr, data)), expected);
      // However the data are split, the MAC is the same (also for a single block).
      for (std::size_t chunk : {1u, 3u, 8u, 1000u})
        EXPECT_EQ(hex(coreMac(sbox, true, key, nullptr, data, chunk)), expected) << chunk;
    }
  }
}

TEST(Gost89Core, MacIvActsAsXorIntoTheFirstBlock) {
  const Bytes key = pattern(32, 11), iv = pattern(8, 12);
  for (std::size_t len : {16u, 32u, 1500u}) {
    Bytes data = pattern(len, 13);
    const Bytes withIv = coreMac(2, true, key, iv.data(), data);
    for (int i = 0; i < 8; ++i) data[i] ^= iv[i];
    EXPECT_EQ(hex(withIv), hex(engineMac(2, key, data))) << len;
  }
}

namespace {

// GOST R 34.11-94 built on the core's block function with S-box 0; the engine's md_gost94 uses
// the parameter set 1.2.643.2.2.30.1, so this reproduces it only if S-box 0 is right.
class Hash94 {
 public:
  void step(uint8_t* h, const uint8_t* m) {
    uint8_t u[32], v[32], w[32], key[32], s[32];
    std::memcpy(u, h, 32);
    std::memcpy(v, m, 32);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        a(u);
        if (i == 2) {
          for (int b : {1, 3, 5, 7, 8, 10, 12, 14, 17, 18, 20, 23, 24, 28, 29, 31}) u[b] ^= 0xff;
        }
        a(v);
        a(v);
      }
      for (int j = 0; j < 32; ++j) w[j] = u[j] ^ v[j];
      for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 8; ++y) key[x + 4 * y] = w[8 * x + y];
      BlockCipher c(0, key);
      c.encryptBlock(h + 8 * i, s + 8 * i);
    }
    for (int i = 0; i < 12; ++i) psi(s);
    for (int j = 0; j < 32; ++j) s[j] ^= m[j];
    psi(s);
    for (int j = 0; j < 32; ++j) s[j] ^= h[j];
    for (int i = 0; i < 61; ++i) psi(s);
    std::memcpy(h, s, 32);
  }

  Bytes digest(const Bytes& data) {
    uint8_t h[32] = {}, sum[32] = {}, block[32];
    // The engine hashes one zero block for the empty message.
    if (data.empty()) {
      std::memset(block, 0, 32);
      step(h, block);
    }
    std::size_t at = 0;
    for (; at < data.size(); at += 32) {
      std::memset(block, 0, 32);
      std::memcpy(block, data.data() + at, std::min<std::size_t>(32, data.size() - at));
      step(h, block);
      unsigned carry = 0;
      for (int j = 0; j < 32; ++j) {
        carry += unsigned(sum[j]) + block[j];
        sum[j] = uint8_t(carry);
        carry >>= 8;
      }
    }
    uint8_t length[32] = {};
    uint64_t bits = uint64_t(data.size()) * 8;
    for (int j = 0; j < 8; ++j) length[j] = uint8_t(bits >> (8 * j));
    step(h, length);
    step(h, sum);
    return Bytes(h, h + 32);
  }

 private:
  static void a(uint8_t* y) {
    uint8_t first[8];
    std::memcpy(first, y, 8);
    std::memmove(y, y + 8, 24);
    for (int i = 0; i < 8; ++i) y[24 + i] = first[i] ^ y[i];
  }
  static void psi(uint8_t* y) {
    uint8_t lo = y[0] ^ y[2] ^ y[4] ^ y[6] ^ y[24] ^ y[30];
    uint8_t hi = y[1] ^ y[3] ^ y[5] ^ y[7] ^ y[25] ^ y[31];
    std::memmove(y, y + 2, 30);
    y[30] = lo;
    y[31] = hi;
  }
};

}  // namespace

TEST(Gost89Core, SBoxZeroReproducesTheEnginesGostR341194) {
  Hash94 hash;
  for (std::size_t len : {0u, 3u, 32u, 50u, 1000u}) {
    const Bytes data = pattern(len, 14);
    EXPECT_EQ(hex(hash.digest(data)), hex(engineDigest(data))) << len << " bytes";
  }
}

namespace {

bool contains(const unsigned char* storage, std::size_t size, const Bytes& needle) {
  for (std::size_t i = 0; i + needle.size() <= size; ++i)
    if (std::memcmp(storage + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

// Builds T in local storage, checks the key is held there, destroys it and checks it is gone.
template <typename T, typename Make>
void expectKeyWipedOnDestruction(const char* what, const Bytes& key, Make make) {
  alignas(T) unsigned char storage[sizeof(T)];
  T* object = make(storage);
  // The schedule keeps the key as little-endian words: its bytes as given, on this machine.
  const Bytes firstWords(key.begin(), key.begin() + 16);
  EXPECT_TRUE(contains(storage, sizeof storage, firstWords)) << what;
  object->~T();
  EXPECT_FALSE(contains(storage, sizeof storage, Bytes(key.begin(), key.begin() + 4))) << what;
  EXPECT_FALSE(contains(storage, sizeof storage, Bytes(key.end() - 4, key.end()))) << what;
}

}  // namespace

TEST(Gost89Core, DestructionWipesTheKeySchedule) {
  const Bytes key = pattern(32, 15), iv = pattern(8, 16);
  expectKeyWipedOnDestruction<BlockCipher>(
      "block cipher", key, [&](void* at) { return new (at) BlockCipher(1, key.data()); });
  expectKeyWipedOnDestruction<StreamCipher>("stream", key, [&](void* at) {
    return new (at) StreamCipher(2, true, Mode::Cfb, true, key.data(), iv.data());
  });
  expectKeyWipedOnDestruction<Mac>(
      "MAC", key, [&](void* at) { return new (at) Mac(3, true, key.data(), iv.data()); });
}
