#include "webtest/ExceptionList.h"

#include <algorithm>
#include <unordered_map>

#include "crypto/Fnv1a.h"
#include "support/AsciiText.h"
#include "webtest/ListFile.h"
#include "webtest/ListIndex.h"

namespace ql {
namespace {

constexpr std::uint32_t kEmptySlot = UINT32_MAX;

// Where the host part of an address ends (at "/", "?", "#", and with backslash at "\" too): a
// loop of its own, as find_first_of looks up each character in the set one call at a time.
std::size_t AuthorityEnd(std::string_view v, bool backslash) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '/' || c == '?' || c == '#' || (backslash && c == '\\')) return i;
  }
  return v.size();
}

// The length of "scheme://" at the start of text, or 0 when it begins with none.
std::size_t SchemeLength(std::string_view text) {
  const std::size_t p = FindFirst(text, "://");
  if (p == std::string_view::npos || p == 0) return 0;
  for (std::size_t i = 0; i < p; ++i) {
    const char c = text[i];
    if (!(IsAsciiLetter(c) || (i > 0 && (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.'))))
      return 0;
  }
  return p + 3;
}

// Whether host is a name of labels (letters, digits, "-", "_") or an IPv6 address in brackets.
bool GoodHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      const char u = AsciiUpper(c);
      return IsAsciiDigit(c) || (u >= 'A' && u <= 'F') || c == ':' || c == '.';
    });
  }
  if (host.front() == '.' || host.back() == '.') return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.' ? host[i - 1] == '.'
                 : !(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '_'))
      return false;
  }
  return true;
}

bool IsIpv4(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) { return IsAsciiDigit(c) || c == '.'; });
}

// An authority's host (without a final ".") and port (0 when none is given).
struct HostPort {
  std::string_view host;
  std::uint32_t port = 0;
};

// An authority cut into host and port ("host", "host:port", "[v6]:port"); nothing for an empty
// authority and when the port is no number from 1 to 65535.
std::optional<HostPort> HostAndPort(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  HostPort out{authority};
  const std::size_t colon = authority.rfind(':');
  const bool bracketed = authority.front() == '[' && authority.find(']') > colon;
  if (colon != std::string_view::npos && !bracketed) {
    out.host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    if (!digits.empty()) {  // "host:" names no port
      const std::optional<std::uint64_t> n = ParseDecimal(digits, 65535);
      if (!n || *n == 0) return std::nullopt;
      out.port = static_cast<std::uint32_t>(*n);
    }
  }
  if (!out.host.empty() && out.host.back() == '.') out.host.remove_suffix(1);
  return out;
}

// A path that a browser or server would not take as it is written: dot segments, encoded dots
// or separators, backslashes. One pass, up to the query or fragment.
bool Ambiguous(std::string_view path) {
  std::size_t segment = 0;  // where the current segment begins
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '/';
    if (c == '?' || c == '#') return Ambiguous(path.substr(0, i));
    if (c == '\\') return true;
    if (c == '%' && i + 2 < path.size()) {
      const char a = path[i + 1], b = AsciiUpper(path[i + 2]);
      if ((a == '2' && (b == 'E' || b == 'F')) || (a == '5' && b == 'C')) return true;
    }
    if (c != '/') continue;
    const std::string_view s = path.substr(segment, i - segment);
    if (s == "." || s == "..") return true;
    segment = i + 1;
  }
  return false;
}

// Whether an address's path (any case; with implicitSlash, a "/" stands before it) is covered
// by an entry's path (upper case, beginning with "/").
bool PathCovered(std::string_view entry, std::string_view path, bool implicitSlash) {
  std::string_view rest = entry;
  if (implicitSlash) rest.remove_prefix(1);  // the "/" the address leaves out
  if (path.size() < rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (AsciiUpper(path[i]) != rest[i]) return false;
  if (path.size() == rest.size()) return true;
  const char last = entry.back();
  if (last == '/' || last == '?' || last == '&' || last == '=' || last == '#') return true;
  const char next = path[rest.size()];
  return next == '/' || next == '?' || next == '#';
}

// One step of the hash of a host taken from its end, letters compared without regard to case.
constexpr std::uint64_t HashStep(std::uint64_t h, char c) {
  return Fnv1a64Step(h, static_cast<unsigned char>(AsciiUpper(c)));
}
std::uint64_t HostHash(std::uint64_t seed, std::string_view host) {
  std::uint64_t h = kFnv1a64Offset ^ seed;
  for (std::size_t i = host.size(); i-- > 0;) h = HashStep(h, host[i]);
  return IndexHashFinish(h);
}

// What a query asks about: its host (without a final "."), port, and for a URL its path; nothing
// when the query names no host. Whether the host is one that can be covered at all (GoodHost)
// is left to the caller, which asks it only of a host that some entry names.
struct QueryTarget {
  std::string_view host;
  std::uint32_t port = 0;
  std::string_view path;       // URL queries: the path with its query, from the host's end
  bool implicitSlash = false;  // the path is empty or begins with "?" or "#"
};

std::optional<QueryTarget> TargetOf(ExceptionQuery kind, std::string_view v) {
  QueryTarget t;
  if (kind == ExceptionQuery::kUrl) {
    const std::size_t scheme = SchemeLength(v);
    if (scheme == 0) return std::nullopt;
    v.remove_prefix(scheme);
  } else if (const std::size_t p = FindFirst(v, "://"); p != std::string_view::npos) {
    v.remove_prefix(p + 3);
  }
  const std::size_t end = AuthorityEnd(v, true);
  std::string_view authority = v.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (kind == ExceptionQuery::kCookie)
    while (!authority.empty() && authority.front() == '.') authority.remove_prefix(1);
  const std::optional<HostPort> hostPort = HostAndPort(authority);
  if (!hostPort || hostPort->host.empty()) return std::nullopt;
  t.host = hostPort->host;
  t.port = hostPort->port;
  if (kind == ExceptionQuery::kUrl) {
    t.path = v.substr(end);
    t.implicitSlash = t.path.empty() || t.path.front() == '?' || t.path.front() == '#';
  }
  return t;
}

}  // namespace

ExceptionList ExceptionList::FromText(std::string_view text) {
  ExceptionList list;
  list.seed_ = IndexHashSeed();
  std::unordered_map<std::string, std::uint32_t> hostNumbers;
  const auto append = [&list](std::string_view s) {
    const auto begin = static_cast<std::uint32_t>(list.text_.size());
    list.text_.append(s);
    return begin;
  };
  std::string buffer;
  std::uint32_t number = 0;
  ForEachListTextLine(text, [&](std::string_view line) {
    ++number;
    ListLineEntries(line, false, buffer, [&](const ListLine& l) {
      std::string_view v = l.value;  // upper case, "HTTP://" already gone
      v.remove_prefix(SchemeLength(v));
      const std::size_t end = AuthorityEnd(v, false);
      std::string_view authority = v.substr(0, end);
      const bool address = end < v.size();
      if (!address) {
        if (StartsWith(authority, "*.")) authority.remove_prefix(2);
        while (!authority.empty() && authority.front() == '.') authority.remove_prefix(1);
      }
      const std::optional<HostPort> hostPort = HostAndPort(authority);
      if (!hostPort || !GoodHost(hostPort->host) || (address && Ambiguous(v.substr(end)))) {
        list.ignored_.push_back(number);
        return;
      }
      const auto [host, port] = *hostPort;
      Entry e{};
      e.nameBegin = append(l.name);
      e.nameLength = static_cast<std::uint32_t>(l.name.size());
      e.valueBegin = append(v);
      e.valueLength = static_cast<std::uint32_t>(v.size());
      if (address) {
        const std::string_view path = v.substr(end);
        e.pathBegin = static_cast<std::uint32_t>(list.text_.size());
        if (path.front() != '/') list.text_ += '/';  // "host?q": the path "/?q"
        list.text_.append(path);
        e.pathLength = static_cast<std::uint32_t>(list.text_.size()) - e.pathBegin;
      }
      e.line = number;
      e.port = port;
      e.exact = IsIpv4(host) || host.front() == '[';
      auto [it, fresh] = hostNumbers.try_emplace(std::string(host),
                                                 static_cast<std::uint32_t>(list.hosts_.size()));
      if (fresh)
        list.hosts_.push_back(Host{append(host), static_cast<std::uint32_t>(host.size()), {}});
      e.host = it->second;
      list.hosts_[it->second].entries.push_back(static_cast<std::uint32_t>(list.entries_.size()));
      list.entries_.push_back(e);
    });
  });
  // The table of hosts, at most half full.
  if (list.hosts_.empty()) return list;
  std::size_t slots = 16;
  while (slots < list.hosts_.size() * 2) slots *= 2;
  list.slots_.assign(slots, Slot{0, kEmptySlot});
  for (std::uint32_t i = 0; i < list.hosts_.size(); ++i) {
    const Host& h = list.hosts_[i];
    const std::uint64_t hash =
        HostHash(list.seed_, std::string_view(list.text_).substr(h.begin, h.length));
    std::size_t s = hash & (slots - 1);
    while (list.slots_[s].host != kEmptySlot) s = (s + 1) & (slots - 1);
    list.slots_[s] = {static_cast<std::uint32_t>(hash >> 32), i};
  }
  return list;
}

std::vector<std::string> ExceptionList::Entries() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    const ExceptionEntry f = Found(e);
    out.push_back(std::string(f.name) + "=" + std::string(f.value));
  }
  return out;
}

std::vector<std::string_view> ExceptionList::NamedHosts() const {
  std::vector<std::string_view> out;
  std::vector<bool> named(hosts_.size(), false);
  for (const Entry& e : entries_) {
    if (e.pathLength != 0 || e.port != 0 || e.exact || named[e.host]) continue;
    named[e.host] = true;
    const Host& h = hosts_[e.host];
    out.push_back(std::string_view(text_).substr(h.begin, h.length));
  }
  return out;
}

ExceptionEntry ExceptionList::Found(const Entry& e) const {
  const std::string_view t = text_;
  return {t.substr(e.nameBegin, e.nameLength), t.substr(e.valueBegin, e.valueLength), e.line};
}

const ExceptionList::Host* ExceptionList::FindHost(std::uint64_t h, std::string_view host) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = h & mask; slots_[s].host != kEmptySlot; s = (s + 1) & mask) {
    if (slots_[s].tag != static_cast<std::uint32_t>(h >> 32)) continue;
    const Host& candidate = hosts_[slots_[s].host];
    if (candidate.length == host.size() &&
        AsciiEqualsIgnoreCase(std::string_view(text_).substr(candidate.begin, candidate.length),
                              host))
      return &candidate;
  }
  return nullptr;
}

const ExceptionList::Entry* ExceptionList::FirstFor(const Host& host, std::uint32_t port,
                                                    std::string_view path, bool implicitSlash,
                                                    bool exactHost, bool hostEntriesOnly) const {
  for (const std::uint32_t i : host.entries) {
    const Entry& e = entries_[i];
    if (e.port != 0 && e.port != port) continue;
    if (e.pathLength != 0) {
      const std::string_view entryPath = std::string_view(text_).substr(e.pathBegin, e.pathLength);
      if (exactHost && !hostEntriesOnly && PathCovered(entryPath, path, implicitSlash)) return &e;
      continue;
    }
    if (exactHost || !e.exact) return &e;
  }
  return nullptr;
}

std::optional<ExceptionEntry> ExceptionList::Covering(ExceptionQuery kind,
                                                      std::string_view value) const {
  if (entries_.empty()) return std::nullopt;
  const std::optional<QueryTarget> t = TargetOf(kind, value);
  if (!t) return std::nullopt;
  // The host and each host above it, label by label, from one pass over the host from its end:
  // the host itself with every entry for it, the hosts above it with the host entries that
  // cover the hosts below them. The first entry of the file wins.
  // (An IP address names no host above it: its entries cover it alone, see FirstFor.)
  const std::string_view host = t->host;
  const Entry* best = nullptr;
  // Asked once some entry names the host or a host above it.
  bool checked = false, hostOnly = true;
  const std::size_t mask = slots_.size() - 1;
  // The hashes of a batch of hosts first, their slots fetched at once, then the look-ups: the
  // table is read while the lists have the cache, so its misses had better overlap.
  constexpr std::size_t kBatch = 16;
  struct Probe {
    std::uint64_t hash;
    std::size_t at;
  } probes[kBatch];
  std::size_t queued = 0;
  const auto lookUp = [&] {
    for (std::size_t p = 0; p < queued; ++p) {
      const std::size_t at = probes[p].at;
      const Host* found = FindHost(probes[p].hash, host.substr(at));
      if (found == nullptr) continue;
      if (!checked) {
        if (!GoodHost(host)) return false;
        checked = true;
        hostOnly = kind != ExceptionQuery::kUrl || Ambiguous(t->path);
      }
      const Entry* e = FirstFor(*found, t->port, t->path, t->implicitSlash, at == 0, hostOnly);
      if (e != nullptr && (best == nullptr || e < best)) best = e;
    }
    queued = 0;
    return true;
  };
  std::uint64_t h = kFnv1a64Offset ^ seed_;
  for (std::size_t i = host.size(); i-- > 0;) {
    h = HashStep(h, host[i]);
    if (i > 0 && host[i - 1] != '.') continue;
    const std::uint64_t finished = IndexHashFinish(h);
    __builtin_prefetch(&slots_[finished & mask]);
    probes[queued++] = {finished, i};
    if (queued == kBatch && !lookUp()) return std::nullopt;
  }
  if (!lookUp()) return std::nullopt;
  if (best == nullptr) return std::nullopt;
  return Found(*best);
}

}  // namespace ql
