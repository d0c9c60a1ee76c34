// What an answer or a log says without its times, which differ from run to run: every
// "Date: ...\r\n" header line and every "[yyyy-mm-dd hh:nn:ss] " stamp of a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql {

inline std::string Timeless(std::string_view text) {
  const auto stampChar = [](char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == ' ' || c == '-';
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 6) == "Date: ") {
      const std::size_t cr = text.find('\r', i);
      if (cr != std::string_view::npos && cr + 1 < text.size() && text[cr + 1] == '\n') {
        i = cr + 2;
        continue;
      }
    }
    if (text[i] == '[') {
      std::size_t j = i + 1;
      while (j < text.size() && stampChar(text[j])) ++j;
      if (j > i + 1 && j + 1 < text.size() && text[j] == ']' && text[j + 1] == ' ') {
        i = j + 2;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace ql
