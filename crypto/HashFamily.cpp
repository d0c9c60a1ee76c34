#include "crypto/HashFamily.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "crypto/SecureMemory.h"
#include "support/AsciiText.h"

namespace ql {
namespace {

std::uint32_t LoadLE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The buffering shared by MD5 and RIPEMD-256: top up a partly filled buffer first, then
// compress whole blocks straight from the caller's data, then keep the remainder.
template <class Compress>
void BufferedUpdate(std::int64_t& count, std::uint8_t (&buffer)[64], const void* data,
                    std::int32_t length, Compress compress) {
  if (length <= 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t n = static_cast<std::size_t>(length);
  const std::size_t held = static_cast<std::size_t>(count % 64);
  count += length;
  if (held > 0) {
    const std::size_t take = std::min(n, 64 - held);
    std::memcpy(buffer + held, p, take);
    p += take;
    n -= take;
    if (held + take < 64) return;
    compress(buffer);
  }
  for (; n >= 64; n -= 64, p += 64) compress(p);
  if (n > 0) std::memcpy(buffer, p, n);
}

// MD5-style padding: 0x80, zeros, and the bit length as 64-bit little-endian at offset 56.
template <class Compress>
void FinishLittleEndianPadding(std::int64_t count, std::uint8_t (&buffer)[64], Compress compress) {
  std::size_t held = static_cast<std::size_t>(count % 64);
  buffer[held++] = 0x80;
  if (held > 56) {
    std::memset(buffer + held, 0, 64 - held);
    compress(buffer);
    held = 0;
  }
  std::memset(buffer + held, 0, 56 - held);
  StoreLE64(buffer + 56, static_cast<std::uint64_t>(count) * 8);
  compress(buffer);
  std::memset(buffer, 0, 64);
}

template <class H>
std::unique_ptr<THash> MakeHash() {
  return std::make_unique<H>();
}

// ---- MD5 ----------------------------------------------------------------------------------

constexpr std::uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr unsigned kMd5S[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// ---- RIPEMD-256 ---------------------------------------------------------------------------

constexpr std::uint8_t kRmdR[64] = {
    0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,  // round 1
    7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,   // round 2
    3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,  // round 3
    1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};  // round 4
constexpr std::uint8_t kRmdRr[64] = {
    5,  14, 7, 0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,  //
    6,  11, 3, 7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,   //
    15, 5,  1, 3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,  //
    8,  6,  4, 1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr std::uint8_t kRmdS[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,   //
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,  //
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,   //
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr std::uint8_t kRmdSr[64] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,   //
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,  //
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,   //
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr std::uint32_t kRmdK[4] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc};
constexpr std::uint32_t kRmdKr[4] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x00000000};

// The four boolean functions; the left line uses them in order 0..3, the right line 3..0.
std::uint32_t RmdF(int j, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (j) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    default:
      return (x & z) | (y & ~z);
  }
}

}  // namespace

// ---- The 64-byte-block hashes ------------------------------------------------------------

template <class Hash, int kStateWords>
BlockHash<Hash, kStateWords>::~BlockHash() {
  // The state words are the digest before it is written out; both go.
  SecureZero(digest_, sizeof digest_);
  SecureZero(state_, sizeof state_);
}

template <class Hash, int kStateWords>
void BlockHash<Hash, kStateWords>::Start() {
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
  count_ = 0;
  std::memcpy(state_, Hash::kStartWords, sizeof state_);
}

template <class Hash, int kStateWords>
void BlockHash<Hash, kStateWords>::Update(const void* data, std::int32_t length) {
  BufferedUpdate(count_, buffer_, data, length,
                 [this](const std::uint8_t* b) { static_cast<Hash*>(this)->Compress(b); });
}

template <class Hash, int kStateWords>
void BlockHash<Hash, kStateWords>::Finish() {
  FinishLittleEndianPadding(
      count_, buffer_, [this](const std::uint8_t* b) { static_cast<Hash*>(this)->Compress(b); });
  for (int i = 0; i < kStateWords; ++i) StoreLE32(digest_ + 4 * i, state_[i]);
}

template class BlockHash<THash_MD5, 4>;
template class BlockHash<THash_RipeMD256, 8>;

// ---- THash_MD5 ----------------------------------------------------------------------------

const std::uint32_t THash_MD5::kStartWords[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

const HashClassInfo& THash_MD5::Class() {
  static constexpr HashClassInfo kClass{"MD5", kDigestSize, &MakeHash<THash_MD5>};
  return kClass;
}

void THash_MD5::Compress(const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const std::uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kMd5T[i] + x[g], static_cast<int>(kMd5S[i / 16][i % 4]));
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

// ---- THash_RipeMD256 ----------------------------------------------------------------------

const std::uint32_t THash_RipeMD256::kStartWords[8] = {
    0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0x76543210, 0xfedcba98, 0x89abcdef, 0x01234567};

const HashClassInfo& THash_RipeMD256::Class() {
  static constexpr HashClassInfo kClass{"RIPEMD256", kDigestSize, &MakeHash<THash_RipeMD256>};
  return kClass;
}

void THash_RipeMD256::Compress(const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  // Registers a, b, c, d per line: [0] left, [1] right.
  std::uint32_t a[2] = {state_[0], state_[4]}, b[2] = {state_[1], state_[5]};
  std::uint32_t c[2] = {state_[2], state_[6]}, d[2] = {state_[3], state_[7]};
  std::uint32_t* const swapped[4] = {a, b, c, d};
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 16; ++k) {
      const int i = 16 * round + k;
      std::uint32_t t = std::rotl(a[0] + RmdF(round, b[0], c[0], d[0]) + x[kRmdR[i]] + kRmdK[round],
                                  static_cast<int>(kRmdS[i]));
      a[0] = d[0];
      d[0] = c[0];
      c[0] = b[0];
      b[0] = t;
      t = std::rotl(a[1] + RmdF(3 - round, b[1], c[1], d[1]) + x[kRmdRr[i]] + kRmdKr[round],
                    static_cast<int>(kRmdSr[i]));
      a[1] = d[1];
      d[1] = c[1];
      c[1] = b[1];
      b[1] = t;
    }
    // After round 1 the lines trade A, after round 2 B, after 3 C, after 4 D.
    std::swap(swapped[round][0], swapped[round][1]);
  }
  state_[0] += a[0];
  state_[1] += b[0];
  state_[2] += c[0];
  state_[3] += d[0];
  state_[4] += a[1];
  state_[5] += b[1];
  state_[6] += c[1];
  state_[7] += d[1];
}

// ---- THash_Sapphire320 --------------------------------------------------------------------

THash_Sapphire320::THash_Sapphire320() {
  Start();
}

THash_Sapphire320::~THash_Sapphire320() {
  SecureZero(FDigest, sizeof FDigest);
}

const HashClassInfo& THash_Sapphire320::Class() {
  static constexpr HashClassInfo kClass{"SAPPHIRE320", kDigestSize, &MakeHash<THash_Sapphire320>};
  return kClass;
}

void THash_Sapphire320::Start() {
  std::memset(FDigest, 0, sizeof FDigest);
  FCount = 0;
  SetFixedStartState(FState);
}

void THash_Sapphire320::Update(const void* data, std::int32_t length) {
  if (length <= 0) return;
  FCount += length;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::int32_t i = 0; i < length; ++i) FState.EncryptStep(p[i]);
}

void THash_Sapphire320::Finish() {
  // Fold-in: 256 bytes derived from the digest size, the first being 40 ^ 255 = 0xD7.
  std::uint8_t t = static_cast<std::uint8_t>(kDigestSize);
  for (int x = 255; x >= 0; --x) {
    t = static_cast<std::uint8_t>(t ^ x);
    Update(&t, 1);
  }
  // Finishing block: marker, digest size, the starting index bytes, and the bit count.
  std::uint8_t block[kDigestSize] = {0x80,
                                     0x02,
                                     static_cast<std::uint8_t>(0),
                                     static_cast<std::uint8_t>(kDigestSize),
                                     0x01,
                                     0x03,
                                     0x05,
                                     0x07,
                                     0x0B};
  StoreLE64(block + 9, static_cast<std::uint64_t>(FCount) * 8);
  // Squeeze: each digest byte is the cipher byte left by the matching block byte.
  for (int i = 0; i < kDigestSize; ++i) {
    Update(&block[i], 1);
    FDigest[i] = static_cast<std::uint8_t>(FDigest[i] ^ FState.lastCipher);
  }
}

// ---- Choosing a hash by name --------------------------------------------------------------

const HashClassInfo* FindHashClass(std::string_view name) {
  const std::string upper = AsciiUpper(name);
  for (const HashClassInfo* c :
       {&THash_MD5::Class(), &THash_Sapphire320::Class(), &THash_RipeMD256::Class()}) {
    if (upper == c->name) return c;
  }
  return nullptr;
}

const HashClassInfo& DefaultHashClass() {
  return THash_MD5::Class();
}

}  // namespace ql
