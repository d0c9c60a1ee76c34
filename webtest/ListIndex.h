// Indexes over the values of a list, so that a query finds the first matching entry (the one
// with the lowest index) without scanning the list. Both answer exactly what a scan from the
// first entry to the last would answer; the tests hold them against such a scan.
//
// The values live in an arena string that the caller owns: an index keeps offsets into it, reads
// it through the reference it was built with, and never copies value text. The arena may grow
// while values are added (offsets stay valid) and must outlive the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

inline constexpr std::uint32_t kNoEntry = UINT32_MAX;

namespace detail {

// Open-addressing hash set of arena substrings (offset, length), compared by content.
class TArenaStringSet {
 public:
  explicit TArenaStringSet(const std::string& arena) : FArena(arena) {}
  void Reserve(std::size_t count);
  // Adds the substring unless an equal one is present; false when it was present.
  bool Insert(std::uint32_t offset, std::uint32_t length);
  bool Contains(std::string_view text) const;
  std::size_t MemoryBytes() const { return FSlots.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t offset = UINT32_MAX;
    std::uint32_t length = 0;
  };
  void Rehash(std::size_t capacity);
  const std::string& FArena;
  std::vector<Slot> FSlots;
  std::size_t FUsed = 0;
};

}  // namespace detail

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
  explicit TContainedValueIndex(const std::string& arena);

  // Room for this many values with this many segments in all, without rehashing.
  void Reserve(std::size_t values, std::size_t segments);
  // The number of segments of a value.
  static std::size_t Segments(std::string_view value);

  // Adds the value arena[offset, offset + length) (non-empty, beginning with '.' or '/').
  // Indices must increase from call to call. Returns false, adding nothing, when an equal value
  // is present already: it could never be the first match.
  bool Add(std::uint32_t offset, std::uint32_t length, std::uint32_t index);

  bool ContainsExact(std::string_view value) const;

  // Starts fetching the table slot that adding arena[offset, offset + length) reads first, so
  // that a caller adding many values can overlap their memory waits.
  void Prefetch(std::uint32_t offset, std::uint32_t length) const;

  // The lowest index of a value occurring in text, or kNoEntry.
  std::uint32_t FindFirstIn(std::string_view text) const;

  bool Empty() const { return FCount == 0; }
  std::size_t MemoryBytes() const;

 private:
  struct Slot {
    std::uint32_t node = kEmpty;  // owning node, high bit set for a terminal
    std::uint32_t offset = 0;     // key bytes in the arena
    std::uint32_t length = 0;
    std::uint32_t value = 0;  // child node, or entry index for a terminal
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kTerminalBit = 0x80000000u;

  std::size_t Home(std::uint64_t hash) const;
  std::uint32_t Lookup(std::uint32_t nodeKey, std::uint64_t hash, const char* key,
                       std::size_t length) const;
  void Insert(std::uint32_t nodeKey, std::uint64_t hash, std::uint32_t offset, std::uint32_t length,
              std::uint32_t value);
  void Rehash(std::size_t capacity);
  // Walks value's complete segments; returns the node holding its last segment, or kEmpty.
  std::uint32_t FindPath(std::string_view value, std::size_t* lastStart) const;

  const std::string& FArena;
  std::vector<Slot> FSlots;
  std::size_t FUsed = 0;
  // Per node: bit L set when a terminal of length L hangs there (bit 63: length >= 63), and the
  // lowest entry index below it (the first value that passed through, as indices increase).
  std::vector<std::uint64_t> FTermLengths;
  std::vector<std::uint32_t> FSubtreeMin;
  std::size_t FCount = 0;
};

// "The first value that contains this text", for any values.
//
// One- and two-byte needles are answered from tables filled at build time. Longer needles take
// the rarest of their three-byte substrings, whose entries are kept in increasing order, and
// check those entries one by one: the first that contains the needle is the answer.
class TContainingIndex {
 public:
  explicit TContainingIndex(const std::string& arena) : FArena(arena), FSeen(arena) {}

  // Adds arena[offset, offset + length); indices must increase. Returns false for a value
  // present already.
  bool Add(std::uint32_t offset, std::uint32_t length, std::uint32_t index);
  // Call once after the last Add, before any query.
  void Seal();

  bool ContainsExact(std::string_view value) const { return FSeen.Contains(value); }
  std::uint32_t FindFirstContaining(std::string_view needle) const;
  bool Empty() const { return FValues.empty(); }

 private:
  struct Value {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t index;
  };
  std::string_view Text(const Value& v) const {
    return std::string_view(FArena).substr(v.offset, v.length);
  }

  const std::string& FArena;
  std::vector<Value> FValues;
  detail::TArenaStringSet FSeen;
  std::vector<std::uint32_t> FFirst1;  // by byte: first position in FValues holding it
  std::vector<std::uint32_t> FFirst2;  // by byte pair
  std::vector<std::uint32_t> FTriKeys;
  std::vector<std::uint32_t> FTriOffsets;   // FTriKeys.size() + 1 offsets into FTriPostings
  std::vector<std::uint32_t> FTriPostings;  // positions in FValues, increasing per key
};

}  // namespace ql
