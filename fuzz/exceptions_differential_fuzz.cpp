// The exceptions' table of hosts against the plain scan of every entry by its rules: a random
// exceptions list and random queries of the three kinds; every query must be covered by the
// same entry (or by none) in both.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FoldText.h"
#include "tests/reference/ExceptionReference.h"
#include "webtest/ExceptionList.h"

using namespace ql;

namespace {

// What hosts, ports and paths are made of.
constexpr char kAlphabet[] = "ab.c/=\nw.x/:@?\r#*%2E\\1:8=&A.";

std::string Fold(const std::string& raw) {
  return fuzz::FoldOnto(raw, kAlphabet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = Fold(in.ConsumeRandomLengthString(512));
  const ExceptionList list = ExceptionList::FromText(text);
  const reference::ExceptionReference ref(text);
  static const char* const kFronts[] = {"http://", "", "HTTPS://", "x://"};
  while (in.remaining_bytes() > 0) {
    const auto kind = static_cast<ExceptionQuery>(in.ConsumeIntegralInRange(0, 2));
    const std::string value =
        kFronts[in.ConsumeIntegralInRange(0, 3)] + Fold(in.ConsumeRandomLengthString(64));
    const std::optional<ExceptionEntry> e = list.Covering(kind, value);
    const std::size_t want = ref.CoveringLine(kind, value);
    if ((e ? e->line : 0) != want) {
      std::fprintf(stderr, "kind %d query \"%s\": line %zu, the plain scan line %zu\nlist:\n%s\n",
                   static_cast<int>(kind), value.c_str(), e ? e->line : 0, want, text.c_str());
      std::abort();
    }
  }
  return 0;
}
