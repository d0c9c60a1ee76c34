#include "crypto/Fnv1a.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace ql {
namespace {

// The published FNV-1a 64-bit vectors; a byte above 0x7F is folded in unsigned.
TEST(Fnv1a64, PublishedVectors) {
  struct Case {
    std::string_view bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) EXPECT_EQ(Fnv1a64(c.bytes), c.hash) << c.bytes;
  EXPECT_EQ(Fnv1a64("\xFF"), Fnv1a64Step(kFnv1a64Offset, 0xFF));
  static_assert(Fnv1a64("a") == 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace ql
