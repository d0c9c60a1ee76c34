#include "phishing/NeedleSet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ql {
namespace {

// Every needle's hits equal what a plain search finds, on short alphabets where needles overlap,
// repeat, share prefixes and run into the end of the text.
TEST(NeedleSet, AgreesWithPlainSearch) {
  std::mt19937 random(99);
  const std::string alphabet = "ab/.\xDF";
  const auto text = [&](std::size_t maxLength) {
    std::string s(random() % (maxLength + 1), ' ');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    NeedleSet set;
    std::vector<std::string> needles;
    for (int i = 0; i < 8; ++i) {
      std::string needle = text(4);
      if (needle.empty()) continue;
      const std::size_t id = set.Add(needle);
      ASSERT_EQ(set.Needle(id), needle);
      needles.push_back(needle);
    }
    std::vector<NeedleSet::Hit> hits;
    for (int t = 0; t < 20; ++t) {
      const std::string s = text(30);
      const std::size_t from = random() % 3 == 0 ? NeedleSet::npos : random() % (s.size() + 2);
      set.Find(s, from, hits);
      ASSERT_EQ(hits.size(), set.Size());
      for (const std::string& needle : needles) {
        const NeedleSet::Hit& h = hits[set.Add(needle)];  // same id again
        EXPECT_EQ(h.first, s.find(needle)) << s << " / " << needle;
        EXPECT_EQ(h.firstFrom, from > s.size() ? std::string::npos : s.find(needle, from))
            << s << " / " << needle << " from " << from;
      }
    }
  }
}

TEST(NeedleSet, EmptyNeedleIsFoundNowhere) {
  NeedleSet set;
  const std::size_t id = set.Add("");
  std::vector<NeedleSet::Hit> hits;
  set.Find("abc", 0, hits);
  EXPECT_EQ(hits[id].first, NeedleSet::npos);
}

}  // namespace
}  // namespace ql
