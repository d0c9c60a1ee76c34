#include "support/AsciiText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ql {
namespace {

// Every decimal number the programs read (options, settings, records, Content-Length) goes
// through this one reader.
TEST(ParseDecimal, DigitsOnlyAndNeverOverTheLimit) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"", UINT64_MAX, std::nullopt},
      {"0", UINT64_MAX, 0},
      {"007", 10, 7},
      {"65535", 65535, 65535},                             // the limit itself
      {"65536", 65535, std::nullopt},                      // one over it
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},    // 20 digits, the largest
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // 20 digits, one over
      {"99999999999999999999", UINT64_MAX, std::nullopt},  // 20 digits, far over
      {"000000000000000000000001", UINT64_MAX, 1},         // many digits, small value
      {"4294967296", UINT32_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
      {"5", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.max), c.value) << c.text;
}

}  // namespace
}  // namespace ql
