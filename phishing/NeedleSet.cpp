#include "phishing/NeedleSet.h"

#include <cstring>

namespace ql {

namespace {

std::uint16_t Bigram(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::size_t NeedleSet::Add(std::string_view needle) {
  const auto [it, added] = ids_.try_emplace(std::string(needle), needles_.size());
  if (!added) return it->second;
  const auto id = static_cast<std::uint32_t>(needles_.size());
  needles_.emplace_back(needle);
  const auto* p = reinterpret_cast<const unsigned char*>(needle.data());
  if (needle.size() == 1) {
    singleBytes_[p[0] >> 6] |= std::uint64_t{1} << (p[0] & 63);
    singles_.emplace_back(p[0], id);
  } else if (needle.size() >= 2) {
    const std::uint16_t b = Bigram(p);
    bigrams_[b >> 6] |= std::uint64_t{1} << (b & 63);
    byBigram_[b].push_back(id);
  }
  return id;
}

void NeedleSet::Find(std::string_view text, std::size_t from, std::vector<Hit>& hits) const {
  hits.assign(needles_.size(), Hit{});
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto record = [&](std::uint32_t id, std::size_t i) {
    Hit& h = hits[id];
    if (h.first == npos) h.first = i;
    if (i >= from && h.firstFrom == npos) h.firstFrom = i;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!singles_.empty() && ((singleBytes_[t[i] >> 6] >> (t[i] & 63)) & 1)) {
      for (const auto& [byte, id] : singles_)
        if (byte == t[i]) record(id, i);
    }
    if (i + 1 >= n) break;
    const std::uint16_t b = Bigram(t + i);
    if (!HasBigram(b)) continue;
    for (const std::uint32_t id : byBigram_.find(b)->second) {
      const std::string& needle = needles_[id];
      if (needle.size() <= n - i &&
          std::memcmp(t + i + 2, needle.data() + 2, needle.size() - 2) == 0)
        record(id, i);
    }
  }
}

}  // namespace ql
