// The exceptions written out plainly: every entry taken apart on its own and compared with the
// query by its rules, the first entry of the file that covers it winning. The yardstick for
// ExceptionList's table of hosts in tests and fuzzing. Never shipped.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/AsciiText.h"
#include "webtest/ExceptionList.h"
#include "webtest/ListFile.h"

namespace ql::reference {

class ExceptionReference {
 public:
  explicit ExceptionReference(std::string_view text) {
    std::size_t number = 0;
    for (const std::string& line : SplitListText(text)) {
      ++number;
      if (StartsWith(line, "//")) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = AsciiUpper(std::string_view(line).substr(eq + 1));
      if (v.rfind("HTTP://", 0) == 0) v.erase(0, 7);  // as every list's loading does
      if (v.empty()) continue;
      if (const std::size_t s = SchemeEnd(v)) v.erase(0, s);
      Entry e;
      e.line = number;
      const std::size_t end = std::min(v.find_first_of("/?#"), v.size());
      std::string authority = v.substr(0, end);
      if (end < v.size()) {
        e.path = v.substr(end);
        if (e.path[0] != '/') e.path.insert(0, "/");
      } else {
        if (authority.rfind("*.", 0) == 0) authority.erase(0, 2);
        while (!authority.empty() && authority[0] == '.') authority.erase(0, 1);
      }
      if (!Split(authority, e.host, e.port) || (!e.path.empty() && Ambiguous(e.path))) continue;
      e.exact = e.host[0] == '[' || e.host.find_first_not_of("0123456789.") == std::string::npos;
      entries_.push_back(e);
    }
  }

  // The line of the first entry that covers the query, or 0.
  std::size_t CoveringLine(ExceptionQuery kind, std::string_view value) const {
    std::string v = AsciiUpper(value);
    if (kind == ExceptionQuery::kUrl) {
      const std::size_t s = SchemeEnd(v);
      if (s == 0) return 0;
      v.erase(0, s);
    } else if (const std::size_t p = v.find("://"); p != std::string::npos) {
      v.erase(0, p + 3);
    }
    const std::size_t end = std::min(v.find_first_of("/?#\\"), v.size());
    std::string authority = v.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
      authority.erase(0, at + 1);
    if (kind == ExceptionQuery::kCookie)
      while (!authority.empty() && authority[0] == '.') authority.erase(0, 1);
    std::string host, port;
    if (!Split(authority, host, port)) return 0;
    std::string path = v.substr(end);
    if (path.empty() || path[0] == '?' || path[0] == '#') path.insert(0, "/");
    const bool pathUsable = kind == ExceptionQuery::kUrl && !Ambiguous(path);
    for (const Entry& e : entries_) {
      if (!e.port.empty() && e.port != port) continue;
      if (!e.path.empty()) {
        if (pathUsable && host == e.host && PathCovered(e.path, path)) return e.line;
        continue;
      }
      const bool below = !e.exact && host.size() > e.host.size() &&
                         host.compare(host.size() - e.host.size(), e.host.size(), e.host) == 0 &&
                         host[host.size() - e.host.size() - 1] == '.';
      if (host == e.host || below) return e.line;
    }
    return 0;
  }

 private:
  struct Entry {
    std::size_t line = 0;
    std::string host, port, path;
    bool exact = false;
  };

  static std::size_t SchemeEnd(const std::string& v) {
    const std::size_t p = v.find("://");
    if (p == std::string::npos || p == 0 || !(v[0] >= 'A' && v[0] <= 'Z')) return 0;
    for (std::size_t i = 1; i < p; ++i)
      if (std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.").find(v[i]) ==
          std::string_view::npos)
        return 0;
    return p + 3;
  }
  // "host[:port]" into a good host (a final "." dropped) and its port as digits without
  // leading zeros ("" for none).
  static bool Split(std::string authority, std::string& host, std::string& port) {
    port.clear();
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && !(authority[0] == '[' && authority.find(']') > colon)) {
      std::string digits = authority.substr(colon + 1);
      authority.erase(colon);
      if (!digits.empty()) {
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        if (digits.size() > 5) return false;
        const unsigned long n = digits.empty() ? 0 : std::stoul(digits);
        if (n == 0 || n > 65535) return false;
        port = std::to_string(n);
      }
    }
    if (!authority.empty() && authority.back() == '.') authority.pop_back();
    host = authority;
    if (host.empty()) return false;
    if (host[0] == '[')
      return host.size() >= 3 && host.back() == ']' &&
             host.find_first_not_of("0123456789ABCDEF:.", 1) == host.size() - 1;
    return host[0] != '.' && host.back() != '.' && host.find("..") == std::string::npos &&
           host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
  }
  static bool Ambiguous(std::string path) {
    path = path.substr(0, path.find_first_of("?#"));
    if (path.find('\\') != std::string::npos || path.find("%2E") != std::string::npos ||
        path.find("%2F") != std::string::npos || path.find("%5C") != std::string::npos)
      return true;
    const std::string framed = path + "/";
    return framed.find("/./") != std::string::npos || framed.find("/../") != std::string::npos;
  }
  static bool PathCovered(const std::string& entry, const std::string& path) {
    if (path.compare(0, entry.size(), entry) != 0) return false;
    if (path.size() == entry.size()) return true;
    if (std::string_view("/?&=#").find(entry.back()) != std::string_view::npos) return true;
    return std::string_view("/?#").find(path[entry.size()]) != std::string_view::npos;
  }

  std::vector<Entry> entries_;
};

}  // namespace ql::reference
