// The spoofing analysis: whether a web address pretends to be a brand site, and by which trick.
// The address is decoded once (PercentDecode.h, numeric entities, international labels), then
// checked step by step against the brand and script tables (PhishingTables.h) until one fires;
// asked for every finding, the analysis runs every step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/PhishingTables.h"

namespace ql {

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

// One step of the analysis as it ran, for tools that explain a verdict: the step's name, what it
// looked at (the decoded host, the brand domain, script key or pattern in play) and whether it
// fired. A trace holds the steps in order and ends with the step where the analysis stopped.
struct SpoofingStep {
  std::string_view name;
  std::string subject;
  bool fired = false;
};
using SpoofingTrace = std::vector<SpoofingStep>;

// Where in an address a trick sits, by the parts a browser splits it into: the user
// information before "@", the host (with its port), the path, the query after "?" and the
// fragment after "#". Positions are taken in the decoded address, the parts from the address as
// given (an escaped "?" or "#" starts nothing).
enum class TrickPlace : std::uint8_t { kHost, kUser, kPath, kQuery, kFragment };

std::string_view TrickPlaceName(TrickPlace place);

// What one step of the analysis found: the kind it reports, the table row in play as the table
// holds it (a brand domain's name, a script key or a script signature; empty when the step
// involves none), and where in the address that sits.
struct SpoofingFinding {
  TSpoofingKind kind = TSpoofingKind::skNone;
  std::string brand;
  TrickPlace place = TrickPlace::kHost;
  // Cross site: the host of the address the brand's link carries, and whether its base domain
  // is a brand domain itself.
  std::string carried;
  bool carriedIsBrand = false;
  // International labels and numeric entities: whether decoding changed the host (false when
  // the host is the brand's own and the marker stood elsewhere in the address).
  bool hostDisguised = false;
};
// Every step that fires, in step order. Where a step finds several rows, its finding is the
// first row that sits before the query and fragment, or else the first row.
using SpoofingFindings = std::vector<SpoofingFinding>;

namespace detail {
// The analysis with the percent decoder supplied, so that a reference decoder can be measured and
// compared in its place; CheckURLSpoofing passes PercentDecode. With a trace, every step taken is
// appended to it; without one, nothing of the trace is computed. With findings (and no trace),
// the analysis goes on past the step that fired and reports every step that fires; the kind
// and the result stay those of the first.
using PercentDecoder = std::string (*)(std::string_view);
bool CheckURLSpoofingWith(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                          PercentDecoder decoder, SpoofingTrace* trace = nullptr,
                          SpoofingFindings* findings = nullptr);
}  // namespace detail

// True when url looks like a spoofed address of a brand site; kind tells the trick. False with
// skNone otherwise, also for schemes other than http:// and https://. Letter case matters only
// to the percent decoding of the address as given; the engine gives it upper-cased.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind);
// The same analysis, appending each step it takes to trace (which it clears first). The verdict
// is the one the call without a trace gives.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingTrace& trace);
bool CheckURLSpoofing(std::string_view url, TSpoofingKind& kind);
// The same analysis, reporting into findings (which it clears first) every step that fires, the
// first of them being the one that gives kind.
bool CheckURLSpoofing(const PhishingTables& tables, std::string_view url, TSpoofingKind& kind,
                      SpoofingFindings& findings);

}  // namespace ql
