#include "phishing/qxNeedleSet.h"

#include <cstring>

namespace ql {

namespace {

std::uint16_t Bigram(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::size_t TNeedleSet::Add(std::string_view needle) {
  const auto [it, added] = FIds.try_emplace(std::string(needle), FNeedles.size());
  if (!added) return it->second;
  const auto id = static_cast<std::uint32_t>(FNeedles.size());
  FNeedles.emplace_back(needle);
  const auto* p = reinterpret_cast<const unsigned char*>(needle.data());
  if (needle.size() == 1) {
    FSingleBytes[p[0] >> 6] |= std::uint64_t{1} << (p[0] & 63);
    FSingles.emplace_back(p[0], id);
  } else if (needle.size() >= 2) {
    const std::uint16_t b = Bigram(p);
    FBigrams[b >> 6] |= std::uint64_t{1} << (b & 63);
    FByBigram[b].push_back(id);
  }
  return id;
}

void TNeedleSet::Find(std::string_view text, std::size_t from, std::vector<THit>& hits) const {
  hits.assign(FNeedles.size(), THit{});
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto record = [&](std::uint32_t id, std::size_t i) {
    THit& h = hits[id];
    if (h.First == npos) h.First = i;
    if (i >= from && h.FirstFrom == npos) h.FirstFrom = i;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!FSingles.empty() && ((FSingleBytes[t[i] >> 6] >> (t[i] & 63)) & 1)) {
      for (const auto& [byte, id] : FSingles)
        if (byte == t[i]) record(id, i);
    }
    if (i + 1 >= n) break;
    const std::uint16_t b = Bigram(t + i);
    if (!HasBigram(b)) continue;
    for (const std::uint32_t id : FByBigram.find(b)->second) {
      const std::string& needle = FNeedles[id];
      if (needle.size() <= n - i &&
          std::memcmp(t + i + 2, needle.data() + 2, needle.size() - 2) == 0)
        record(id, i);
    }
  }
}

}  // namespace ql
