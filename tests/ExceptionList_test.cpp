/*
 * Tests that an ExceptionList built from text answers each query with the right entry, or with
 * none. Fixed tables of queries name the source line of the entry expected, so line numbers serve
 * as the identity of entries throughout. A randomised test then feeds the same text and queries to
 * the list and to a plain reference scan and requires equal lines. The last test reads the shipped
 * sample from the source tree, first as it stands and then with its commented examples turned into
 * real entries.
 */
#include "webtest/ExceptionList.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/reference/ExceptionReference.h"
#include "webtest/ListFile.h"

namespace ql {
namespace {

// The numbers in the trailing comments are the lines that kCoverCases expects, counted from 1 with
// comments and dropped lines included. A line inserted here shifts every expectation after it, so
// new entries belong at the end.
constexpr std::string_view kList =
    "// what the administrator lets through\r\n"  // 1
    "Intranet=intranet.example.org\r\n"           // 2
    "Docs=https://docs.example.org/public/\r\n"   // 3
    "Page=pages.example.org/page\r\n"             // 4
    "Query=search.example.org/find?q=\r\n"        // 5
    "Port=ports.example.org:8080\r\n"             // 6
    "Wild=*.wild.example.org\r\n"                 // 7
    "Ip=10.0.0.5\r\n"                             // 8
    "Bad=user@host.example.org\r\n"               // 9: no entry
    "Bad=/just/a/path\r\n"                        // 10: no entry
    "Bad=a..b.example\r\n"                        // 11: no entry
    "=unnamed.example.org\r\n"                    // 12
    "no equals sign at all\r\n";                  // 13: dropped like in every list

// Queries about kList and the line of the entry that covers each (0: none).
struct CoverCase {
  ExceptionQuery kind;
  std::string_view value;
  // Zero can stand for "not covered" because the lines of a list are counted from 1.
  std::size_t line;
};
using K = ExceptionQuery;
constexpr CoverCase kCoverCases[] = {
    // Host entries: the host and the hosts below it, label by label, under every scheme and
    // port, in any letter case.
    {K::kUrl, "http://intranet.example.org/", 2},
    {K::kUrl, "HTTPS://INTRANET.Example.Org/any/path?x=1#top", 2},
    {K::kUrl, "http://www.intranet.example.org", 2},
    {K::kUrl, "ftp://intranet.example.org/", 2},
    {K::kUrl, "http://intranet.example.org:8443/", 2},
    {K::kUrl, "http://intranet.example.org./", 2},
    {K::kUrl, "http://user:pw@intranet.example.org/", 2},
    {K::kUrl, "http://intranet.example.org?q", 2},
    {K::kUrl, "http://evilintranet.example.org/", 0},
    {K::kUrl, "http://example.org/", 0},
    {K::kUrl, "http://intranet.example.org.evil.test/", 0},
    // Only the host the address leads to counts.
    {K::kUrl, "http://intranet.example.org@evil.test/", 0},
    {K::kUrl, "http://evil.test\\@intranet.example.org/", 0},
    {K::kUrl, "http://evil.test/?u=http://intranet.example.org/", 0},
    {K::kUrl, "http://evil.test/intranet.example.org", 0},
    {K::kUrl, "http://intranet%2Eexample.org/", 0},
    {K::kUrl, "http://evil.test%2F.intranet.example.org/", 0},
    {K::kUrl, "javascript:alert('http://intranet.example.org/')", 0},
    {K::kUrl, "intranet.example.org", 0},
    {K::kUrl, "http://", 0},
    // Address entries: exactly their host, paths that begin with theirs at a boundary.
    {K::kUrl, "http://docs.example.org/public/guide.html", 3},
    {K::kUrl, "https://DOCS.example.org/PUBLIC/", 3},
    {K::kUrl, "http://docs.example.org/public", 0},
    {K::kUrl, "http://docs.example.org/private/", 0},
    {K::kUrl, "http://www.docs.example.org/public/x", 0},
    {K::kUrl, "http://docs.example.org/public/../private/", 0},
    {K::kUrl, "http://docs.example.org/public/%2e%2e/private", 0},
    {K::kUrl, "http://docs.example.org/public\\..\\private", 0},
    {K::kUrl, "http://pages.example.org/page", 4},
    {K::kUrl, "http://pages.example.org/page/x", 4},
    {K::kUrl, "http://pages.example.org/page?x=1", 4},
    {K::kUrl, "http://pages.example.org/page#top", 4},
    {K::kUrl, "http://pages.example.org/pages", 0},
    {K::kUrl, "http://search.example.org/find?q=anything", 5},
    {K::kUrl, "http://search.example.org/find?x=1", 0},
    // A port named by the entry must be the address's.
    {K::kUrl, "http://ports.example.org:8080/x", 6},
    {K::kUrl, "http://a.ports.example.org:8080/", 6},
    {K::kUrl, "http://ports.example.org/", 0},
    {K::kUrl, "http://ports.example.org:8081/", 0},
    {K::kUrl, "http://a.b.wild.example.org/", 7},
    {K::kUrl, "http://wild.example.org/", 7},
    // An IP address covers itself alone.
    {K::kUrl, "http://10.0.0.5/x", 8},
    {K::kUrl, "http://1.10.0.0.5/", 0},
    {K::kUrl, "http://host.unnamed.example.org/", 12},
    // Cookie domains and domains: host entries alone.
    {K::kCookie, "intranet.example.org", 2},
    {K::kCookie, ".intranet.example.org", 2},
    {K::kCookie, "www.intranet.example.org", 2},
    {K::kCookie, "http://user@a.intranet.example.org/x", 2},
    {K::kCookie, ".example.org", 0},
    {K::kCookie, "docs.example.org", 0},
    {K::kCookie, "ports.example.org", 0},
    {K::kCookie, "", 0},
    {K::kDomain, "intranet.example.org", 2},
    {K::kDomain, "host.intranet.example.org", 2},
    {K::kDomain, "http://intranet.example.org", 2},
    {K::kDomain, "evilintranet.example.org", 0},
    {K::kDomain, "intranet.example.org.evil.test", 0},
    {K::kDomain, "docs.example.org", 0},
};

// The expectations are non-fatal, so one run reports every failing row of the table, each with its
// query.
TEST(ExceptionList, CoversItsHostsAndAddressesAndNothingElse) {
  const ExceptionList list = ExceptionList::FromText(kList);
  for (const CoverCase& c : kCoverCases) {
    const std::optional<ExceptionEntry> e = list.Covering(c.kind, c.value);
    // An empty result is mapped to 0, so that "no entry" and a wrong entry are checked by the same
    // comparison.
    EXPECT_EQ(e ? e->line : 0, c.line) << c.value;
  }
  // The table compares lines only; this query checks the rest of the entry. The name comes back as
  // written, the value without its scheme and in capitals.
  const std::optional<ExceptionEntry> e =
      list.Covering(ExceptionQuery::kUrl, "http://docs.example.org/public/x");
  // Fatal, because the next lines read through the optional.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Docs");
  EXPECT_EQ(e->value, "DOCS.EXAMPLE.ORG/PUBLIC/");
  EXPECT_EQ(list.Ignored(), 3u);
  EXPECT_EQ(list.EntryCount(), 8u);
}

TEST(ExceptionList, TheFirstEntryOfTheFileThatCoversIsReported) {
  struct Case {
    std::string_view text, url;
    std::size_t line;
  } cases[] = {
      {"A=a.example/x\nB=a.example\n", "http://a.example/x", 1},
      {"A=a.example/x\nB=a.example\n", "http://a.example/y", 2},
      {"A=a.example\nB=a.example/x\n", "http://a.example/x", 1},
      {"Wide=example.org\nNarrow=intranet.example.org\n", "http://www.intranet.example.org/", 1},
      {"Narrow=intranet.example.org\nWide=example.org\n", "http://www.intranet.example.org/", 1},
      {"Port=a.example:81\nAny=a.example\n", "http://a.example:82/", 2},
      {"Twice=a.example\nTwice=a.example\n", "http://a.example/", 1},
  };
  for (const Case& c : cases) {
    // The list is a temporary that is gone after this statement; only the line number is read from
    // the result afterwards.
    const std::optional<ExceptionEntry> e =
        ExceptionList::FromText(c.text).Covering(ExceptionQuery::kUrl, c.url);
    EXPECT_EQ(e ? e->line : 0, c.line) << c.text << " " << c.url;
  }
}

TEST(ExceptionList, AListOfCommentsCoversNothing) {
  // The comment would be a valid entry without its slashes, so this fails if comment marks are not
  // honoured. Neither it nor the blank line counts as ignored.
  const ExceptionList list = ExceptionList::FromText("// Intranet=intranet.example.org\r\n\r\n");
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Ignored(), 0u);
  EXPECT_FALSE(list.Covering(ExceptionQuery::kUrl, "http://intranet.example.org/"));
  EXPECT_EQ(ExceptionList::FromText("A=http://a.example\nB=b.example/x\n").Entries(),
            (std::vector<std::string>{"A=A.EXAMPLE", "B=B.EXAMPLE/X"}));
}

// The table of hosts answers as the plain scan of every entry by its rules does, over random
// lists and queries made of a few labels, ports, paths and the characters that trip parsers.
TEST(ExceptionList, AgreesWithAPlainScanOverRandomListsAndQueries) {
  // The fixed seed makes a failure repeatable with the same build. Several draws below are
  // operands of one "+" expression, whose order of evaluation is left to the compiler, so another
  // compiler may produce other lists.
  std::mt19937 rng(20270104);
  // The pools must not be empty, since the size is the divisor.
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> labels = {"a", "b", "ab", "x1", "A", "10", "0"};
  // Repeated empty strings here and in the other pools are weights: three picks in eight give no
  // port. ":80" and ":080" differ only in a leading zero, and ":8x" is no number.
  const std::vector<std::string> ports = {"", "", "", ":80", ":080", ":", ":0", ":8x"};
  const std::vector<std::string> paths = {
      "",     "",      "/",     "/p",  "/p/", "/P?q=", "?q",  "#f",
      "/p/q", "/../p", "/p%2e", "/pq", "\\p", "/p?q",  "/p#", "/%2E%2E/"};
  const std::vector<std::string> schemes = {"", "http://", "HTTPS://", "ftp://", "x-y://", "1a://"};
  const std::vector<std::string> fronts = {"", "", "", "*.", ".", "user@", "[::1]", "a@b."};
  // Guards against a test that passes because both sides keep answering 0. The rounds make 300 *
  // 40 = 12000 queries, so the bound at the end asks that more than one in twelve be covered.
  int covered = 0;
  // One to four labels, and a trailing dot one time in eight.
  const auto host = [&] {
    std::string h = pick(labels);
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) h = pick(labels) + "." + h;
    return h + (rng() % 8 == 0 ? "." : "");
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::vector<std::string> named;  // hosts the list names, for queries that meet them
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      const int shape = static_cast<int>(rng() % 10);
      // Recorded before the shape is looked at, so hosts that stand only in a comment, or belong
      // to a line without an equals sign, are queried too.
      named.push_back(host());
      if (shape == 0) {
        text += "// a comment=" + named.back() + "\n";
      } else if (shape == 1) {
        text += "no equals\n";
      } else {
        // The countdown n gives each entry of a list its own name. Front and port are each drawn
        // one time in three and a path one time in two, which keeps many entries plain enough to
        // be met by a query.
        text += "E" + std::to_string(n) + "=" + pick(schemes) + (rng() % 3 ? "" : pick(fronts)) +
                named.back() + (rng() % 3 ? "" : pick(ports)) + (rng() % 2 ? "" : pick(paths)) +
                "\r\n";
      }
    }
    const ExceptionList list = ExceptionList::FromText(text);
    const reference::ExceptionReference ref(text);
    for (int q = 0; q < 40; ++q) {
      // Relies on the three kinds having the values 0 to 2; a kind added to the enum is not drawn
      // until the divisor grows.
      const auto kind = static_cast<ExceptionQuery>(rng() % 3);
      // The list may have no lines at all, so the emptiness test has to come before the pick.
      // Otherwise three queries in four reuse a host of the list.
      std::string h = named.empty() || rng() % 4 == 0 ? host() : pick(named);
      // An extra label in front makes hosts below an entry's host.
      if (rng() % 3 == 0) h = pick(labels) + "." + h;
      // Two paths in a row build forms no single one has: "/p" and "/../p" give "/p/../p".
      const std::string value = pick(schemes) + (rng() % 3 ? "" : pick(fronts)) + h +
                                (rng() % 3 ? "" : pick(ports)) + pick(paths) + pick(paths);
      const std::optional<ExceptionEntry> e = list.Covering(kind, value);
      // Fatal, so the first disagreement ends the test with the one list and query needed to
      // reproduce it.
      ASSERT_EQ(e ? e->line : 0, ref.CoveringLine(kind, value))
          << "kind " << static_cast<int>(kind) << " query " << value << "\nlist\n"
          << text;
      covered += e ? 1 : 0;
    }
  }
  // The cases meet the entries often enough to mean something.
  EXPECT_GT(covered, 1000);
}

// The shipped sample excepts nothing as it stands, and each example entry in it, taken out of
// its comment, covers what the sample says it does.
TEST(ExceptionList, TheSampleExceptsNothingAndItsExamplesWork) {
  const auto sample = platform::ReadWholeFile(QL_SOURCE_DIR "/docs/examples/Exceptions.txt");
  ASSERT_TRUE(sample.has_value());
  const ExceptionList shipped = ExceptionList::FromText(*sample);
  EXPECT_TRUE(shipped.Empty());
  // The commented examples must not be counted as malformed entries.
  EXPECT_EQ(shipped.Ignored(), 0u);
  std::string examples;
  // An example is a comment "// Label=value": a label of letters and blanks, a value without.
  const auto example = [](std::string_view line) -> std::string_view {
    if (line.substr(0, 3) != "// ") return {};
    const std::string_view entry = line.substr(3);
    const std::size_t eq = entry.find('=');
    // Refuses an empty label or value; the check for a label also makes label[0] below valid. Only
    // the first equals sign splits, so a value may hold more of them.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == entry.size()) return {};
    const std::string_view label = entry.substr(0, eq), value = entry.substr(eq + 1);
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(label[0])) return {};
    for (const char c : label)
      if (!letter(c) && c != ' ') return {};
    // Tells prose from examples: "// Write a=b for each" has a label of letters and blanks, but
    // its value "b for each" holds blanks.
    if (value.find(' ') != std::string_view::npos) return {};
    return entry;
  };
  // The entry is copied into the text within the same turn of the loop, before its line goes away.
  for (const std::string& line : SplitListText(*sample))
    if (const std::string_view e = example(line); !e.empty()) examples.append(e).append("\n");
  const ExceptionList list = ExceptionList::FromText(examples);
  EXPECT_EQ(list.Ignored(), 0u) << examples;
  // Tied to the sample: an example added or removed there changes this count and calls for rows in
  // the table below.
  EXPECT_EQ(list.EntryCount(), 5u) << examples;
  using K = ExceptionQuery;
  // Queries that the examples must cover stand beside near misses, such as "/report/2027" and
  // "/reports", or the build host with and without its port.
  struct Case {
    std::string_view url;
    bool covered;
  } cases[] = {
      {"http://a.b.intranet.example.org/", true},
      {"http://evilintranet.example.org/", false},
      {"http://intranet.example.org.evil.test/", false},
      {"http://192.0.2.10/", true},
      {"https://docs.example.org/public/a/b.html", true},
      {"https://www.docs.example.org/public/", false},
      {"https://docs.example.org/private/", false},
      {"http://stats.example.org/report?year=2027", true},
      {"http://stats.example.org/report/2027", true},
      {"http://stats.example.org/reports", false},
      {"https://build.example.org:8443/job", true},
      {"https://build.example.org/job", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(list.Covering(K::kUrl, c.url).has_value(), c.covered) << c.url;
}

}  // namespace
}  // namespace ql
