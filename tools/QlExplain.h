// qlcheck explain: the service's answer to a query and why. The answer (status and body) and the
// verdict behind it (the list entries found, with their file and line; the trick; what a client
// should do) come from the address test engine itself, with counting off; the deciphered list
// files give the text of each line found; the phishing analysis reports its steps through its
// trace.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/qxPhishing.h"
#include "webtest/WebAddressTest.h"

namespace ql {

// A list entry that matched: the list file (relative to the base folder, with the system's
// separators, as the service's messages name it), the line of the deciphered file it comes
// from (from 1), the entry as loaded (Name=Value) and that line.
struct ListMatch {
  TDetectionKind kind;
  std::string file;
  std::size_t line = 0;
  std::string entry;
  std::string text;
};

// The exception that covered a query: its file, its line (from 1), the entry as loaded
// (Name=Value) and that line of the file.
struct ExplainedException {
  std::string file;
  std::size_t line = 0;
  std::string entry;
  std::string text;
};

struct Explanation {
  std::string query;
  int status = 0;
  std::string body;
  // The entry whose product the answer names; none when the answer did not come from a list.
  std::optional<ListMatch> match;
  // Every list entry behind a verdict line of the answer ("domain=1", "url=1"), in list order.
  std::vector<ListMatch> lists;
  // The phishing analysis of a URL query, step by step; empty when it did not run.
  SpoofingTrace steps;
  // What the answer alone does not say: why a listed name was not found in this query's form.
  std::vector<std::string> notes;
  // The exception that covered the query: then no list is scanned and no analysis runs.
  std::optional<ExplainedException> exception;
  // The engine's verdict: what the answer is made from.
  Verdict verdict;
};

class Explainer {
 public:
  // Loads the list files as the engine does (settings.countDetections is ignored: never counts).
  explicit Explainer(WebAddressTestSettings settings);
  Explanation Explain(std::string_view query);

  // Lists that could not be read (a message each), for the caller to show once.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  // A list file's deciphered lines (none when it is not there); one that cannot be read adds
  // a warning and has none.
  std::vector<std::string> ListLines(std::string_view fileName);
  ListMatch MatchOf(const ListHit& hit) const;
  // Notes a domain query that is exactly a listed domain: found as a subdomain or in a URL.
  void NoteListedDomain(std::string_view given, std::string_view upper, Explanation& x) const;

  WebAddressTestSettings settings_;
  TWebAddressTest engine_;
  // The lines of each deciphered list file, for the text of an entry found.
  std::array<std::vector<std::string>, kDetectionKindCount> sourceLines_;
  std::vector<std::string> exceptionLines_;  // the exceptions file's lines
  // The phishing tables the engine derives from its good-bank lists.
  std::unique_ptr<const PhishingTables> tables_;
  std::vector<std::string> warnings_;
};

// One line of JSON for an explanation: query, status, body, match (null or file, line, entry,
// text), lists, action, covers, trick (null or kind, brand, where), steps (name, fired,
// subject), notes, exception (null or file, line, entry, text). The 8-bit texts are taken as
// Latin-1.
std::string ExplanationJson(const Explanation& e);
// The explanation for people: a few indented lines.
std::string ExplanationText(const Explanation& e);

// qlcheck explain [--base-dir DIR] [--list-key HEX] [--json] [QUERY...]; without queries, one
// per line of standard input. Returns the exit status.
int RunExplain(const std::vector<std::string_view>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace ql
