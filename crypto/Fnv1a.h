// FNV-1a with 64 bits: a fast hash for indexes and fingerprints, where keys are ours and spread
// matters, not strength against an adversary's choice.
#pragma once

#include <cstdint>
#include <string_view>

namespace ql {

inline constexpr std::uint64_t kFnv1a64Offset = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ull;

// One step: the state with one more byte (or word) folded in.
constexpr std::uint64_t Fnv1a64Step(std::uint64_t state, std::uint64_t value) {
  return (state ^ value) * kFnv1a64Prime;
}

// The hash of bytes, each folded in as an unsigned byte.
constexpr std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnv1a64Offset;
  for (const char c : bytes) h = Fnv1a64Step(h, static_cast<unsigned char>(c));
  return h;
}

}  // namespace ql
