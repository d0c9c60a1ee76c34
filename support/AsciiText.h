// ASCII-only text helpers shared by every module. The service's text is 8-bit; upper- and
// lower-casing touch only the letters a-z / A-Z, never bytes above 0x7F, whatever the locale.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsAsciiLetterOrDigit(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c);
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

// ---------------------------------------------------------------------------------------------
// Decimal numbers

// The value of text made of decimal digits alone ("0" to "9", at least one; leading zeros are
// digits like any other) when it is at most max; nothing for anything else: empty text, a sign,
// a blank or any other byte, or a value over max however many digits it has.
constexpr std::optional<std::uint64_t> ParseDecimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The value of text made of hex digits alone (either case, at least one, no "0x") when it is at
// most max; nothing for anything else.
constexpr std::optional<std::uint64_t> ParseHex(std::string_view text,
                                                std::uint64_t max = UINT64_MAX);

// The same when the value is also at least low: an option or setting with a range.
constexpr std::optional<std::uint64_t> ParseDecimalIn(std::string_view text, std::uint64_t low,
                                                      std::uint64_t high) {
  const std::optional<std::uint64_t> value = ParseDecimal(text, high);
  if (!value || *value < low) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Hex digits

enum class HexCase { kUpper, kLower };

constexpr char HexDigit(unsigned value, HexCase digits) {
  return (digits == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}

// The value of a hex digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::optional<std::uint64_t> ParseHex(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int value16 = HexDigitValue(c);
    if (value16 < 0) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(value16);
    if (digit > max || value > (max - digit) / 16) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// Appends the byte's two hex digits, high nibble first.
inline void AppendHexByte(std::string& out, unsigned char byte, HexCase digits) {
  out += HexDigit(byte >> 4, digits);
  out += HexDigit(byte, digits);
}

// Two hex digits per byte.
inline std::string HexText(std::string_view bytes, HexCase digits) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c), digits);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Escaping bytes for one-line output

// A control byte: below 0x20, or DEL.
constexpr bool IsAsciiControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// How EscapeBytes writes one byte: as it is, as "\x" and two hex digits, or as "\" and a letter.
struct ByteEscape {
  enum Kind { kKeep, kHex, kNamed } kind = kKeep;
  char letter = '\0';
};

// The text with each byte written as rule(byte) says; hex escapes in the given case. Every
// escaper of ours is one rule: the daemon log's, the registry tool's, the explain and check
// tools' output.
template <class Rule>
std::string EscapeBytes(std::string_view text, Rule&& rule, HexCase digits) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const ByteEscape e = rule(byte);
    if (e.kind == ByteEscape::kKeep) {
      out += c;
    } else if (e.kind == ByteEscape::kHex) {
      out += "\\x";
      AppendHexByte(out, byte, digits);
    } else {
      out += '\\';
      out += e.letter;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Blanks and trimming

// A blank inside a line: space or tab.
constexpr bool IsAsciiBlank(char c) {
  return c == ' ' || c == '\t';
}

// A byte at or below the space: a blank, a line end or another control byte below 0x20.
constexpr bool IsAsciiSpaceOrControl(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The text without the bytes drop(byte) takes at its start and its end.
template <class Drop>
constexpr std::string_view TrimIf(std::string_view s, Drop&& drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// The text without blanks (spaces and tabs) at its start and its end.
constexpr std::string_view Trim(std::string_view s) {
  return TrimIf(s, IsAsciiBlank);
}

// The words of a line: the runs of bytes between blanks, in their order.
inline std::vector<std::string_view> BlankSeparatedWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsAsciiBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsAsciiBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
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
