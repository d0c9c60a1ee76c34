#include "crypto/ListCipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/kvoSapphire2.h"
#include "support/AsciiText.h"

namespace ql {
namespace {

// A deliberately plain, separate re-implementation of how list files are enciphered: the
// 320-bit Sapphire hash of the key text, the modified key schedule, the initial vector from 32
// fill bytes, and the 32-byte chaining with its tail rule. It shares no code with the product,
// so a slip on either side shows up as a mismatch.
namespace reference {

struct Cipher {
  int rotor = 0, ratchet = 0, avalanche = 0, lastPlain = 0, lastCipher = 0;
  std::vector<int> cards = std::vector<int>(256);

  // One byte; decrypt selects which of input and output is the plain byte.
  int Step(int in, bool decrypt) {
    ratchet = (ratchet + cards[rotor]) % 256;
    rotor = (rotor + 1) % 256;
    int swaptemp = cards[lastCipher];
    cards[lastCipher] = cards[ratchet];
    cards[ratchet] = cards[lastPlain];
    cards[lastPlain] = cards[rotor];
    cards[rotor] = swaptemp;
    avalanche = (avalanche + cards[swaptemp]) % 256;
    int a = cards[(cards[ratchet] + cards[rotor]) % 256];
    int b = cards[cards[(cards[lastPlain] + cards[lastCipher] + cards[avalanche]) % 256]];
    int out = in ^ a ^ b;
    if (decrypt) {
      lastPlain = out;
      lastCipher = in;
    } else {
      lastPlain = in;
      lastCipher = out;
    }
    return out;
  }
};

void HashStart(Cipher& c) {
  c.rotor = 1;
  c.ratchet = 3;
  c.avalanche = 5;
  c.lastPlain = 7;
  c.lastCipher = 11;
  for (int i = 0; i < 256; i++) c.cards[i] = 255 - i;
}

std::vector<int> Sapphire320(const std::string& text) {
  Cipher c;
  HashStart(c);
  long long count = 0;
  for (unsigned char ch : text) {
    c.Step(ch, false);
    count++;
  }
  int t = 40;
  for (int x = 255; x >= 0; x--) {
    t = t ^ x;
    c.Step(t, false);
    count++;
  }
  std::vector<int> block(40, 0);
  int head[9] = {0x80, 0x02, 0x00, 40, 0x01, 0x03, 0x05, 0x07, 0x0B};
  for (int i = 0; i < 9; i++) block[i] = head[i];
  long long bits = count * 8;
  for (int i = 0; i < 8; i++) block[9 + i] = (int)((bits >> (8 * i)) & 255);
  std::vector<int> digest(40, 0);
  for (int i = 0; i < 40; i++) {
    c.Step(block[i], false);
    digest[i] = c.lastCipher;
  }
  return digest;
}

Cipher KeySchedule(const std::vector<int>& key) {
  Cipher c;
  int length = (int)key.size();
  for (int i = 0; i < 256; i++) c.cards[i] = i;
  int keypos = 0;
  int rsum = 0;
  for (int i = 255; i >= 1; i--) {
    int mask = 1;
    while (mask < i) mask = mask * 2 + 1;
    int tries = 0;
    int u;
    do {
      rsum = (rsum + key[keypos]) % 256;
      keypos++;
      if (keypos >= length) {
        keypos = 0;
        rsum = (rsum + length) % 256;
      }
      u = rsum & mask;
      tries++;
      if (tries > 11) u = u % i;
    } while (u > i);
    int tmp = c.cards[i];
    c.cards[i] = c.cards[u];
    c.cards[u] = tmp;
  }
  c.rotor = c.cards[1];
  c.ratchet = c.cards[3];
  c.avalanche = c.cards[5];
  c.lastPlain = c.cards[7];
  c.lastCipher = c.cards[rsum];
  return c;
}

std::string Encipher(const std::string& plain, const std::string& keyText) {
  Cipher c = KeySchedule(Sapphire320(keyText));
  std::vector<int> feedback(32);
  for (int i = 0; i < 32; i++) feedback[i] = c.Step(0x4A, false);
  std::string out = plain;
  size_t whole = plain.size() / 32 * 32;
  for (size_t at = 0; at < whole; at += 32) {
    for (int i = 0; i < 32; i++) {
      int d = c.Step(((unsigned char)plain[at + i]) ^ feedback[i], false);
      out[at + i] = (char)d;
      feedback[i] = d ^ feedback[i];
    }
  }
  if (whole < plain.size()) {
    std::vector<int> keystream(32);
    for (int i = 0; i < 32; i++) keystream[i] = c.Step(feedback[i], false);
    for (size_t i = whole; i < plain.size(); i++)
      out[i] = (char)(((unsigned char)plain[i]) ^ keystream[i - whole]);
  }
  return out;
}

}  // namespace reference

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

const std::string kKeyText(kDefaultListKeyHex);

// The key text with the byte at pos replaced (built by assignment rather than concatenation,
// which trips a false -Wrestrict in some GCC versions).
std::string KeyWith(std::size_t pos, char c) {
  std::string k = kKeyText;
  k[pos] = c;
  return k;
}

TEST(ListCipher, ReferenceHashAgreesWithTheKnownDigests) {
  // The reference must itself be right before it can judge the product.
  const auto hex = [](const std::vector<int>& d) {
    std::string s;
    for (int b : d) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
  };
  EXPECT_EQ(hex(reference::Sapphire320("abc")),
            "da8b07a2cf5ab6a002d609fa658651a2338e603888797eb4f298a77214d87e3c707a05b38bfd9b2c");
  EXPECT_EQ(hex(reference::Sapphire320("")),
            "49a27c70795bcab4d0c5e742e6df971dd7a58a5406ed323fcf9aa40fa229efb6c06c22959a9ebcaf");
}

TEST(ListCipher, ProductDeciphersReferenceFilesByteForByte) {
  const std::size_t lengths[] = {0, 1, 31, 32, 33, 4095, 4096, 4097, 8192 + 31, 1 << 20};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n, static_cast<unsigned>(n));
    const std::string file = reference::Encipher(plain, kKeyText);
    ASSERT_EQ(file.size(), n);
    EXPECT_TRUE(DecipherListBytes(file, kKeyText) == plain);
    EXPECT_TRUE(EncipherListBytes(plain, kKeyText) == file);
  }
}

// In pieces, with progress, the bytes are those of one piece; the last report is the whole.
TEST(ListCipher, PiecesGiveTheBytesOfOnePiece) {
  for (std::size_t n : {std::size_t{0}, std::size_t{33}, 3 * kListCipherPiece + 17}) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n, 7);
    std::vector<std::size_t> reports;
    const auto note = [&](std::size_t done) { reports.push_back(done); };
    const std::string file = EncipherListBytes(plain, kKeyText, note);
    EXPECT_TRUE(file == EncipherListBytes(plain, kKeyText));
    EXPECT_TRUE(DecipherListBytes(file, kKeyText, note) == plain);
    if (n > 0) {
      EXPECT_EQ(reports.back(), n);
    }
    EXPECT_EQ(reports.size(), 2 * ((n + kListCipherPiece - 1) / kListCipherPiece));
  }
  EXPECT_THROW(EncipherListBytes("", "", {}), ECipherException);
}

TEST(ListCipher, OtherKeysGiveOtherBytes) {
  const std::string plain = "tracker.example.com=Example Tracker\r\n";
  const std::string other = KeyWith(0, '0');
  const std::string file = EncipherListBytes(plain, kKeyText);
  EXPECT_EQ(DecipherListBytes(file, kKeyText), plain);
  EXPECT_NE(DecipherListBytes(file, other), plain);
  EXPECT_EQ(reference::Encipher(plain, other), EncipherListBytes(plain, other));
  // No key text: the unkeyed cipher refuses, as the list reader's would.
  EXPECT_THROW(DecipherListBytes(file, ""), ECipherException);
  EXPECT_EQ(DecipherListBytes("", ""), "");
}

TEST(ListCipher, KeyTextFromHex) {
  const std::string lower = AsciiLower(kDefaultListKeyHex);
  struct Case {
    std::string hex;
    std::optional<std::string> expected;
  } cases[] = {
      {kKeyText, kKeyText},
      {lower, kKeyText},
      {std::string(80, '0'), std::string(80, '0')},
      {kKeyText.substr(1), std::nullopt},
      {std::string(81, '0'), std::nullopt},
      {"", std::nullopt},
      {KeyWith(0, 'g'), std::nullopt},
      {KeyWith(0, ' '), std::nullopt},
      {KeyWith(79, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ListKeyTextFromHex(c.hex), c.expected);
  }
}

}  // namespace
}  // namespace ql
