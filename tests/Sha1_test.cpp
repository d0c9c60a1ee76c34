#include "crypto/Sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/AsciiText.h"

namespace ql {
namespace {

std::string Hex(const Sha1Stream::Digest& d) {
  return HexText(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
                 HexCase::kLower);
}

// The published vectors, and lengths on each side of the padding's block boundaries; each fed
// whole, byte by byte and in uneven pieces through one stream used again after Init.
TEST(Sha1Stream, PublishedVectorsHoweverTheBytesArrive) {
  struct Case {
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  Sha1Stream reused;
  reused.Update("bytes of an earlier digest");
  (void)reused.Finish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Hex(Sha1Of(c.input)), c.expected);
    Sha1Stream bytewise;
    for (const char ch : c.input) bytewise.Update(&ch, 1);
    EXPECT_EQ(Hex(bytewise.Finish()), c.expected);
    reused.Init();
    for (std::size_t at = 0, k = 0; at < c.input.size(); ++k) {
      const std::size_t n = std::min<std::size_t>(37 + k % 64, c.input.size() - at);
      reused.Update(c.input.data() + at, n);
      at += n;
    }
    EXPECT_EQ(Hex(reused.Finish()), c.expected);
  }
}

}  // namespace
}  // namespace ql
