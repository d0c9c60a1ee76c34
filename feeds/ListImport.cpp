#include "feeds/ListImport.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support/AsciiText.h"

namespace ql {
namespace {

// Searched in both directions, by name and by format, so a new format needs a row here and a
// larger array size.
constexpr std::array<std::pair<std::string_view, SourceFormat>, 5> kFormatNames = {{
    {"auto", SourceFormat::Auto},
    {"hosts", SourceFormat::Hosts},
    {"domains", SourceFormat::Domains},
    {"adblock", SourceFormat::Adblock},
    {"urls", SourceFormat::Urls},
}};

// Names a hosts file gives the machine itself; they are no block list entries.
constexpr std::array<std::string_view, 12> kLocalHostNames = {
    "localhost",     "localhost.localdomain", "local",        "broadcasthost",
    "ip6-localhost", "ip6-loopback",          "ip6-localnet", "ip6-mcastprefix",
    "ip6-allnodes",  "ip6-allrouters",        "ip6-allhosts", "0.0.0.0"};

// Options of a network rule that only say which kinds of request it blocks. A rule with any
// other option (one naming sites, an exception, a rewrite) is not a plain domain rule.
constexpr std::array<std::string_view, 20> kPlainRuleOptions = {
    "third-party", "3p",    "first-party",    "1p",    "important",  "all",  "document",
    "doc",         "popup", "script",         "image", "stylesheet", "css",  "subdocument",
    "frame",       "xhr",   "xmlhttprequest", "media", "font",       "other"};

// Why a rule is skipped, in the words a report counts it with ("12 rules that match inside
// addresses skipped"). The lists match by substring (a Domains value V stands for ".V" in the
// host and "/V" in the address, a URL-Blacklist value for ".V" and "/V" in the address): a
// rule is taken only where that gives it the reach it has in its source.
constexpr std::string_view kSkipInside = "rules that match inside addresses";
constexpr std::string_view kSkipStartAnchored = "rules anchored at the start of an address";
constexpr std::string_view kSkipException = "exception rules";
constexpr std::string_view kSkipCosmetic = "element hiding and page script rules";
constexpr std::string_view kSkipRegex = "regular expression rules";
constexpr std::string_view kSkipOptions =
    "rules with options that name sites or change what they do";
constexpr std::string_view kSkipNoDot = "rules for a name without a dot";
constexpr std::string_view kSkipAfterHost = "rules with a wildcard, port or query after the host";
constexpr std::string_view kSkipInsidePath = "rules with a wildcard or separator inside the path";
constexpr std::string_view kSkipFolder =
    "rules for a folder's own address (the list would block everything below it)";

// Last labels that name a type of file and no top-level domain: a bare "analytics.js" in an
// ad-blocking list matches inside addresses, it names no host.
constexpr std::array<std::string_view, 24> kFileTypes = {
    "js",  "css",  "gif", "png",  "jpg", "jpeg", "webp", "svg", "ico", "php", "html", "htm",
    "asp", "aspx", "jsp", "json", "xml", "txt",  "cgi",  "swf", "pdf", "exe", "gz",   "mp4"};

// The DNS limits for a written name and for one label. NormaliseDomain applies the first after its
// stripping, so a leading "*." does not count.
constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool HasControl(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets UTF-8 text through.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (s == n) return true;
  return false;
}

// A domain as listed: lower case, without a leading "*." or "." and a trailing ".".
struct DomainResult {
  std::string domain;
  std::string_view problem;  // empty when the domain is good
};
// Strips first and checks afterwards, so "*.Ads.Example." becomes "ads.example". The problem texts
// are string literals and stay valid after the return.
DomainResult NormaliseDomain(std::string_view s) {
  if (StartsWith(s, "*.")) s.remove_prefix(2);
  if (StartsWith(s, ".")) s.remove_prefix(1);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return {{}, "no domain"};
  if (s.size() > kMaxDomainLength) return {{}, "domain name longer than 253 characters"};
  std::size_t label = 0;
  bool dot = false;
  for (const char c : s) {
    if (c == '.') {
      // Reached for two dots in a row, as in "a..b", since the count goes back to 0 at each dot.
      if (label == 0) return {{}, "empty label in domain name"};
      label = 0;
      dot = true;
      continue;
    }
    const char l = AsciiLower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_'))
      return {{}, "not a domain name"};
    if (++label > kMaxLabelLength) return {{}, "label longer than 63 characters"};
  }
  if (!dot) return {{}, "domain name without a dot"};
  return {AsciiLower(s), {}};
}

bool IsIpAddress(std::string_view s) {
  if (s.empty()) return false;
  if (s.find(':') != std::string_view::npos) {  // IPv6
    for (const char c : s)
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') ||
            (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')))
        return false;
    return true;
  }
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : s) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  // Three dots make four groups. The digit count covers the last group, which no dot closes, so
  // "1.2.3." fails.
  return digits > 0 && parts == 3;
}

// A host name as it stands in an address: labels of letters, digits, "_" and "-" (no "-" at
// either end of a label), joined by single dots with none at either end, the last one a
// top-level domain (letters, or an "xn--" name) and no type of file; or an IPv4 address.
bool IsPlainHostName(std::string_view s) {
  if (IsIpAddress(s)) return s.find(':') == std::string_view::npos;
  if (s.empty() || s.size() > kMaxDomainLength || s.find('.') == std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
        label.back() == '-')
      return false;
    for (const char c : label) {
      const char l = AsciiLower(c);
      if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_')) return false;
    }
    if (dot == s.size()) {
      const std::string top = AsciiLower(label);
      if (OneOf(std::string_view(top), kFileTypes)) return false;
      return StartsWith(top, "xn--") ||
             (top.size() >= 2 &&
              std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    }
    start = dot + 1;
  }
}

// The line without a "#" comment that starts it or follows a blank.
std::string_view CutHashComment(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '#' && (i == 0 || IsAsciiBlank(s[i - 1]))) return Trim(s.substr(0, i));
  return s;
}

// The scheme's length with its "://", or 0 when the text does not begin with one.
std::size_t SchemeLength(std::string_view s) {
  const std::size_t p = s.find("://");
  if (p == std::string_view::npos || p == 0) return 0;
  for (std::size_t i = 0; i < p; ++i) {
    const char c = AsciiLower(s[i]);
    const bool ok =
        IsAsciiLetter(c) || (i > 0 && (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return 0;
  }
  return p + 3;
}

class SourceReader {
 public:
  SourceReader(ImportKind kind, const SourceCallbacks& callbacks)
      : kind_(kind), callbacks_(callbacks) {}

  void Line(std::string_view line, std::size_t number, SourceFormat format) {
    number_ = number;
    if (HasControl(line)) return Bad("control characters in the line");
    switch (format) {
      case SourceFormat::Hosts:
        return HostsLine(line);
      case SourceFormat::Adblock:
        return AdblockLine(line);
      case SourceFormat::Urls:
        return UrlLine(line);
      case SourceFormat::Domains:
      // ReadSource replaces Auto by a detected format before it creates the reader, so this label
      // just completes the switch.
      case SourceFormat::Auto:
        return DomainLine(line);
    }
  }

 private:
  void Bad(std::string_view reason) {
    // Calling an empty std::function throws, so each callback is tested first and a caller may
    // leave out those it does not need.
    if (callbacks_.unreadable) callbacks_.unreadable(number_, reason);
  }
  void Domain(std::string_view text) {
    const DomainResult r = NormaliseDomain(text);
    if (!r.problem.empty()) return Bad(r.problem);
    // The value is a view of a local string, valid only during the call; a callback that keeps it
    // must copy it.
    if (callbacks_.value) callbacks_.value(r.domain);
  }

  void HostsLine(std::string_view line) {
    line = CutHashComment(Trim(line));
    if (line.empty()) return;
    const std::vector<std::string_view> words = BlankSeparatedWords(line);
    const bool address = IsIpAddress(words.front());
    if (address)
      for (std::size_t i = 1; i < words.size(); ++i)
        if (!OneOf(AsciiLower(words[i]), kLocalHostNames)) Domain(words[i]);
    if (!address)
      Bad("hosts line without an address first");
    else if (words.size() < 2)
      Bad("hosts line without a host name");
  }

  void DomainLine(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || StartsWith(line, "//") || line[0] == '!') return;
    line = CutHashComment(line);
    if (line.find_first_of(" \t") != std::string_view::npos)
      return Bad("more than one word on the line");
    Domain(line);
  }

  void Unusable(std::string_view reason) {
    if (callbacks_.unusable) callbacks_.unusable(number_, reason);
  }
  void OtherList() {
    if (callbacks_.otherList) callbacks_.otherList(number_);
  }
  bool ForDomainList() const {
    return kind_ == ImportKind::Cookies || kind_ == ImportKind::Domains;
  }
  bool ForUrlList() const { return kind_ == ImportKind::Urls; }

  // Plain options only say which kinds of request a rule blocks; false for any other option.
  static bool PlainOptions(std::string_view options) {
    std::size_t pos = 0;
    // The "<=" lets an empty last piece be tested too. It is not in the table, so "popup," and an
    // empty option text both return false, as does a negated option such as "~third-party".
    while (pos <= options.size()) {
      std::size_t comma = options.find(',', pos);
      if (comma == std::string_view::npos) comma = options.size();
      if (!OneOf(AsciiLower(options.substr(pos, comma - pos)), kPlainRuleOptions)) return false;
      pos = comma + 1;
    }
    return true;
  }

  // A host rule (Cookies, Domains) or a rule with a path (URL-Blacklist), to the list it is for;
  // Exceptions take both.
  void HostRule(std::string_view host) {
    if (ForUrlList()) return OtherList();
    if (IsIpAddress(host) && host.find(':') == std::string_view::npos) {
      if (callbacks_.value) callbacks_.value(host);
      return;
    }
    if (host.find('.') == std::string_view::npos) return Unusable(kSkipNoDot);
    Domain(host);
  }
  // A rule for the addresses that begin with host and path. The list takes every address that
  // begins so, on the host and below it; a rule that ends where its address ends (ended, as
  // "^" or "|" end a rule or as a URL of a URL list ends) keeps its reach when its path ends in
  // a name (the list also takes longer names that begin with it: "x.zip" is "x.zip.1" too),
  // but not when it ends in "/": the list would take everything below that folder.
  void PathRule(std::string_view host, std::string_view path, bool ended) {
    if (!IsIpAddress(host)) {
      const DomainResult r = NormaliseDomain(host);
      if (!r.problem.empty()) return Bad(r.problem);
    }
    if (ForDomainList()) return OtherList();
    if (ended && path.find('?') == std::string_view::npos && !path.empty() && path.back() == '/')
      return Unusable(kSkipFolder);
    if (callbacks_.value) callbacks_.value(AsciiLower(host) + std::string(path));
  }

  void AdblockLine(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '!' || line[0] == '[') return;
    for (std::string_view marker : {"##", "#@#", "#?#", "#$#", "#%#"})
      if (Contains(line, marker)) return Unusable(kSkipCosmetic);
    if (line[0] == '#') return;  // a comment as hosts files write them
    // A rule's pattern holds no blanks and no markup (its options may: a policy's text): such a
    // line is prose or an error page.
    if (line.substr(0, line.find('$')).find_first_of(" \t<>\"") != std::string_view::npos)
      return Bad("not a rule");
    if (StartsWith(line, "@@")) return Unusable(kSkipException);
    if (line.size() > 1 && line.front() == '/' && line.back() == '/') return Unusable(kSkipRegex);
    if (!StartsWith(line, "||")) {
      // Hosts-style lists written as rules: a bare host name or IPv4 address blocks that host.
      // Any other rule without "||" matches wherever its text stands in an address
      // ("-didomi.js", ".v4.analytics."), which no list entry can say.
      if (IsPlainHostName(line)) return HostRule(line);
      if (line[0] == '|') return Unusable(kSkipStartAnchored);
      return Unusable(kSkipInside);
    }
    line.remove_prefix(2);
    std::string_view body = line;
    if (const std::size_t dollar = line.rfind('$'); dollar != std::string_view::npos) {
      body = line.substr(0, dollar);
      if (!PlainOptions(line.substr(dollar + 1))) return Unusable(kSkipOptions);
    }
    const std::size_t hostEnd = body.find_first_of("^/*|:?");
    const std::string_view host = body.substr(0, hostEnd);
    std::string_view rest =
        hostEnd == std::string_view::npos ? std::string_view() : body.substr(hostEnd);
    if (host.empty()) return Bad("rule without a host");
    if (rest.empty() || rest == "^" || rest == "^|" || rest == "|") return HostRule(host);
    if (rest[0] != '/') return Unusable(kSkipAfterHost);
    // "||host/path^": the separator at the end stands for the end of the path or what follows.
    std::string_view path = rest;
    bool ended = false;
    while (!path.empty() && (path.back() == '^' || path.back() == '|')) {
      path.remove_suffix(1);
      ended = true;
    }
    if (path.find_first_of("^|*") != std::string_view::npos) return Unusable(kSkipInsidePath);
    PathRule(host, path, ended);
  }

  void UrlLine(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '!') return;
    if (line.find_first_of(" \t") != std::string_view::npos)
      return Bad("more than one word on the line");
    std::string_view rest = line.substr(SchemeLength(line));
    rest = rest.substr(0, rest.find('#'));  // a fragment never reaches a server
    const std::size_t hostEnd = rest.find_first_of("/?");
    std::string_view host = rest.substr(0, hostEnd);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
      host.remove_prefix(at + 1);
    if (const std::size_t colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos)
      host = host.substr(0, colon);
    if (host.empty()) return Bad("URL without a host");
    if (host[0] == '.' || host[0] == '*') return Bad("not a host name");
    // What follows the host (and its port): a URL with nothing but "/" after its host stands
    // for the host, and feeds the domain lists as well (and is a host entry of the exceptions).
    const std::string_view after = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    const bool hostOnly = after.empty() || after == "/";
    if (ForDomainList() || (hostOnly && kind_ == ImportKind::Exceptions)) {
      if (!hostOnly) return OtherList();
      if (IsIpAddress(host)) {
        if (callbacks_.value) callbacks_.value(host);
        return;
      }
      return Domain(host);
    }
    if (!IsIpAddress(host)) {
      const DomainResult r = NormaliseDomain(host);
      if (!r.problem.empty()) return Bad(r.problem);
    }
    if (!hostOnly && after.find('?') == std::string_view::npos && after.back() == '/')
      return Unusable(kSkipFolder);
    if (callbacks_.value) callbacks_.value(rest);
  }

  ImportKind kind_;
  const SourceCallbacks& callbacks_;
  std::size_t number_ = 0;
};

// Calls f(line, number) for every line, ended by CR LF, CR or LF; a UTF-8 byte order mark at
// the start is dropped.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    // The callback also receives the offset of the line's end, counted after a byte order mark,
    // and stops the loop by returning false.
    if (!f(text.substr(pos, end - pos), ++number, end)) return;
    // CR first, then LF, so CR LF is one break. Two LFs still give an empty line, which keeps the
    // numbers in step with the source.
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    pos = end;
  }
}

}  // namespace

std::optional<ImportKind> ImportKindFromName(std::string_view name) {
  if (name == "cookies") return ImportKind::Cookies;
  if (name == "domains") return ImportKind::Domains;
  if (name == "urls") return ImportKind::Urls;
  if (name == "exceptions") return ImportKind::Exceptions;
  return std::nullopt;
}

std::optional<SourceFormat> SourceFormatFromName(std::string_view name) {
  for (const auto& [n, f] : kFormatNames)
    if (n == name) return f;
  return std::nullopt;
}

std::string_view SourceFormatName(SourceFormat format) {
  for (const auto& [n, f] : kFormatNames)
    if (f == format) return n;
  return "auto";
}

SourceFormat DetectSourceFormat(std::string_view text) {
  // Indexed by the value of SourceFormat, so its size must cover the whole enum; the slot for Auto
  // stays 0.
  std::array<std::size_t, 5> votes{};
  bool first = true;
  bool header = false;
  ForEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    line = Trim(line);
    if (line.empty()) return true;
    if (first) {
      first = false;
      // The header ad-blocking lists open with names their syntax.
      const std::string head = AsciiLower(line.substr(0, 16));
      if (StartsWith(head, "[adblock") || StartsWith(head, "[ublock")) {
        header = true;
        // Ends the scan, as the header outweighs any votes.
        return false;
      }
    }
    if (line[0] == '!' || line[0] == '[') {  // ad-blocking lists' comments
      ++votes[static_cast<std::size_t>(SourceFormat::Adblock)];
      return true;
    }
    if (StartsWith(line, "##") || (line[0] != '#' && Contains(line, "##"))) {
      ++votes[static_cast<std::size_t>(SourceFormat::Adblock)];
      return true;
    }
    if (line[0] == '#' || StartsWith(line, "//")) return true;
    SourceFormat f = SourceFormat::Domains;
    // Stays npos for a line of one word, so a lone IP address votes for domains, not hosts.
    const std::size_t wordEnd = line.find_first_of(" \t");
    if (StartsWith(line, "||") || StartsWith(line, "@@") || StartsWith(line, "|http"))
      f = SourceFormat::Adblock;
    else if (wordEnd != std::string_view::npos && IsIpAddress(line.substr(0, wordEnd)))
      f = SourceFormat::Hosts;
    else if (SchemeLength(line) > 0 || line.find('/') != std::string_view::npos)
      f = SourceFormat::Urls;
    ++votes[static_cast<std::size_t>(f)];
    return true;
  });
  if (header) return SourceFormat::Adblock;
  SourceFormat best = SourceFormat::Domains;
  // Only a strictly larger count wins, so on a tie the earlier candidate stays: domains, then
  // hosts, adblock and urls. With no votes at all the answer is domains.
  for (SourceFormat f : {SourceFormat::Hosts, SourceFormat::Adblock, SourceFormat::Urls})
    if (votes[static_cast<std::size_t>(f)] > votes[static_cast<std::size_t>(best)]) best = f;
  return best;
}

std::optional<std::string_view> ProductNameProblem(std::string_view product) {
  if (product.empty()) return "the product name is empty";
  if (product.find('=') != std::string_view::npos) return "the product name holds \"=\"";
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  if (product.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "the product name holds a line break or NUL";
  if (StartsWith(product, "//")) return "the product name begins with \"//\" (a comment)";
  return std::nullopt;
}

bool LooksLikeAddress(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t") != std::string_view::npos || HasControl(text))
    return false;
  text.remove_prefix(SchemeLength(text));
  const std::string_view host = text.substr(0, text.find_first_of("/:?"));
  // Tested ahead of the last label, which for an IPv4 address is digits and would fail below.
  if (IsIpAddress(host) && host.find(':') == std::string_view::npos) return true;
  if (!NormaliseDomain(host).problem.empty()) return false;
  // Tells names with a version from hosts: "v2.0" ends in "0" and is no address, "ads.example" is
  // one.
  const std::string_view top = host.substr(host.rfind('.') + 1);
  return top.size() >= 2 && std::all_of(top.begin(), top.end(), [](char c) {
           const char l = AsciiLower(c);
           return l >= 'a' && l <= 'z';
         });
}

void ReadSource(std::string_view text, SourceFormat format, ImportKind kind,
                const SourceCallbacks& callbacks) {
  if (format == SourceFormat::Auto) format = DetectSourceFormat(text);
  SourceReader reader(kind, callbacks);
  std::size_t nextReport = 0;
  ForEachLine(text, [&](std::string_view line, std::size_t number, std::size_t end) {
    reader.Line(line, number, format);
    // The first line reports at once, later ones only after at least 65536 further bytes. The call
    // after the loop gives the full size, even for empty text.
    if (callbacks.progress && end >= nextReport) {
      callbacks.progress(end);
      nextReport = end + (1u << 16);
    }
    return true;
  });
  if (callbacks.progress) callbacks.progress(text.size());
}

ListBuilder::ListBuilder(ImportKind kind, std::string product)
    : kind_(kind), product_(std::move(product)) {}

std::string ListBuilder::Key(std::string_view value) {
  std::string key = AsciiUpper(value);
  if (StartsWith(key, "HTTP://")) key.erase(0, 7);
  return key;
}

void ListBuilder::AddExisting(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // Replaces the text but not the keys, so a call after Add would lose lines whose values still
  // count as present.
  text_.assign(text);
  // Without this break the first added line would run on from the last existing one.
  if (!text_.empty() && text_.back() != '\n' && text_.back() != '\r') text_ += "\r\n";
  ForEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    // The first "=" divides the line, so a URL keeps its own: "Ad Server=a.example/?x=1" gives
    // "a.example/?x=1". Lines without one stay in the text but leave no key.
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      seen_.insert(Key(Swapped() ? line.substr(0, eq) : line.substr(eq + 1)));
    return true;
  });
}

bool ListBuilder::Add(std::string_view value) {
  // The first product to bring a value keeps it, so the order in which sources are merged matters.
  if (!seen_.insert(Key(value)).second) return false;
  if (Swapped())
    text_.append(value).append("=").append(product_);
  else
    text_.append(product_).append("=").append(value);
  text_ += "\r\n";
  ++added_;
  return true;
}

bool LooksLikeListText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::size_t controls = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F) ++controls;
  }
  // Multiplying avoids the rounding of a division: in 100 bytes 5 controls pass and 6 do not.
  // Empty text passes.
  return controls * 20 <= text.size();
}

}  // namespace ql
