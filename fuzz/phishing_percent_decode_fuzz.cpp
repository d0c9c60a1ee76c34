// PercentDecode against the pass-by-pass definition: the two must agree on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "phishing/qxPhishing.h"
#include "tests/reference/PercentDecodeReference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (ql::PercentDecode(input) != ql::reference::PercentDecodeLiteral(input)) std::abort();
  return 0;
}
