/*
 * Checks two indexes against plain scans that try the listed values in order: FormIndex finds the
 * first value that occurs in a text behind a dot or slash, ContainingIndex the first value that
 * contains a needle. Small wrappers append each value to one arena string and hand the index its
 * offset and length. Fixed examples pin the edge cases, then seeded random lists over tiny
 * alphabets go through both index and scan, which must agree. ContainingIndex is sealed between
 * its last Add and its first search.
 */
#include "webtest/ListIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ql {
namespace {

// The scans the indexes replace. A line of the form index stands for an entry per kind: "/" + V
// compared with the whole text, "." + V compared with the whole text or with the host
// text[hostBegin, hostEnd) alone; the first line with an entry occurring in its text wins.
struct FormLine {
  std::string value;
  // A mask of FormIndex kinds, so one line can stand for up to three entries.
  std::uint8_t kinds;
};
std::uint32_t ScanForms(const std::vector<FormLine>& lines, std::string_view text,
                        std::size_t hostBegin, std::size_t hostEnd) {
  // Callers keep hostBegin <= hostEnd <= text.size(): substr throws when the start is past the
  // end, and a reversed range would wrap to a huge length.
  const std::string_view host = text.substr(hostBegin, hostEnd - hostBegin);
  for (std::uint32_t i = 0; i < lines.size(); ++i) {
    const std::uint8_t k = lines[i].kinds;
    // An empty value leaves just "." or "/", which then matches wherever that character occurs.
    const std::string dot = "." + lines[i].value, slash = "/" + lines[i].value;
    if (((k & FormIndex::kSlash) && text.find(slash) != std::string_view::npos) ||
        ((k & FormIndex::kDotFull) && text.find(dot) != std::string_view::npos) ||
        ((k & FormIndex::kDotHost) && host.find(dot) != std::string_view::npos))
      return i;
  }
  return kNoEntry;
}

std::uint32_t ScanContaining(const std::vector<std::string>& values, std::string_view needle) {
  // find("") succeeds at position 0, so without this check an empty needle would match the first
  // value instead of none.
  if (needle.empty()) return kNoEntry;
  for (std::uint32_t i = 0; i < values.size(); ++i)
    if (values[i].find(needle) != std::string::npos) return i;
  return kNoEntry;
}

// Lengths run from 0 to maxLen inclusive, so empty strings do occur. The alphabet must not be
// empty, or size() - 1 wraps around.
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
  // Must stay declared before index, because members are initialised in this order and index is
  // built from it.
  std::string arena;
  Index index{arena};
  bool Add(std::string_view value, std::uint32_t i) {
    // Taken before the append, so it is where the value starts: adding ".AB" and then "/C" passes
    // offset 0 with length 3, then offset 3 with length 2.
    const auto offset = static_cast<std::uint32_t>(arena.size());
    arena.append(value);
    return index.Add(offset, static_cast<std::uint32_t>(value.size()), i);
  }
};

struct FormIndexed {
  std::string arena;
  FormIndex index{arena};
  // Only reserves room; the tests add the lines themselves to see what each Add returns. The lists
  // here total far less than 4096 bytes, so appending never reallocates the arena.
  explicit FormIndexed(const std::vector<FormLine>& lines) {
    std::size_t segments = 0;
    for (const auto& l : lines) segments += FormIndex::Segments(l.value);
    index.Reserve(lines.size(), segments);
    arena.reserve(4096);
  }
  // Returns the kinds the index kept for this line, 0 when it kept none.
  std::uint8_t Add(const FormLine& l) {
    const auto offset = static_cast<std::uint32_t>(arena.size());
    arena.append(l.value);
    return index.Add(offset, static_cast<std::uint32_t>(l.value.size()), l.kinds);
  }
};

constexpr std::uint8_t kDotHost = FormIndex::kDotHost, kDotFull = FormIndex::kDotFull,
                       kSlash = FormIndex::kSlash;

TEST(FormIndex, Examples) {
  const std::vector<FormLine> lines = {
      {"EXAMPLE.COM", kDotHost | kSlash}, {"EXAM", kDotHost}, {"A/B/", kSlash}, {"COM", kDotFull},
      {"NEWS.TEST/X", kDotFull | kSlash}, {"", kSlash},
  };
  FormIndexed idx(lines);
  for (const auto& l : lines) ASSERT_EQ(idx.Add(l), l.kinds);
  struct Case {
    std::string_view text;
    std::size_t hostBegin, hostEnd;
    std::uint32_t expected;
  } cases[] = {
      {"WWW.EXAMPLE.COM", 0, 15, 0},
      {"WWW.EXAMPLE.COMPANY.ORG", 0, 23, 0},  // the value may end inside a segment
      {"HTTP://EXAMPLE.COM/", 7, 18, 0},      // "/" + V, anywhere
      {"HTTP://H.EXAMPLE.COM/", 9, 20, 3},    // the host begins after the dot: only ".COM"
      {"X.EXAMINE.NET", 0, 13, 1},
      {"Q.EXAMINE/", 2, 9, 5},  // outside the host ".EXAM" does not count; "/" + "" does
      {"Q/A/B/C", 0, 0, 2},
      {"Q.A.B.", 0, 6, kNoEntry},
      {"", 0, 0, kNoEntry},
      {"//NEWS.TEST/X", 0, 0, 4},
      {"HTTP://WWW.NEWS.TEST/XY", 7, 20, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idx.index.FindFirstIn(c.text, c.hostBegin, c.hostEnd), c.expected) << c.text;
}

TEST(FormIndex, LeavesOutKindsAnEarlierLineListsForTheSameValue) {
  const std::vector<FormLine> lines = {{"A.B", kDotHost | kSlash},
                                       {"A.B", kDotHost | kSlash},
                                       {"A.B", kDotFull | kSlash},
                                       {"A", kDotHost}};
  FormIndexed idx(lines);
  EXPECT_EQ(idx.Add(lines[0]), kDotHost | kSlash);
  EXPECT_EQ(idx.Add(lines[1]), 0) << "every entry repeats an earlier one";
  EXPECT_EQ(idx.Add(lines[2]), kDotFull) << "only the entry compared with the whole text is new";
  EXPECT_EQ(idx.Add(lines[3]), kDotHost);
  EXPECT_EQ(idx.index.Size(), 3u);
  // The kinds of one value are gathered over its lines: the first gave kDotHost and kSlash, the
  // third added kDotFull.
  EXPECT_EQ(idx.index.KindsOf("A.B"), kDotHost | kDotFull | kSlash);
  EXPECT_EQ(idx.index.KindsOf("A."), 0) << "a prefix of a value is not a value";
  EXPECT_EQ(idx.index.KindsOf("A"), kDotHost);
  EXPECT_EQ(idx.index.FindFirstIn("X.A.B", 0, 5), 0u);
  // Only ".A" occurs here. Its line is the fourth added but has number 2, because the fully
  // repeated second line took no number.
  EXPECT_EQ(idx.index.FindFirstIn("X.A.C", 0, 5), 2u);
}

TEST(FormIndex, AgreesWithScanOnRandomListsAndTexts) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    std::vector<FormLine> lines;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      // Gives 1 to 7, never 0, so a 0 returned by Add can only mean that the line was dropped.
      const auto kinds = static_cast<std::uint8_t>(1 + rng() % 7);
      lines.push_back({RandomText(rng, "AB./", 6), kinds});
    }
    FormIndexed idx(lines);
    std::vector<FormLine> kept;  // the scan sees what the index kept, with the kinds it kept
    for (const auto& l : lines) {
      // Dropped lines are skipped here as well, which keeps positions in kept equal to the index's
      // own numbers.
      if (const std::uint8_t k = idx.Add(l)) kept.push_back({l.value, k});
    }
    for (int q = 0; q < 100; ++q) {
      const std::string text = RandomText(rng, "AB./", 20);
      // Draws 0 <= b <= e <= text.size(), so the host may be empty or reach the end of the text
      // but never leaves it.
      const std::size_t b = rng() % (text.size() + 1);
      const std::size_t e = b + rng() % (text.size() - b + 1);
      const std::uint32_t got = idx.index.FindFirstIn(text, b, e);
      ASSERT_EQ(got, ScanForms(kept, text, b, e)) << text << " host " << b << ".." << e;
      // Leaving out repeated entries never changes the first match.
      const std::uint32_t all = ScanForms(lines, text, b, e);
      // The two numbers cannot be compared directly: for the values A, A, B of equal kinds, B is 2
      // in lines but 1 in kept. So first both must agree on whether there is a match, which also
      // makes the lookups below valid.
      ASSERT_EQ(got == kNoEntry, all == kNoEntry) << text;
      if (got != kNoEntry) {
        ASSERT_EQ(kept[got].value, lines[all].value) << text;
      }
    }
  }
}

TEST(FormIndex, LongSegments) {
  // Last segments of 32 bytes and more share one bit of a node's length set.
  const std::string longA = std::string(70, 'A');
  const std::string longB = std::string(40, 'A') + "B";
  const std::vector<FormLine> lines = {
      {longB, kDotFull}, {longA, kDotFull}, {"X." + longA, kSlash}};
  FormIndexed idx(lines);
  for (const auto& l : lines) ASSERT_EQ(idx.Add(l), l.kinds);
  // The 70 letters match in full although "Z" follows. One letter fewer, as two lines below,
  // matches nothing.
  EXPECT_EQ(idx.index.FindFirstIn("X." + longA + "Z", 0, 0), 1u);
  EXPECT_EQ(idx.index.FindFirstIn("X." + longB, 0, 0), 0u);
  EXPECT_EQ(idx.index.FindFirstIn("X." + std::string(69, 'A'), 0, 0), kNoEntry);
  // Both ".AAA..." (1) and "/X.AAA..." (2) occur in this text, and the lower number wins.
  EXPECT_EQ(idx.index.FindFirstIn("/X." + longA, 0, 0), 1u);
  EXPECT_EQ(idx.index.FindFirstIn("/X.A", 0, 0), kNoEntry);
}

TEST(ContainingIndex, AgreesWithScanOnRandomListsAndNeedles) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> values;
    Indexed<ContainingIndex> idx;
    auto& index = idx.index;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string v = std::string(1, "./"[rng() % 2]) + RandomText(rng, "ABC.", 8);
      // The number passed is the position in values, where repeats are stored too. A repeat must
      // therefore not replace the first number, since the scan reports the earliest position.
      const bool fresh = idx.Add(v, static_cast<std::uint32_t>(values.size()));
      bool seen = false;
      for (const auto& w : values) seen = seen || w == v;
      ASSERT_EQ(fresh, !seen);
      values.push_back(v);
    }
    index.Seal();
    for (int q = 0; q < 100; ++q) {
      // A needle may be empty or have a slash after its first character; values have a slash only
      // in front, so the latter must find nothing.
      const std::string needle = RandomText(rng, "ABC./", 5);
      ASSERT_EQ(index.FindFirstContaining(needle), ScanContaining(values, needle)) << needle;
    }
  }
}

}  // namespace
}  // namespace ql
