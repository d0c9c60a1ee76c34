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

namespace {

// A key is known by the whole of the value up to its end, so the hash of a key is the running
// hash of those bytes (one pass gives the hashes of every prefix, and every key's slot is known
// before any is read), with the kind of key mixed in last.
constexpr std::uint64_t kKeySeed = kFnvOffset;
inline std::uint64_t InnerHash(std::uint64_t running) {
  return FinishHash(running);
}
inline std::uint64_t LastHash(std::uint64_t running) {
  return FinishHash(running ^ 0x9e3779b97f4a7c15ull);
}
inline std::uint32_t InnerTag(std::uint64_t h) {
  const auto t = static_cast<std::uint32_t>(h) & ~1u;
  return t == 0 ? 2u : t;
}
inline std::uint32_t LastTag(std::uint64_t h) {
  return static_cast<std::uint32_t>(h) | 1u;
}
// Bit of a last segment's length in a node's length set: lengths 1 to 31 have their own bit,
// longer ones share bit 0.
inline std::uint32_t LastLengthBit(std::size_t len) {
  return len < 32 ? (1u << len) : 1u;
}

}  // namespace

std::size_t TFormIndex::Segments(std::string_view value) {
  std::size_t n = 1;
  for (std::size_t i = 1; i < value.size(); ++i) n += IsSeparator(value[i]) ? 1 : 0;
  return n;
}

void TFormIndex::Reserve(std::size_t lines, std::size_t segments) {
  // At most 0.7 full; nodes are slot numbers, so the table never grows after this.
  const std::size_t capacity = std::max<std::size_t>(16, segments * 10 / 7 + 1);
  std::vector<Slot> slots;
  slots.reserve(capacity);
  platform::AdviseHugePages(slots.data(), capacity * sizeof(Slot));
  slots.resize(capacity);
  FSlots.swap(slots);
  FLines.reserve(lines);
  // About 8 bits for each line: small enough to stay in the cache, and a few percent of the
  // places that start nothing get through.
  std::size_t bits = 64;
  while (bits < lines * 8) bits *= 2;
  FRootFilter.assign(bits / 64, 0);
}

// The first-segment filter keeps two bits per key, both in one 64-bit word, so that a check
// reads one word. Word and bits come from bits of the hash that neither the slot's home (its
// high bits) nor its tag (its low 32 bits) spend alone.
inline std::size_t TFormIndex::FilterWord(std::uint64_t hash) const {
  return static_cast<std::size_t>(hash >> 20) & (FRootFilter.size() - 1);
}
inline std::uint64_t FilterMask(std::uint64_t hash) {
  return (1ull << ((hash >> 8) & 63)) | (1ull << ((hash >> 14) & 63));
}

bool TFormIndex::MayHaveRoot(std::uint64_t key) const {
  const std::uint64_t m = FilterMask(key);
  return (FRootFilter[FilterWord(key)] & m) == m;
}

// The filter's key for a value with more than one segment: its first segment and the first two
// bytes after it (one where the second segment is a lone separator), given the running hash at
// the first segment's end.
inline std::uint64_t FilterKey(std::uint64_t running) {
  return FinishHash(running ^ 0x5851f42d4c957f2dull);
}

std::size_t TFormIndex::Home(std::uint64_t hash) const {
  return Reduce(hash, FSlots.size());
}

std::uint32_t TFormIndex::FindInner(std::uint64_t hash) const {
  const std::uint32_t tag = InnerTag(hash);
  const std::size_t size = FSlots.size();
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = FSlots[i];
    if (s.tag == 0) return kRoot;
    if (s.tag == tag) return static_cast<std::uint32_t>(i);
  }
}

std::size_t TFormIndex::FreeSlot(std::uint64_t hash) const {
  const std::size_t size = FSlots.size();
  std::size_t i = Home(hash);
  while (FSlots[i].tag != 0) i = (i + 1 == size) ? 0 : i + 1;
  return i;
}

std::uint8_t TFormIndex::KindsAt(std::uint64_t hash, std::string_view value) const {
  const std::uint32_t tag = LastTag(hash);
  const std::size_t size = FSlots.size();
  std::uint8_t kinds = 0;
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = FSlots[i];
    if (s.tag == 0) return kinds;
    if (s.tag == tag && s.payload < FLines.size() && Value(s.payload) == value)
      kinds |= FLines[s.payload].kinds;
  }
}

std::uint8_t TFormIndex::Add(std::uint32_t offset, std::uint32_t length, std::uint8_t kinds) {
  const std::string_view value = std::string_view(FArena).substr(offset, length);
  if (kinds == 0 || FSlots.empty()) return 0;
  if (value.empty()) {
    kinds &= static_cast<std::uint8_t>(~FEmptyKinds);
    if (kinds == 0) return 0;
    FEmptyLines.push_back(static_cast<std::uint32_t>(FLines.size()));
    FEmptyKinds |= kinds;
    FLines.push_back(Line{offset, 0, kinds});
    return kinds;
  }
  std::uint32_t node = kRoot;
  std::size_t pos = 0;
  std::uint64_t h = kKeySeed;
  for (;;) {
    std::size_t end = pos;
    do h = ExtendHash(h, value[end++]);
    while (end < value.size() && !IsSeparator(value[end]));
    if (end >= value.size()) {
      const std::uint64_t last = LastHash(h);
      kinds &= static_cast<std::uint8_t>(~KindsAt(last, value));
      if (kinds == 0) return 0;
      const auto line = static_cast<std::uint32_t>(FLines.size());
      FSlots[FreeSlot(last)] = Slot{LastTag(last), line};
      FLines.push_back(Line{offset, length, kinds});
      const std::uint32_t bit = LastLengthBit(end - pos);
      if (node == kRoot)
        FRootLengths |= bit;
      else
        FSlots[node].payload |= bit;
      return kinds;
    }
    const std::uint64_t inner = InnerHash(h);
    if (node == kRoot) {
      std::uint64_t k = ExtendHash(h, value[end]);
      if (end + 1 < value.size())
        k = ExtendHash(k, value[end + 1]);
      else
        FShortSecond = true;
      FRootFilter[FilterWord(FilterKey(k))] |= FilterMask(FilterKey(k));
    }
    std::uint32_t child = FindInner(inner);
    if (child == kRoot) {
      child = static_cast<std::uint32_t>(FreeSlot(inner));
      FSlots[child] = Slot{InnerTag(inner), 0};
    }
    node = child;
    pos = end;
  }
}

std::uint8_t TFormIndex::KindsOf(std::string_view value) const {
  if (value.empty()) return FEmptyKinds;
  if (FLines.empty()) return 0;
  std::size_t pos = 0;
  std::uint64_t h = kKeySeed;
  for (;;) {
    std::size_t end = pos;
    do h = ExtendHash(h, value[end++]);
    while (end < value.size() && !IsSeparator(value[end]));
    if (end >= value.size()) return KindsAt(LastHash(h), value);
    if (FindInner(InnerHash(h)) == kRoot) return 0;
    pos = end;
  }
}

void TFormIndex::Prefetch(std::string_view value) const {
  if (value.empty() || FSlots.empty()) return;
  std::size_t pos = 0;
  std::uint64_t h = kKeySeed;
  for (;;) {
    std::size_t end = pos;
    do h = ExtendHash(h, value[end++]);
    while (end < value.size() && !IsSeparator(value[end]));
    if (end >= value.size()) return __builtin_prefetch(&FSlots[Home(LastHash(h))]);
    __builtin_prefetch(&FSlots[Home(InnerHash(h))]);
    pos = end;
  }
}

void TFormIndex::MatchLines(std::uint64_t hash, std::string_view text, std::size_t start,
                            std::size_t end, char separator, bool inHost,
                            std::uint32_t& best) const {
  const std::uint32_t tag = LastTag(hash);
  const std::size_t size = FSlots.size();
  const std::uint8_t wanted =
      separator == '/' ? kSlash : static_cast<std::uint8_t>(kDotFull | (inHost ? kDotHost : 0));
  for (std::size_t i = Home(hash);; i = (i + 1 == size) ? 0 : i + 1) {
    const Slot& s = FSlots[i];
    if (s.tag == 0) return;
    if (s.tag != tag || s.payload >= best || s.payload >= FLines.size()) continue;
    const Line& l = FLines[s.payload];
    if ((l.kinds & wanted) != 0 && l.length == end - start &&
        std::memcmp(FArena.data() + l.offset, text.data() + start, l.length) == 0)
      best = s.payload;
  }
}

std::uint32_t TFormIndex::FindFirstIn(std::string_view text, std::size_t hostBegin,
                                      std::size_t hostEnd) const {
  std::uint32_t best = kNoEntry;
  if (FLines.empty()) return best;
  const std::size_t n = text.size();
  const char* t = text.data();
  for (const std::uint32_t line : FEmptyLines) {
    const std::uint8_t k = FLines[line].kinds;
    for (std::size_t p = 0; p < n && line < best; ++p)
      if ((t[p] == '/' && (k & kSlash)) ||
          (t[p] == '.' && ((k & kDotFull) || ((k & kDotHost) && p >= hostBegin && p < hostEnd))))
        best = line;
  }
  // Where entries may start. Each look-up below waits for memory (the filter and the table are
  // read at random), so the words and slots of a batch of places are fetched side by side
  // first: places whose first segment the filter turns away never touch the table.
  constexpr std::size_t kBatch = 32;
  std::size_t starts[kBatch];
  std::uint64_t keys[kBatch][2];
  std::size_t p = 0;
  while (p < n) {
    std::size_t found = 0;
    for (; p < n && found < kBatch; ++p) {
      if (!IsSeparator(t[p]) || p + 1 >= n) continue;
      std::uint64_t h = kKeySeed;
      std::size_t end = p + 1;
      do h = ExtendHash(h, t[end++]);
      while (end < n && !IsSeparator(t[end]));
      if (FRootLengths == 0) {
        // Values of more than one segment start here only if the filter knows the first
        // segment with the bytes after it.
        if (end >= n) continue;
        const std::uint64_t one = ExtendHash(h, t[end]);
        keys[found][0] = FilterKey(one);
        keys[found][1] = end + 1 < n ? FilterKey(ExtendHash(one, t[end + 1])) : keys[found][0];
        __builtin_prefetch(&FRootFilter[FilterWord(keys[found][1])]);
      }
      starts[found++] = p;
    }
    std::size_t count = 0;
    for (std::size_t c = 0; c < found; ++c) {
      if (FRootLengths == 0 && !MayHaveRoot(keys[c][1]) &&
          !(FShortSecond && MayHaveRoot(keys[c][0])))
        continue;
      // The walk from here reads the slots of its first keys: their places are known now.
      std::uint64_t h = kKeySeed;
      std::size_t end = starts[c] + 1;
      for (int level = 0; level < 3 && end < n; ++level) {
        do h = ExtendHash(h, t[end++]);
        while (end < n && !IsSeparator(t[end]));
        __builtin_prefetch(&FSlots[Home(InnerHash(h))]);
      }
      starts[count++] = starts[c];
    }
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t sep = starts[c];
      const std::size_t start = sep + 1;
      std::uint32_t lengths = FRootLengths;
      std::size_t pos = start;
      std::uint64_t h = kKeySeed;
      for (;;) {
        std::size_t end = pos;
        do {
          h = ExtendHash(h, t[end++]);
          if (lengths & LastLengthBit(end - pos)) {
            const bool inHost = sep >= hostBegin && end <= hostEnd;
            MatchLines(LastHash(h), text, start, end, t[sep], inHost, best);
          }
        } while (end < n && !IsSeparator(t[end]));
        if (end >= n) break;
        const std::uint32_t node = FindInner(InnerHash(h));
        if (node == kRoot) break;
        lengths = FSlots[node].payload;
        pos = end;
      }
    }
  }
  return best;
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
