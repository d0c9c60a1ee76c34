#include "crypto/Sha1.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ql {

void Sha1Stream::Init() {
  state_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  buffer_.fill(0);
  count_ = 0;
}

void Sha1Stream::Compress(const std::uint8_t* block) {
  std::array<std::uint32_t, 80> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
  }
  for (std::size_t i = 16; i < 80; ++i)
    w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (std::size_t i = 0; i < 80; ++i) {
    std::uint32_t f = 0, k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1Stream::Update(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const auto held = static_cast<std::size_t>(count_ % 64);
  count_ += length;
  if (held > 0) {
    const std::size_t take = std::min(length, 64 - held);
    std::memcpy(buffer_.data() + held, p, take);
    p += take;
    length -= take;
    if (held + take < 64) return;
    Compress(buffer_.data());
  }
  for (; length >= 64; length -= 64, p += 64) Compress(p);
  if (length > 0) std::memcpy(buffer_.data(), p, length);
}

Sha1Stream::Digest Sha1Stream::Finish() {
  const std::uint64_t bits = count_ * 8;
  auto held = static_cast<std::size_t>(count_ % 64);
  buffer_[held++] = 0x80;
  if (held > 56) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(held), buffer_.end(), 0);
    Compress(buffer_.data());
    held = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(held), buffer_.begin() + 56, 0);
  for (std::size_t i = 0; i < 8; ++i)
    buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Compress(buffer_.data());
  Digest out{};
  for (std::size_t i = 0; i < kDigestSize; ++i)
    out[i] = static_cast<std::uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

Sha1Stream::Digest Sha1Of(std::string_view bytes) {
  Sha1Stream sha;
  sha.Update(bytes);
  return sha.Finish();
}

}  // namespace ql
