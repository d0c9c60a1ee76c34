// Punycode decoder for international host labels (the text after "xn--", without dots).
//
// Works on 16-bit text: a decoded code point is stored as its low 16 bits, so code points above
// U+FFFF fold onto the Basic Multilingual Plane (and fail when they fold onto ASCII). Input that
// ends inside a variable-length integer is accepted as if the integer were complete. Mixed-case
// annotation is not supported: digit letters decode alike in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ql {

// The Punycode parameters and the bound of the overflow guards.
inline constexpr std::int32_t kPunyBase = 36;
inline constexpr std::int32_t kPunyTMin = 1;
inline constexpr std::int32_t kPunyTMax = 26;
inline constexpr std::int32_t kPunySkew = 38;
inline constexpr std::int32_t kPunyDamp = 700;
inline constexpr std::int32_t kPunyInitialBias = 72;
inline constexpr std::int32_t kPunyInitialN = 128;
inline constexpr std::int32_t kPunyMaxInt = 2147483647;
inline constexpr char16_t kPunyDelimiter = u'-';

// Stateless: every member is static, so an instance costs nothing and shares nothing.
class TPunyClass {
 public:
  // The decoded label, or empty text when input is not valid Punycode. Should anything else go
  // wrong while decoding (out of memory), input is returned unchanged instead.
  static std::u16string Decode(std::u16string_view input);

  // 0-based index of the last delimiter in text, npos when there is none.
  static std::size_t LastDelimiterPos(char16_t delimiter, std::u16string_view text);
  // The first character's code (unsigned 16-bit) is below bound; empty text counts as code 0.
  static bool IsBasic(std::u16string_view text, std::int32_t bound);
  // Code of the first character (0..65535), 0 for empty text.
  static std::int32_t FirstCharCode(std::u16string_view text);
  // A-Z / a-z give 0..25, 0-9 give 26..35; everything else gives kPunyBase (not a digit).
  static std::int32_t DecodeDigit(std::int32_t code);
  // Bias adaptation, integer division throughout.
  static std::int32_t Adapt(std::int32_t delta, std::int32_t numPoints, bool firstTime);
};

}  // namespace ql
