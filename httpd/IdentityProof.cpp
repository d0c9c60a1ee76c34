#include "httpd/IdentityProof.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/AsciiText.h"
#include "support/kvoRegistry.h"

namespace ql {

std::string IdentityText;

namespace {

constexpr std::uint32_t Rol(std::uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

void Sha1Hasher::Init() {
  state_[0] = 0x67452301;
  state_[1] = 0xEFCDAB89;
  state_[2] = 0x98BADCFE;
  state_[3] = 0x10325476;
  state_[4] = 0xC3D2E1F0;
  std::memset(buffer_, 0, sizeof buffer_);
  count_ = 0;
}

void Sha1Hasher::Compress(const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
  }
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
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
    const std::uint32_t t = Rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1Hasher::Update(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t held = static_cast<std::size_t>(count_ % 64);
  count_ += length;
  if (held > 0) {
    const std::size_t take = std::min(length, 64 - held);
    std::memcpy(buffer_ + held, p, take);
    p += take;
    length -= take;
    if (held + take < 64) return;
    Compress(buffer_);
  }
  for (; length >= 64; length -= 64, p += 64) Compress(p);
  if (length > 0) std::memcpy(buffer_, p, length);
}

Sha1Hasher::Digest Sha1Hasher::Finish() {
  const std::uint64_t bits = count_ * 8;
  std::size_t held = static_cast<std::size_t>(count_ % 64);
  buffer_[held++] = 0x80;
  if (held > 56) {
    std::memset(buffer_ + held, 0, 64 - held);
    Compress(buffer_);
    held = 0;
  }
  std::memset(buffer_ + held, 0, 56 - held);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Compress(buffer_);
  Digest out;
  for (int i = 0; i < 20; ++i)
    out[i] = static_cast<std::uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

Sha1Hasher::Digest Sha1(std::string_view bytes) {
  Sha1Hasher sha;
  sha.Update(bytes);
  return sha.Finish();
}

std::string XorMix(std::string_view data, std::string_view key) {
  if (key.empty()) throw std::invalid_argument("XorMix: the key must not be empty");
  std::string out(data);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                               static_cast<unsigned char>(key[i % key.size()]));
  return out;
}

std::string IntegrityProof(std::string_view identityText, std::string_view appName) {
  const Sha1Hasher::Digest digest = Sha1(XorMix(identityText, appName));
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t b : digest) AppendHexByte(out, b, HexCase::kLower);
  return out;
}

std::string IntegrityProof(std::string_view appName) {
  return IntegrityProof(IdentityText, appName);
}

void InitIntegrityCheck() {
  std::string value;
  try {
    ReadRegistryText(platform::RegHive::LocalMachine,
                     "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\", "ProductId", 32, value);
  } catch (const std::exception&) {
    value = kIdentityFallbackText;
  }
  IdentityText = value;
}

void FinishIntegrityCheck() {
  IdentityText.clear();
}

}  // namespace ql
