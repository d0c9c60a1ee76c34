// CheckURLSpoofing on arbitrary addresses, with the built-in tables and with tables made from
// the input itself. Besides the sanitizers' findings: the verdict equals that of the
// step-by-step form of the analysis, the result agrees with the kind, skIDN is never reported,
// asking for the findings changes nothing, and, for addresses without escapes, the upper- and
// lower-cased spellings get its verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/qxPhishing.h"
#include "support/AsciiText.h"
#include "tests/reference/SpoofingReference.h"

namespace {

ql::TSpoofingKind Verdict(const ql::PhishingTables& tables, std::string_view url) {
  ql::TSpoofingKind kind = ql::TSpoofingKind::skIDN;
  const bool suspect = ql::CheckURLSpoofing(tables, url, kind);
  if (suspect != (kind != ql::TSpoofingKind::skNone) || kind == ql::TSpoofingKind::skIDN)
    std::abort();
  // Asking for the findings changes no verdict, and the first finding is the verdict's.
  ql::TSpoofingKind reported = ql::TSpoofingKind::skIDN;
  ql::SpoofingFindings findings;
  if (ql::CheckURLSpoofing(tables, url, reported, findings) != suspect || reported != kind ||
      findings.empty() == suspect || (suspect && findings.front().kind != kind))
    std::abort();
  return kind;
}

void Check(const ql::PhishingTables& tables, std::string_view url) {
  const ql::TSpoofingKind kind = Verdict(tables, url);
  ql::TSpoofingKind literal;
  ql::reference::CheckURLSpoofingLiteral(tables, url, literal);
  if (literal != kind) std::abort();
  // Letter case matters only to percent decoding, so without a "%" every spelling agrees.
  if (url.find('%') == std::string_view::npos) {
    if (Verdict(tables, ql::AsciiUpper(url)) != kind) std::abort();
    if (Verdict(tables, ql::AsciiLower(url)) != kind) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ql::PhishingTables& tables = ql::DefaultPhishingTables();
  Check(tables, input);
  if (!ql::StartsWithIgnoreCase(input, "http://") && !ql::StartsWithIgnoreCase(input, "https://"))
    Check(tables, "http://" + std::string(input));

  // Tables from the input: its first line names a brand domain, its second is a script row
  // (a key, "=" and an expression), the rest is the address.
  const std::size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const ql::PhishingTables own =
      ql::MakePhishingTables({std::string(input.substr(0, first))},
                             {std::string(input.substr(first + 1, second - first - 1))});
  Check(own, "http://" + std::string(input.substr(second + 1)));
  return 0;
}
