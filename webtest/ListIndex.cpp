#include "webtest/ListIndex.h"

#include <algorithm>
#include <cstring>

namespace ql {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

inline bool IsSeparator(char c) { return c == '.' || c == '/'; }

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

inline std::uint64_t LengthBit(std::size_t len) { return 1ull << (len < 63 ? len : 63); }

}  // namespace

TContainedValueIndex::TContainedValueIndex() : slots_(64), nodes_(1) {
  nodes_[0].subtreeMin = kNoEntry;
}

std::uint32_t TContainedValueIndex::Lookup(std::uint32_t nodeKey, std::uint64_t hash,
                                           const char* key, std::size_t len) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.node == kEmpty) return kEmpty;
    if (s.node == nodeKey && s.len == len && std::memcmp(text_.data() + s.textOff, key, len) == 0)
      return s.value;
  }
}

void TContainedValueIndex::Insert(std::uint32_t nodeKey, std::uint64_t hash, std::string_view key,
                                  std::uint32_t value) {
  if ((used_ + 1) * 10 > slots_.size() * 7) {
    Grow();
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].node != kEmpty) i = (i + 1) & mask;
  Slot& s = slots_[i];
  s.node = nodeKey;
  s.textOff = static_cast<std::uint32_t>(text_.size());
  s.len = static_cast<std::uint32_t>(key.size());
  s.value = value;
  text_.append(key);
  ++used_;
}

void TContainedValueIndex::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.node == kEmpty) continue;
    const std::uint64_t h = HashKey(s.node, std::string_view(text_.data() + s.textOff, s.len));
    std::size_t i = h & mask;
    while (slots_[i].node != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::uint32_t TContainedValueIndex::FindPath(std::string_view value,
                                             std::size_t* lastStart) const {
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

bool TContainedValueIndex::Add(std::string_view value, std::uint32_t index) {
  if (value.empty() || !IsSeparator(value[0])) return false;
  if (ContainsExact(value)) return false;
  std::uint32_t node = 0;
  std::size_t pos = 0;
  if (nodes_[0].subtreeMin == kNoEntry) nodes_[0].subtreeMin = index;
  for (;;) {
    std::size_t end = pos + 1;
    while (end < value.size() && !IsSeparator(value[end])) ++end;
    const std::string_view seg = value.substr(pos, end - pos);
    if (end >= value.size()) {
      const std::uint32_t key = node | kTerminalBit;
      Insert(key, HashKey(key, seg), seg, index);
      nodes_[node].termLengths |= LengthBit(seg.size());
      ++count_;
      return true;
    }
    const std::uint64_t h = HashKey(node, seg);
    std::uint32_t child = Lookup(node, h, seg.data(), seg.size());
    if (child == kEmpty) {
      child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{0, index});
      Insert(node, h, seg, child);
    }
    node = child;
    pos = end;
  }
}

std::uint32_t TContainedValueIndex::FindFirstIn(std::string_view text) const {
  std::uint32_t best = kNoEntry;
  if (count_ == 0) return best;
  const std::size_t n = text.size();
  const char* t = text.data();
  for (std::size_t p = 0; p < n; ++p) {
    if (!IsSeparator(t[p])) continue;
    std::uint32_t node = 0;
    std::size_t pos = p;
    while (nodes_[node].subtreeMin < best) {
      const std::uint64_t lengths = nodes_[node].termLengths;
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
  return slots_.capacity() * sizeof(Slot) + nodes_.capacity() * sizeof(Node) + text_.capacity();
}

// ---------------------------------------------------------------------------------------------

bool TContainingIndex::Add(std::string_view value, std::uint32_t index) {
  if (seen_.count(value) != 0) return false;
  values_.emplace_back(value);
  indices_.push_back(index);
  seen_.insert(values_.back());
  return true;
}

bool TContainingIndex::ContainsExact(std::string_view value) const {
  return seen_.count(value) != 0;
}

void TContainingIndex::Seal() {
  first1_.assign(256, kNoEntry);
  first2_.assign(65536, kNoEntry);
  std::vector<std::uint64_t> pairs;
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    const std::string& v = values_[i];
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
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto key = static_cast<std::uint32_t>(pairs[i] >> 32);
    if (triKeys_.empty() || triKeys_.back() != key) {
      triKeys_.push_back(key);
      triOffsets_.push_back(static_cast<std::uint32_t>(triPostings_.size()));
    }
    triPostings_.push_back(static_cast<std::uint32_t>(pairs[i] & 0xffffffffu));
  }
  triOffsets_.push_back(static_cast<std::uint32_t>(triPostings_.size()));
}

std::uint32_t TContainingIndex::FindFirstContaining(std::string_view needle) const {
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
      const std::size_t k = static_cast<std::size_t>(it - triKeys_.begin());
      const std::size_t count = triOffsets_[k + 1] - triOffsets_[k];
      if (count < bestCount) {
        bestCount = count;
        bestBegin = triOffsets_[k];
        bestEnd = triOffsets_[k + 1];
      }
    }
    for (std::size_t k = bestBegin; k < bestEnd; ++k) {
      const std::uint32_t i = triPostings_[k];
      if (values_[i].find(needle) != std::string::npos) {
        pos = i;
        break;
      }
    }
  }
  return pos == kNoEntry ? kNoEntry : indices_[pos];
}

}  // namespace ql
