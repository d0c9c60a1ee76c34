// The state of the Sapphire II cipher and its step, shared by the cipher (SapphireCipher.h) and
// the 320-bit hash built on it (HashFamily.h).
#pragma once

#include <cstdint>

namespace ql {

// The state of the Sapphire II cipher: five index bytes and a permutation of 0..255. All
// arithmetic on it is modulo 256.
struct SapphireState {
  std::uint8_t rotor;
  std::uint8_t ratchet;
  std::uint8_t avalanche;
  std::uint8_t lastPlain;
  std::uint8_t lastCipher;
  std::uint8_t cards[256];

  // One byte of the published Sapphire II cipher; the state advances with each call.
  std::uint8_t EncryptStep(std::uint8_t b) {
    const std::uint8_t out = static_cast<std::uint8_t>(b ^ NextKeyByte());
    lastPlain = b;
    lastCipher = out;
    return out;
  }

  // Shuffles the cards for the next byte and gives its key byte, from the index bytes where the
  // caller holds them (the bulk loop keeps them in locals); lastPlain and lastCipher are those of
  // the byte before.
  static std::uint8_t NextKeyByte(std::uint8_t* cards, std::uint8_t& rotor, std::uint8_t& ratchet,
                                  std::uint8_t& avalanche, std::uint8_t lastPlain,
                                  std::uint8_t lastCipher) {
    ratchet = static_cast<std::uint8_t>(ratchet + cards[rotor]);
    rotor = static_cast<std::uint8_t>(rotor + 1);
    const std::uint8_t swap = cards[lastCipher];
    cards[lastCipher] = cards[ratchet];
    cards[ratchet] = cards[lastPlain];
    cards[lastPlain] = cards[rotor];
    cards[rotor] = swap;
    avalanche = static_cast<std::uint8_t>(avalanche + cards[swap]);
    return static_cast<std::uint8_t>(
        cards[static_cast<std::uint8_t>(cards[ratchet] + cards[rotor])] ^
        cards[cards[static_cast<std::uint8_t>(cards[lastPlain] + cards[lastCipher] +
                                              cards[avalanche])]]);
  }

 private:
  std::uint8_t NextKeyByte() {
    return NextKeyByte(cards, rotor, ratchet, avalanche, lastPlain, lastCipher);
  }
};

// The fixed starting state of THash_Sapphire320, also the cipher's state for an empty key:
// index bytes 1, 3, 5, 7 and 11, and cards[i] = 255 - i.
void SetFixedStartState(SapphireState& s);
static_assert(sizeof(SapphireState) == 261, "SapphireState must be 5 + 256 bytes");

}  // namespace ql
