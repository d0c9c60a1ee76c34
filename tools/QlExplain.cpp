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

constexpr std::array<std::string_view, kDetectionKindCount> kKindNames = {
    "Cookies", "Domains", "URL-Blacklist", "GoodBanks", "GoodBankScripts"};

// 8-bit text (Latin-1) as UTF-8, so that any byte of a query or a list survives into JSON.
std::string Utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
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
        if (u == '\r') return ByteEscape{ByteEscape::kNamed, 'r'};
        if (u == '\n') return ByteEscape{ByteEscape::kNamed, 'n'};
        return ByteEscape{IsAsciiControl(u) ? ByteEscape::kHex : ByteEscape::kKeep};
      },
      HexCase::kUpper);
}

nlohmann::json MatchJson(const ListMatch& m) {
  return {{"list", kKindNames[static_cast<std::size_t>(m.kind)]},
          {"file", Utf8(m.file)},
          {"line", m.line},
          {"entry", Utf8(m.entry)},
          {"text", Utf8(m.text)}};
}

}  // namespace

Explainer::Explainer(WebAddressTestSettings settings)
    : settings_([&] {
        settings.countDetections = false;
        if (settings.baseDir.empty()) settings.baseDir = ListBaseDir();
        if (settings.keyText.empty()) settings.keyText = std::string(kDefaultListKeyHex);
        return settings;
      }()),
      engine_(settings_) {
  for (std::size_t k = 0; k < kDetectionKindCount; ++k) {
    const std::string path = settings_.baseDir + platform::NativePath(ListFiles[k].fileName);
    std::string text;
    try {
      text = ReadEncryptedListText(path, settings_.keyText).value_or(std::string());
    } catch (const std::exception& e) {
      warnings_.push_back("cannot read " + path + ": " + e.what());  // the engine finds nothing
    }
    ExplainedList& list = lists_[k];
    list.sourceLines = SplitListText(text);
    for (std::size_t i = 0; i < list.sourceLines.size(); ++i) {
      // Each line through the loading rules on its own, so that its entries keep its number.
      for (std::string& entry : PrepareListEntries({list.sourceLines[i]}, ListFiles[k].swap)) {
        const std::size_t eq = entry.find('=');
        const bool full = entry.find('/') != std::string::npos;
        list.entries.push_back({std::move(entry), eq, i + 1, full});
      }
    }
  }
  const std::string exceptions = settings_.baseDir + platform::NativePath(kExceptionsFileName);
  try {
    exceptionLines_ =
        SplitListText(ReadEncryptedListText(exceptions, settings_.keyText).value_or(std::string()));
  } catch (const std::exception& e) {
    warnings_.push_back("cannot read " + exceptions + ": " + e.what());
  }
  tables_ = std::make_unique<const PhishingTables>(MakePhishingTables(
      engine_.Lists(TDetectionKind::dkBankHijack), engine_.Lists(TDetectionKind::dkPhishing)));
}

ListMatch Explainer::MatchOf(TDetectionKind kind, const Entry& e) const {
  const std::size_t k = static_cast<std::size_t>(kind);
  return {kind, platform::NativePath(ListFiles[k].fileName), e.sourceLine, e.line,
          lists_[k].sourceLines[e.sourceLine - 1]};
}

void Explainer::NoteListedDomain(std::string_view given, std::string_view upper,
                                 Explanation& x) const {
  // Each entry's value begins with "." or "/", so that a listed name is found only where one of
  // them comes before it: in a subdomain, or after the "//" of a URL. The name alone has
  // neither, and its domain query answers "nothing found"; callers rely on that answer.
  if (upper.empty()) return;
  const Entry* dot = nullptr;
  const Entry* slash = nullptr;
  for (const Entry& e : lists_[static_cast<std::size_t>(TDetectionKind::dkDomain)].entries) {
    const std::string_view v = e.Value();
    if (v.size() != upper.size() + 1 || v.substr(1) != upper) continue;
    if (v[0] == '.' && dot == nullptr) dot = &e;
    if (v[0] == '/' && slash == nullptr) slash = &e;
  }
  if (dot == nullptr && slash == nullptr) return;
  const ListMatch m = MatchOf(TDetectionKind::dkDomain, dot != nullptr ? *dot : *slash);
  const std::string name(given);
  std::string note = "the domain query compares the text as given: \"" + name + "\" is listed (" +
                     m.file + " line " + std::to_string(m.line) + ") and would match";
  if (dot != nullptr) note += " as a subdomain (\"domain=www." + name + "\")";
  if (dot != nullptr && slash != nullptr) note += " or";
  if (slash != nullptr) note += " as a URL (\"url=http://" + name + "/\")";
  x.notes.push_back(std::move(note));
}

// The domain and URL tests: an entry holding "/" is compared with the whole text, any other
// with the host; the first entry found wins.
std::optional<ListMatch> Explainer::First(TDetectionKind kind, std::string_view full,
                                          std::string_view host) const {
  for (const Entry& e : lists_[static_cast<std::size_t>(kind)].entries)
    if (Contains(e.full ? full : host, e.Value())) return MatchOf(kind, e);
  return std::nullopt;
}

// The cookie test: the first entry whose value contains the host.
std::optional<ListMatch> Explainer::FirstCookie(std::string_view h) const {
  if (h.empty()) return std::nullopt;
  for (const Entry& e : lists_[0].entries)
    if (Contains(e.Value(), h)) return MatchOf(TDetectionKind::dkCookie, e);
  return std::nullopt;
}

Explanation Explainer::Explain(std::string_view query) {
  Explanation x;
  x.query = std::string(query);
  try {
    x.status = engine_.TestAddress(query, x.body);
  } catch (const std::exception&) {
    x.status = 500;  // what the service answers when the engine raises
    x.body.clear();
  }
  if (const std::optional<ExceptionMatch> m = engine_.ExceptionCovering(query)) {
    const std::string text = m->line <= exceptionLines_.size() ? exceptionLines_[m->line - 1] : "";
    x.exception = ExplainedException{m->file, m->line, m->entry, text};
    return x;  // answered as clean before any list is asked
  }
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return x;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  const std::string value = AsciiUpper(query.substr(eq + 1));

  if (kind == "COOKIE") {
    std::string h = value;
    if (std::size_t p = FindFirst(h, "://"); p != std::string::npos) h.erase(0, p + 3);
    if (std::size_t p = h.find('/'); p != std::string::npos) h.erase(p);
    if (std::size_t p = h.find('@'); p != std::string::npos) h.erase(0, p + 1);
    if (StartsWith(h, "WWW.")) h.erase(0, 4);
    x.match = FirstCookie(h);
  } else if (kind == "DOMAIN") {
    x.match = First(TDetectionKind::dkDomain, value, value);
    if (!x.match && x.status == 204) NoteListedDomain(query.substr(eq + 1), value, x);
  } else if (kind == "URL") {
    const std::size_t scheme = FindFirst(value, "://");
    if (scheme == std::string::npos) return x;  // no list is scanned, no analysis runs
    std::string_view host = std::string_view(value).substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    for (TDetectionKind k : {TDetectionKind::dkDomain, TDetectionKind::dkURL})
      if (auto m = First(k, value, host)) {
        x.lists.push_back(*m);
        x.match = std::move(m);  // a URL-Blacklist hit names the product over a Domains hit
      }
    TSpoofingKind spoof = TSpoofingKind::skNone;
    if (CheckURLSpoofing(*tables_, value, spoof, x.steps)) x.match.reset();
  }
  return x;
}

std::string ExplanationJson(const Explanation& e) {
  nlohmann::json j = {{"query", Utf8(e.query)}, {"status", e.status}, {"body", Utf8(e.body)}};
  j["match"] = e.match ? MatchJson(*e.match) : nlohmann::json(nullptr);
  j["lists"] = nlohmann::json::array();
  for (const ListMatch& m : e.lists) j["lists"].push_back(MatchJson(m));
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
  const auto describe = [](const ListMatch& m) {
    return m.file + " line " + std::to_string(m.line) + ": " + Visible(m.text) + "  (entry " +
           Visible(m.entry) + ")";
  };
  if (e.match)
    t += "match   " + describe(*e.match) + "\n";
  else
    t += "match   none\n";
  for (const ListMatch& m : e.lists)
    if (!e.match || m.file != e.match->file) t += "also    " + describe(m) + "\n";
  if (e.exception)
    t += "except  " + e.exception->file + " line " + std::to_string(e.exception->line) + ": " +
         Visible(e.exception->text) + "  (entry " + Visible(e.exception->entry) + ")\n";
  for (const SpoofingStep& s : e.steps) {
    std::string name(s.name);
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
        settings.baseDir = *value;
        if (settings.baseDir.back() != '/' && settings.baseDir.back() != '\\')
          settings.baseDir += platform::PathSeparator();
      } else {
        const auto key = ListKeyTextFromHex(*value);
        if (!key) return Misuse(err, "qlcheck", "--list-key needs 80 hexadecimal digits");
        settings.keyText = *key;
      }
    } else if (StartsWith(line.Word(), "--")) {
      return Misuse(err, "qlcheck", "unknown or incomplete option \"" + line.Word() + "\"");
    } else {
      queries.push_back(line.Word());
    }
  }
  if (!settings.baseDir.empty() && !platform::DirectoryExists(settings.baseDir)) {
    err << "qlcheck: no folder " << settings.baseDir << "\n";
    return 2;
  }
  Explainer explainer(settings);
  for (const std::string& w : explainer.Warnings()) err << "qlcheck: " << w << "\n";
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
      if (!line.empty() && line.back() == '\r') line.pop_back();
      answer(line);
    }
  }
  out.flush();
  return out ? 0 : 1;
}

}  // namespace ql
