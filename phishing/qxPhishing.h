// Phishing heuristics: the canonicalisation of a web address (percent escapes, numeric entities,
// international labels, look-alike characters), the brand and script tables, regular-expression
// matching, and the spoofing analysis that combines them.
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

#include "phishing/qxNeedleSet.h"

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

// Percent escapes of the byte values 10..255 replaced. Escapes are decoded in byte-value order,
// upper-case hex digits before lower-case ones, and a "%" that an escape produced can start a
// further escape that is decoded later in that order ("%2541" gives "A", "%2520" stays "%20").
// Escapes of bytes below 10 and escapes that mix letter cases ("%aB") stay as they are.
std::string PercentDecode(std::string_view s);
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
// The first "xn--" label of S decoded (when it holds a "-") and mapped to look-alike characters;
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

// True when Expression matches somewhere in Input. "$" matches at the very end only, "." matches
// any byte, "\d" is ASCII digits, and CaseInsensitive folds ASCII letters only. Raises
// ERegExprError for an expression that does not compile or a match that fails.
bool MatchRegExpr(std::string_view input, std::string_view expression, bool caseInsensitive);

// ---------------------------------------------------------------------------------------------
// Brand and script tables

// Appends the built-in rows, in order.
void AddDefaultBrandDomains(std::vector<std::string>& list);
void AddDefaultScriptPatterns(std::vector<std::string>& list);

// One step of the analysis as it ran, for tools that explain a verdict: the step's name, what it
// looked at (the decoded host, the brand domain, script key or pattern in play) and whether it
// fired. A trace holds the steps in order and ends with the step where the analysis stopped.
struct SpoofingStep {
  std::string_view name;
  std::string subject;
  bool fired = false;
};
using SpoofingTrace = std::vector<SpoofingStep>;

class PhishingTables;
namespace detail {
// The analysis with the percent decoder supplied, so that a reference decoder can be measured and
// compared in its place; CheckURLSpoofing passes PercentDecode. With a trace, every step taken is
// appended to it; without one, nothing of the trace is computed.
using PercentDecoder = std::string (*)(std::string_view);
bool CheckURLSpoofingWith(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                          PercentDecoder decoder, SpoofingTrace* trace = nullptr);
// The analysis itself, in a traced and an untraced instance.
template <class Trace>
struct SpoofingAnalysis;
}  // namespace detail

// An immutable set of the three tables, with what the analysis derives from them computed once
// (lower-cased names, compiled patterns). Share it through shared_ptr<const>; any number of
// analyses may read it at once.
class PhishingTables {
 public:
  // The lines are taken as they are; MakePhishingTables applies the list rules.
  PhishingTables(std::vector<std::string> brandDomains, std::vector<std::string> scriptSignatures,
                 std::vector<std::string> scriptPatterns);

  const std::vector<std::string>& BrandDomains() const { return brandDomains_; }
  const std::vector<std::string>& ScriptSignatures() const { return scriptSignatures_; }
  const std::vector<std::string>& ScriptPatterns() const { return scriptPatterns_; }

  // A line of BrandDomains has this name (ASCII case ignored); lines without "=" have no name.
  bool IsBrandDomain(std::string_view text) const;

 private:
  struct ScriptRule {
    std::size_t keyId;  // lower-cased key in needles_
    std::shared_ptr<const CompiledRegExpr> pattern;
    std::size_t line;  // in scriptPatterns_, for traces
  };

  template <class Trace>
  friend struct detail::SpoofingAnalysis;

  std::vector<std::string> brandDomains_;
  std::vector<std::string> scriptSignatures_;
  std::vector<std::string> scriptPatterns_;

  std::vector<std::string> brandLookup_;  // lower-cased names, sorted
  // Everything the scans look for, found in one pass over the address; the rows below refer
  // to it by id, in table order, leaving out rows that can never fire.
  NeedleSet needles_;
  std::vector<std::size_t> brandIds_;      // brand names as stored
  std::vector<std::size_t> signatureIds_;  // signature lines
  std::vector<ScriptRule> scriptRules_;    // rows with a key and a pattern that compiles
};

// Tables exactly as SetBrandDomains(goodBanks) and SetScriptPatterns(goodBankScripts) leave the
// process-wide ones: an empty list falls back to the built-in rows, then empty lines and lines
// starting "//" are removed, and brand lines without "=" get one appended.
PhishingTables MakePhishingTables(const std::vector<std::string>& goodBanks,
                                  const std::vector<std::string>& goodBankScripts);
// The built-in rows.
const PhishingTables& DefaultPhishingTables();

// ---------------------------------------------------------------------------------------------
// Process-wide tables. Each Set* publishes a new immutable table set; an analysis on the
// process-wide tables runs on the set that was current when it started.

std::shared_ptr<const PhishingTables> CurrentPhishingTables();
std::vector<std::string> BrandDomains();
std::vector<std::string> ScriptSignatures();
std::vector<std::string> ScriptPatterns();
void SetBrandDomains(const std::vector<std::string>& list);
void SetScriptPatterns(const std::vector<std::string>& list);

// ---------------------------------------------------------------------------------------------
// Analysis

// True when URL looks like a spoofed address of a brand site; Kind tells the trick. False with
// skNone otherwise, also for schemes other than http:// and https://. Letter case matters only
// to the percent decoding of the address as given; the engine gives it upper-cased.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind);
// The same analysis, appending each step it takes to trace (which it clears first). The verdict
// is the one the call without a trace gives.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingTrace& trace);
bool CheckURLSpoofing(std::string_view url, TSpoofingKind& kind);

}  // namespace ql
