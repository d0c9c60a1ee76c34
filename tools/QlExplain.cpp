/*
 * Answers each query through the address test engine, then works out the reasons behind the
 * answer. The verdict names list entries by list and line number, and the Explainer keeps its own
 * deciphered copy of the list files to look up the text of those lines. Its constructor settles
 * the settings first, since the engine, the line copies and the phishing tables are all made from
 * them. Explain fills one Explanation per query, which ExplanationJson or ExplanationText turns
 * into output. RunExplain reads the command line, shows load warnings once and then answers
 * queries from the arguments or, without any, from the input stream.
 */
#include "tools/QlExplain.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "crypto/ListCipher.h"
#include "platform/Files.h"
#include "support/AsciiText.h"
#include "support/CommandLine.h"
#include "tools/Progress.h"

namespace ql {
namespace {

// Indexed by the numeric value of a TDetectionKind, so the order must follow that enumeration.
constexpr std::array<std::string_view, kDetectionKindCount> kKindNames = {
    "Cookies", "Domains", "URL-Blacklist", "GoodBanks", "GoodBankScripts"};

// 8-bit text (Latin-1) as UTF-8, so that any byte of a query or a list survives into JSON.
std::string Utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    // Where char is signed, a byte such as 0xE9 is negative and would pass the test below as
    // ASCII; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      // The lead byte carries the top two bits and the second byte the low six: 0xE9 gives 0xC0 |
      // 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// CR, LF and other control bytes made visible, for the human-readable form.
std::string Visible(std::string_view s) {
  return EscapeBytes(
      s,
      [](unsigned char u) {
        // CR and LF are picked out first because they are control characters too and would
        // otherwise come out in hexadecimal.
        if (u == '\r') return ByteEscape{ByteEscape::kNamed, 'r'};
        if (u == '\n') return ByteEscape{ByteEscape::kNamed, 'n'};
        return ByteEscape{IsAsciiControl(u) ? ByteEscape::kHex : ByteEscape::kKeep};
      },
      HexCase::kUpper);
}

// File names, entries and lines pass through Utf8 because nlohmann's dump throws on a string that
// is not valid UTF-8.
nlohmann::json MatchJson(const ListMatch& m) {
  return {{"list", kKindNames[static_cast<std::size_t>(m.kind)]},
          {"file", Utf8(m.file)},
          {"line", m.line},
          {"entry", Utf8(m.entry)},
          {"text", Utf8(m.text)}};
}

}  // namespace

// The settings are completed in settings_ before engine_ is built from them, which relies on
// settings_ being declared first in the class. ListLines reads the same folder and key later, so
// the engine and the copied lines refer to the same files.
Explainer::Explainer(WebAddressTestSettings settings)
    : settings_([&] {
        settings.countDetections = false;
        if (settings.baseDir.empty()) settings.baseDir = ListBaseDir();
        if (settings.keyText.empty()) settings.keyText = std::string(kDefaultListKeyHex);
        return settings;
      }()),
      engine_(settings_) {
  for (std::size_t k = 0; k < kDetectionKindCount; ++k)
    sourceLines_[k] = ListLines(ListFiles[k].fileName);
  exceptionLines_ = ListLines(kExceptionsFileName);
  // Built from the lists the engine has already loaded, so that the analysis Explain repeats for
  // its trace works on the same data as the verdict.
  tables_ = std::make_unique<const PhishingTables>(MakePhishingTables(
      engine_.Lists(TDetectionKind::dkBankHijack), engine_.Lists(TDetectionKind::dkPhishing)));
}

// The folder and file name are joined as they are, so baseDir has to end in a separator;
// RunExplain adds one to a --base-dir value.
std::vector<std::string> Explainer::ListLines(std::string_view fileName) {
  const std::string path = settings_.baseDir + platform::NativePath(fileName);
  platform::Status read;
  std::optional<std::string> text = ReadEncryptedListText(path, settings_.keyText, &read);
  // The engine finds nothing in a file it cannot read either.
  if (!read.ok()) warnings_.push_back("cannot read " + path + ": " + read.message());
  return SplitListText(text.value_or(std::string()));
}

ListMatch Explainer::MatchOf(const ListHit& hit) const {
  const std::vector<std::string>& lines = sourceLines_[static_cast<std::size_t>(hit.list)];
  ListMatch m{hit.list,
              platform::NativePath(ListFiles[static_cast<std::size_t>(hit.list)].fileName),
              hit.line, hit.entry, std::string()};
  // Line numbers count from 1. The lines were read separately from the engine's own load, so a
  // file that changed in between, or could not be read, may lack the line; the text then stays
  // empty.
  if (hit.line >= 1 && hit.line <= lines.size()) m.text = lines[hit.line - 1];
  return m;
}

void Explainer::NoteListedDomain(std::string_view given, std::string_view upper,
                                 Explanation& x) const {
  // Each entry's value begins with "." or "/", so that a listed name is found only where one of
  // them comes before it: in a subdomain, or after the "//" of a URL. The name alone has
  // neither, and its domain query answers "nothing found"; callers rely on that answer.
  if (upper.empty()) return;
  const std::size_t k = static_cast<std::size_t>(TDetectionKind::dkDomain);
  const std::vector<std::string>& lines = sourceLines_[k];
  std::size_t dot = 0, slash = 0;  // lines, from 1
  // Stops once both forms are found, so dot and slash each hold the first line that lists the name
  // in that form.
  for (std::size_t i = 0; i < lines.size() && (dot == 0 || slash == 0); ++i) {
    // A plain line yields both a "." and a "/" entry. Preparing one line at a time keeps i + 1 as
    // the line number of whatever comes out.
    for (const std::string& entry : PrepareListEntries({lines[i]}, ListFiles[k].swap)) {
      const std::string_view v = std::string_view(entry).substr(entry.find('=') + 1);
      // Equal apart from the leading byte: EVIL.EXAMPLE has 12 bytes, so only a value of 13 such
      // as .EVIL.EXAMPLE gets through. As upper is not empty, the size test also makes v[0] and
      // substr(1) valid.
      if (v.size() != upper.size() + 1 || v.substr(1) != upper) continue;
      if (v[0] == '.' && dot == 0) dot = i + 1;
      if (v[0] == '/' && slash == 0) slash = i + 1;
    }
  }
  if (dot == 0 && slash == 0) return;
  const std::string name(given);
  // The name appears as the user typed it, not in the upper case used for comparing. When the two
  // forms stand on different lines, the line of the "." form is quoted.
  std::string note = "the domain query compares the text as given: \"" + name + "\" is listed (" +
                     platform::NativePath(ListFiles[k].fileName) + " line " +
                     std::to_string(dot != 0 ? dot : slash) + ") and would match";
  if (dot != 0) note += " as a subdomain (\"domain=www." + name + "\")";
  if (dot != 0 && slash != 0) note += " or";
  if (slash != 0) note += " as a URL (\"url=http://" + name + "/\")";
  x.notes.push_back(std::move(note));
}

// The answer and the verdict come from a single Judge call; everything after it only adds reasons
// and changes neither.
Explanation Explainer::Explain(std::string_view query) {
  Explanation x;
  x.query = std::string(query);
  x.verdict = engine_.Judge(query);
  const PlainAnswer answer = PlainAnswerOf(x.verdict);
  x.status = answer.status;
  x.body = answer.text;
  if (const std::optional<ExceptionHit>& hit = x.verdict.exception) {
    // Answered as clean before any list is asked: nothing else to explain.
    const std::string text = hit->line >= 1 && hit->line <= exceptionLines_.size()
                                 ? exceptionLines_[hit->line - 1]
                                 : std::string();
    x.exception =
        ExplainedException{platform::NativePath(kExceptionsFileName), hit->line, hit->entry, text};
    return x;
  }
  // The entries the engine found, named by file and line; the one whose product the answer
  // names is the last (a URL-Blacklist hit names it over a Domains hit), unless the analysis
  // names the product.
  for (const ListHit& hit : x.verdict.lists) x.lists.push_back(MatchOf(hit));
  if (!x.lists.empty() && x.verdict.spoofing == TSpoofingKind::skNone) x.match = x.lists.back();
  // Has to follow the choice of match above: a domain query keeps its match although its list
  // lines are dropped here.
  if (x.verdict.kind != QueryKind::kUrl) x.lists.clear();  // only URL answers have list lines
  // Without a "=", find returns npos and npos + 1 wraps to 0, so the whole query is taken as the
  // value.
  const std::string value = AsciiUpper(query.substr(query.find('=') + 1));
  if (x.verdict.kind == QueryKind::kDomain && !x.match && x.status == 204)
    NoteListedDomain(query.substr(query.find('=') + 1), value, x);
  if (x.verdict.kind == QueryKind::kUrl && Contains(value, "://")) {
    // Run again only to fill the steps. The kind it reports through spoof is not used, since the
    // verdict already holds the engine's result.
    TSpoofingKind spoof = TSpoofingKind::skNone;
    CheckURLSpoofing(*tables_, value, spoof, x.steps);
  }
  return x;
}

// dump without an indent writes no line breaks, and those inside strings are escaped, so each
// explanation stays on one line. Optional parts are set to null first, which keeps their keys
// present. nlohmann::json sorts keys, so the output order is not the order of assignment.
std::string ExplanationJson(const Explanation& e) {
  nlohmann::json j = {{"query", Utf8(e.query)}, {"status", e.status}, {"body", Utf8(e.body)}};
  j["match"] = e.match ? MatchJson(*e.match) : nlohmann::json(nullptr);
  j["lists"] = nlohmann::json::array();
  for (const ListMatch& m : e.lists) j["lists"].push_back(MatchJson(m));
  j["action"] = std::string(ClientActionName(e.verdict.action));
  j["covers"] = std::string(CoversName(e.verdict.covers));
  j["trick"] = nullptr;
  if (const auto& t = e.verdict.trick)
    j["trick"] = {{"kind", std::string(TrickKindName(t->kind))},
                  {"brand", Utf8(t->brand)},
                  {"where", std::string(TrickPlaceName(t->place))}};
  j["steps"] = nlohmann::json::array();
  for (const SpoofingStep& s : e.steps)
    j["steps"].push_back(
        {{"name", std::string(s.name)}, {"fired", s.fired}, {"subject", Utf8(s.subject)}});
  j["notes"] = nlohmann::json::array();
  for (const std::string& n : e.notes) j["notes"].push_back(Utf8(n));
  j["exception"] = nullptr;
  if (e.exception)
    j["exception"] = {{"file", Utf8(e.exception->file)},
                      {"line", e.exception->line},
                      {"entry", Utf8(e.exception->entry)},
                      {"text", Utf8(e.exception->text)}};
  return j.dump();
}

std::string ExplanationText(const Explanation& e) {
  std::string t = "query   " + Visible(e.query) + "\n";
  t += "answer  " + std::to_string(e.status) + " " + Visible(e.body) + "\n";
  t += "action  " + std::string(ClientActionName(e.verdict.action)) + ", covers " +
       std::string(CoversName(e.verdict.covers));
  if (const auto& trick = e.verdict.trick)
    t += ", trick " + std::string(TrickKindName(trick->kind)) + " " + Visible(trick->brand) +
         " in the " + std::string(TrickPlaceName(trick->place));
  t += "\n";
  const auto describe = [](const ListMatch& m) {
    return m.file + " line " + std::to_string(m.line) + ": " + Visible(m.text) + "  (entry " +
           Visible(m.entry) + ")";
  };
  if (e.match)
    t += "match   " + describe(*e.match) + "\n";
  else
    t += "match   none\n";
  // The match of a URL query is also the last element of lists; comparing files keeps it from
  // being printed twice.
  for (const ListMatch& m : e.lists)
    if (!e.match || m.file != e.match->file) t += "also    " + describe(m) + "\n";
  if (e.exception)
    t += "except  " + e.exception->file + " line " + std::to_string(e.exception->line) + ": " +
         Visible(e.exception->text) + "  (entry " + Visible(e.exception->entry) + ")\n";
  for (const SpoofingStep& s : e.steps) {
    std::string name(s.name);
    // Pads to a column of 17 without cutting longer names: a name of 10 bytes gets 7 spaces, one
    // of 20 stays whole.
    name.resize(std::max<std::size_t>(name.size(), 17), ' ');
    t += "step    " + name + (s.fired ? "FIRED  " : "no     ") + Visible(s.subject) + "\n";
  }
  for (const std::string& n : e.notes) t += "note    " + Visible(n) + "\n";
  return t;
}

int RunExplain(const std::vector<std::string_view>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  WebAddressTestSettings settings;
  bool json = false;
  std::vector<std::string> queries;
  CommandLine line(std::vector<std::string>(args.begin(), args.end()));
  while (line.Next()) {
    if (line.IsFlag("--json")) {
      json = true;
    } else if (line.IsFlag("--base-dir") || line.IsFlag("--list-key")) {
      const std::string option = line.Word();
      const std::optional<std::string> value = line.Value();
      if (!value) return Misuse(err, "qlcheck", "unknown or incomplete option \"" + option + "\"");
      if (option == "--base-dir") {
        settings.baseDir = platform::WithTrailingSeparator(*value);
      } else {
        const auto key = ListKeyTextFromHex(*value);
        if (!key) return Misuse(err, "qlcheck", "--list-key needs 80 hexadecimal digits");
        settings.keyText = *key;
      }
    } else if (StartsWith(line.Word(), "--")) {
      return Misuse(err, "qlcheck", "unknown or incomplete option \"" + line.Word() + "\"");
    } else {
      // Only a leading "--" marks an option, so a word with a single dash is answered as a query.
      queries.push_back(line.Word());
    }
  }
  // An absent list file simply has no lines, so a mistyped folder would look like empty lists. An
  // empty baseDir is left for the Explainer to fill with the default.
  if (!settings.baseDir.empty() && !platform::DirectoryExists(settings.baseDir)) {
    err << "qlcheck: no folder " << settings.baseDir << "\n";
    return 2;
  }
  Explainer explainer(settings);
  for (const std::string& w : explainer.Warnings()) err << "qlcheck: " << w << "\n";
  // The total is known only for queries given as arguments; for the input stream the line shows a
  // count without a percentage.
  Progress progress(std::cerr, "qlcheck explain", "queries",
                    queries.empty() ? std::nullopt : std::optional<std::uint64_t>(queries.size()));
  const auto answer = [&](std::string_view query) {
    const Explanation e = explainer.Explain(query);
    out << (json ? ExplanationJson(e) + "\n" : ExplanationText(e) + "\n");
    progress.Add();
  };
  if (!queries.empty()) {
    for (std::string_view q : queries) answer(q);
  } else {
    std::string line;
    while (std::getline(in, line)) {
      // Input with CRLF line ends would otherwise carry the CR into the query. An empty line is
      // still answered, as an empty query.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      answer(line);
    }
  }
  // Flushed before the state is tested, because a buffered write error may show only now and would
  // otherwise end in status 0.
  out.flush();
  return out ? 0 : 1;
}

}  // namespace ql
