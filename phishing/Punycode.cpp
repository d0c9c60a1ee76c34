#include "phishing/Punycode.h"

#include <exception>

namespace ql {

namespace {

// Computations run in 64 bits so that the guards below can be written as exact products instead
// of quotients: for a positive divisor d, "x / d > y" over the reals is "x > y * d".
using Int = std::int64_t;

}  // namespace

std::size_t TPunyClass::LastDelimiterPos(char16_t delimiter, std::u16string_view text) {
  return text.rfind(delimiter);
}

bool TPunyClass::IsBasic(std::u16string_view text, std::int32_t bound) {
  return FirstCharCode(text) < bound;
}

std::int32_t TPunyClass::FirstCharCode(std::u16string_view text) {
  return text.empty() ? 0 : static_cast<std::int32_t>(static_cast<std::uint16_t>(text.front()));
}

std::int32_t TPunyClass::DecodeDigit(std::int32_t code) {
  if (code >= '0' && code <= '9') return code - '0' + 26;
  if (code >= 'A' && code <= 'Z') return code - 'A';
  if (code >= 'a' && code <= 'z') return code - 'a';
  return kPunyBase;
}

std::int32_t TPunyClass::Adapt(std::int32_t delta, std::int32_t numPoints, bool firstTime) {
  Int d = firstTime ? delta / kPunyDamp : delta / 2;
  d += d / numPoints;
  Int k = 0;
  while (d > ((kPunyBase - kPunyTMin) * kPunyTMax) / 2) {
    d /= kPunyBase - kPunyTMin;
    k += kPunyBase;
  }
  return static_cast<std::int32_t>(k + ((kPunyBase - kPunyTMin + 1) * d) / (d + kPunySkew));
}

std::u16string TPunyClass::Decode(std::u16string_view input) {
  try {
    Int n = kPunyInitialN;
    std::int32_t bias = kPunyInitialBias;
    Int i = 0;
    std::u16string output;

    const std::size_t b = LastDelimiterPos(kPunyDelimiter, input);
    std::size_t in = 0;
    if (b != std::u16string_view::npos) {
      for (std::size_t j = 0; j < b; ++j) {
        if (!IsBasic(input.substr(j, 1), kPunyInitialN)) return {};
        output.push_back(input[j]);
      }
      in = b + 1;
    }

    while (in < input.size()) {
      const Int oldi = i;
      Int w = 1;
      for (Int k = kPunyBase; k <= kPunyMaxInt && in < input.size(); k += kPunyBase) {
        const Int digit = DecodeDigit(FirstCharCode(input.substr(in, 1)));
        ++in;
        if (digit >= kPunyBase) return {};
        if (digit * w > kPunyMaxInt - i) return {};
        i += digit * w;
        const Int t = k <= bias ? kPunyTMin : (k >= bias + kPunyTMax ? kPunyTMax : k - bias);
        if (digit < t) break;
        if (w * (kPunyBase - t) > kPunyMaxInt) return {};
        w *= kPunyBase - t;
      }
      // Running out of input inside an integer is not a failure: what was read counts.
      const Int points = static_cast<Int>(output.size()) + 1;
      bias =
          Adapt(static_cast<std::int32_t>(i - oldi), static_cast<std::int32_t>(points), oldi == 0);
      if (i > (kPunyMaxInt - n) * points) return {};
      n += i / points;
      i %= points;
      const auto c = static_cast<char16_t>(static_cast<std::uint16_t>(n & 0xFFFF));
      if (static_cast<std::uint16_t>(c) < kPunyInitialN) return {};
      output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), c);
      ++i;
    }
    return output;
  } catch (const std::exception&) {
    return std::u16string(input);
  }
}

}  // namespace ql
