#include "feeds/FeedsFile.h"

#include <algorithm>
#include <utility>

#include "platform/Status.h"
#include "support/AsciiText.h"

namespace ql {
namespace {

constexpr std::size_t kMaxFeedName = 64;
constexpr std::size_t kMaxUrl = 4096;

constexpr std::array<std::pair<std::string_view, FeedList>, 8> kListNames = {{
    {"Cookies", FeedList::Cookies},
    {"Domains", FeedList::Domains},
    {"URL-Blacklist", FeedList::UrlBlacklist},
    {"Exceptions", FeedList::Exceptions},
    {"cookies", FeedList::Cookies},
    {"domains", FeedList::Domains},
    {"urls", FeedList::UrlBlacklist},
    {"exceptions", FeedList::Exceptions},
}};

bool HasControlOrBlank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed, and would count
    // as a control character. Bytes above 0x7F pass.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// What is wrong with a setting: a line of the reader's result.
platform::Status Invalid(std::string what) {
  return platform::Status::InvalidInput(std::move(what));
}

bool GoodFeedName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFeedName || name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsAsciiLetterOrDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

// The text of a printable value for a message, cut short.
std::string Shown(std::string_view s) {
  std::string out;
  for (const char c : s.substr(0, 60)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  if (s.size() > 60) out += "...";
  return out;
}

// The line without a comment: "#" or ";" at its start or after a blank ends it, as INI readers
// have it, so that a value can be followed by a note.
std::string_view CutComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i)
    if ((line[i] == '#' || line[i] == ';') && (i == 0 || IsAsciiBlank(line[i - 1])))
      return Trim(line.substr(0, i));
  return line;
}

class Parser {
 public:
  explicit Parser(std::size_t maxProductBytes) : maxProductBytes_(maxProductBytes) {}

  FeedsFileResult Run(std::string_view text) {
    if (text.size() > kMaxFeedsFileBytes) {
      result_.errors.push_back("the file is larger than " + std::to_string(kMaxFeedsFileBytes) +
                               " bytes");
      return std::move(result_);
    }
    if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string_view::npos) end = text.size();
      ++lineNumber_;
      Line(CutComment(Trim(text.substr(pos, end - pos))));
      if (end < text.size() && text[end] == '\r') ++end;
      if (end < text.size() && text[end] == '\n') ++end;
      pos = end;
    }
    Close();
    return std::move(result_);
  }

 private:
  void Error(const std::string& what) {
    result_.errors.push_back("line " + std::to_string(lineNumber_) + ": " + what);
  }

  // A line's error; the lines that follow in the same section say nothing more about it.
  void Bad(const std::string& what) {
    Error(what);
    // Makes Close drop the whole section. Its later lines are still parsed and can report errors
    // of their own.
    if (open_) badSection_ = true;
  }

  void Line(std::string_view line) {
    if (line.empty()) return;
    if (line[0] == '[') return Section(line);
    if (!skipping_) Setting(line);
  }

  // "[name]": the open section is closed and a new one opens.
  void Section(std::string_view line) {
    Close();
    // Until a good section begins, its settings belong to no feed: said once, here.
    skipping_ = true;
    if (line.back() != ']') return Error("a section name ends with \"]\"");
    const std::string_view name = Trim(line.substr(1, line.size() - 2));
    if (!GoodFeedName(name))
      return Error("the feed name '" + Shown(name) +
                   "' must be 1 to 64 letters, digits, \".\", \"_\" or \"-\", not beginning with "
                   "\".\" or \"-\"");
    for (const Feed& f : result_.feeds)
      if (AsciiEqualsIgnoreCase(f.name, name))
        return Error("the feed name '" + std::string(name) + "' is taken by line " +
                     std::to_string(f.line));
    if (result_.feeds.size() >= kMaxFeeds)
      return Error("more than " + std::to_string(kMaxFeeds) + " feeds");
    open_ = Feed{};
    open_->name = std::string(name);
    open_->line = lineNumber_;
    seen_.clear();
    badSection_ = false;
    skipping_ = false;
  }

  // "setting = value" in the open section.
  void Setting(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Bad("expected \"setting = value\" or \"[name]\"");
    const std::string setting = AsciiLower(Trim(line.substr(0, eq)));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (!open_) {
      skipping_ = true;
      return Error("a setting before the first \"[feed name]\"");
    }
    if (std::find(seen_.begin(), seen_.end(), setting) != seen_.end())
      return Bad("'" + Shown(setting) + "' is given twice for this feed");
    // Marked as given even when its value is bad, so that the section's check does not say
    // again that it is missing.
    seen_.push_back(setting);
    if (const platform::Status applied = Apply(*open_, setting, value); !applied.ok())
      Bad(applied.message());
  }

  // Sets the feed's setting to value; not ok, of the invalid-input kind, with what is wrong
  // with either.
  platform::Status Apply(Feed& f, std::string_view setting, std::string_view value) const {
    if (setting == "list") return ReadLists(f, value);
    if (setting == "format") {
      if (value == "wql") {
        f.format.wql = true;
      } else if (const auto source = SourceFormatFromName(value)) {
        f.format.source = *source;
      } else {
        return Invalid("unknown format '" + Shown(value) +
                       "'; expected auto, hosts, domains, adblock, urls or wql");
      }
    } else if (setting == "url") {
      const std::string lower = AsciiLower(value.substr(0, 8));
      if (!(StartsWith(lower, "http://") || StartsWith(lower, "https://") ||
            StartsWith(lower, "file://")))
        return Invalid("the url must begin with http://, https:// or file://");
      if (value.size() > kMaxUrl || HasControlOrBlank(value))
        return Invalid("the url holds blanks or control characters, or is too long");
      f.url = std::string(value);
    } else if (setting == "product") {
      if (const auto problem = ProductNameProblem(value)) return Invalid(std::string(*problem));
      if (value.size() > maxProductBytes_)
        return Invalid("the product name is " + std::to_string(value.size()) +
                       " bytes long, more than the limit of " + std::to_string(maxProductBytes_) +
                       " (--max-product)");
      f.product = std::string(value);
    } else if (setting == "key") {
      const auto key = KeyFromHex(value);
      if (!key) return Invalid("the key must be 64 hexadecimal digits (wqltool keygen prints it)");
      f.key = key;
    } else {
      return Invalid("unknown setting '" + Shown(setting) +
                     "'; expected list, format, url, product or key");
    }
    return platform::Status::OK();
  }

  // "list = Cookies, Domains": the names split at commas and blanks.
  static platform::Status ReadLists(Feed& f, std::string_view value) {
    std::string_view rest = value;
    bool any = false;
    while (!rest.empty()) {
      const std::size_t cut = rest.find_first_of(", \t");
      const std::string_view word = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (word.empty()) continue;
      const auto it = std::find_if(kListNames.begin(), kListNames.end(),
                                   [&](const auto& n) { return n.first == word; });
      if (it == kListNames.end())
        return Invalid("unknown list '" + Shown(word) +
                       "'; expected Cookies, Domains, URL-Blacklist or Exceptions");
      f.lists[static_cast<std::size_t>(it->second)] = true;
      any = true;
    }
    if (!any) return Invalid("list names no list");
    return platform::Status::OK();
  }

  // The open section is complete: checked as a whole and kept.
  void Close() {
    if (!open_) return;
    Feed f = std::move(*open_);
    open_.reset();
    // A section with a bad line is not used, and that line's message is the one said about it:
    // what its setting would have settled is not said again as missing.
    if (badSection_) return;
    const std::string at = "feed '" + f.name + "' (line " + std::to_string(f.line) + "): ";
    const auto lists = std::count(f.lists.begin(), f.lists.end(), true);
    bool good = true;
    const auto bad = [&](const std::string& what) {
      result_.errors.push_back(at + what);
      good = false;
    };
    if (f.url.empty()) bad("no url");
    if (lists == 0) bad("no list");
    if (f.format.wql) {
      if (lists != 1) bad("a wql feed feeds exactly one list");
      if (!f.product.empty()) bad("a wql feed carries its own product names; drop product");
    } else if (f.product.empty()) {
      bad("no product");
    }
    if (f.Feeds(FeedList::Cookies) && f.Feeds(FeedList::Domains))
      bad("Cookies and Domains take the same entries; name one of them");
    if (f.Feeds(FeedList::Exceptions) && lists > 1)
      bad("Exceptions is fed alone: what one source lets through it does not also block");
    if (good) result_.feeds.push_back(std::move(f));
  }

  FeedsFileResult result_;
  std::optional<Feed> open_;
  std::vector<std::string> seen_;
  std::size_t lineNumber_ = 0;
  std::size_t maxProductBytes_;
  bool badSection_ = false;  // the open section had a bad line
  bool skipping_ = false;    // lines that belong to no good section are passed over
};

}  // namespace

std::string_view FeedListName(FeedList list) {
  switch (list) {
    case FeedList::Cookies:
      return "Cookies";
    case FeedList::Domains:
      return "Domains";
    case FeedList::UrlBlacklist:
      return "URL-Blacklist";
    case FeedList::Exceptions:
      return "Exceptions";
  }
  return "Domains";
}

ImportKind FeedListKind(FeedList list) {
  switch (list) {
    case FeedList::Cookies:
      return ImportKind::Cookies;
    case FeedList::Domains:
      return ImportKind::Domains;
    case FeedList::UrlBlacklist:
      return ImportKind::Urls;
    case FeedList::Exceptions:
      return ImportKind::Exceptions;
  }
  return ImportKind::Domains;
}

bool FeedListSwapped(FeedList list) {
  return list == FeedList::Cookies || list == FeedList::Domains;
}

// Callers must look at the errors even when feeds came back. A file over the size limit gives one
// error and no feeds.
FeedsFileResult ParseFeedsFile(std::string_view text, std::size_t maxProductBytes) {
  return Parser(maxProductBytes).Run(text);
}

std::optional<std::array<std::uint8_t, 32>> KeyFromHex(std::string_view hex) {
  // Checked first, so that the highest index read below is 63.
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::string HexOf(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) AppendHexByte(out, bytes[i], HexCase::kLower);
  return out;
}

}  // namespace ql
