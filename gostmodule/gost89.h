// GOST 28147-89 block cipher, its stream modes and its MAC, as the module uses them.
//
// S-box indices follow the engine's list of parameter sets:
//   0  the S-box of the GOST R 34.11-94 parameter set 1.2.643.2.2.30.1
//   1..4  1.2.643.2.2.31.1 .. 1.2.643.2.2.31.4
//   5  the test parameter set 1.2.643.2.2.31.0
// Key meshing is the one of RFC 4357, section 2.3 (key renewed every 1024 bytes).
//
// One block's 32 rounds form a single dependency chain, so the block function runs at the
// latency of a table lookup per round. Modes whose blocks are independent (counter, CFB
// decryption, ECB) therefore run several blocks through the rounds side by side.
//
// No object here allocates after construction; key material is cleansed on destruction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovel::gost89 {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kMacSize = 4;
constexpr int kSBoxCount = 6;

// The eight 4-bit substitutions of one parameter set; row 0 substitutes the lowest nibble.
struct SBox {
  uint8_t row[8][16];
};

// The S-box of index 0..5, or nullptr for any other index.
const SBox* sboxByIndex(int index);

// Modes of the stream contexts; the numbers are the module's mode bytes.
enum class Mode : uint8_t { Counter = 0, Cfb = 1, Ecb = 3 };

// One key schedule over one S-box.
class BlockCipher {
 public:
  // Blocks processed side by side by cryptBlocks. Chosen by measurement on x86-64: 2, 4 and
  // 6 blocks run about 1.7, 3.4 and 4 times as fast as one, 8 as fast as 6 (the halves that
  // no longer fit in registers cost little); and 8 divides the 128 blocks between two key
  // meshings and holds the 4 blocks of a meshing in one batch.
  static constexpr std::size_t kLanes = 8;

  // sboxIndex must be 0..5 (checked by the callers; anything else falls back to index 1).
  BlockCipher(int sboxIndex, const uint8_t* key);
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  void setKey(const uint8_t* key);
  void encryptBlock(const uint8_t* in, uint8_t* out) const;
  void decryptBlock(const uint8_t* in, uint8_t* out) const;
  // Encrypts or decrypts count blocks, kLanes at a time with their rounds interleaved. The
  // result equals encryptBlock/decryptBlock on each block; in and out may be the same buffer.
  void cryptBlocks(const uint8_t* in, uint8_t* out, std::size_t count, bool decrypt) const;
  // The 16-round step of the MAC on the chaining buffer, after the block was XORed in.
  void macStep(uint8_t* buffer, const uint8_t* block) const;
  // CryptoPro key meshing: new key, and, when iv is not null, the register re-encrypted.
  void meshKey(uint8_t* iv);

 private:
  uint32_t key_[8];
  uint32_t roundKeys_[2][32];     // the key word of each round: [0] encryption, [1] decryption
  const uint32_t (*table_)[256];  // 4 x 256 substitution tables with the rotation folded in
};

// A cipher stream: counter, CFB or ECB, state carried over between calls.
class StreamCipher {
 public:
  StreamCipher(int sboxIndex, bool keyMeshing, Mode mode, bool encrypt, const uint8_t* key,
               const uint8_t* iv);
  ~StreamCipher();
  StreamCipher(const StreamCipher&) = delete;
  StreamCipher& operator=(const StreamCipher&) = delete;

  // Processes len bytes (in and out may be the same buffer). In ECB mode a length that is not
  // a multiple of 8 is refused and nothing is processed.
  bool update(const uint8_t* in, uint8_t* out, std::size_t len);

  Mode mode() const { return mode_; }
  bool encrypting() const { return encrypt_; }

 private:
  std::size_t beginBlocks(std::size_t wanted);
  void stepCounter(uint8_t* out, std::size_t n);
  void nextGamma();
  void cfb(const uint8_t* in, uint8_t* out, std::size_t len);
  void counter(const uint8_t* in, uint8_t* out, std::size_t len);

  BlockCipher cipher_;
  Mode mode_;
  bool encrypt_;
  bool keyMeshing_;
  uint8_t iv_[kBlockSize];        // feedback register (CFB) or counter (counter mode)
  uint8_t gamma_[kBlockSize];     // current gamma block
  uint8_t feedback_[kBlockSize];  // CFB: cipher text of the current partial block
  uint8_t batch_[BlockCipher::kLanes * kBlockSize];  // block function input and gamma of a batch
  unsigned used_ = 0;   // bytes of gamma_ already used (0 = none pending)
  unsigned count_ = 0;  // bytes since the last key meshing, in whole blocks
};

// The GOST 28147-89 MAC (32 bits), padded with zero bytes; a message of at most one block is
// followed by one zero block.
class Mac {
 public:
  Mac(int sboxIndex, bool keyMeshing, const uint8_t* key, const uint8_t* iv);
  ~Mac();
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  void update(const uint8_t* data, std::size_t len);
  void final(uint8_t* out);  // kMacSize bytes

 private:
  void block(const uint8_t* data);

  BlockCipher cipher_;
  bool keyMeshing_;
  uint8_t buffer_[kBlockSize];
  uint8_t partial_[kBlockSize];
  unsigned partialLen_ = 0;
  unsigned count_ = 0;
};

}  // namespace dovel::gost89
