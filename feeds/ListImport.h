// Reading block lists in the formats they are published in (hosts files, one domain per line,
// the plain domain rules of ad-blocking lists, URL lists) and writing their entries as the
// lines of a list file for one of the service's lists.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace ql {

// The list an import writes: Cookies and Domains files hold "value=product" lines, the
// URL-Blacklist and Exceptions files "product=value" lines. Exceptions take hosts and addresses
// alike: a host rule or name becomes a host entry, a rule with a path or a URL an address entry.
enum class ImportKind { Cookies, Domains, Urls, Exceptions };
enum class SourceFormat { Auto, Hosts, Domains, Adblock, Urls };

std::optional<ImportKind> ImportKindFromName(std::string_view name);
std::optional<SourceFormat> SourceFormatFromName(std::string_view name);
std::string_view SourceFormatName(SourceFormat format);

// The format of a source: an ad-blocking list when it opens with its own header ("[Adblock
// Plus 2.0]", "[uBlock Origin]"), otherwise the format most of its lines read as, every line
// counted (domains when none reads as anything). A list that opens with a few lines of one kind
// and goes on with another is judged by the rest.
SourceFormat DetectSourceFormat(std::string_view text);

// The share of unreadable lines (percent of the lines that are neither blank nor comments) above
// which an import or a feed is refused, unless told otherwise.
inline constexpr unsigned kDefaultMaxUnreadablePercent = 50;

// Why a product name cannot be written into a list file, or nothing when it can: it must be
// non-empty, hold no "=", line break or NUL, and not begin with "//" (a comment).
std::optional<std::string_view> ProductNameProblem(std::string_view product);

// True when text reads as a web address rather than as a name: no blanks, and a host (a domain
// name whose last label is letters, or an IPv4 address), with or without a scheme before it and
// a path after it. A list line turned the wrong way round shows itself so: its product side
// holds what should have been matched.
bool LooksLikeAddress(std::string_view text);

// Reads the lines of a source. For every entry, value(text) receives the value to be listed:
// a domain in lower case for the Cookies and Domains lists and for domain sources, or a URL
// without its scheme and fragment for a URL source imported into the URL-Blacklist list. For
// every line that cannot be read, unreadable(line number from 1, reason). Blank lines and
// comments are skipped silently, and so are the local names of hosts files (localhost and the
// like). progress(bytes done) is called now and then. Any bytes are accepted.
//
// A rule is taken only with the reach it has in its source. A Cookies or Domains entry names a
// host (and its subdomains): a hosts line, a domain line, an ad-blocking rule for a whole host
// ("||ads.example^", or a bare host name or IPv4 address as hosts-style lists write them), a
// URL with nothing after its host. A URL-Blacklist entry names the addresses that begin with a
// host and a path: an ad-blocking rule "||host.example/path" (ended by "^" or "|" only where
// its path ends in a name, not in "/"), a URL with a path. Read for one list, the rules of the
// other one go to otherList(line). Every other rule goes to unusable(line, reason), reason
// saying in plural words what kind of rule it is ("rules that match inside addresses"):
// exceptions, element hiding, patterns not anchored at a host ("-didomi.js"), options that
// name sites, wildcards; such rules are no sign of a broken source, unlike unreadable lines.
struct SourceCallbacks {
  std::function<void(std::string_view value)> value;
  std::function<void(std::size_t line, std::string_view reason)> unreadable;
  std::function<void(std::size_t bytesDone)> progress;
  std::function<void(std::size_t line)> otherList;
  std::function<void(std::size_t line, std::string_view reason)> unusable;
};
void ReadSource(std::string_view text, SourceFormat format, ImportKind kind,
                const SourceCallbacks& callbacks);

// The plain text of a list file being built: existing lines first (for --append), then one line
// per new value, duplicates dropped. Two values are duplicates when the service reads them as
// the same value (letter case ignored).
class ListBuilder {
 public:
  ListBuilder(ImportKind kind, std::string product);

  // The text of an existing list file, kept as it is up to a NUL byte (where the reader stops);
  // its values count as present.
  void AddExisting(std::string_view text);
  // Adds a line for the value; false when the value is present already.
  bool Add(std::string_view value);
  // The product that the lines added from now on name (several sources merged into one list).
  void SetProduct(std::string product) { product_ = std::move(product); }

  const std::string& Text() const { return text_; }
  std::size_t Added() const { return added_; }

 private:
  bool Swapped() const { return kind_ == ImportKind::Cookies || kind_ == ImportKind::Domains; }
  static std::string Key(std::string_view value);

  ImportKind kind_;
  std::string product_;
  std::string text_;
  std::unordered_set<std::string> seen_;
  std::size_t added_ = 0;
};

// True when deciphered list text looks like text: not more than one byte in twenty of it (up to
// a NUL) is a control character other than TAB, CR and LF. A file enciphered with another key,
// or no list file at all, deciphers to bytes that fail this.
bool LooksLikeListText(std::string_view text);

}  // namespace ql
