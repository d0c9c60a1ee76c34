// Indexes over the values of a list, so that a query finds the first matching entry (the one
// with the lowest index) without scanning the list. Both answer exactly what a scan from the
// first entry to the last would answer; the tests hold them against such a scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_set>
#include <vector>

namespace ql {

inline constexpr std::uint32_t kNoEntry = UINT32_MAX;

// "The first value that occurs in this text", for values that all begin with '.' or '/'.
//
// Such a value, cut before each '.' and '/', is a chain of segments (a separator followed by
// non-separators). Where it occurs in a text it starts at a separator, every segment but its
// last equals the text's segment at that place, and its last is a prefix of the text's
// segment. The index is a trie over whole segments, kept in one open-addressing hash table;
// a query walks it from every separator of the text, looking up prefixes of one text segment
// at a time, with the hashes of all prefixes computed in a single pass.
class TContainedValueIndex {
 public:
  TContainedValueIndex();

  // Adds a value (non-empty, beginning with '.' or '/'). Indices must increase from call to
  // call. Returns false, adding nothing, when the same value is present already: it could
  // never be the first match.
  bool Add(std::string_view value, std::uint32_t index);

  bool ContainsExact(std::string_view value) const;

  // The lowest index of a value occurring in text, or kNoEntry.
  std::uint32_t FindFirstIn(std::string_view text) const;

  bool Empty() const { return count_ == 0; }
  std::size_t MemoryBytes() const;

 private:
  struct Slot {
    std::uint32_t node = kEmpty;  // owning node, high bit set for a terminal
    std::uint32_t textOff = 0;    // key bytes in text_
    std::uint32_t len = 0;
    std::uint32_t value = 0;  // child node, or entry index for a terminal
  };
  struct Node {
    std::uint64_t termLengths = 0;  // bit L: a terminal of length L (bit 63: length >= 63)
    std::uint32_t subtreeMin = 0;   // lowest entry index below this node
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kTerminalBit = 0x80000000u;

  std::uint32_t Lookup(std::uint32_t nodeKey, std::uint64_t hash, const char* key,
                       std::size_t len) const;
  void Insert(std::uint32_t nodeKey, std::uint64_t hash, std::string_view key, std::uint32_t value);
  void Grow();
  // Walks value's complete segments; returns the node holding its last segment, or kEmpty.
  std::uint32_t FindPath(std::string_view value, std::size_t* lastStart) const;

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<Node> nodes_;
  std::string text_;
  std::size_t count_ = 0;
};

// "The first value that contains this text", for any values.
//
// One- and two-byte needles are answered from tables filled at build time. Longer needles take
// the rarest of their three-byte substrings, whose entries are kept in increasing order, and
// check those entries one by one: the first that contains the needle is the answer.
class TContainingIndex {
 public:
  // Adds a value; indices must increase. Returns false for a value present already.
  bool Add(std::string_view value, std::uint32_t index);
  // Call once after the last Add, before any query.
  void Seal();

  bool ContainsExact(std::string_view value) const;
  std::uint32_t FindFirstContaining(std::string_view needle) const;
  bool Empty() const { return values_.empty(); }

 private:
  std::deque<std::string> values_;  // a deque: seen_ holds views into its strings
  std::vector<std::uint32_t> indices_;
  std::unordered_set<std::string_view> seen_;
  std::vector<std::uint32_t> first1_;  // by byte: first position in values_ holding it
  std::vector<std::uint32_t> first2_;  // by byte pair
  std::vector<std::uint32_t> triKeys_;
  std::vector<std::uint32_t> triOffsets_;  // triKeys_.size() + 1 offsets into triPostings_
  std::vector<std::uint32_t> triPostings_;  // positions in values_, increasing per key
};

}  // namespace ql
