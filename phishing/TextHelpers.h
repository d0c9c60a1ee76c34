// Text helpers of the phishing analysis: host names and base domains, numeric entities,
// international labels and the look-alike characters they may hide.
//
// Text is 8-bit (bytes of a Latin-1 code page); case folding touches ASCII letters only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ql {

// Two upper-case hex digits, high nibble first.
std::string ByteToHex(std::uint8_t b);
// Only "." and "0".."9" (true for empty text).
bool IsDottedNumber(std::string_view s);
// Only ASCII letters, digits, "-", "." and "_", and at least one "." (false for empty text).
bool IsHostName(std::string_view s);
// ASCII lower-case, then every "\xDF" (sharp s) replaced by "ss".
std::string NormalizeHost(std::string_view s);
// The last two labels, or the last three when the second-to-last label is "co" and the last
// label has two characters; a host with fewer labels is returned whole.
std::string GetBaseDomain(std::string_view host);
// Decimal numeric entities spelled exactly as a look-alike code become that look-alike
// character; every other entity "&#...;" becomes "?".
std::string DecodeNumericEntities(std::string_view s);
// The first "xn--" label of s decoded (when it holds a "-") and mapped to look-alike characters;
// the "xn--" is dropped in every case. A label that fails to decode becomes empty.
std::string DecodeIDNLabel(std::string_view s);

struct TLookAlikeChar {
  std::int32_t Code;
  std::string_view Decimal;
  char Ascii;
};
extern const std::array<TLookAlikeChar, 13> LookAlikeChars;

// Codes below 256 map to themselves, look-alike codes to their ASCII character, others to "?".
char MapLookAlikeChar(char16_t c);
std::string WideToLookAlike(std::u16string_view w);

}  // namespace ql
