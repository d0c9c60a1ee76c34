#include "support/AsciiText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ql {
namespace {

// A number's text, the largest value allowed, and what the reader gives (nothing: refused).
struct NumberCase {
  std::string_view text;
  std::uint64_t max;
  std::optional<std::uint64_t> value;
};

// Every decimal number the programs read (options, settings, records, Content-Length) goes
// through this one reader.
TEST(ParseDecimal, DigitsOnlyAndNeverOverTheLimit) {
  const NumberCase cases[] = {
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
  for (const NumberCase& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.max), c.value) << c.text;
  // A range: both ends belong to it.
  EXPECT_EQ(ParseDecimalIn("1", 1, 65535), 1u);
  EXPECT_EQ(ParseDecimalIn("65535", 1, 65535), 65535u);
  EXPECT_EQ(ParseDecimalIn("0", 1, 65535), std::nullopt);
  EXPECT_EQ(ParseDecimalIn("65536", 1, 65535), std::nullopt);
  EXPECT_EQ(ParseDecimalIn("099", 100, 999), std::nullopt);
}

TEST(ParseHex, HexDigitsOnlyAndNeverOverTheLimit) {
  const NumberCase cases[] = {
      {"", UINT64_MAX, std::nullopt},
      {"0", UINT64_MAX, 0},
      {"fF", UINT64_MAX, 255},
      {"FFFFFFFF", UINT32_MAX, UINT32_MAX},
      {"100000000", UINT32_MAX, std::nullopt},
      {"ffffffffffffffff", UINT64_MAX, UINT64_MAX},
      {"10000000000000000", UINT64_MAX, std::nullopt},
      {"0000000000000000001", UINT64_MAX, 1},
      {"0x10", UINT64_MAX, std::nullopt},
      {"g", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" a", UINT64_MAX, std::nullopt},
      {"a", 9, std::nullopt},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(ParseHex(c.text, c.max), c.value) << c.text;
}

// Every reader of lines (list files, the feeds file, the Squid helper's input) trims and splits
// with these: blanks are space and tab only, so a line end or another control byte is content.
TEST(Trim, BlanksAtBothEndsOnlyAndWordsBetweenThem) {
  struct Case {
    std::string_view line;
    std::string_view trimmed;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t ", "", {}},
      {"a", "a", {"a"}},
      {"\t a b \t", "a b", {"a", "b"}},
      {"127.0.0.1\t\thost  other", "127.0.0.1\t\thost  other", {"127.0.0.1", "host", "other"}},
      {"a\r", "a\r", {"a\r"}},        // a carriage return is no blank
      {"\va\v", "\va\v", {"\va\v"}},  // nor a vertical tab
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.line), c.trimmed) << c.line;
    EXPECT_EQ(BlankSeparatedWords(c.line), c.words) << c.line;
  }
  EXPECT_EQ(TrimIf(" \r\n\x01x y\x1f\n", IsAsciiSpaceOrControl), "x y");
  EXPECT_EQ(TrimIf("\x7f x", IsAsciiSpaceOrControl), "\x7f x");  // DEL is above the space
}

}  // namespace
}  // namespace ql
