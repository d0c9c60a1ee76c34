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

namespace ql {

// The list an import writes: Cookies and Domains files hold "value=product" lines, the
// URL-Blacklist file "product=value" lines.
enum class ImportKind { Cookies, Domains, Urls };
enum class SourceFormat { Auto, Hosts, Domains, Adblock, Urls };

std::optional<ImportKind> ImportKindFromName(std::string_view name);
std::optional<SourceFormat> SourceFormatFromName(std::string_view name);
std::string_view SourceFormatName(SourceFormat format);

// The format of a source, judged from its first kDetectLines lines that are neither blank nor
// comments: the format most of them read as (domains when none reads as anything).
inline constexpr std::size_t kDetectLines = 100;
SourceFormat DetectSourceFormat(std::string_view text);

// Why a product name cannot be written into a list file, or nothing when it can: it must be
// non-empty, hold no "=", line break or NUL, and not begin with "//" (a comment).
std::optional<std::string_view> ProductNameProblem(std::string_view product);

// Reads the lines of a source. For every entry, value(text) receives the value to be listed:
// a domain in lower case for the Cookies and Domains lists and for domain sources, or a URL
// without its scheme and fragment for a URL source imported into the URL-Blacklist list (a URL
// imported into a domain list gives its host). For every line that cannot be read,
// unreadable(line number from 1, reason). Blank lines and comments are skipped silently, and so
// are the local names of hosts files (localhost and the like). progress(bytes done) is called
// now and then. Any bytes are accepted.
struct SourceCallbacks {
  std::function<void(std::string_view value)> value;
  std::function<void(std::size_t line, std::string_view reason)> unreadable;
  std::function<void(std::size_t bytesDone)> progress;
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

  const std::string& Text() const { return text_; }
  std::size_t Added() const { return added_; }

 private:
  bool Swapped() const { return kind_ != ImportKind::Urls; }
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
