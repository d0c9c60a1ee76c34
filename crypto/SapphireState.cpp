#include "crypto/SapphireState.h"

namespace ql {

void SetFixedStartState(SapphireState& s) {
  s.rotor = 1;
  s.ratchet = 3;
  s.avalanche = 5;
  s.lastPlain = 7;
  s.lastCipher = 11;
  for (int i = 0; i < 256; ++i) s.cards[i] = static_cast<std::uint8_t>(255 - i);
}

}  // namespace ql
