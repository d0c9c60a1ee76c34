#include "httpd/kvoIntegrityCheck.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ql {
namespace {

std::string Hex(const Sha1Hasher::Digest& d) {
  std::string s;
  for (std::uint8_t b : d) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
  return s;
}

TEST(Sha1, PublishedVectorsAndPaddingBoundaries) {
  struct Case {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // 55 bytes pad into one block, 56 need a second one.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Hex(Sha1(c.input)), c.expected);
    // Fed byte by byte: every buffering path, same digest.
    Sha1Hasher sha;
    for (char ch : c.input) sha.Update(&ch, 1);
    EXPECT_EQ(Hex(sha.Finish()), c.expected);
  }
}

TEST(Sha1, MillionAInUnevenPiecesAndReuse) {
  const std::string a(1000000, 'a');
  Sha1Hasher sha;
  sha.Update("junk");
  sha.Finish();
  sha.Init();
  for (std::size_t at = 0, k = 0; at < a.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(k % 3 == 0 ? 1000 : 37 + k % 64, a.size() - at);
    sha.Update(a.data() + at, n);
    at += n;
  }
  EXPECT_EQ(Hex(sha.Finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Hex(Sha1(a)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(XorMix, KeyRepeatsOverData) {
  struct Case {
    std::string data, key, expected;
  } cases[] = {
      // The eighth byte of the data meets the first byte of a seven-byte key again.
      {"ABCDEFGHI", "DODUDir", std::string("\x05\x0d\x07\x11\x01\x2f\x35\x0c\x06", 9)},
      {"ab", "longer key", std::string("\x0d\x0d", 2)},
      {"", "key", ""},
      {std::string("\xff\x00\x80", 3), "\x01", std::string("\xfe\x01\x81", 3)},
      {"same", "same", std::string(4, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(XorMix(c.data, c.key), c.expected) << c.data;
  EXPECT_THROW(XorMix("data", ""), std::invalid_argument);
  EXPECT_THROW(XorMix("", ""), std::invalid_argument);
}

TEST(IntegrityProof, DigestOfMixedIdentityAsLowercaseHex) {
  struct Case {
    const char* identity;
    const char* app;
    const char* expected;
  } cases[] = {
      // No identity text: the digest of empty input.
      {"", "DODUDir", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"55274-640-1234567-23502", "DODUDir", "35010f8870d66836deb8e976e9a787ebea2658c4"},
      // What a machine without a readable product ID proves itself with.
      {kIdentityFallbackText.data(), "DODUDir", "e712faf0c44b3a91fa335e1667f9a484f6c33a08"},
  };
  for (const auto& c : cases) {
    const std::string proof = IntegrityProof(c.identity, c.app);
    EXPECT_EQ(proof, c.expected);
    EXPECT_EQ(proof.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The one-argument form uses the module's IdentityText, read afresh every time.
  const std::string saved = IdentityText;
  IdentityText = "55274-640-1234567-23502";
  EXPECT_EQ(IntegrityProof("DODUDir"), "35010f8870d66836deb8e976e9a787ebea2658c4");
  IdentityText.clear();
  EXPECT_EQ(IntegrityProof("DODUDir"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  IdentityText = saved;
}

}  // namespace
}  // namespace ql
