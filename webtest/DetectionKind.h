// The kinds of detection: one per list of the engine, in list order, and a set of them in one
// byte (bit n for the kind with ordinal n).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql {

enum class TDetectionKind : std::uint8_t { dkCookie, dkDomain, dkURL, dkBankHijack, dkPhishing };
inline constexpr std::size_t kDetectionKindCount = 5;

// A set of detection kinds, bit n standing for the kind with ordinal n.
using TDetectionKinds = std::uint8_t;
constexpr TDetectionKinds KindFlag(TDetectionKind k) {
  return static_cast<TDetectionKinds>(1u << static_cast<unsigned>(k));
}

}  // namespace ql
