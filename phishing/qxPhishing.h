// Phishing heuristics: the canonicalisation of a web address (percent escapes in
// PercentDecode.h, numeric entities, international labels, look-alike characters), the brand and
// script tables (PhishingTables.h), regular-expression matching (RegExprCache.cpp), and the
// spoofing analysis that combines them (SpoofingAnalysis.cpp).
//
// Text is 8-bit (bytes of a Latin-1 code page); case folding touches ASCII letters only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/PercentDecode.h"
#include "phishing/PhishingTables.h"

namespace ql {

// ---------------------------------------------------------------------------------------------
// Verdicts

enum class TSpoofingKind : std::uint8_t {
  skNone,
  skCrossSite,
  skLogin,
  skIDN,  // never reported: international labels report skUnicode
  skUnicode,
  skSubdomain,
  skJavascript,
  skScriptName,
  skDomainInPath
};

extern const std::array<std::string_view, 9> SpoofingKindNames;

inline std::string_view SpoofingKindName(TSpoofingKind kind) {
  return SpoofingKindNames[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------------
// Text utilities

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

// ---------------------------------------------------------------------------------------------
// Regular expressions

// A bad expression, or a match that failed (for instance by hitting the backtracking limit).
class ERegExprError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A compiled expression. Compiled once per (expression, case mode) and shared by every thread;
// the match itself uses per-thread scratch data.
class CompiledRegExpr;

// True when expression matches somewhere in input. "$" matches at the very end only, "." matches
// any byte, "\d" is ASCII digits, and caseInsensitive folds ASCII letters only. Raises
// ERegExprError for an expression that does not compile or a match that fails.
bool MatchRegExpr(std::string_view input, std::string_view expression, bool caseInsensitive);

// One step of the analysis as it ran, for tools that explain a verdict: the step's name, what it
// looked at (the decoded host, the brand domain, script key or pattern in play) and whether it
// fired. A trace holds the steps in order and ends with the step where the analysis stopped.
struct SpoofingStep {
  std::string_view name;
  std::string subject;
  bool fired = false;
};
using SpoofingTrace = std::vector<SpoofingStep>;

namespace detail {
// The analysis with the percent decoder supplied, so that a reference decoder can be measured and
// compared in its place; CheckURLSpoofing passes PercentDecode. With a trace, every step taken is
// appended to it; without one, nothing of the trace is computed.
using PercentDecoder = std::string (*)(std::string_view);
bool CheckURLSpoofingWith(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                          PercentDecoder decoder, SpoofingTrace* trace = nullptr);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Analysis

// True when url looks like a spoofed address of a brand site; kind tells the trick. False with
// skNone otherwise, also for schemes other than http:// and https://. Letter case matters only
// to the percent decoding of the address as given; the engine gives it upper-cased.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind);
// The same analysis, appending each step it takes to trace (which it clears first). The verdict
// is the one the call without a trace gives.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingTrace& trace);
bool CheckURLSpoofing(std::string_view url, TSpoofingKind& kind);

}  // namespace ql
