// Views over host and address text that the phishing sources share (internal to phishing/).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql::phishing_text {

constexpr char kSharpS = '\xDF';

inline std::string_view CutBeforeSlash(std::string_view s) {
  return s.substr(0, s.find('/'));
}

// The name of a "name=value" line; false for a line without "=".
inline bool LineName(std::string_view line, std::string_view& name) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = line.substr(0, eq);
  return true;
}

// "\xDF" (sharp s) -> "ss" over text that is already lower-cased. Returns a view of s itself
// when there is nothing to replace (the common case), otherwise of buffer.
inline std::string_view ReplaceSharpS(std::string_view s, std::string& buffer) {
  if (s.find(kSharpS) == std::string_view::npos) return s;
  buffer.clear();
  for (char c : s) {
    if (c == kSharpS)
      buffer += "ss";
    else
      buffer.push_back(c);
  }
  return buffer;
}

// GetBaseDomain (TextHelpers.h) as a view of host.
inline std::string_view BaseDomainView(std::string_view host) {
  const std::size_t len = host.size();
  if (len < 5) return host;
  // The four characters ending two before the last one: ".co." in "x.co.uk".
  const std::size_t start = len >= 6 ? len - 6 : 0;
  const int labels = host.substr(start, 4) == ".co." ? 3 : 2;
  int dots = 0;
  for (std::size_t i = len; i-- > 0;) {
    if (host[i] == '.' && ++dots == labels) return i > 0 ? host.substr(i + 1) : host;
  }
  return host;
}

}  // namespace ql::phishing_text
