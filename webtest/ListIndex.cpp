#include "webtest/ListIndex.h"

#include <algorithm>
#include <cstring>

#include "platform/Memory.h"

namespace ql {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

inline bool IsSeparator(char c) {
  return c == '.' || c == '/';
}

// Hash state for a key that belongs to a node: the node key seeds it, bytes extend it one at a
// time, so the hashes of all prefixes of a segment come out of one pass.
inline std::uint64_t SeedHash(std::uint32_t nodeKey) {
  return (kFnvOffset ^ nodeKey) * kFnvPrime;
}
inline std::uint64_t ExtendHash(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
}
inline std::uint64_t FinishHash(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

std::uint64_t HashKey(std::uint32_t nodeKey, std::string_view key) {
  std::uint64_t h = SeedHash(nodeKey);
  for (char c : key) h = ExtendHash(h, c);
  return FinishHash(h);
}

// A slot in [0, size) from a hash, without requiring a power-of-two table.
inline std::size_t Reduce(std::uint64_t hash, std::size_t size) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * size) >> 64);
}

inline std::uint64_t LengthBit(std::size_t len) {
  return 1ull << (len < 63 ? len : 63);
}

// Capacity for a load of at most 0.6: linear probing stays short, misses included.
std::size_t CapacityFor(std::size_t count) {
  return std::max<std::size_t>(16, count * 5 / 3 + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

void TArenaStringSet::Reserve(std::size_t count) {
  if (CapacityFor(count) > FSlots.size()) Rehash(CapacityFor(count));
}

void TArenaStringSet::Rehash(std::size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(FSlots);
  for (const Slot& s : old) {
    if (s.offset == UINT32_MAX) continue;
    std::size_t i =
        Reduce(HashKey(0, std::string_view(FArena).substr(s.offset, s.length)), FSlots.size());
    while (FSlots[i].offset != UINT32_MAX) i = (i + 1 == FSlots.size()) ? 0 : i + 1;
    FSlots[i] = s;
  }
}

bool TArenaStringSet::Insert(std::uint32_t offset, std::uint32_t length) {
  if ((FUsed + 1) * 5 > FSlots.size() * 3) Rehash(CapacityFor(FUsed * 2 + 1));
  const std::string_view text = std::string_view(FArena).substr(offset, length);
  std::size_t i = Reduce(HashKey(0, text), FSlots.size());
  for (;; i = (i + 1 == FSlots.size()) ? 0 : i + 1) {
    Slot& s = FSlots[i];
    if (s.offset == UINT32_MAX) {
      s.offset = offset;
      s.length = length;
      ++FUsed;
      return true;
    }
    if (s.length == length && std::string_view(FArena).substr(s.offset, s.length) == text)
      return false;
  }
}

bool TArenaStringSet::Contains(std::string_view text) const {
  if (FSlots.empty()) return false;
  std::size_t i = Reduce(HashKey(0, text), FSlots.size());
  for (;; i = (i + 1 == FSlots.size()) ? 0 : i + 1) {
    const Slot& s = FSlots[i];
    if (s.offset == UINT32_MAX) return false;
    if (s.length == text.size() && std::string_view(FArena).substr(s.offset, s.length) == text)
      return true;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

TContainedValueIndex::TContainedValueIndex(const std::string& arena)
    : FArena(arena), FSlots(16), FTermLengths(1, 0), FSubtreeMin(1, kNoEntry) {}

void TContainedValueIndex::Reserve(std::size_t values, std::size_t segments) {
  // A value adds one key per segment at most: its inner segments as nodes, its last as terminal.
  if (CapacityFor(segments) > FSlots.size()) Rehash(CapacityFor(segments));
  FTermLengths.reserve(segments - std::min(segments, values) + 1);
  FSubtreeMin.reserve(segments - std::min(segments, values) + 1);
}

std::size_t TContainedValueIndex::Segments(std::string_view value) {
  std::size_t n = 1;
  for (std::size_t i = 1; i < value.size(); ++i) n += IsSeparator(value[i]) ? 1 : 0;
  return n;
}

std::size_t TContainedValueIndex::Home(std::uint64_t hash) const {
  return Reduce(hash, FSlots.size());
}

std::uint32_t TContainedValueIndex::Lookup(std::uint32_t nodeKey, std::uint64_t hash,
                                           const char* key, std::size_t length) const {
  const char* arena = FArena.data();
  const std::size_t size = FSlots.size();
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = FSlots[i];
    if (s.node == kEmpty) return kEmpty;
    if (s.node == nodeKey && s.length == length && std::memcmp(arena + s.offset, key, length) == 0)
      return s.value;
  }
}

void TContainedValueIndex::Insert(std::uint32_t nodeKey, std::uint64_t hash, std::uint32_t offset,
                                  std::uint32_t length, std::uint32_t value) {
  if ((FUsed + 1) * 5 > FSlots.size() * 3) Rehash(CapacityFor(FUsed * 2 + 1));
  const std::size_t size = FSlots.size();
  std::size_t i = Home(hash);
  while (FSlots[i].node != kEmpty) i = (i + 1 == size) ? 0 : i + 1;
  FSlots[i] = Slot{nodeKey, offset, length, value};
  ++FUsed;
}

void TContainedValueIndex::Rehash(std::size_t capacity) {
  std::vector<Slot> old;
  old.reserve(capacity);
  platform::AdviseHugePages(old.data(), capacity * sizeof(Slot));
  old.resize(capacity);
  old.swap(FSlots);
  const std::size_t size = FSlots.size();
  for (const Slot& s : old) {
    if (s.node == kEmpty) continue;
    const std::uint64_t h = HashKey(s.node, std::string_view(FArena).substr(s.offset, s.length));
    std::size_t i = Home(h);
    while (FSlots[i].node != kEmpty) i = (i + 1 == size) ? 0 : i + 1;
    FSlots[i] = s;
  }
}

std::uint32_t TContainedValueIndex::FindPath(std::string_view value, std::size_t* lastStart) const {
  std::uint32_t node = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = pos + 1;
    while (end < value.size() && !IsSeparator(value[end])) ++end;
    if (end >= value.size()) {
      *lastStart = pos;
      return node;
    }
    const std::string_view seg = value.substr(pos, end - pos);
    const std::uint32_t child = Lookup(node, HashKey(node, seg), seg.data(), seg.size());
    if (child == kEmpty) return kEmpty;
    node = child;
    pos = end;
  }
}

bool TContainedValueIndex::ContainsExact(std::string_view value) const {
  if (value.empty() || !IsSeparator(value[0])) return false;
  std::size_t last = 0;
  const std::uint32_t node = FindPath(value, &last);
  if (node == kEmpty) return false;
  const std::string_view seg = value.substr(last);
  const std::uint32_t key = node | kTerminalBit;
  return Lookup(key, HashKey(key, seg), seg.data(), seg.size()) != kEmpty;
}

void TContainedValueIndex::Prefetch(std::uint32_t offset, std::uint32_t length) const {
  const std::string_view value = std::string_view(FArena).substr(offset, length);
  if (value.empty()) return;
  std::size_t end = 1;
  while (end < value.size() && !IsSeparator(value[end])) ++end;
  const std::uint32_t key = end >= value.size() ? kTerminalBit : 0;
  __builtin_prefetch(&FSlots[Home(HashKey(key, value.substr(0, end)))]);
}

bool TContainedValueIndex::Add(std::uint32_t offset, std::uint32_t length, std::uint32_t index) {
  const std::string_view value = std::string_view(FArena).substr(offset, length);
  if (value.empty() || !IsSeparator(value[0])) return false;
  std::uint32_t node = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = pos + 1;
    while (end < value.size() && !IsSeparator(value[end])) ++end;
    const auto segOffset = static_cast<std::uint32_t>(offset + pos);
    const auto segLength = static_cast<std::uint32_t>(end - pos);
    const std::string_view seg = value.substr(pos, segLength);
    if (end >= value.size()) {
      // A value present already walked this same path, so no node was made on the way.
      const std::uint32_t key = node | kTerminalBit;
      const std::uint64_t h = HashKey(key, seg);
      if (Lookup(key, h, seg.data(), seg.size()) != kEmpty) return false;
      Insert(key, h, segOffset, segLength, index);
      FTermLengths[node] |= LengthBit(segLength);
      if (FSubtreeMin[0] == kNoEntry) FSubtreeMin[0] = index;
      ++FCount;
      return true;
    }
    const std::uint64_t h = HashKey(node, seg);
    std::uint32_t child = Lookup(node, h, seg.data(), seg.size());
    if (child == kEmpty) {
      child = static_cast<std::uint32_t>(FTermLengths.size());
      FTermLengths.push_back(0);
      FSubtreeMin.push_back(index);
      Insert(node, h, segOffset, segLength, child);
    }
    node = child;
    pos = end;
  }
}

std::uint32_t TContainedValueIndex::FindFirstIn(std::string_view text) const {
  std::uint32_t best = kNoEntry;
  if (FCount == 0) return best;
  const std::size_t n = text.size();
  const char* t = text.data();
  for (std::size_t p = 0; p < n; ++p) {
    if (!IsSeparator(t[p])) continue;
    std::uint32_t node = 0;
    std::size_t pos = p;
    while (FSubtreeMin[node] < best) {
      const std::uint64_t lengths = FTermLengths[node];
      const std::uint32_t termKey = node | kTerminalBit;
      std::uint64_t th = SeedHash(termKey);
      std::uint64_t ch = SeedHash(node);
      std::size_t end = pos;
      do {
        th = ExtendHash(th, t[end]);
        ch = ExtendHash(ch, t[end]);
        ++end;
        const std::size_t len = end - pos;
        if (lengths & LengthBit(len)) {
          const std::uint32_t v = Lookup(termKey, FinishHash(th), t + pos, len);
          if (v < best) best = v;
        }
      } while (end < n && !IsSeparator(t[end]));
      if (end >= n) break;
      const std::uint32_t child = Lookup(node, FinishHash(ch), t + pos, end - pos);
      if (child == kEmpty) break;
      node = child;
      pos = end;
    }
  }
  return best;
}

std::size_t TContainedValueIndex::MemoryBytes() const {
  return FSlots.capacity() * sizeof(Slot) + FTermLengths.capacity() * sizeof(std::uint64_t) +
         FSubtreeMin.capacity() * sizeof(std::uint32_t);
}

// ---------------------------------------------------------------------------------------------

bool TContainingIndex::Add(std::uint32_t offset, std::uint32_t length, std::uint32_t index) {
  if (!FSeen.Insert(offset, length)) return false;
  FValues.push_back(Value{offset, length, index});
  return true;
}

void TContainingIndex::Seal() {
  FFirst1.assign(256, kNoEntry);
  FFirst2.assign(65536, kNoEntry);
  std::vector<std::uint64_t> pairs;
  for (std::uint32_t i = 0; i < FValues.size(); ++i) {
    const std::string_view v = Text(FValues[i]);
    for (std::size_t j = 0; j < v.size(); ++j) {
      const auto b0 = static_cast<unsigned char>(v[j]);
      if (FFirst1[b0] == kNoEntry) FFirst1[b0] = i;
      if (j + 1 < v.size()) {
        const unsigned k2 = (b0 << 8) | static_cast<unsigned char>(v[j + 1]);
        if (FFirst2[k2] == kNoEntry) FFirst2[k2] = i;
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
  FTriKeys.clear();
  FTriOffsets.clear();
  FTriPostings.clear();
  FTriPostings.reserve(pairs.size());
  for (const std::uint64_t pair : pairs) {
    const auto key = static_cast<std::uint32_t>(pair >> 32);
    if (FTriKeys.empty() || FTriKeys.back() != key) {
      FTriKeys.push_back(key);
      FTriOffsets.push_back(static_cast<std::uint32_t>(FTriPostings.size()));
    }
    FTriPostings.push_back(static_cast<std::uint32_t>(pair & 0xffffffffu));
  }
  FTriOffsets.push_back(static_cast<std::uint32_t>(FTriPostings.size()));
}

std::uint32_t TContainingIndex::FindFirstContaining(std::string_view needle) const {
  if (needle.empty() || FValues.empty()) return kNoEntry;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(needle[i]); };
  std::uint32_t pos = kNoEntry;
  if (needle.size() == 1) {
    pos = FFirst1[byte(0)];
  } else if (needle.size() == 2) {
    pos = FFirst2[(byte(0) << 8) | byte(1)];
  } else {
    std::size_t bestBegin = 0, bestEnd = 0, bestCount = SIZE_MAX;
    for (std::size_t j = 0; j + 2 < needle.size(); ++j) {
      const std::uint32_t key = (byte(j) << 16) | (byte(j + 1) << 8) | byte(j + 2);
      const auto it = std::lower_bound(FTriKeys.begin(), FTriKeys.end(), key);
      if (it == FTriKeys.end() || *it != key) return kNoEntry;
      const auto k = static_cast<std::size_t>(it - FTriKeys.begin());
      const std::size_t count = FTriOffsets[k + 1] - FTriOffsets[k];
      if (count < bestCount) {
        bestCount = count;
        bestBegin = FTriOffsets[k];
        bestEnd = FTriOffsets[k + 1];
      }
    }
    for (std::size_t k = bestBegin; k < bestEnd; ++k) {
      const std::uint32_t i = FTriPostings[k];
      if (Text(FValues[i]).find(needle) != std::string_view::npos) {
        pos = i;
        break;
      }
    }
  }
  return pos == kNoEntry ? kNoEntry : FValues[pos].index;
}

}  // namespace ql
