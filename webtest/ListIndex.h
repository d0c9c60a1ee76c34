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

// The seed of every index hash in this process: drawn at random once, so that no list can be
// built in advance to make its keys collide (which would make loading quadratic and every look-up
// slow). Answers never depend on it: a hash only says where to look, and every hit is compared
// in full.
std::uint64_t IndexHashSeed();

// The last step of every index hash (the running FNV-1a state of a key): its high bits folded
// into the low ones, so that a table's slot and tag both take from all of them.
constexpr std::uint64_t IndexHashFinish(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  return h ^ (h >> 32);
}

namespace detail {

// Open-addressing hash set of arena substrings (offset, length), compared by content.
class ArenaStringSet {
 public:
  explicit ArenaStringSet(const std::string& arena) : arena_(arena), seed_(IndexHashSeed()) {}
  void Reserve(std::size_t count);
  // Adds the substring unless an equal one is present; false when it was present.
  bool Insert(std::uint32_t offset, std::uint32_t length);

 private:
  struct Slot {
    std::uint32_t offset = UINT32_MAX;
    std::uint32_t length = 0;
  };
  void Rehash(std::size_t capacity);
  const std::string& arena_;
  const std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace detail

// "The first line of a list whose entry occurs in this address", for the Domains and
// URL-Blacklist lists.
//
// A line of those lists stands for one or two entries, each a separator ('.' or '/') followed by
// the line's value V: a "." entry compared with the host alone or with the whole address, and a
// "/" entry compared with the whole address. The index keeps V once per line with the kinds of
// its entries, so the two entries of a line cost one value and one set of keys.
//
// V, cut before every separator after its first byte, is a chain of segments. Where an entry
// occurs in a text, it starts at a separator, every segment of V but its last equals the text's
// segment at that place, and its last is a prefix of the text's segment. The keys form a trie
// over whole segments in one open-addressing table of 8-byte slots, sized once: a key is the
// value up to the end of a segment, known by the running hash of those bytes (so every key's
// slot is known before any is read); its slot holds a 32-bit tag of that hash and, for an inner
// node, the lengths of the last segments hanging below it, or, for a last segment, the line.
// Tags are not keys: every line a walk reaches is compared with the text in full, so a tag that
// collides costs a comparison, never a wrong answer.
class FormIndex {
 public:
  // The kinds of entry of a line, as bits.
  static constexpr std::uint8_t kDotHost = 1;  // "." + V, compared with the host
  static constexpr std::uint8_t kDotFull = 2;  // "." + V, compared with the whole address
  static constexpr std::uint8_t kSlash = 4;    // "/" + V, compared with the whole address

  // The longest value a line may have.
  static constexpr std::size_t kMaxValueBytes = (1u << 24) - 1;

  // Values are read from arena, which the caller owns, fills before each Add, and keeps.
  explicit FormIndex(const std::string& arena) : arena_(arena), seed_(IndexHashSeed()) {}

  // Room for this many lines with this many segments in all. Call once, before the first Add.
  void Reserve(std::size_t lines, std::size_t segments);
  static std::size_t Segments(std::string_view value);

  // Adds the line with the value arena[offset, offset + length) (at most kMaxValueBytes) and the
  // given kinds.
  // Kinds that an earlier line of this index lists for the same value could never come first,
  // and are left out; returns the kinds added (0: the line was not added). Lines are numbered
  // 0, 1, ... in the order they are added.
  std::uint8_t Add(std::uint32_t offset, std::uint32_t length, std::uint8_t kinds);

  // Starts fetching the table slots that adding this value reads, so that a caller adding many
  // values can overlap their memory waits.
  void Prefetch(std::string_view value) const;

  // The kinds that lines of this index list for exactly this value.
  std::uint8_t KindsOf(std::string_view value) const;

  // The lowest line with an entry occurring in text, or kNoEntry. Entries compared with the host
  // count only where they lie wholly within text[hostBegin, hostEnd).
  std::uint32_t FindFirstIn(std::string_view text, std::size_t hostBegin,
                            std::size_t hostEnd) const;

  // FindFirstIn in steps, for asking several indexes about one text while working out the places
  // where entries may start, and their hashes, only once (every index of a process hashes with
  // the same seed): FirstEmpty, then, batch by batch from position 0, FindStarts on any one
  // index and MatchStarts on each, which lowers best where a line matches.
  struct Start {
    std::size_t pos;  // a separator with a byte after it
    bool keyed;       // the first segment is followed by more text; then its filter keys
    std::uint64_t keys[2];
  };
  static constexpr std::size_t kStartBatch = 32;
  std::uint32_t FirstEmpty(std::string_view text, std::size_t hostBegin, std::size_t hostEnd) const;
  // Fills up to kStartBatch starts from position from on, and moves from past them.
  std::size_t FindStarts(std::string_view text, std::size_t& from, Start* starts) const;
  std::uint32_t MatchStarts(std::string_view text, std::size_t hostBegin, std::size_t hostEnd,
                            const Start* starts, std::size_t found, std::uint32_t best) const;

  std::size_t Size() const { return lines_.size(); }
  std::string_view Value(std::uint32_t line) const {
    return std::string_view(arena_).substr(lines_[line].offset, lines_[line].length);
  }
  std::uint8_t Kinds(std::uint32_t line) const { return lines_[line].kinds; }

 private:
  struct Slot {
    std::uint32_t tag = 0;  // 0: empty; bit 0 set for a last segment
    std::uint32_t payload = 0;
  };
  struct Line {
    std::uint32_t offset;
    std::uint32_t length : 24;
    std::uint32_t kinds : 8;
  };
  static constexpr std::uint32_t kRoot = UINT32_MAX;

  std::size_t Home(std::uint64_t hash) const;
  // Kinds of the lines with this value hanging at (node, last segment) under the given hash.
  std::uint8_t KindsAt(std::uint64_t hash, std::string_view value) const;
  std::uint32_t FindInner(std::uint64_t hash) const;
  std::size_t FilterWord(std::uint64_t hash) const;
  bool MayHaveRoot(std::uint64_t key) const;
  std::size_t FreeSlot(std::uint64_t hash) const;
  // Checks the lines hanging under a last-segment hash against text[start, end) and keeps the
  // lowest that matches, given the separator before start and whether the host holds the span.
  void MatchLines(std::uint64_t hash, std::string_view text, std::size_t start, std::size_t end,
                  char separator, bool inHost, std::uint32_t& best) const;

  const std::string& arena_;
  const std::uint64_t seed_;  // IndexHashSeed(), kept here for the look-ups
  std::vector<Slot> slots_;
  std::vector<Line> lines_;
  // A bit set of the values' beginnings (see FilterKey), in which most places of an address
  // that start no entry are turned away before the large table is read.
  std::vector<std::uint64_t> rootFilter_;
  bool shortSecond_ = false;       // a value's second segment is a lone separator
  std::uint32_t rootLengths_ = 0;  // lengths of the single-segment values (see Slot::payload)
  // Lines whose value is empty (an entry that is a lone "." or "/"), and their kinds together.
  std::vector<std::uint32_t> emptyLines_;
  std::uint8_t emptyKinds_ = 0;
};

// "The first value that contains this text", for any values.
//
// One- and two-byte needles are answered from tables filled at build time. Longer needles take
// the rarest of their three-byte substrings, whose entries are kept in increasing order, and
// check those entries one by one: the first that contains the needle is the answer.
class ContainingIndex {
 public:
  explicit ContainingIndex(const std::string& arena) : arena_(arena), seen_(arena) {}

  // Adds arena[offset, offset + length); indices must increase. Returns false for a value
  // present already.
  bool Add(std::uint32_t offset, std::uint32_t length, std::uint32_t index);
  // Call once after the last Add, before any query.
  void Seal();

  std::uint32_t FindFirstContaining(std::string_view needle) const;

 private:
  struct Value {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t index;
  };
  std::string_view Text(const Value& v) const {
    return std::string_view(arena_).substr(v.offset, v.length);
  }

  const std::string& arena_;
  std::vector<Value> values_;
  detail::ArenaStringSet seen_;
  std::vector<std::uint32_t> first1_;  // by byte: first position in values_ holding it
  std::vector<std::uint32_t> first2_;  // by byte pair
  std::vector<std::uint32_t> triKeys_;
  std::vector<std::uint32_t> triOffsets_;   // triKeys_.size() + 1 offsets into triPostings_
  std::vector<std::uint32_t> triPostings_;  // positions in values_, increasing per key
};

}  // namespace ql
