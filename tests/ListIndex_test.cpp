#include "webtest/ListIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ql {
namespace {

// The scans the indexes replace: the first value, in list order, that occurs in the text / that
// contains the needle. An empty needle occurs nowhere.
std::uint32_t ScanContainedIn(const std::vector<std::string>& values, std::string_view text) {
  for (std::uint32_t i = 0; i < values.size(); ++i)
    if (!values[i].empty() && text.find(values[i]) != std::string_view::npos) return i;
  return kNoEntry;
}

std::uint32_t ScanContaining(const std::vector<std::string>& values, std::string_view needle) {
  if (needle.empty()) return kNoEntry;
  for (std::uint32_t i = 0; i < values.size(); ++i)
    if (values[i].find(needle) != std::string::npos) return i;
  return kNoEntry;
}

std::string RandomText(std::mt19937& rng, std::string_view alphabet, std::size_t maxLen) {
  std::uniform_int_distribution<std::size_t> len(0, maxLen);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// An index with the arena it reads its values from.
template <class Index>
struct Indexed {
  std::string arena;
  Index index{arena};
  bool Add(std::string_view value, std::uint32_t i) {
    const auto offset = static_cast<std::uint32_t>(arena.size());
    arena.append(value);
    return index.Add(offset, static_cast<std::uint32_t>(value.size()), i);
  }
};

TEST(ContainedValueIndex, Examples) {
  const std::vector<std::string> values = {".EXAMPLE.COM", "/EXAMPLE.COM", ".EXAM", "/A/B/",
                                           ".COM"};
  Indexed<TContainedValueIndex> idx;
  auto& index = idx.index;
  for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_TRUE(idx.Add(values[i], i));
  struct Case {
    std::string_view text;
    std::uint32_t expected;
  } cases[] = {
      {"WWW.EXAMPLE.COM", 0},
      {"WWW.EXAMPLE.COMPANY.ORG", 0},  // the value may end inside a segment
      {"HTTP://EXAMPLE.COM/", 1},
      {"X.EXAMINE.NET", 2},
      {"EXAMPLE.COM", 4},  // ".COM" only: nothing precedes EXAMPLE
      {"Q/A/B/C", 3},
      {"Q/A/BB/", kNoEntry},
      {"", kNoEntry},
      {".", kNoEntry},
      {"A.CO", kNoEntry},
  };
  for (const auto& c : cases) EXPECT_EQ(index.FindFirstIn(c.text), c.expected) << c.text;
}

TEST(ContainedValueIndex, RefusesDuplicatesAndNonSeparatorValues) {
  Indexed<TContainedValueIndex> idx;
  auto& index = idx.index;
  EXPECT_TRUE(idx.Add(".A.B", 0));
  EXPECT_FALSE(idx.Add(".A.B", 1));
  EXPECT_TRUE(idx.Add(".A", 2));
  EXPECT_FALSE(idx.Add("A", 3));
  EXPECT_FALSE(idx.Add("", 4));
  EXPECT_TRUE(index.ContainsExact(".A.B"));
  EXPECT_TRUE(index.ContainsExact(".A"));
  EXPECT_FALSE(index.ContainsExact(".A.")) << "a prefix of a value is not a value";
  EXPECT_EQ(index.FindFirstIn("X.A.B"), 0u);
  EXPECT_EQ(index.FindFirstIn("X.A.C"), 2u);
}

TEST(ContainedValueIndex, AgreesWithScanOnRandomListsAndTexts) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> values;
    Indexed<TContainedValueIndex> idx;
    auto& index = idx.index;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      std::string v = std::string(1, "./"[rng() % 2]) + RandomText(rng, "AB./", 6);
      const bool fresh = idx.Add(v, static_cast<std::uint32_t>(values.size()));
      bool seen = false;
      for (const auto& w : values) seen = seen || w == v;
      ASSERT_EQ(fresh, !seen) << v;
      values.push_back(v);  // the scan keeps duplicates; they never win
    }
    for (int q = 0; q < 100; ++q) {
      const std::string text = RandomText(rng, "AB./", 20);
      ASSERT_EQ(index.FindFirstIn(text), ScanContainedIn(values, text)) << text;
    }
  }
}

TEST(ContainedValueIndex, LongSegments) {
  // Segment lengths of 63 and more share one bit of the per-node length mask.
  const std::string longA = "." + std::string(70, 'A');
  const std::string longB = "." + std::string(63, 'A') + "B";
  Indexed<TContainedValueIndex> idx;
  auto& index = idx.index;
  ASSERT_TRUE(idx.Add(longB, 0));
  ASSERT_TRUE(idx.Add(longA, 1));
  EXPECT_EQ(index.FindFirstIn("X" + longA + "Z"), 1u);
  EXPECT_EQ(index.FindFirstIn("X" + longB), 0u);
  EXPECT_EQ(index.FindFirstIn("X." + std::string(69, 'A')), kNoEntry);
}

TEST(ContainingIndex, AgreesWithScanOnRandomListsAndNeedles) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> values;
    Indexed<TContainingIndex> idx;
    auto& index = idx.index;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string v = std::string(1, "./"[rng() % 2]) + RandomText(rng, "ABC.", 8);
      const bool fresh = idx.Add(v, static_cast<std::uint32_t>(values.size()));
      bool seen = false;
      for (const auto& w : values) seen = seen || w == v;
      ASSERT_EQ(fresh, !seen);
      values.push_back(v);
    }
    index.Seal();
    for (int q = 0; q < 100; ++q) {
      const std::string needle = RandomText(rng, "ABC./", 5);
      ASSERT_EQ(index.FindFirstContaining(needle), ScanContaining(values, needle)) << needle;
    }
  }
}

}  // namespace
}  // namespace ql
