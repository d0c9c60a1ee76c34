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

class NeedleSet {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  struct Hit {
    std::size_t first = npos;      // first occurrence in the text
    std::size_t firstFrom = npos;  // first occurrence at or after the offset given to Find
  };

  // Adds a non-empty needle and returns its id (ids count from 0; equal needles share one).
  std::size_t Add(std::string_view needle);
  std::size_t Size() const { return needles_.size(); }
  const std::string& Needle(std::size_t id) const { return needles_[id]; }

  // Hits[id] for every needle; Hits is resized to Size().
  void Find(std::string_view text, std::size_t from, std::vector<Hit>& hits) const;

 private:
  bool HasBigram(std::uint16_t bigram) const {
    return (bigrams_[bigram >> 6] >> (bigram & 63)) & 1;
  }

  std::vector<std::string> needles_;
  std::unordered_map<std::string, std::size_t> ids_;
  // Needles of two bytes or more, by their first two bytes; a bit set filters the positions.
  std::array<std::uint64_t, 1024> bigrams_{};
  std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> byBigram_;
  // One-byte needles, as (byte, id).
  std::array<std::uint64_t, 4> singleBytes_{};
  std::vector<std::pair<unsigned char, std::uint32_t>> singles_;
};

}  // namespace ql
