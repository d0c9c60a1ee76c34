// Fuzz input folded onto a small alphabet, so that what a target builds (list entries, hosts,
// paths) and what it asks about meet often instead of almost never.
#pragma once

#include <cstddef>
#include <string>

namespace ql::fuzz {

// Every byte of raw replaced by a letter of alphabet (a string literal), picked by its value.
template <std::size_t N>
std::string FoldOnto(const std::string& raw, const char (&alphabet)[N]) {
  static_assert(N > 1, "an alphabet of one letter at least");
  std::string s = raw;
  for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % (N - 1)];
  return s;
}

}  // namespace ql::fuzz
