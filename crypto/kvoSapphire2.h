// kvoSapphire2: the hash family (MD5, RIPEMD-256 and the Sapphire-based 320-bit hash) and the
// Sapphire II stream cipher with which the list files are enciphered.
//
// The list files are keyed through THash_Sapphire320 and the modified key schedule below, with
// 32-byte block chaining. Every step has to be reproduced exactly: a reader that differs in any
// of them deciphers the files to garbage, and nothing in a file tells it so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/MemoryStream.h"

namespace ql {

// The state of the Sapphire II cipher: five index bytes and a permutation of 0..255. All
// arithmetic on it is modulo 256.
struct SapphireState {
  std::uint8_t rotor;
  std::uint8_t ratchet;
  std::uint8_t avalanche;
  std::uint8_t lastPlain;
  std::uint8_t lastCipher;
  std::uint8_t cards[256];

  // One byte of the published Sapphire II cipher; the state advances with each call.
  std::uint8_t EncryptStep(std::uint8_t b) {
    const std::uint8_t out = static_cast<std::uint8_t>(b ^ NextKeyByte());
    lastPlain = b;
    lastCipher = out;
    return out;
  }

  // Shuffles the cards for the next byte and gives its key byte, from the index bytes where the
  // caller holds them (the bulk loop keeps them in locals); lastPlain and lastCipher are those of
  // the byte before.
  static std::uint8_t NextKeyByte(std::uint8_t* cards, std::uint8_t& rotor, std::uint8_t& ratchet,
                                  std::uint8_t& avalanche, std::uint8_t lastPlain,
                                  std::uint8_t lastCipher) {
    ratchet = static_cast<std::uint8_t>(ratchet + cards[rotor]);
    rotor = static_cast<std::uint8_t>(rotor + 1);
    const std::uint8_t swap = cards[lastCipher];
    cards[lastCipher] = cards[ratchet];
    cards[ratchet] = cards[lastPlain];
    cards[lastPlain] = cards[rotor];
    cards[rotor] = swap;
    avalanche = static_cast<std::uint8_t>(avalanche + cards[swap]);
    return static_cast<std::uint8_t>(
        cards[static_cast<std::uint8_t>(cards[ratchet] + cards[rotor])] ^
        cards[cards[static_cast<std::uint8_t>(cards[lastPlain] + cards[lastCipher] +
                                              cards[avalanche])]]);
  }

 private:
  std::uint8_t NextKeyByte() {
    return NextKeyByte(cards, rotor, ratchet, avalanche, lastPlain, lastCipher);
  }
};

// The fixed starting state of THash_Sapphire320, also the cipher's state for an empty key:
// index bytes 1, 3, 5, 7 and 11, and cards[i] = 255 - i.
void SetFixedStartState(SapphireState& s);
static_assert(sizeof(SapphireState) == 261, "SapphireState must be 5 + 256 bytes");

class THash;

// A hash class as a value: its name, its class-level digest size and a factory. The cipher
// holds one of these until it first needs the hash object itself.
struct HashClassInfo {
  std::string_view name;
  std::int32_t digestSize;
  std::unique_ptr<THash> (*create)();
};

// The abstract hash. One digest: Start, any number of Update calls, Finish, then DigestSize()
// bytes at Digest(). The digest stays valid until the next Start or the object's end, when it
// is overwritten with zeros.
class THash {
 public:
  THash() = default;
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;
  virtual ~THash() = default;

  virtual void Start() = 0;
  // A length of zero or less feeds nothing.
  virtual void Update(const void* data, std::int32_t length) = 0;
  virtual void Finish() = 0;
  virtual std::uint8_t* Digest() = 0;
  virtual std::int32_t DigestSize() const = 0;
};

// The frame of the hashes over 64-byte blocks of little-endian words: the block buffer, the byte
// count, the state words and the digest. Hash gives kStartWords and Compress(block), which works
// on state_.
template <class Hash, int kStateWords>
class BlockHash : public THash {
 public:
  static constexpr std::int32_t kDigestSize = 4 * kStateWords;

  ~BlockHash() override;

  void Start() override;
  void Update(const void* data, std::int32_t length) override;
  void Finish() override;
  std::uint8_t* Digest() override { return digest_; }
  std::int32_t DigestSize() const override { return kDigestSize; }

 protected:
  BlockHash() = default;
  std::uint32_t state_[kStateWords] = {};

 private:
  // 64-bit so that the byte count can never overflow; for the inputs a signed 32-bit count can
  // hold, the result is the same.
  std::int64_t count_ = 0;
  std::uint8_t buffer_[64] = {};
  std::uint8_t digest_[kDigestSize] = {};
};

// MD5 (RFC 1321), 16-byte digest.
class THash_MD5 final : public BlockHash<THash_MD5, 4> {
 public:
  static const HashClassInfo& Class();
  static const std::uint32_t kStartWords[4];

  THash_MD5() { Start(); }
  void Compress(const std::uint8_t* block);
};

// RIPEMD-256 (the double-width RIPEMD-128), 32-byte digest.
class THash_RipeMD256 final : public BlockHash<THash_RipeMD256, 8> {
 public:
  static const HashClassInfo& Class();
  static const std::uint32_t kStartWords[8];  // left line, then right line

  THash_RipeMD256() { Start(); }
  void Compress(const std::uint8_t* block);
};

// The 320-bit hash built on the Sapphire II state and step, 40-byte digest.
class THash_Sapphire320 final : public THash {
 public:
  static constexpr std::int32_t kDigestSize = 40;
  static const HashClassInfo& Class();

  THash_Sapphire320();
  ~THash_Sapphire320() override;

  void Start() override;
  void Update(const void* data, std::int32_t length) override;
  void Finish() override;
  std::uint8_t* Digest() override { return FDigest; }
  std::int32_t DigestSize() const override { return kDigestSize; }

 private:
  std::int64_t FCount = 0;
  SapphireState FState{};
  std::uint8_t FDigest[kDigestSize] = {};
};

// The hash class for a name: the name is upper-cased (a-z only) and compared exactly with
// "MD5", "SAPPHIRE320" and "RIPEMD256". Anything else gives nullptr, which the cipher later
// takes to mean MD5; an unknown name is never an error.
const HashClassInfo* FindHashClass(std::string_view name);
const HashClassInfo& DefaultHashClass();  // THash_MD5

class ECipherException : public std::runtime_error {
 public:
  ECipherException(std::int32_t errorCode, const std::string& message)
      : std::runtime_error(message), errorCode_(errorCode) {}
  std::int32_t ErrorCode() const { return errorCode_; }

 private:
  std::int32_t errorCode_;
};

// The Sapphire II stream cipher keyed through a named hash, with 32-byte block chaining.
// One object belongs to one thread at a time.
class TSapphire {
 public:
  static constexpr std::int32_t kMaxKeySize = 1024;
  static constexpr std::int32_t kBlockSize = 32;
  static constexpr std::int32_t kStateSize = 2 * static_cast<std::int32_t>(sizeof(SapphireState));
  // 32 copies of this byte, enciphered right after the key schedule, make the initial vector.
  // Any tool that writes list files must use the same value.
  static constexpr std::uint8_t kVectorFillByte = 0x4A;
  static constexpr std::int32_t kNotInitialized = 3;  // ECipherException code

  using Block = std::array<std::uint8_t, kBlockSize>;

  // Selects the hash class by name and, given a non-empty key text, keys the cipher with it.
  TSapphire(std::string_view keyText, std::string_view hashName);
  ~TSapphire();
  TSapphire(const TSapphire&) = delete;
  TSapphire& operator=(const TSapphire&) = delete;

  // Keys the cipher with the hash of keyText (its bytes, no terminator). Without an initial
  // vector, the vector is derived from the key.
  void InitKey(std::string_view keyText, const Block* initVector = nullptr);
  // Keys the cipher with raw key bytes (at most kMaxKeySize are used; a length of zero or less
  // gives the fixed starting state).
  void Init(const void* key, std::int32_t length, const Block* initVector = nullptr);

  // Source and destination may be the same memory. Both raise ECipherException (code 3) unless
  // the cipher is initialised. The chaining carries over from call to call; a length that is
  // not a multiple of 32 ends the message.
  void EncryptBuffer(const void* source, void* dest, std::size_t length);
  void DecryptBuffer(const void* source, void* dest, std::size_t length);

  // One 32-byte block in place, the state carried from byte to byte and from call to call.
  void EncryptBlock(std::uint8_t* block);
  void DecryptBlock(std::uint8_t* block);

  // Back to the condition just after Init.
  void Rewind();
  // Clears the initialised flag and overwrites every key-dependent block.
  void Wipe();

  // Deciphers count bytes from source's position into dest at its position, in 4096-byte
  // chunks. No dest: in place. A negative count: the whole source from position 0.
  void DecryptStream(MemoryStream* source, MemoryStream* dest, std::int64_t count);

  bool Initialized() const { return FInitialized; }
  const HashClassInfo* HashClass() const { return FHashClass; }
  const Block& Vector() const { return FVector; }
  const Block& Feedback() const { return FFeedback; }

 private:
  [[noreturn]] static void RaiseNotInitialized();
  THash& ObtainHash();

  const HashClassInfo* FHashClass = nullptr;
  std::unique_ptr<THash> FHash;
  Block FBuffer{};
  Block FVector{};
  Block FFeedback{};
  SapphireState FState{};       // the live state
  SapphireState FSavedState{};  // the state as Init left it
  bool FInitialized = false;
};

}  // namespace ql
