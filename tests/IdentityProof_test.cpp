#include "httpd/kvoIntegrityCheck.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ql {
namespace {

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
