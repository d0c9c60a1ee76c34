#include "webtest/ListIndex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "crypto/Fnv1a.h"
#include "platform/Memory.h"
#include "webtest/ListFile.h"

namespace ql {

std::uint64_t IndexHashSeed() {
  static const std::uint64_t seed = [] {
    // The system's random source, with the clock and the place of this process's data mixed in
    // where that source may be weak.
    std::random_device rd;
    std::uint64_t s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    static const int here = 0;
    s ^= reinterpret_cast<std::uintptr_t>(&here) * 0x9e3779b97f4a7c15ull;
    return s;
  }();
  return seed;
}

namespace {

// Hash state for a key that belongs to a node: the node key seeds it, bytes extend it one at a
// time, so the hashes of all prefixes of a segment come out of one pass.
inline std::uint64_t SeedHash(std::uint64_t seed, std::uint32_t nodeKey) {
  return Fnv1a64Step(kFnv1a64Offset ^ seed, nodeKey);
}
inline std::uint64_t ExtendHash(std::uint64_t h, char c) {
  return Fnv1a64Step(h, static_cast<unsigned char>(c));
}

std::uint64_t HashKey(std::uint64_t seed, std::uint32_t nodeKey, std::string_view key) {
  std::uint64_t h = SeedHash(seed, nodeKey);
  for (char c : key) h = ExtendHash(h, c);
  return IndexHashFinish(h);
}

// A slot in [0, size) from a hash, without requiring a power-of-two table.
inline std::size_t Reduce(std::uint64_t hash, std::size_t size) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * size) >> 64);
}

// Capacity for a load of at most 0.6: linear probing stays short, misses included.
std::size_t CapacityFor(std::size_t count) {
  return std::max<std::size_t>(16, count * 5 / 3 + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

void ArenaStringSet::Reserve(std::size_t count) {
  if (CapacityFor(count) > slots_.size()) Rehash(CapacityFor(count));
}

void ArenaStringSet::Rehash(std::size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.offset == UINT32_MAX) continue;
    std::size_t i = Reduce(HashKey(seed_, 0, std::string_view(arena_).substr(s.offset, s.length)),
                           slots_.size());
    while (slots_[i].offset != UINT32_MAX) i = (i + 1 == slots_.size()) ? 0 : i + 1;
    slots_[i] = s;
  }
}

bool ArenaStringSet::Insert(std::uint32_t offset, std::uint32_t length) {
  if ((used_ + 1) * 5 > slots_.size() * 3) Rehash(CapacityFor(used_ * 2 + 1));
  const std::string_view text = std::string_view(arena_).substr(offset, length);
  std::size_t i = Reduce(HashKey(seed_, 0, text), slots_.size());
  for (;; i = (i + 1 == slots_.size()) ? 0 : i + 1) {
    Slot& s = slots_[i];
    if (s.offset == UINT32_MAX) {
      s.offset = offset;
      s.length = length;
      ++used_;
      return true;
    }
    if (s.length == length && std::string_view(arena_).substr(s.offset, s.length) == text)
      return false;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

namespace {

// A key is known by the whole of the value up to its end, so the hash of a key is the running
// hash of those bytes from the process's seed (one pass gives the hashes of every prefix, and
// every key's slot is known before any is read), with the kind of key mixed in last.
inline std::uint64_t KeySeed(std::uint64_t seed) {
  return kFnv1a64Offset ^ seed;
}
inline std::uint64_t InnerHash(std::uint64_t running) {
  return IndexHashFinish(running);
}
inline std::uint64_t LastHash(std::uint64_t running) {
  return IndexHashFinish(running ^ 0x9e3779b97f4a7c15ull);
}
inline std::uint32_t InnerTag(std::uint64_t h) {
  const auto t = static_cast<std::uint32_t>(h) & ~1u;
  return t == 0 ? 2u : t;
}
inline std::uint32_t LastTag(std::uint64_t h) {
  return static_cast<std::uint32_t>(h) | 1u;
}
// Calls key(hash, begin, end) for each segment of a non-empty value in turn, with the running
// hash of the value up to the segment's end, until key returns false or the last segment has
// been handed over (end == value.size()).
template <class Key>
void ForEachSegment(std::uint64_t seed, std::string_view value, Key&& key) {
  std::size_t pos = 0;
  std::uint64_t h = KeySeed(seed);
  for (;;) {
    std::size_t end = pos;
    do h = ExtendHash(h, value[end++]);
    while (end < value.size() && !IsEntrySeparator(value[end]));
    if (!key(h, pos, end) || end >= value.size()) return;
    pos = end;
  }
}

// Bit of a last segment's length in a node's length set: lengths 1 to 31 have their own bit,
// longer ones share bit 0.
inline std::uint32_t LastLengthBit(std::size_t len) {
  return len < 32 ? (1u << len) : 1u;
}

}  // namespace

std::size_t FormIndex::Segments(std::string_view value) {
  std::size_t n = 1;
  for (std::size_t i = 1; i < value.size(); ++i) n += IsEntrySeparator(value[i]) ? 1 : 0;
  return n;
}

void FormIndex::Reserve(std::size_t lines, std::size_t segments) {
  // At most 0.7 full; nodes are slot numbers, so the table never grows after this.
  const std::size_t capacity = std::max<std::size_t>(16, segments * 10 / 7 + 1);
  std::vector<Slot> slots;
  slots.reserve(capacity);
  platform::AdviseHugePages(slots.data(), capacity * sizeof(Slot));
  slots.resize(capacity);
  slots_.swap(slots);
  lines_.reserve(lines);
  // About 8 bits for each line: small enough to stay in the cache, and a few percent of the
  // places that start nothing get through.
  std::size_t bits = 64;
  while (bits < lines * 8) bits *= 2;
  rootFilter_.assign(bits / 64, 0);
}

// The first-segment filter keeps two bits per key, both in one 64-bit word, so that a check
// reads one word. Word and bits come from bits of the hash that neither the slot's home (its
// high bits) nor its tag (its low 32 bits) spend alone.
inline std::size_t FormIndex::FilterWord(std::uint64_t hash) const {
  return static_cast<std::size_t>(hash >> 20) & (rootFilter_.size() - 1);
}
inline std::uint64_t FilterMask(std::uint64_t hash) {
  return (1ull << ((hash >> 8) & 63)) | (1ull << ((hash >> 14) & 63));
}

bool FormIndex::MayHaveRoot(std::uint64_t key) const {
  const std::uint64_t m = FilterMask(key);
  return (rootFilter_[FilterWord(key)] & m) == m;
}

// The filter's key for a value with more than one segment: its first segment and the first two
// bytes after it (one where the second segment is a lone separator), given the running hash at
// the first segment's end.
inline std::uint64_t FilterKey(std::uint64_t running) {
  return IndexHashFinish(running ^ 0x5851f42d4c957f2dull);
}

std::size_t FormIndex::Home(std::uint64_t hash) const {
  return Reduce(hash, slots_.size());
}

std::uint32_t FormIndex::FindInner(std::uint64_t hash) const {
  const std::uint32_t tag = InnerTag(hash);
  const std::size_t size = slots_.size();
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = slots_[i];
    if (s.tag == 0) return kRoot;
    if (s.tag == tag) return static_cast<std::uint32_t>(i);
  }
}

std::size_t FormIndex::FreeSlot(std::uint64_t hash) const {
  const std::size_t size = slots_.size();
  std::size_t i = Home(hash);
  while (slots_[i].tag != 0) i = (i + 1 == size) ? 0 : i + 1;
  return i;
}

std::uint8_t FormIndex::KindsAt(std::uint64_t hash, std::string_view value) const {
  const std::uint32_t tag = LastTag(hash);
  const std::size_t size = slots_.size();
  std::uint8_t kinds = 0;
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = slots_[i];
    if (s.tag == 0) return kinds;
    if (s.tag == tag && s.payload < lines_.size() && Value(s.payload) == value)
      kinds |= lines_[s.payload].kinds;
  }
}

std::uint8_t FormIndex::Add(std::uint32_t offset, std::uint32_t length, std::uint8_t kinds) {
  const std::string_view value = std::string_view(arena_).substr(offset, length);
  if (kinds == 0 || slots_.empty()) return 0;
  if (value.empty()) {
    kinds &= static_cast<std::uint8_t>(~emptyKinds_);
    if (kinds == 0) return 0;
    emptyLines_.push_back(static_cast<std::uint32_t>(lines_.size()));
    emptyKinds_ |= kinds;
    lines_.push_back(Line{offset, 0, kinds});
    return kinds;
  }
  std::uint32_t node = kRoot;
  std::uint8_t added = 0;
  ForEachSegment(seed_, value, [&](std::uint64_t h, std::size_t pos, std::size_t end) {
    if (end >= value.size()) {
      const std::uint64_t last = LastHash(h);
      kinds &= static_cast<std::uint8_t>(~KindsAt(last, value));
      if (kinds == 0) return false;
      const auto line = static_cast<std::uint32_t>(lines_.size());
      slots_[FreeSlot(last)] = Slot{LastTag(last), line};
      lines_.push_back(Line{offset, length, kinds});
      const std::uint32_t bit = LastLengthBit(end - pos);
      if (node == kRoot)
        rootLengths_ |= bit;
      else
        slots_[node].payload |= bit;
      added = kinds;
      return false;
    }
    const std::uint64_t inner = InnerHash(h);
    if (node == kRoot) {
      std::uint64_t k = ExtendHash(h, value[end]);
      if (end + 1 < value.size())
        k = ExtendHash(k, value[end + 1]);
      else
        shortSecond_ = true;
      rootFilter_[FilterWord(FilterKey(k))] |= FilterMask(FilterKey(k));
    }
    std::uint32_t child = FindInner(inner);
    if (child == kRoot) {
      child = static_cast<std::uint32_t>(FreeSlot(inner));
      slots_[child] = Slot{InnerTag(inner), 0};
    }
    node = child;
    return true;
  });
  return added;
}

std::uint8_t FormIndex::KindsOf(std::string_view value) const {
  if (value.empty()) return emptyKinds_;
  if (lines_.empty()) return 0;
  std::uint8_t kinds = 0;
  ForEachSegment(seed_, value, [&](std::uint64_t h, std::size_t, std::size_t end) {
    if (end >= value.size()) {
      kinds = KindsAt(LastHash(h), value);
      return false;
    }
    return FindInner(InnerHash(h)) != kRoot;
  });
  return kinds;
}

void FormIndex::Prefetch(std::string_view value) const {
  if (value.empty() || slots_.empty()) return;
  ForEachSegment(seed_, value, [&](std::uint64_t h, std::size_t, std::size_t end) {
    __builtin_prefetch(&slots_[Home(end >= value.size() ? LastHash(h) : InnerHash(h))]);
    return true;
  });
}

void FormIndex::MatchLines(std::uint64_t hash, std::string_view text, std::size_t start,
                           std::size_t end, char separator, bool inHost,
                           std::uint32_t& best) const {
  const std::uint32_t tag = LastTag(hash);
  const std::size_t size = slots_.size();
  const std::uint8_t wanted =
      separator == '/' ? kSlash : static_cast<std::uint8_t>(kDotFull | (inHost ? kDotHost : 0));
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = slots_[i];
    if (s.tag == 0) return;
    if (s.tag != tag || s.payload >= best || s.payload >= lines_.size()) continue;
    const Line& l = lines_[s.payload];
    if ((l.kinds & wanted) != 0 && l.length == end - start &&
        std::memcmp(arena_.data() + l.offset, text.data() + start, l.length) == 0)
      best = s.payload;
  }
}

std::uint32_t FormIndex::FirstEmpty(std::string_view text, std::size_t hostBegin,
                                    std::size_t hostEnd) const {
  std::uint32_t best = kNoEntry;
  const std::size_t n = text.size();
  const char* t = text.data();
  for (const std::uint32_t line : emptyLines_) {
    const std::uint8_t k = lines_[line].kinds;
    for (std::size_t p = 0; p < n && line < best; ++p)
      if ((t[p] == '/' && (k & kSlash)) ||
          (t[p] == '.' && ((k & kDotFull) || ((k & kDotHost) && p >= hostBegin && p < hostEnd))))
        best = line;
  }
  return best;
}

std::size_t FormIndex::FindStarts(std::string_view text, std::size_t& from, Start* starts) const {
  // Where entries may start: a separator with a byte after it. For each, the filter's keys are
  // worked out here, once, however many indexes then look at them (every index of the process
  // hashes with the same seed).
  const std::size_t n = text.size();
  const char* t = text.data();
  std::size_t found = 0;
  std::size_t p = from;
  for (; p < n && found < kStartBatch; ++p) {
    if (!IsEntrySeparator(t[p]) || p + 1 >= n) continue;
    std::uint64_t h = KeySeed(seed_);
    std::size_t end = p + 1;
    do h = ExtendHash(h, t[end++]);
    while (end < n && !IsEntrySeparator(t[end]));
    Start& s = starts[found++];
    s.pos = p;
    s.keyed = end < n;
    if (s.keyed) {
      const std::uint64_t one = ExtendHash(h, t[end]);
      s.keys[0] = FilterKey(one);
      s.keys[1] = end + 1 < n ? FilterKey(ExtendHash(one, t[end + 1])) : s.keys[0];
    }
  }
  from = p;
  return found;
}

std::uint32_t FormIndex::MatchStarts(std::string_view text, std::size_t hostBegin,
                                     std::size_t hostEnd, const Start* starts, std::size_t found,
                                     std::uint32_t best) const {
  if (lines_.empty()) return best;
  const std::size_t n = text.size();
  const char* t = text.data();
  // Each look-up below waits for memory (the filter and the table are read at random), so the
  // words and slots of a batch of places are fetched side by side first: places whose first
  // segment the filter turns away never touch the table.
  std::size_t kept[kStartBatch];
  if (rootLengths_ == 0)
    for (std::size_t c = 0; c < found; ++c)
      if (starts[c].keyed) __builtin_prefetch(&rootFilter_[FilterWord(starts[c].keys[1])]);
  std::size_t count = 0;
  for (std::size_t c = 0; c < found; ++c) {
    if (rootLengths_ == 0) {
      // Values of more than one segment start here only if the filter knows the first segment
      // with the bytes after it.
      if (!starts[c].keyed) continue;
      if (!MayHaveRoot(starts[c].keys[1]) && !(shortSecond_ && MayHaveRoot(starts[c].keys[0])))
        continue;
    }
    // The walk from here reads the slots of its first keys: their places are known now.
    std::uint64_t h = KeySeed(seed_);
    std::size_t end = starts[c].pos + 1;
    for (int level = 0; level < 3 && end < n; ++level) {
      do h = ExtendHash(h, t[end++]);
      while (end < n && !IsEntrySeparator(t[end]));
      __builtin_prefetch(&slots_[Home(InnerHash(h))]);
    }
    kept[count++] = starts[c].pos;
  }
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t sep = kept[c];
    const std::size_t start = sep + 1;
    std::uint32_t lengths = rootLengths_;
    std::size_t pos = start;
    std::uint64_t h = KeySeed(seed_);
    for (;;) {
      std::size_t end = pos;
      do {
        h = ExtendHash(h, t[end++]);
        if (lengths & LastLengthBit(end - pos)) {
          const bool inHost = sep >= hostBegin && end <= hostEnd;
          MatchLines(LastHash(h), text, start, end, t[sep], inHost, best);
        }
      } while (end < n && !IsEntrySeparator(t[end]));
      if (end >= n) break;
      const std::uint32_t node = FindInner(InnerHash(h));
      if (node == kRoot) break;
      lengths = slots_[node].payload;
      pos = end;
    }
  }
  return best;
}

std::uint32_t FormIndex::FindFirstIn(std::string_view text, std::size_t hostBegin,
                                     std::size_t hostEnd) const {
  if (lines_.empty()) return kNoEntry;
  std::uint32_t best = FirstEmpty(text, hostBegin, hostEnd);
  Start starts[kStartBatch];
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t found = FindStarts(text, p, starts);
    best = MatchStarts(text, hostBegin, hostEnd, starts, found, best);
  }
  return best;
}

// ---------------------------------------------------------------------------------------------

bool ContainingIndex::Add(std::uint32_t offset, std::uint32_t length, std::uint32_t index) {
  if (!seen_.Insert(offset, length)) return false;
  values_.push_back(Value{offset, length, index});
  return true;
}

void ContainingIndex::Seal() {
  first1_.assign(256, kNoEntry);
  first2_.assign(65536, kNoEntry);
  std::vector<std::uint64_t> pairs;
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    const std::string_view v = Text(values_[i]);
    for (std::size_t j = 0; j < v.size(); ++j) {
      const auto b0 = static_cast<unsigned char>(v[j]);
      if (first1_[b0] == kNoEntry) first1_[b0] = i;
      if (j + 1 < v.size()) {
        const unsigned k2 = (b0 << 8) | static_cast<unsigned char>(v[j + 1]);
        if (first2_[k2] == kNoEntry) first2_[k2] = i;
      }
      if (j + 2 < v.size()) {
        const std::uint64_t k3 = (static_cast<std::uint64_t>(b0) << 16) |
                                 (static_cast<unsigned char>(v[j + 1]) << 8) |
                                 static_cast<unsigned char>(v[j + 2]);
        pairs.push_back((k3 << 32) | i);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  triKeys_.clear();
  triOffsets_.clear();
  triPostings_.clear();
  triPostings_.reserve(pairs.size());
  for (const std::uint64_t pair : pairs) {
    const auto key = static_cast<std::uint32_t>(pair >> 32);
    if (triKeys_.empty() || triKeys_.back() != key) {
      triKeys_.push_back(key);
      triOffsets_.push_back(static_cast<std::uint32_t>(triPostings_.size()));
    }
    triPostings_.push_back(static_cast<std::uint32_t>(pair & 0xffffffffu));
  }
  triOffsets_.push_back(static_cast<std::uint32_t>(triPostings_.size()));
}

std::uint32_t ContainingIndex::FindFirstContaining(std::string_view needle) const {
  if (needle.empty() || values_.empty()) return kNoEntry;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(needle[i]); };
  std::uint32_t pos = kNoEntry;
  if (needle.size() == 1) {
    pos = first1_[byte(0)];
  } else if (needle.size() == 2) {
    pos = first2_[(byte(0) << 8) | byte(1)];
  } else {
    std::size_t bestBegin = 0, bestEnd = 0, bestCount = SIZE_MAX;
    for (std::size_t j = 0; j + 2 < needle.size(); ++j) {
      const std::uint32_t key = (byte(j) << 16) | (byte(j + 1) << 8) | byte(j + 2);
      const auto it = std::lower_bound(triKeys_.begin(), triKeys_.end(), key);
      if (it == triKeys_.end() || *it != key) return kNoEntry;
      const auto k = static_cast<std::size_t>(it - triKeys_.begin());
      const std::size_t count = triOffsets_[k + 1] - triOffsets_[k];
      if (count < bestCount) {
        bestCount = count;
        bestBegin = triOffsets_[k];
        bestEnd = triOffsets_[k + 1];
      }
    }
    for (std::size_t k = bestBegin; k < bestEnd; ++k) {
      const std::uint32_t i = triPostings_[k];
      if (Text(values_[i]).find(needle) != std::string_view::npos) {
        pos = i;
        break;
      }
    }
  }
  return pos == kNoEntry ? kNoEntry : values_[pos].index;
}

}  // namespace ql
