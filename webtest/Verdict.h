// The verdict on one query as a value: what the query asked, every list entry that matched, the
// trick the phishing analysis found, and what that means for a client. The engine's Judge makes
// it (WebAddressTest.h); PlainAnswerOf turns it into the design's routes' status and text, and
// VerdictJson (VerdictJson.h) into the verdict route's JSON. Nothing reads a verdict back out
// of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/SpoofingAnalysis.h"
#include "webtest/DetectionKind.h"

namespace ql {

// What a query asks, by its kind before the first "=".
enum class QueryKind : std::uint8_t {
  kNoEquals,  // no "=" at all
  kUnknown,   // a kind other than the three
  kCookie,
  kDomain,
  kUrl,
};

// The kind of a query "KIND=VALUE", by its KIND in any letter case.
QueryKind QueryKindOf(std::string_view query);

// A list entry that matched.
struct ListHit {
  TDetectionKind list = TDetectionKind::dkDomain;
  std::string product;    // the entry's name
  std::string entry;      // Name=Value as loaded
  std::string_view file;  // the list file, "Includes/Domains.wql" (text that lives for good)
  std::size_t line = 0;   // of the deciphered file, from 1; 0 when not known
  // The entry matched within the address's host itself (not its user part, not a "/" form met
  // in the path); always true for cookie and domain queries, which name a host.
  bool onHost = false;
};

// An exception entry that covered the query: then nothing else is reported.
struct ExceptionHit {
  std::string entry;
  std::string file;
  std::size_t line = 0;
};

// What a finding concerns, and what a client should do about it.
enum class Covers : std::uint8_t { kNone, kAddress, kHost };
enum class ClientAction : std::uint8_t { kAllow, kNotice, kBlock };

std::string_view CoversName(Covers covers);
std::string_view ClientActionName(ClientAction action);
// The trick kind's name on the verdict route: "cross-site", "login", "unicode", ...
std::string_view TrickKindName(TSpoofingKind kind);

struct Verdict {
  std::string query;  // as given: "url=http://..."
  QueryKind kind = QueryKind::kNoEquals;
  std::optional<ExceptionHit> exception;
  // Every list that matched, in the order the engine scans them.
  std::vector<ListHit> lists;
  // The first trick the analysis found: the one the design's routes name.
  TSpoofingKind spoofing = TSpoofingKind::skNone;
  // Every trick the analysis found, in its order (the first is spoofing's).
  SpoofingFindings findings;
  // The one finding that decides (Decide); empty when the analysis found nothing.
  std::optional<SpoofingFinding> trick;
  Covers covers = Covers::kNone;
  ClientAction action = ClientAction::kAllow;
};

// The answer of the design's routes to the query: the status code and the text.
struct PlainAnswer {
  int status = 404;
  std::string text;
};
PlainAnswer PlainAnswerOf(const Verdict& verdict);

// The product the design's routes name ("" when nothing was found).
std::string ProductOf(const Verdict& verdict);

// What the findings concern and what a client should do, in one place: sets trick, covers and
// action from the exception, the list hits and the analysis's findings.
void Decide(Verdict& verdict);

// The host the query names (AddressHost of its value); empty for a query without "=" or of an
// unknown kind. Made when asked for: the design's routes never need it.
std::string HostOf(const Verdict& verdict);

// The host within an address's authority (the text after the scheme's "//"), as a view of it:
// before the first "/", "?", "#" or "\\", without user information and port.
std::string_view HostProper(std::string_view authority);

// The host of an address as a browser would reach it: after the scheme's "//", before the first
// "/", "?", "#" or "\\", without user information, port or trailing dot, lower case. A text
// without "://" is taken as a host (a domain or cookie query).
std::string AddressHost(std::string_view value);

}  // namespace ql
