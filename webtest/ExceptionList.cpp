#include "webtest/ExceptionList.h"

#include <algorithm>

#include "support/AsciiText.h"
#include "webtest/ListFile.h"

namespace ql {
namespace {

// The length of "scheme://" at the start of text (upper case), or 0 when it begins with none.
std::size_t SchemeLength(std::string_view text) {
  const std::size_t p = FindFirst(text, "://");
  if (p == std::string_view::npos || p == 0) return 0;
  for (std::size_t i = 0; i < p; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return 0;
  }
  return p + 3;
}

bool HostChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Whether host (upper case) is a name of labels or an IPv6 address in brackets.
bool GoodHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  }
  if (host.front() == '.' || host.back() == '.' || Contains(host, "..")) return false;
  return std::all_of(host.begin(), host.end(), HostChar);
}

bool IsIpv4(std::string_view host) {
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// An authority cut into host and port: "host", "host:port", "[v6]:port". False when the port
// is not digits.
bool SplitPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  host = authority;
  port = {};
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  if (authority.front() == '[' && authority.find(']') > colon) return true;  // inside brackets
  port = authority.substr(colon + 1);
  host = authority.substr(0, colon);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path of an address as a browser would send it: "/" before a query or fragment that
// follows the host directly.
std::string PathOf(std::string_view rest) {
  if (rest.empty() || rest.front() == '?' || rest.front() == '#') return "/" + std::string(rest);
  return std::string(rest);
}

// A path that a browser or server would not take as it is written: dot segments, encoded dots
// or separators, backslashes.
bool Ambiguous(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.find('\\') != std::string_view::npos || Contains(path, "%2E") || Contains(path, "%2F") ||
      Contains(path, "%5C"))
    return true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return true;
    pos = end + 1;
  }
  return false;
}

// Whether an address's path is covered by an entry's path.
bool PathCovered(std::string_view entry, std::string_view path) {
  if (!StartsWith(path, entry)) return false;
  if (path.size() == entry.size()) return true;
  const char last = entry.back();
  if (last == '/' || last == '?' || last == '&' || last == '=' || last == '#') return true;
  const char next = path[entry.size()];
  return next == '/' || next == '?' || next == '#';
}

// What a query asks about: its host (upper case, without a final "."), port, and for a URL its
// path; nothing when the query names no host that could be covered.
struct QueryTarget {
  std::string_view host;
  std::string_view port;
  std::string path;  // URL queries: the path with its query; empty otherwise
  bool pathUsable = false;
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
  const std::size_t end = std::min(v.find_first_of("/?#\\"), v.size());
  std::string_view authority = v.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (kind == ExceptionQuery::kCookie)
    while (!authority.empty() && authority.front() == '.') authority.remove_prefix(1);
  if (authority.empty() || !SplitPort(authority, t.host, t.port)) return std::nullopt;
  if (!t.host.empty() && t.host.back() == '.') t.host.remove_suffix(1);
  if (!GoodHost(t.host)) return std::nullopt;
  if (kind == ExceptionQuery::kUrl) {
    t.path = PathOf(v.substr(end));
    t.pathUsable = !Ambiguous(t.path);
  }
  return t;
}

}  // namespace

ExceptionList ExceptionList::FromText(std::string_view text) {
  ExceptionList list;
  std::string buffer;
  std::uint32_t number = 0;
  ForEachListTextLine(text, [&](std::string_view line) {
    ++number;
    ListLineEntries(line, false, buffer, [&](const ListLine& l) {
      std::string_view v = l.value;  // upper case, "HTTP://" already gone
      v.remove_prefix(SchemeLength(v));
      const std::size_t end = std::min(v.find_first_of("/?#"), v.size());
      std::string_view authority = v.substr(0, end);
      const bool address = end < v.size();
      if (!address) {
        if (StartsWith(authority, "*.")) authority.remove_prefix(2);
        while (!authority.empty() && authority.front() == '.') authority.remove_prefix(1);
      }
      std::string_view host, port;
      const bool split = !authority.empty() && SplitPort(authority, host, port);
      if (split && !host.empty() && host.back() == '.') host.remove_suffix(1);
      if (!split || !GoodHost(host)) {
        ++list.ignored_;
        return;
      }
      Entry e{};
      e.nameBegin = static_cast<std::uint32_t>(list.text_.size());
      e.nameLength = static_cast<std::uint32_t>(l.name.size());
      list.text_.append(l.name);
      e.valueBegin = static_cast<std::uint32_t>(list.text_.size());
      e.valueLength = static_cast<std::uint32_t>(v.size());
      list.text_.append(v);
      e.line = number;
      e.port = std::string(port);
      if (address) e.path = PathOf(v.substr(end));
      e.exact = address || IsIpv4(host) || host.front() == '[';
      list.byHost_[std::string(host)].push_back(static_cast<std::uint32_t>(list.entries_.size()));
      list.entries_.push_back(std::move(e));
    });
  });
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

ExceptionEntry ExceptionList::Found(const Entry& e) const {
  const std::string_view t = text_;
  return {t.substr(e.nameBegin, e.nameLength), t.substr(e.valueBegin, e.valueLength), e.line};
}

const ExceptionList::Entry* ExceptionList::FirstFor(std::string_view host, std::string_view port,
                                                    std::string_view path, bool exactHost,
                                                    bool hostEntriesOnly) const {
  const auto it = byHost_.find(std::string(host));
  if (it == byHost_.end()) return nullptr;
  for (const std::uint32_t i : it->second) {
    const Entry& e = entries_[i];
    if (!e.port.empty() && e.port != port) continue;
    if (!e.path.empty()) {
      if (!hostEntriesOnly && PathCovered(e.path, path)) return &e;
      continue;
    }
    if (exactHost || !e.exact) return &e;
  }
  return nullptr;
}

std::optional<ExceptionEntry> ExceptionList::Covering(ExceptionQuery kind,
                                                      std::string_view value) const {
  if (entries_.empty()) return std::nullopt;
  const std::string upper = AsciiUpper(value);
  const std::optional<QueryTarget> t = TargetOf(kind, upper);
  if (!t) return std::nullopt;
  // The host itself (every entry for it), then each host above it, label by label (host
  // entries that cover the hosts below them). The first entry of the file wins.
  const bool hostOnly = kind != ExceptionQuery::kUrl || !t->pathUsable;
  const Entry* best = FirstFor(t->host, t->port, t->path, true, hostOnly);
  if (t->host.front() != '[' && !IsIpv4(t->host)) {
    for (std::size_t dot = t->host.find('.'); dot != std::string_view::npos;
         dot = t->host.find('.', dot + 1)) {
      const Entry* e = FirstFor(t->host.substr(dot + 1), t->port, {}, false, true);
      if (e != nullptr && (best == nullptr || e < best)) best = e;
    }
  }
  if (best == nullptr) return std::nullopt;
  return Found(*best);
}

}  // namespace ql
