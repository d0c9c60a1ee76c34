// TPunyClass::Decode on arbitrary 16-bit text (the input bytes taken in pairs) and on bytes
// widened one by one, as the address analysis widens a label. Besides the sanitizers' findings,
// what every result must satisfy: a decoded label keeps the basic part before the last "-" in
// front (insertions may come before it, never inside it), everything else in it is non-basic,
// and it is never longer than its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "phishing/puny.h"

namespace {

void Check(const std::u16string& input) {
  const std::u16string output = ql::TPunyClass::Decode(input);
  if (output.empty()) return;
  if (output.size() > input.size()) std::abort();
  const std::size_t b = input.rfind(u'-');
  const std::u16string basic = b == std::u16string::npos ? std::u16string() : input.substr(0, b);
  // The basic characters appear in order; the others are exactly the decoded, non-basic ones.
  std::u16string basicSeen;
  for (char16_t c : output) {
    if (c < 128) basicSeen.push_back(c);
  }
  if (basicSeen != basic) std::abort();
  const auto nonBasic =
      std::count_if(output.begin(), output.end(), [](char16_t c) { return c >= 128; });
  if (static_cast<std::size_t>(nonBasic) + basic.size() != output.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string pairs;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    pairs.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  Check(pairs);
  std::u16string bytes(data, data + size);
  Check(bytes);
  return 0;
}
