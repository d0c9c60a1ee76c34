#include "phishing/TextHelpers.h"

#include <algorithm>

#include "phishing/PhishingText.h"
#include "phishing/Punycode.h"
#include "support/AsciiText.h"

namespace ql {

using phishing_text::BaseDomainView;
using phishing_text::ReplaceSharpS;

const std::array<TLookAlikeChar, 13> LookAlikeChars = {{
    {0x0430, "1072", 'a'},      // Cyrillic small letter a
    {0x10810, "67600", '8'},    // Cypriot syllable le
    {0x10833, "67635", 'I'},    // Cypriot syllable we
    {0x1D206, "119302", '3'},   // Greek vocal notation symbol-7
    {0x1D20C, "119308", 'W'},   // Greek vocal notation symbol-13
    {0x1D20D, "119309", 'V'},   // Greek vocal notation symbol-14
    {0x1D20F, "119311", '\\'},  // Greek vocal notation symbol-16
    {0x1D212, "119314", '7'},   // Greek vocal notation symbol-19
    {0x1D213, "119315", 'F'},   // Greek vocal notation symbol-20
    {0x1D216, "119318", 'R'},   // Greek vocal notation symbol-23
    {0x1D22A, "119338", 'L'},   // Greek instrumental notation symbol-23
    {0x1D23A, "119354", '/'},   // Greek instrumental notation symbol-47
    {0x1D23B, "119355", '\\'},  // Greek instrumental notation symbol-48
}};

namespace {

// Every non-overlapping occurrence of Pattern at or after From, left to right, replaced by C;
// what a replacement puts in is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view pattern, char c, std::size_t from = 0) {
  std::string r(s.substr(0, from));
  r.reserve(s.size());
  std::size_t i = from;
  for (;;) {
    const std::size_t j = FindFirst(s, pattern, i);
    if (j == std::string_view::npos) break;
    r.append(s.substr(i, j - i));
    r.push_back(c);
    i = j + pattern.size();
  }
  r.append(s.substr(i));
  return r;
}

}  // namespace

std::string ByteToHex(std::uint8_t b) {
  std::string out;
  AppendHexByte(out, b, HexCase::kUpper);
  return out;
}

bool IsDottedNumber(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool IsHostName(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

std::string NormalizeHost(std::string_view s) {
  const std::string lower = AsciiLower(s);
  std::string buffer;
  return std::string(ReplaceSharpS(lower, buffer));
}

std::string GetBaseDomain(std::string_view host) {
  return std::string(BaseDomainView(host));
}

std::string DecodeNumericEntities(std::string_view s) {
  std::string r(s);
  std::size_t from = 0;
  for (;;) {
    const std::size_t p = r.find("&#", from);
    if (p == std::string::npos) break;
    const std::size_t q = r.find(';', p + 3);
    if (q == std::string::npos) break;
    const std::string code = r.substr(p + 2, q - p - 2);
    char replacement = '?';
    for (const TLookAlikeChar& row : LookAlikeChars) {
      if (row.Decimal == code) {
        replacement = row.Ascii;
        break;
      }
    }
    // No "&#" stands before P, and a replacement character is never "&" or "#", so the text
    // before P holds no occurrence now and none later: searching can start at P.
    r = ReplaceAll(r, "&#" + code + ";", replacement, p);
    from = p;
  }
  return r;
}

char MapLookAlikeChar(char16_t c) {
  const auto code = static_cast<std::int32_t>(static_cast<std::uint16_t>(c));
  if (code < 256) return static_cast<char>(code);
  for (const TLookAlikeChar& row : LookAlikeChars)
    if (row.Code == code) return row.Ascii;
  return '?';
}

std::string WideToLookAlike(std::u16string_view w) {
  std::string r;
  r.reserve(w.size());
  for (char16_t c : w) r.push_back(MapLookAlikeChar(c));
  return r;
}

std::string DecodeIDNLabel(std::string_view s) {
  const std::size_t p = s.find("xn--");
  if (p == std::string_view::npos) return std::string(s);
  const std::string_view rest = s.substr(p + 4);
  const std::size_t dot = rest.find('.');
  const std::string_view label = rest.substr(0, dot);
  const std::string_view tail =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  std::string r(s.substr(0, p));
  if (label.find('-') != std::string_view::npos) {
    std::u16string wide;
    wide.reserve(label.size());
    for (char c : label) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    r += WideToLookAlike(TPunyClass::Decode(wide));
  } else {
    r += label;
  }
  r += tail;
  return r;
}

}  // namespace ql
