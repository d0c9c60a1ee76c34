#include "httpd/kvoIntegrityCheck.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/kvoRegistry.h"

namespace ql {

std::string IdentityText;

namespace {

constexpr std::uint32_t Rol(std::uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

void Sha1Hasher::Init() {
  FState[0] = 0x67452301;
  FState[1] = 0xEFCDAB89;
  FState[2] = 0x98BADCFE;
  FState[3] = 0x10325476;
  FState[4] = 0xC3D2E1F0;
  std::memset(FBuffer, 0, sizeof FBuffer);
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
  std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3], e = FState[4];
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
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
  FState[4] += e;
}

void Sha1Hasher::Update(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t held = static_cast<std::size_t>(count_ % 64);
  count_ += length;
  if (held > 0) {
    const std::size_t take = std::min(length, 64 - held);
    std::memcpy(FBuffer + held, p, take);
    p += take;
    length -= take;
    if (held + take < 64) return;
    Compress(FBuffer);
  }
  for (; length >= 64; length -= 64, p += 64) Compress(p);
  if (length > 0) std::memcpy(FBuffer, p, length);
}

Sha1Hasher::Digest Sha1Hasher::Finish() {
  const std::uint64_t bits = count_ * 8;
  std::size_t held = static_cast<std::size_t>(count_ % 64);
  FBuffer[held++] = 0x80;
  if (held > 56) {
    std::memset(FBuffer + held, 0, 64 - held);
    Compress(FBuffer);
    held = 0;
  }
  std::memset(FBuffer + held, 0, 56 - held);
  for (int i = 0; i < 8; ++i) FBuffer[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Compress(FBuffer);
  Digest out;
  for (int i = 0; i < 20; ++i)
    out[i] = static_cast<std::uint8_t>(FState[i / 4] >> (24 - 8 * (i % 4)));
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
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha1Hasher::Digest digest = Sha1(XorMix(identityText, appName));
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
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
  } catch (...) {
    value = kIdentityFallbackText;
  }
  IdentityText = value;
}

void FinishIntegrityCheck() {
  IdentityText.clear();
}

}  // namespace ql
