#include "tools/ListCheck.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "crypto/Fnv1a.h"
#include "phishing/qxPhishing.h"
#include "platform/Status.h"
#include "support/AsciiText.h"
#include "webtest/ExceptionList.h"

namespace ql {
namespace {

constexpr std::array<std::string_view, kCheckProblemKinds> kProblemNames = {
    "no \"=\"",
    "empty value",
    "comment read as an entry",
    "repeat",
    "shadowed",
    "pattern does not compile",
    "pattern hits the match limit",
    "covers nothing"};

constexpr std::array<std::string_view, kDetectionKindCount> kListNames = {
    "Cookies", "Domains", "URL-Blacklist", "GoodBanks", "GoodBankScripts"};

// Host names on which a pattern is tried, long enough for a pattern that backtracks without
// bound to reach the engine's match limit. Patterns come upper-cased from the list loading, so
// the probes come in both cases.
std::vector<std::string> ProbeHosts() {
  std::vector<std::string> probes;
  for (const char* unit : {"a", "A", "1", "a.", "A.", "a1.", "A1-"}) {
    std::string p;
    while (p.size() < 4000) p += unit;
    probes.push_back(p + "!");
    probes.push_back(p);
  }
  return probes;
}

// A cookie list's values are compared one by one with every earlier value (the cookie test asks
// which value contains the host, which no index of ours answers); past this many values, check
// looks for exact repeats only.
constexpr std::size_t kMaxCookieScan = 50000;

bool IsSeparator(char c) {
  return c == '.' || c == '/';
}

// Which earlier line can make an entry's value never win, and whether it holds the very value.
struct Shadow {
  std::size_t line = 0;  // 0: none
  bool exact = false;
  std::string value;
};

// The values of the scanned lists seen so far, each with the first line that holds it.
class SeenValues {
 public:
  // Domains and URL-Blacklist: an earlier value contained in this one shadows it when it is
  // compared with the whole address, or when both are compared with the host alone (the host
  // is part of the address; the domain query compares everything with the whole query).
  //
  // Every value starts with "." or "/", so an earlier value inside this one starts at one of its
  // separators; each substring from a separator is looked up by a hash computed in O(1) from
  // the prefix hashes, and a hit is confirmed by comparing the text.
  Shadow ContainedEarlier(std::string_view value, bool full) {
    const std::size_t n = value.size();
    prefix_.assign(n + 1, 0);
    power_.assign(n + 1, 1);
    for (std::size_t i = 0; i < n; ++i) {
      prefix_[i + 1] = prefix_[i] * kHashBase + static_cast<unsigned char>(value[i]) + 1;
      power_[i + 1] = power_[i] * kHashBase;
    }
    Shadow best;
    for (std::size_t p = 0; p < n; ++p) {
      if (!IsSeparator(value[p])) continue;
      for (std::size_t e = p + 1; e <= n; ++e) {
        const std::uint64_t h = prefix_[e] - prefix_[p] * power_[e - p];
        const std::string_view sub = value.substr(p, e - p);
        Consider(full_, h, sub, value, best);
        if (!full) Consider(host_, h, sub, value, best);
      }
    }
    return best;
  }
  void AddCompared(std::string_view value, bool full, std::size_t line) {
    const std::string_view stored = Store(value);
    (full ? full_ : host_).emplace(Hash(stored), Known{stored, line});
  }

  // Cookies: the cookie host never holds "/", so a value can never win when each of its parts
  // between "/" lies inside an earlier value (an exact repeat in the simplest case). Beyond
  // kMaxCookieScan earlier values only exact repeats are looked for.
  Shadow ContainingEarlier(std::string_view value) const {
    Shadow best;
    if (const auto it = cookieExact_.find(value); it != cookieExact_.end()) {
      best.line = it->second;
      best.exact = true;
      best.value = std::string(value);
      return best;
    }
    if (cookies_.size() > kMaxCookieScan) return best;
    std::size_t pos = 0;
    while (pos <= value.size()) {
      std::size_t end = value.find('/', pos);
      if (end == std::string_view::npos) end = value.size();
      const std::string_view part = value.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      std::size_t found = 0;
      for (const auto& [earlier, line] : cookies_)
        if (earlier.find(part) != std::string_view::npos) {
          found = line;
          if (best.line == 0) best.value = std::string(earlier);
          break;
        }
      if (found == 0) return {};
      if (best.line == 0 || found < best.line) best.line = found;
    }
    return best;
  }
  void AddContaining(std::string_view value, std::size_t line) {
    const std::string_view stored = Store(value);
    if (cookieExact_.emplace(stored, line).second) cookies_.emplace_back(stored, line);
  }

 private:
  struct Known {
    std::string_view text;
    std::size_t line;
  };
  // Values by hash; of two values with one hash only the first is kept, so a shadow behind the
  // second would go unreported (with 64-bit hashes, not a practical concern).
  using Map = std::unordered_map<std::uint64_t, Known>;
  // The base of the polynomial hash of values and of their substrings: an odd 64-bit number
  // whose bits are well spread, the FNV prime.
  static constexpr std::uint64_t kHashBase = kFnv1a64Prime;
  static std::uint64_t Hash(std::string_view s) {
    std::uint64_t h = 0;
    for (const char c : s) h = h * kHashBase + static_cast<unsigned char>(c) + 1;
    return h;
  }
  static void Consider(const Map& map, std::uint64_t hash, std::string_view sub,
                       std::string_view value, Shadow& best) {
    const auto it = map.find(hash);
    if (it == map.end() || it->second.text != sub) return;
    if (best.line == 0 || it->second.line < best.line) {
      best.line = it->second.line;
      best.exact = sub.size() == value.size();
      best.value = std::string(sub);
    }
  }
  std::string_view Store(std::string_view value) { return store_.emplace_back(value); }

  std::deque<std::string> store_;  // stable addresses for the views below
  Map full_, host_;
  std::vector<std::uint64_t> prefix_, power_;  // scratch of ContainedEarlier
  std::unordered_map<std::string_view, std::size_t> cookieExact_;
  std::vector<std::pair<std::string_view, std::size_t>> cookies_;
};

std::string_view ValueOf(std::string_view entry) {
  return entry.substr(entry.find('=') + 1);
}

}  // namespace

std::string_view CheckProblemName(CheckProblemKind kind) {
  return kProblemNames[static_cast<std::size_t>(kind)];
}

std::size_t CheckReport::Count(CheckProblemKind kind) const {
  std::size_t n = 0;
  for (const CheckProblem& p : problems) n += p.kind == kind;
  return n;
}

std::optional<TDetectionKind> ListKindFromName(std::string_view name) {
  for (std::size_t k = 0; k < kDetectionKindCount; ++k)
    if (AsciiEqualsIgnoreCase(name, kListNames[k])) return static_cast<TDetectionKind>(k);
  return std::nullopt;
}

namespace {
// The list name of a list file's path ("dir/Domains.wql": "Domains"), or nothing.
std::optional<std::string_view> ListNameOfFile(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || !AsciiEqualsIgnoreCase(base.substr(dot), ".wql"))
    return std::nullopt;
  return base.substr(0, dot);
}
}  // namespace

std::optional<TDetectionKind> ListKindFromFileName(std::string_view path) {
  const std::optional<std::string_view> name = ListNameOfFile(path);
  if (!name) return std::nullopt;
  return ListKindFromName(*name);
}

bool IsExceptionsListName(std::string_view name) {
  return AsciiEqualsIgnoreCase(name, "Exceptions");
}

bool IsExceptionsFileName(std::string_view path) {
  const std::optional<std::string_view> name = ListNameOfFile(path);
  return name && IsExceptionsListName(*name);
}

CheckReport CheckExceptionsText(std::string_view text) {
  CheckReport report;
  const std::vector<std::string> lines = SplitListText(text);
  report.lines = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      ++report.blank;
    } else if (StartsWith(line, "//")) {
      ++report.comments;
    } else if (line.find('=') == std::string::npos) {
      report.problems.push_back({i + 1, CheckProblemKind::NoEquals, "the line is dropped"});
    } else if (PrepareListEntries({line}, false).empty()) {
      report.problems.push_back(
          {i + 1, CheckProblemKind::EmptyValue, "nothing to match; the line is dropped"});
    }
  }
  const ExceptionList list = ExceptionList::FromText(text);
  report.entries = list.EntryCount();
  for (const std::uint32_t line : list.IgnoredLines())
    report.problems.push_back({line, CheckProblemKind::NotAnEntry,
                               "not a host or an address the service can follow (a \"@\", an "
                               "empty label, a path without a host or with dot segments)"});
  // An entry that an earlier one covers whole is never the one named: a host entry by an
  // earlier host entry for it or a host above it, an address entry by any earlier entry that
  // covers the address it names itself.
  for (std::size_t i = 0; i < list.EntryCount(); ++i) {
    const ExceptionEntry e = list.EntryAt(i);
    std::string_view value = e.value;
    const bool address = value.find_first_of("/?#") != std::string_view::npos;
    std::optional<ExceptionEntry> by;
    if (address) {
      by = list.Covering(ExceptionQuery::kUrl, "x://" + std::string(value));
    } else {
      if (StartsWith(value, "*.")) value.remove_prefix(2);
      while (!value.empty() && value.front() == '.') value.remove_prefix(1);
      if (value.find(':') == std::string_view::npos || value.front() == '[')
        by = list.Covering(ExceptionQuery::kDomain, value);
    }
    if (!by || by->line >= e.line) continue;
    const bool same = by->value == e.value;
    report.problems.push_back({e.line, same ? CheckProblemKind::Repeat : CheckProblemKind::Shadowed,
                               (same ? "repeats line " : "covered whole by line ") +
                                   std::to_string(by->line) + " (" + std::string(by->name) + "=" +
                                   std::string(by->value) + "); never the one named"});
  }
  std::sort(report.problems.begin(), report.problems.end(),
            [](const CheckProblem& a, const CheckProblem& b) { return a.line < b.line; });
  return report;
}

namespace {

// A line of a scanned list (Cookies, Domains, URL-Blacklist) can never win when every one of
// its entries is matched by an earlier one; its entries then join those seen.
void CheckScannedLine(const std::vector<std::string>& entries, std::size_t number,
                      TDetectionKind kind, SeenValues& seen, CheckReport& report) {
  Shadow first;
  bool allShadowed = true;
  bool allExact = true;
  for (const std::string& entry : entries) {
    const std::string_view value = ValueOf(entry);
    const bool full = entry.find('/') != std::string::npos;
    const Shadow s = kind == TDetectionKind::dkCookie ? seen.ContainingEarlier(value)
                                                      : seen.ContainedEarlier(value, full);
    if (s.line == 0) {
      allShadowed = false;
      break;
    }
    allExact = allExact && s.exact;
    if (first.line == 0) first = s;
  }
  if (allShadowed && allExact) {
    report.problems.push_back(
        {number, CheckProblemKind::Repeat,
         "repeats line " + std::to_string(first.line) + "; it can never win"});
  } else if (allShadowed) {
    report.problems.push_back({number, CheckProblemKind::Shadowed,
                               "line " + std::to_string(first.line) + " (\"" + first.value +
                                   "\") matches every query this line matches; it can never win"});
  }
  for (const std::string& entry : entries) {
    const std::string_view value = ValueOf(entry);
    if (kind == TDetectionKind::dkCookie)
      seen.AddContaining(value, number);
    else
      seen.AddCompared(value, entry.find('/') != std::string::npos, number);
  }
}

// Runs a pattern as the engine does, on one input: not ok, with the engine's words, when it
// does not compile or the match fails (the match limit). The regular-expression engine raises
// for both; this is where a check takes that.
platform::Status TryPattern(std::string_view input, const std::string& pattern) {
  try {
    MatchRegExpr(input, pattern, false);
    return platform::Status::OK();
  } catch (const ERegExprError& e) {
    return platform::Status::InvalidInput(e.what());
  }
}

// A GoodBankScripts line's patterns must compile and must not run into the match limit on the
// probe hosts; the first that fails is said.
void CheckPatterns(const std::vector<std::string>& entries, std::size_t number,
                   const std::vector<std::string>& probes, CheckReport& report) {
  for (const std::string& entry : entries) {
    const std::string pattern(ValueOf(entry));
    if (const platform::Status compiled = TryPattern("", pattern); !compiled.ok()) {
      report.problems.push_back({number, CheckProblemKind::BadPattern,
                                 "\"" + pattern + "\" as loaded: " + compiled.message()});
      return;
    }
    for (const std::string& probe : probes) {
      if (const platform::Status matched = TryPattern(probe, pattern); !matched.ok()) {
        report.problems.push_back({number, CheckProblemKind::PatternLimit,
                                   "\"" + pattern + "\" as loaded, on a probe host of " +
                                       std::to_string(probe.size()) +
                                       " characters: " + matched.message()});
        return;
      }
    }
  }
}

}  // namespace

CheckReport CheckListText(std::string_view text, TDetectionKind kind,
                          const std::function<void(std::size_t, std::size_t)>& progress) {
  CheckReport report;
  const std::vector<std::string> lines = SplitListText(text);
  const bool swap = ListFiles[static_cast<std::size_t>(kind)].swap;
  const bool scanned = kind == TDetectionKind::dkCookie || kind == TDetectionKind::dkDomain ||
                       kind == TDetectionKind::dkURL;
  report.lines = lines.size();
  SeenValues seen;
  std::unordered_map<std::string, std::size_t> seenLines;  // the good-bank lists: repeats
  const std::vector<std::string> probes =
      kind == TDetectionKind::dkPhishing ? ProbeHosts() : std::vector<std::string>();
  const auto problem = [&](std::size_t line, CheckProblemKind k, std::string detail) {
    report.problems.push_back({line, k, std::move(detail)});
  };

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    if (progress && (i & 4095) == 0) progress(i, lines.size());
    const std::string& line = lines[i];
    if (line.empty()) {
      ++report.blank;
      continue;
    }
    const std::size_t eq = line.find('=');
    const bool comment = StartsWith(line, "//") && (!swap || eq == std::string::npos);
    const std::vector<std::string> entries = PrepareListEntries({line}, swap);
    if (entries.empty()) {
      if (comment)
        ++report.comments;
      else if (eq == std::string::npos)
        problem(number, CheckProblemKind::NoEquals, "the line is dropped");
      else if (swap && StartsWith(std::string_view(line).substr(eq + 1), "//"))
        problem(number, CheckProblemKind::EmptyValue,
                "the product name begins with \"//\", so the line is dropped as a comment");
      else
        problem(number, CheckProblemKind::EmptyValue, "nothing to match; the line is dropped");
      continue;
    }
    report.entries += entries.size();
    if (swap && StartsWith(line, "//"))
      problem(number, CheckProblemKind::CommentEntry,
              "a comment holding \"=\" is read as the entry \"" + entries.front() + "\"");

    if (scanned) {
      CheckScannedLine(entries, number, kind, seen, report);
      continue;
    }

    // GoodBanks: a brand domain named twice adds nothing. GoodBankScripts: a repeated key and
    // pattern adds nothing; a pattern must compile and must not run into the match limit.
    const std::string key =
        kind == TDetectionKind::dkBankHijack ? AsciiLower(line.substr(0, eq)) : AsciiUpper(line);
    const auto [it, added] = seenLines.emplace(key, number);
    if (!added) {
      problem(number, CheckProblemKind::Repeat,
              (kind == TDetectionKind::dkBankHijack ? "names the brand domain of line "
                                                    : "repeats line ") +
                  std::to_string(it->second) + "; it adds nothing");
      continue;
    }
    if (kind == TDetectionKind::dkPhishing && eq != 0)
      CheckPatterns(entries, number, probes, report);
  }
  if (progress) progress(lines.size(), lines.size());
  return report;
}

}  // namespace ql
