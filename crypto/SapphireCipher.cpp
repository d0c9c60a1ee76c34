#include "crypto/SapphireCipher.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/SecureMemory.h"

namespace ql {
namespace {

// ---- Sapphire II --------------------------------------------------------------------------

// The cipher's byte loop over a run of bytes, with the index bytes held in locals: the bytes
// being processed may alias the card table as far as the compiler knows, so working on the
// struct's fields would reload and store them after every byte.
template <bool kDecrypt>
void SapphireRun(SapphireState& s, std::uint8_t* data, std::size_t n) {
  std::uint8_t rotor = s.rotor, ratchet = s.ratchet, avalanche = s.avalanche;
  std::uint8_t lastPlain = s.lastPlain, lastCipher = s.lastCipher;
  std::uint8_t* const cards = s.cards;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t key =
        SapphireState::NextKeyByte(cards, rotor, ratchet, avalanche, lastPlain, lastCipher);
    const std::uint8_t in = data[i];
    const std::uint8_t out = static_cast<std::uint8_t>(in ^ key);
    data[i] = out;
    if constexpr (kDecrypt) {
      lastPlain = out;
      lastCipher = in;
    } else {
      lastPlain = in;
      lastCipher = out;
    }
  }
  s.rotor = rotor;
  s.ratchet = ratchet;
  s.avalanche = avalanche;
  s.lastPlain = lastPlain;
  s.lastCipher = lastCipher;
}

// The key schedule's source of swap positions. It differs from the published Sapphire II in
// one point: the running sum advances as r + key[p], not cards[r] + key[p]. The enciphered list
// files depend on exactly this form.
class SwapIndexPicker {
 public:
  SwapIndexPicker(const std::uint8_t* key, std::int32_t length) : key_(key), length_(length) {}

  std::uint8_t PickSwapIndex(unsigned limit) {
    if (limit == 0) return 0;
    unsigned mask = 1;
    while (mask < limit) mask = (mask << 1) | 1;
    unsigned attempts = 0;
    unsigned u;
    do {
      sum_ = static_cast<std::uint8_t>(sum_ + key_[pos_]);
      if (++pos_ >= length_) {
        pos_ = 0;
        sum_ = static_cast<std::uint8_t>(sum_ + length_);
      }
      u = sum_ & mask;
      if (++attempts > 11) u %= limit;
    } while (u > limit);
    return static_cast<std::uint8_t>(u);
  }

  std::uint8_t Sum() const { return sum_; }

 private:
  const std::uint8_t* key_;
  std::int32_t length_;
  std::int32_t pos_ = 0;
  std::uint8_t sum_ = 0;
};

void XorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

// ---- TSapphire ----------------------------------------------------------------------------

TSapphire::TSapphire(std::string_view keyText, std::string_view hashName)
    : FHashClass(FindHashClass(hashName)) {
  Wipe();
  if (!keyText.empty()) InitKey(keyText);
}

TSapphire::~TSapphire() {
  Wipe();
  // FHash is destroyed after this body; its destructor zeroes its digest.
}

void TSapphire::RaiseNotInitialized() {
  throw ECipherException(kNotInitialized,
                         "TSapphire is not initialized call Init() or InitKey() before.");
}

THash& TSapphire::ObtainHash() {
  if (!FHash) {
    if (FHashClass == nullptr) FHashClass = &DefaultHashClass();
    FHash = FHashClass->create();
  }
  return *FHash;
}

void TSapphire::Wipe() {
  FInitialized = false;
  const auto fill = [this](std::uint8_t vectors, std::uint8_t rest) {
    SecureFill(FVector.data(), vectors, FVector.size());
    SecureFill(FFeedback.data(), vectors, FFeedback.size());
    SecureFill(FBuffer.data(), rest, FBuffer.size());
    SecureFill(&FState, rest, sizeof FState);
    SecureFill(&FSavedState, rest, sizeof FSavedState);
  };
  fill(0xAA, 0xAA);
  fill(0x55, 0x55);
  fill(kVectorFillByte, 0x00);
}

void TSapphire::InitKey(std::string_view keyText, const Block* initVector) {
  THash& hash = ObtainHash();
  hash.Start();
  // Update takes a signed 32-bit length; a key text is a few dozen bytes, but feed any length.
  constexpr std::size_t kPiece = std::numeric_limits<std::int32_t>::max();
  for (std::size_t at = 0; at < keyText.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, keyText.size() - at);
    hash.Update(keyText.data() + at, static_cast<std::int32_t>(n));
  }
  hash.Finish();
  const std::int32_t n = std::min(hash.DigestSize(), kMaxKeySize);
  Init(hash.Digest(), n, initVector);
  // Destroy the plain digest by enciphering it in place, then undo the effect on the cipher.
  EncryptBuffer(hash.Digest(), hash.Digest(), static_cast<std::size_t>(hash.DigestSize()));
  Rewind();
}

void TSapphire::Init(const void* key, std::int32_t length, const Block* initVector) {
  FInitialized = false;
  Wipe();
  length = std::clamp(length, std::int32_t{0}, kMaxKeySize);
  if (length >= 1) {
    SwapIndexPicker picker(static_cast<const std::uint8_t*>(key), length);
    for (int i = 0; i < 256; ++i) FState.cards[i] = static_cast<std::uint8_t>(i);
    for (unsigned i = 255; i >= 1; --i)
      std::swap(FState.cards[i], FState.cards[picker.PickSwapIndex(i)]);
    FState.rotor = FState.cards[1];
    FState.ratchet = FState.cards[3];
    FState.avalanche = FState.cards[5];
    FState.lastPlain = FState.cards[7];
    FState.lastCipher = FState.cards[picker.Sum()];
  } else {
    SetFixedStartState(FState);
  }
  if (initVector != nullptr) {
    FVector = *initVector;
  } else {
    EncryptBlock(FVector.data());  // 32 copies of kVectorFillByte, left there by Wipe
  }
  FFeedback = FVector;
  FInitialized = true;
  FSavedState = FState;
}

void TSapphire::EncryptBlock(std::uint8_t* block) {
  SapphireRun<false>(FState, block, kBlockSize);
}

void TSapphire::DecryptBlock(std::uint8_t* block) {
  SapphireRun<true>(FState, block, kBlockSize);
}

void TSapphire::EncryptBuffer(const void* source, void* dest, std::size_t length) {
  if (!FInitialized) RaiseNotInitialized();
  const auto* src = static_cast<const std::uint8_t*>(source);
  auto* dst = static_cast<std::uint8_t*>(dest);
  Block d;
  for (; length >= kBlockSize; length -= kBlockSize, src += kBlockSize, dst += kBlockSize) {
    std::memcpy(d.data(), src, kBlockSize);
    XorInto(d.data(), FFeedback.data(), kBlockSize);
    EncryptBlock(d.data());
    std::memcpy(dst, d.data(), kBlockSize);
    XorInto(FFeedback.data(), d.data(), kBlockSize);
  }
  if (length > 0) {
    FBuffer = FFeedback;
    EncryptBlock(FBuffer.data());
    for (std::size_t i = 0; i < length; ++i)
      dst[i] = static_cast<std::uint8_t>(src[i] ^ FBuffer[i]);
    XorInto(FFeedback.data(), FBuffer.data(), kBlockSize);
  }
}

void TSapphire::DecryptBuffer(const void* source, void* dest, std::size_t length) {
  if (!FInitialized) RaiseNotInitialized();
  auto* p = static_cast<std::uint8_t*>(dest);
  if (source != dest && length > 0) std::memmove(p, source, length);
  Block t;
  for (; length >= kBlockSize; length -= kBlockSize, p += kBlockSize) {
    std::memcpy(t.data(), p, kBlockSize);
    XorInto(t.data(), FFeedback.data(), kBlockSize);
    DecryptBlock(p);
    XorInto(p, FFeedback.data(), kBlockSize);
    FFeedback = t;
  }
  if (length > 0) {
    // The tail's key stream comes from enciphering a copy of the feedback, in both directions.
    FBuffer = FFeedback;
    EncryptBlock(FBuffer.data());
    XorInto(p, FBuffer.data(), length);
    XorInto(FFeedback.data(), FBuffer.data(), kBlockSize);
  }
}

void TSapphire::Rewind() {
  FBuffer = FFeedback;
  FFeedback = FVector;
  FState = FSavedState;
}

void TSapphire::DecryptStream(MemoryStream* source, MemoryStream* dest, std::int64_t count) {
  if (source == nullptr) return;
  if (dest == nullptr) dest = source;
  if (count < 0) {
    count = source->Size();
    source->SetPosition(0);
  }
  constexpr std::int64_t kChunk = 4096;  // a multiple of kBlockSize: only the last chunk has a tail
  std::array<std::uint8_t, kChunk> transfer;
  std::int64_t destPos = dest->Position();
  std::int64_t sourcePos = source->Position();
  // Positions are restored before every read and write, so source and dest may be one stream.
  while (count > 0) {
    source->SetPosition(sourcePos);
    const std::int64_t n = source->Read(transfer.data(), std::min(count, kChunk));
    sourcePos = source->Position();
    if (n <= 0) break;
    DecryptBuffer(transfer.data(), transfer.data(), static_cast<std::size_t>(n));
    dest->SetPosition(destPos);
    dest->Write(transfer.data(), n);
    destPos = dest->Position();
    count -= n;
  }
}

}  // namespace ql
