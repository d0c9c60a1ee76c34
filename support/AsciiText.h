// ASCII-only text helpers shared by every module. The service's text is 8-bit; upper- and
// lower-casing touch only the letters a-z / A-Z, never bytes above 0x7F, whatever the locale.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ql {

constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

inline std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

// Letters compared without regard to ASCII case; every other byte exactly.
inline bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Orders text by its ASCII-lower-cased bytes (unsigned), shorter first on a common prefix; text
// that differs only in ASCII case is equivalent.
struct AsciiCaseLess {
  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
      const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Prefix test without regard to ASCII case.
inline bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiEqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Byte search for the first occurrence; an empty needle occurs nowhere (npos), unlike
// std::string_view::find, which finds it at 0.
inline size_t FindFirst(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.empty()) return std::string_view::npos;
  return hay.find(needle, from);
}

inline bool Contains(std::string_view hay, std::string_view needle) {
  return FindFirst(hay, needle) != std::string_view::npos;
}

// Fills the "%s" of format with values, left to right, in one pass (a value that itself holds
// "%s" stays as it is; a "%s" without a value left stays too).
inline std::string FormatText(std::string_view format,
                              std::initializer_list<std::string_view> values) {
  std::string r;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != values.end()) {
      r += *next++;
      ++i;
    } else {
      r += format[i];
    }
  }
  return r;
}

}  // namespace ql
