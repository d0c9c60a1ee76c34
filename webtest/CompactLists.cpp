#include "webtest/CompactLists.h"

#include <algorithm>
#include <array>

#include "support/AsciiText.h"
#include "webtest/ListSnapshot.h"

namespace ql {

namespace {

constexpr bool IsSeparator(char c) {
  return c == '.' || c == '/';
}

void SortUnique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.shrink_to_fit();
}

bool Holds(const std::vector<std::uint32_t>& sorted, std::uint32_t h) {
  return std::binary_search(sorted.begin(), sorted.end(), h);
}

// Whether any key or literal of the two sets stands at a separator of text.
bool AnyAtSeparators(std::string_view text, const std::vector<std::uint32_t>& keys,
                     const std::vector<std::uint32_t>& literals,
                     const std::vector<std::uint32_t>& lengths) {
  constexpr std::uint32_t kBasis = 2166136261u, kPrime = 16777619u;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (!IsSeparator(text[p])) continue;
    std::uint32_t h = kBasis;
    int ends = 0;
    std::size_t next = 0;  // the next literal length to test
    for (std::size_t i = p; i < text.size() && ends < 2; ++i) {
      if (i > p && IsSeparator(text[i])) {
        if (Holds(keys, h)) return true;
        ++ends;
      }
      h = (h ^ static_cast<unsigned char>(text[i])) * kPrime;
      if (ends == 0) {
        const std::size_t length = i - p + 1;
        while (next < lengths.size() && lengths[next] < length) ++next;
        if (next < lengths.size() && lengths[next] == length && Holds(literals, h)) return true;
      }
    }
  }
  return false;
}

// Appends text as the body of a JSON string (the texts here are printable ASCII).
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Whether a browser's rules can take the text as a part of an address: printable ASCII without
// the characters their patterns give a meaning of their own ("*", "^", "|").
bool FitsAddressRule(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '*' && c != '^' && c != '|';
  });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void AppendU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::uint32_t FilterKeyHash(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

std::optional<std::string_view> FilterKeyOf(std::string_view value) {
  std::size_t first = std::string_view::npos;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (!IsSeparator(value[i])) continue;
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
  CompactFilter& f = out->filter;

  std::string hosts, addresses;
  const auto addAddress = [&](std::string_view value) {
    if (!FitsAddressRule(value)) {
      ++out->left;
      return;
    }
    if (out->addresses++) addresses += ',';
    AppendJsonString(addresses, Lower(value));
  };
  const auto addToFilter = [&](std::string_view value, bool hostOnly) {
    ++out->values;
    if (const auto key = FilterKeyOf(value)) {
      (hostOnly ? f.host : f.full).push_back(FilterKeyHash(*key));
    } else {
      (hostOnly ? f.hostLiteral : f.fullLiteral).push_back(FilterKeyHash(value));
      f.literalLengths.push_back(static_cast<std::uint32_t>(value.size()));
    }
  };

  // A listed domain comes as "." and the name, compared with the host, then "/" and the name:
  // a browser's host rule says both where they stand at the host (not where "/" and the name
  // stand in the path). A "." form alone (a value listed with its dot) is no host rule: the
  // host itself is not listed, only those below it.
  std::string pending;  // a "." form that waits for its "/" form
  const auto flush = [&] {
    if (!pending.empty()) addAddress(pending);
    pending.clear();
  };
  domains.ForEachValue([&](std::string_view value, bool hostOnly) {
    addToFilter(value, hostOnly);
    const std::string_view rest = value.substr(1);
    if (value[0] == '/' && !pending.empty() && rest == std::string_view(pending).substr(1)) {
      if (out->hosts++) hosts += ',';
      AppendJsonString(hosts, Lower(rest));
      pending.clear();
      return;
    }
    flush();
    if (value[0] == '.' && hostOnly && IsPlainHostName(rest)) {
      pending.assign(value);
    } else {
      addAddress(value);
    }
  });
  flush();
  urls.ForEachValue([&](std::string_view value, bool hostOnly) {
    addToFilter(value, hostOnly);
    addAddress(value);
  });
  for (auto* v : {&f.host, &f.full, &f.hostLiteral, &f.fullLiteral, &f.literalLengths})
    SortUnique(*v);

  // The filter: "QLF1", the length of a JSON header (padded with spaces to four bytes), the
  // header, the counts of the five arrays and the arrays, every number 32 bits little-endian.
  std::string header = "{\"version\":";
  AppendJsonString(header, out->version);
  header += ",\"hash\":\"fnv1a-32\",\"values\":" + std::to_string(out->values) + "}";
  while (header.size() % 4) header += ' ';
  std::string& b = out->filterBody;
  const std::array<const std::vector<std::uint32_t>*, 5> arrays = {
      &f.host, &f.full, &f.hostLiteral, &f.fullLiteral, &f.literalLengths};
  std::size_t words = 0;
  for (const auto* a : arrays) words += a->size();
  b.reserve(8 + header.size() + 4 * (arrays.size() + words));
  b += "QLF1";
  AppendU32(b, static_cast<std::uint32_t>(header.size()));
  b += header;
  for (const auto* a : arrays) AppendU32(b, static_cast<std::uint32_t>(a->size()));
  for (const auto* a : arrays)
    for (const std::uint32_t v : *a) AppendU32(b, v);

  std::string& n = out->namesBody;
  n.reserve(hosts.size() + addresses.size() + out->version.size() + 96);
  n = "{\"version\":";
  AppendJsonString(n, out->version);
  n += ",\"hosts\":[" + hosts + "],\"addresses\":[" + addresses +
       "],\"left\":" + std::to_string(out->left) + ",\"excepted\":[";
  for (const std::string_view host : excepted) {
    const std::string lower = AsciiLower(host);
    if (!IsPlainHostName(host)) continue;
    if (out->excepted++ > 0) n += ',';
    AppendJsonString(n, lower);
  }
  n += "]}";
  return out;
}

}  // namespace ql
