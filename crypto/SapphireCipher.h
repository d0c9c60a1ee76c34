// The Sapphire II stream cipher with which the list files are enciphered, keyed through a named
// hash (HashFamily.h) and the modified key schedule in SapphireCipher.cpp, with 32-byte block
// chaining. Every step has to be reproduced exactly: a reader that differs in any of them
// deciphers the files to garbage, and nothing in a file tells it so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/HashFamily.h"
#include "crypto/MemoryStream.h"
#include "crypto/SapphireState.h"

namespace ql {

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
