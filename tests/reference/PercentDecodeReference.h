// Percent decoding exactly as defined, pass by pass: for every byte value B from 10 to 255, every
// "%" + upper-case hex(B) is replaced by B, then every "%" + lower-case hex(B). Each pass is a
// replace-all that scans left to right and does not rescan what it put in. 492 passes over the
// text: the yardstick that the product's decoder is compared with, never shipped.
#pragma once

#include <string>
#include <string_view>

namespace ql::reference {

inline std::string ReplaceEvery(std::string_view s, std::string_view pattern, char c) {
  std::string r;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = s.find(pattern, i);
    if (j == std::string_view::npos) break;
    r.append(s.substr(i, j - i));
    r.push_back(c);
    i = j + pattern.size();
  }
  r.append(s.substr(i));
  return r;
}

inline std::string PercentDecodeLiteral(std::string_view s) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string r(s);
  for (int b = 10; b <= 255; ++b) {
    const char c = static_cast<char>(b);
    r = ReplaceEvery(r, std::string{'%', kUpper[b >> 4], kUpper[b & 15]}, c);
    r = ReplaceEvery(r, std::string{'%', kLower[b >> 4], kLower[b & 15]}, c);
  }
  return r;
}

}  // namespace ql::reference
