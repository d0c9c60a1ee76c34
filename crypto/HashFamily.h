// The hash family: MD5, RIPEMD-256 and the 320-bit hash built on the Sapphire II state, each a
// THash chosen by name (FindHashClass). The list files are keyed through THash_Sapphire320.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/SapphireState.h"

namespace ql {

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

}  // namespace ql
