#include "webtest/CompactLists.h"

#include <algorithm>
#include <array>

#include "support/AsciiText.h"
#include "webtest/ListFile.h"
#include "webtest/ListSnapshot.h"
#include "webtest/VerdictJson.h"

namespace ql {

namespace {

void SortUnique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.shrink_to_fit();
}

bool Holds(const std::vector<std::uint32_t>& sorted, std::uint32_t h) {
  return std::binary_search(sorted.begin(), sorted.end(), h);
}

// FNV-1a with 32 bits, the filter's hash: one step, a byte folded in.
constexpr std::uint32_t kFnv1a32Offset = 2166136261u;
constexpr std::uint32_t Fnv1a32Step(std::uint32_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 16777619u;
}

// Whether any key or literal of the two sets stands at a separator of text.
bool AnyAtSeparators(std::string_view text, const std::vector<std::uint32_t>& keys,
                     const std::vector<std::uint32_t>& literals,
                     const std::vector<std::uint32_t>& lengths) {
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (!IsEntrySeparator(text[p])) continue;
    std::uint32_t h = kFnv1a32Offset;
    int ends = 0;
    std::size_t next = 0;  // the next literal length to test
    for (std::size_t i = p; i < text.size() && ends < 2; ++i) {
      if (i > p && IsEntrySeparator(text[i])) {
        if (Holds(keys, h)) return true;
        ++ends;
      }
      h = Fnv1a32Step(h, text[i]);
      if (ends == 0) {
        const std::size_t length = i - p + 1;
        while (next < lengths.size() && lengths[next] < length) ++next;
        if (next < lengths.size() && lengths[next] == length && Holds(literals, h)) return true;
      }
    }
  }
  return false;
}

// Whether a browser's rules can take the text as a part of an address: printable ASCII without
// the characters their patterns give a meaning of their own ("*", "^", "|").
bool FitsAddressRule(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '*' && c != '^' && c != '|';
  });
}

void AppendU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The compact forms of the two lists as their values come: the filter's keys, and the texts of
// the names' host and address arrays.
class CompactBuilder {
 public:
  explicit CompactBuilder(CompactLists& out) : out_(out), filter_(out.filter) {}

  void AddDomains(const LoadedList& domains) {
    domains.ForEachValue(
        [this](std::string_view value, bool hostOnly) { AddDomainValue(value, hostOnly); });
    FlushPending();
  }
  void AddUrls(const LoadedList& urls) {
    urls.ForEachValue([this](std::string_view value, bool hostOnly) {
      AddToFilter(value, hostOnly);
      AddAddress(value);
    });
  }
  // Once every value is in: the filter's arrays sorted, without repeats.
  void SortFilter() {
    for (auto* v : {&filter_.host, &filter_.full, &filter_.hostLiteral, &filter_.fullLiteral,
                    &filter_.literalLengths})
      SortUnique(*v);
  }
  // The JSON strings of the names' arrays, joined by ",".
  const std::string& Hosts() const { return hosts_; }
  const std::string& Addresses() const { return addresses_; }

 private:
  void AddToFilter(std::string_view value, bool hostOnly) {
    ++out_.values;
    if (const auto key = FilterKeyOf(value)) {
      (hostOnly ? filter_.host : filter_.full).push_back(FilterKeyHash(*key));
    } else {
      (hostOnly ? filter_.hostLiteral : filter_.fullLiteral).push_back(FilterKeyHash(value));
      filter_.literalLengths.push_back(static_cast<std::uint32_t>(value.size()));
    }
  }
  void AddAddress(std::string_view value) {
    if (!FitsAddressRule(value)) {
      ++out_.left;
      return;
    }
    if (out_.addresses++) addresses_ += ',';
    AppendJsonString(addresses_, AsciiLower(value));
  }
  // A listed domain comes as "." and the name, compared with the host, then "/" and the name:
  // a browser's host rule says both where they stand at the host (not where "/" and the name
  // stand in the path). A "." form alone (a value listed with its dot) is no host rule: the
  // host itself is not listed, only those below it.
  void AddDomainValue(std::string_view value, bool hostOnly) {
    AddToFilter(value, hostOnly);
    const std::string_view rest = value.substr(1);
    if (value[0] == '/' && !pending_.empty() && rest == std::string_view(pending_).substr(1)) {
      if (out_.hosts++) hosts_ += ',';
      AppendJsonString(hosts_, AsciiLower(rest));
      pending_.clear();
      return;
    }
    FlushPending();
    if (value[0] == '.' && hostOnly && IsPlainHostName(rest)) {
      pending_.assign(value);
    } else {
      AddAddress(value);
    }
  }
  void FlushPending() {
    if (!pending_.empty()) AddAddress(pending_);
    pending_.clear();
  }

  CompactLists& out_;
  CompactFilter& filter_;
  std::string hosts_, addresses_;
  std::string pending_;  // a "." form that waits for its "/" form
};

// The filter: "QLF1", the length of a JSON header (padded with spaces to four bytes), the
// header, the counts of the five arrays and the arrays, every number 32 bits little-endian.
std::string FilterBody(const CompactLists& lists) {
  const CompactFilter& f = lists.filter;
  std::string header = "{\"version\":";
  AppendJsonString(header, lists.version);
  header += ",\"hash\":\"fnv1a-32\",\"values\":" + std::to_string(lists.values) + "}";
  while (header.size() % 4) header += ' ';
  const std::array<const std::vector<std::uint32_t>*, 5> arrays = {
      &f.host, &f.full, &f.hostLiteral, &f.fullLiteral, &f.literalLengths};
  std::size_t words = 0;
  for (const auto* a : arrays) words += a->size();
  std::string b;
  b.reserve(8 + header.size() + 4 * (arrays.size() + words));
  b += "QLF1";
  AppendU32(b, static_cast<std::uint32_t>(header.size()));
  b += header;
  for (const auto* a : arrays) AppendU32(b, static_cast<std::uint32_t>(a->size()));
  for (const auto* a : arrays)
    for (const std::uint32_t v : *a) AppendU32(b, v);
  return b;
}

// The names: the version, the host and address arrays, what they leave out, and the excepted
// hosts that are plain host names (counted into lists.excepted).
std::string NamesBody(CompactLists& lists, const std::string& hosts, const std::string& addresses,
                      const std::vector<std::string_view>& excepted) {
  std::string n;
  n.reserve(hosts.size() + addresses.size() + lists.version.size() + 96);
  n = "{\"version\":";
  AppendJsonString(n, lists.version);
  n += ",\"hosts\":[" + hosts + "],\"addresses\":[" + addresses +
       "],\"left\":" + std::to_string(lists.left) + ",\"excepted\":[";
  for (const std::string_view host : excepted) {
    if (!IsPlainHostName(host)) continue;
    if (lists.excepted++ > 0) n += ',';
    AppendJsonString(n, AsciiLower(host));
  }
  n += "]}";
  return n;
}

}  // namespace

std::uint32_t FilterKeyHash(std::string_view bytes) {
  std::uint32_t h = kFnv1a32Offset;
  for (const char c : bytes) h = Fnv1a32Step(h, c);
  return h;
}

std::optional<std::string_view> FilterKeyOf(std::string_view value) {
  std::size_t first = std::string_view::npos;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (!IsEntrySeparator(value[i])) continue;
    if (first != std::string_view::npos) return value.substr(0, i);
    first = i;
  }
  if (first == std::string_view::npos) return std::nullopt;
  return value.substr(0, first);
}

bool IsPlainHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (label == 0 || label > 63 || text[i - 1] == '-' || text[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

bool FilterMayMatch(const CompactFilter& filter, std::string_view full) {
  const std::size_t scheme = FindFirst(full, "://");
  if (scheme == std::string_view::npos) return false;
  const std::size_t hostBegin = scheme + 3;
  const std::size_t hostEnd = std::min(full.find('/', hostBegin), full.size());
  return AnyAtSeparators(full.substr(hostBegin, hostEnd - hostBegin), filter.host,
                         filter.hostLiteral, filter.literalLengths) ||
         AnyAtSeparators(full, filter.full, filter.fullLiteral, filter.literalLengths);
}

std::shared_ptr<const CompactLists> BuildCompactLists(
    const LoadedList& domains, const LoadedList& urls, std::string version,
    const std::vector<std::string_view>& excepted) {
  auto out = std::make_shared<CompactLists>();
  out->version = std::move(version);
  CompactBuilder builder(*out);
  builder.AddDomains(domains);
  builder.AddUrls(urls);
  builder.SortFilter();
  out->filterBody = FilterBody(*out);
  out->namesBody = NamesBody(*out, builder.Hosts(), builder.Addresses(), excepted);
  return out;
}

}  // namespace ql
