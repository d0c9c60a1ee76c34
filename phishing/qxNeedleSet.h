// A fixed set of byte strings looked for together: one pass over a text finds, for every one of
// them, its first occurrence and its first occurrence at or after a given offset. The analysis
// uses it for the brand names, script signatures and script keys of a table set, instead of one
// search per table row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ql {

class TNeedleSet {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  struct THit {
    std::size_t First = npos;      // first occurrence in the text
    std::size_t FirstFrom = npos;  // first occurrence at or after the offset given to Find
  };

  // Adds a non-empty needle and returns its id (ids count from 0; equal needles share one).
  std::size_t Add(std::string_view needle);
  std::size_t Size() const { return FNeedles.size(); }
  const std::string& Needle(std::size_t id) const { return FNeedles[id]; }

  // Hits[id] for every needle; Hits is resized to Size().
  void Find(std::string_view text, std::size_t from, std::vector<THit>& hits) const;

 private:
  bool HasBigram(std::uint16_t bigram) const {
    return (FBigrams[bigram >> 6] >> (bigram & 63)) & 1;
  }

  std::vector<std::string> FNeedles;
  std::unordered_map<std::string, std::size_t> FIds;
  // Needles of two bytes or more, by their first two bytes; a bit set filters the positions.
  std::array<std::uint64_t, 1024> FBigrams{};
  std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> FByBigram;
  // One-byte needles, as (byte, id).
  std::array<std::uint64_t, 4> FSingleBytes{};
  std::vector<std::pair<unsigned char, std::uint32_t>> FSingles;
};

}  // namespace ql
