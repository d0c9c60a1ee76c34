// Overwriting key material before its memory is released. Plain stores into memory that is
// about to die are dead stores the optimiser may remove; these go through a volatile pointer,
// so every byte is written, every pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql {

inline void SecureFill(void* p, std::uint8_t value, std::size_t n) {
  volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = value;
}

inline void SecureZero(void* p, std::size_t n) {
  SecureFill(p, 0, n);
}

}  // namespace ql
