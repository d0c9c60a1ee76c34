#include "feeds/FeedUpdate.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "crypto/ListCipher.h"
#include "feeds/FeedSignature.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/PrivateFile.h"
#include "support/AsciiText.h"
#include "webtest/ListFile.h"

namespace ql {
namespace {

constexpr std::size_t kMaxValidatorLength = 1024;
constexpr std::uint64_t kMaxMetaBytes = 64 * 1024;  // a feed's record, an installed list's record
// Copies and lists were taken under the limits of the run that wrote them: a later, lower
// --max-size does not drop them. Only a regular file is read, so nothing reads without end.
constexpr std::uint64_t kWrittenHere = std::numeric_limits<std::uint64_t>::max();

// What the state folder remembers of a feed's last good copy.
struct Meta {
  std::string url;
  std::string key;  // the public key (hex) the copy was verified under; empty: none
  // The validators the next request sends back, kept only where they tell two bodies apart
  // (SendBack); without them the digest alone says whether the feed changed.
  std::string etag;
  std::optional<std::int64_t> modified;
  std::string digest;  // of the copy's bytes
  std::size_t entries = 0;
};

// Record keys of the validators. Records of earlier versions kept every Last-Modified under
// "modified" and every ETag under "etag", weak ones too; those keys are not read, so such a
// feed is fetched whole once and its digest decides.
constexpr std::string_view kEtagKey = "if-none-match";
constexpr std::string_view kModifiedKey = "if-modified-since";

Meta ParseMeta(std::string_view text) {
  Meta m;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "url") m.url = std::string(value);
    if (key == kEtagKey) m.etag = std::string(value);
    if (key == "key" && value != "none") m.key = std::string(value);
    if (key == "digest") m.digest = std::string(value);
    if (key == kModifiedKey)
      if (const auto n = ParseDecimal(value)) m.modified = static_cast<std::int64_t>(*n);
    if (key == "entries")
      if (const auto n = ParseDecimal(value)) m.entries = static_cast<std::size_t>(*n);
  }
  return m;
}

std::string MetaText(const Meta& m) {
  std::string t = "url=" + m.url + "\nkey=" + (m.key.empty() ? "none" : m.key) + "\n";
  if (!m.etag.empty()) t += std::string(kEtagKey) + "=" + m.etag + "\n";
  if (m.modified) t += std::string(kModifiedKey) + "=" + std::to_string(*m.modified) + "\n";
  t += "digest=" + m.digest + "\nentries=" + std::to_string(m.entries) + "\n";
  return t;
}

// A validator from a server is sent back in a header: only plain printable text is kept.
std::string SafeValidator(const std::string& v) {
  if (v.size() > kMaxValidatorLength) return {};
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return {};
  }
  return v;
}

// The validators of an answer that a later request may send back (RFC 9110 8.8.2.2, 8.8.3):
// - a Last-Modified is strong only when it is at least a second older than the answer's Date.
//   A body changed within the second of its date keeps that date, so a date closer than that
//   (or later, or an answer without a Date) cannot tell two bodies apart: it is not kept, and
//   the next answer's digest decides instead;
// - a strong ETag names the bytes and is kept, but not beside such a weak Last-Modified: many
//   servers make their ETag of the file's time and size (nginx's "mtime-size"), which share
//   that blind second, and a change of the same size within it keeps the same tag;
// - a weak ETag (W/"...") is kept only beside a strong Last-Modified: servers compare it weakly
//   and commonly make it of the time and size too.
void SendBack(const platform::HttpFetchResult& r, Meta& m) {
  const bool strongDate = r.modifiedTime && r.dateTime && *r.modifiedTime <= *r.dateTime - 1;
  const bool weakDate = r.modifiedTime && !strongDate;
  m.modified = strongDate ? r.modifiedTime : std::nullopt;
  m.etag = SafeValidator(r.etag);
  if (weakDate || (StartsWith(m.etag, "W/") && !strongDate)) m.etag.clear();
}

// The entries a feed's copy gives each list it feeds: values one per line; for a wql feed each
// value's line is followed by its product's line.
struct FeedEntries {
  std::array<std::string, kFeedLists> values;
  std::size_t entries = 0;
  std::size_t unreadable = 0;
  std::size_t skipped = 0;  // rules no list entry gives the reach they have in the source
  std::size_t ruleLines = 0;
  std::string firstUnreadable;
  SourceFormat format = SourceFormat::Auto;
};

// Entries of a list file's text, counted as the service keeps them (a line that lists anything
// counts once, however many index entries it expands to).
std::size_t CountListEntries(std::string_view text, bool swapped) {
  std::size_t n = 0;
  ForEachListLine(text, swapped, [&n](const ListLine&) { ++n; });
  return n;
}

// The entries of a wql feed's copy, read with the shape of the list it feeds: a line of another
// list turned around shows as a value with a blank in it (a product name) or a product name that
// is an address. Not ok, of the invalid-input kind, with what refuses the whole copy.
platform::Status ReadWqlCopy(const Feed& feed, std::string_view bytes, const FeedUpdateSettings& s,
                             FeedEntries& e) {
  const std::string text = DecipherListBytes(bytes, s.keyText);
  if (!LooksLikeListText(text))
    return platform::Status::InvalidInput("does not decipher to a list with the list key");
  std::size_t list = 0;
  while (!feed.lists[list]) ++list;
  const bool swapped = FeedListSwapped(static_cast<FeedList>(list));
  std::string& out = e.values[list];
  std::size_t number = 0;
  platform::Status tooLong;
  const auto unreadable = [&](std::string_view reason) {
    if (e.unreadable++ == 0)
      e.firstUnreadable = "line " + std::to_string(number) + ": " + std::string(reason);
  };
  ForEachListTextLine(text, [&](std::string_view line) {
    ++number;
    if (line.empty() || StartsWith(line, "//")) return;
    ++e.ruleLines;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return unreadable("no \"=\"");
    const std::string_view value = swapped ? line.substr(0, eq) : line.substr(eq + 1);
    const std::string_view product = swapped ? line.substr(eq + 1) : line.substr(0, eq);
    if (value.empty()) return unreadable("no value");
    if (product.find('=') != std::string_view::npos) return unreadable("a second \"=\"");
    if (value.find_first_of(" \t") != std::string_view::npos)
      return unreadable("a blank in the value: a line of another list");
    if (LooksLikeAddress(product))
      return unreadable("the product name is an address: a line of another list");
    if (product.size() > s.maxProductBytes && tooLong.ok())
      tooLong = platform::Status::InvalidInput(
          "line " + std::to_string(number) + ": the product name is " +
          std::to_string(product.size()) + " bytes long, more than the limit of " +
          std::to_string(s.maxProductBytes) + " (--max-product)");
    out.append(value).append("\n").append(product).append("\n");
    ++e.entries;
  });
  return tooLong;
}

// The entries of a published list's copy, one pass over its bytes per list the feed feeds; the
// first pass counts the rule lines and the unreadable ones.
void ReadSourceCopy(const Feed& feed, std::string_view bytes, FeedEntries& e) {
  e.format =
      feed.format.source == SourceFormat::Auto ? DetectSourceFormat(bytes) : feed.format.source;
  bool first = true;
  std::vector<std::size_t> skippedLines;
  for (std::size_t list = 0; list < kFeedLists; ++list) {
    if (!feed.lists[list]) continue;
    std::string& out = e.values[list];
    const bool counting = first;
    first = false;
    SourceCallbacks callbacks;
    callbacks.value = [&](std::string_view v) {
      out.append(v).append("\n");
      ++e.entries;
      if (counting) ++e.ruleLines;
    };
    if (counting) {
      callbacks.unreadable = [&](std::size_t line, std::string_view reason) {
        if (e.unreadable++ == 0)
          e.firstUnreadable = "line " + std::to_string(line) + ": " + std::string(reason);
        ++e.ruleLines;
      };
      callbacks.otherList = [&](std::size_t) { ++e.ruleLines; };
    }
    // A rule skipped in any pass is skipped (one for the other list may be skipped there).
    callbacks.unusable = [&](std::size_t line, std::string_view) {
      skippedLines.push_back(line);
      if (counting) ++e.ruleLines;
    };
    ReadSource(bytes, e.format, FeedListKind(static_cast<FeedList>(list)), callbacks);
  }
  // A rule for the other list read in the first pass is an entry of the second one.
  std::sort(skippedLines.begin(), skippedLines.end());
  e.skipped = static_cast<std::size_t>(std::unique(skippedLines.begin(), skippedLines.end()) -
                                       skippedLines.begin());
}

// Whether entries read from a copy are enough to take it: not ok, of the invalid-input kind,
// with too many unreadable lines or none at all.
platform::Status EnoughEntries(const FeedEntries& e, const FeedUpdateSettings& s) {
  if (e.unreadable * 100 > static_cast<std::size_t>(s.maxUnreadablePercent) * e.ruleLines)
    return platform::Status::InvalidInput(
        std::to_string(e.unreadable) + " of " + std::to_string(e.ruleLines) +
        " lines cannot be read (more than " + std::to_string(s.maxUnreadablePercent) + "%; " +
        e.firstUnreadable + ")");
  if (e.entries == 0) return platform::Status::InvalidInput("no entries");
  return platform::Status::OK();
}

// The entries of a feed's copy; nothing, with why in *refused (of the invalid input kind), when
// the copy cannot be taken.
std::optional<FeedEntries> ReadFeedCopy(const Feed& feed, std::string_view bytes,
                                        const FeedUpdateSettings& s, platform::Status* refused) {
  FeedEntries e;
  platform::Status read;
  if (feed.format.wql)
    read = ReadWqlCopy(feed, bytes, s, e);
  else
    ReadSourceCopy(feed, bytes, e);
  if (read.ok()) read = EnoughEntries(e, s);
  if (!read.ok()) {
    *refused = std::move(read);
    return std::nullopt;
  }
  return e;
}

// What became of one feed in an update: taken (updated, or unchanged by the server's word or by
// its bytes), or not taken (its fetch failed, or what it fetched was refused) for the reason the
// status gives. The words are made where they are printed, by FeedOutcomeText.
struct FeedOutcome {
  enum class Result { kUpdated, kNotModified, kSameBytes, kFetchFailed, kRefused };
  Result result = Result::kRefused;
  platform::Status why;  // ok when taken
  std::size_t entries = 0;
  struct Read {
    SourceFormat format;
    std::size_t unreadable, skipped;  // lines
  };
  std::optional<Read> read;  // a published format's

  static FeedOutcome FetchFailed(platform::Status why) {
    return {Result::kFetchFailed, std::move(why), 0, std::nullopt};
  }
  static FeedOutcome Refused(std::string why) {
    return {Result::kRefused, platform::Status::InvalidInput(std::move(why)), 0, std::nullopt};
  }
  static FeedOutcome Refused(platform::Status why) {
    return {Result::kRefused, std::move(why), 0, std::nullopt};
  }
  bool Taken() const { return why.ok(); }
};

std::string FeedOutcomeText(const FeedOutcome& o) {
  switch (o.result) {
    case FeedOutcome::Result::kUpdated: {
      std::string text = "updated: " + std::to_string(o.entries) + " entries";
      if (o.read) {
        text += " (" + std::string(SourceFormatName(o.read->format)) + ", " +
                std::to_string(o.read->unreadable) + " unreadable lines";
        if (o.read->skipped > 0) text += ", " + std::to_string(o.read->skipped) + " rules skipped";
        text += ")";
      }
      return text;
    }
    case FeedOutcome::Result::kNotModified:
      return "unchanged (not modified since the last fetch)";
    case FeedOutcome::Result::kSameBytes:
      return "unchanged (the same bytes as the last good copy)";
    case FeedOutcome::Result::kFetchFailed:
      return "fetch failed: " + o.why.message();
    case FeedOutcome::Result::kRefused:
      break;
  }
  return "refused: " + o.why.message();
}

struct FeedState {
  Meta meta;
  bool hasCopy = false;     // a last good copy that the feed's present rules allow
  bool keyChanged = false;  // a copy is there, but not verified under the feed's present key
  bool ok = false;
  std::optional<FeedEntries> entries;  // read in this run
};

class Updater {
 public:
  Updater(const std::vector<Feed>& feeds, const FeedUpdateSettings& s, platform::HttpFetcher& f,
          std::ostream& err)
      : feeds_(feeds),
        s_(s),
        fetcher_(f),
        err_(err),
        state_(platform::WithTrailingSeparator(s.stateDir)),
        includes_(platform::WithTrailingSeparator(s.includesDir)),
        states_(feeds.size()) {}

  int Run() {
    if (feeds_.empty()) {
      err_ << "wqltool: no feeds; nothing to do\n";
      return kUpdateAllFine;
    }
    // A mistyped base folder must not become a new tree that no service reads.
    if (!platform::DirectoryExists(includes_)) {
      err_ << "wqltool: there is no folder '" << includes_
           << "' (the service's lists: is --base-dir right?); nothing was done\n";
      return kUpdateNothingDone;
    }
    if (const platform::Status made = platform::CreateDirectories(state_);
        !made.ok() || !platform::DirectoryExists(state_)) {
      err_ << "wqltool: cannot make the state folder '" << state_
           << "': " << (made.ok() ? std::string("not a folder") : made.message()) << '\n';
      return kUpdateNothingDone;
    }
    // One update at a time per state folder (the timer's and one started by hand).
    platform::Status lockStatus;
    const std::unique_ptr<platform::FileLock> lock =
        platform::FileLock::TryAcquire(state_ + "update.lock", &lockStatus);
    if (!lock) {
      err_ << "wqltool: "
           << (lockStatus.IsBusy()
                   ? "another update is at work on '" + state_ + "'"
                   : "cannot lock '" + state_ + "update.lock': " + lockStatus.message())
           << "; nothing was done\n";
      return kUpdateNothingDone;
    }
    bool anyOk = false;
    for (std::size_t i = 0; i < feeds_.size(); ++i) {
      UpdateFeed(i);
      anyOk = anyOk || states_[i].ok;
      failed_ = failed_ || !states_[i].ok;
    }
    for (std::size_t list = 0; list < kFeedLists; ++list) InstallList(static_cast<FeedList>(list));
    err_.flush();
    if (!anyOk) return kUpdateNothingDone;
    return failed_ ? kUpdateSomeKept : kUpdateAllFine;
  }

 private:
  std::string CopyPath(const Feed& f) const { return state_ + f.name + ".copy"; }
  std::string MetaPath(const Feed& f) const { return state_ + f.name + ".meta"; }

  platform::HttpFetchResult Fetch(const std::string& url, const Meta* conditional,
                                  std::uint64_t maxBytes) {
    platform::HttpFetchRequest request;
    request.url = url;
    request.userAgent = s_.userAgent;
    request.limits = s_.limits;
    request.limits.maxBytes = maxBytes;
    // The ETag names the copy exactly; a date is sent only where the server gave no ETag.
    if (conditional) {
      request.etag = conditional->etag;
      if (request.etag.empty()) request.modifiedTime = conditional->modified;
    }
    return fetcher_.Fetch(request);
  }

  // The address as it may be shown: a user name and password in it are left out, since the
  // messages go to the journal.
  static std::string Shown(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const std::size_t at = url.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + "***@" + url.substr(at + 1);
  }

  static bool IsHttp(const std::string& url) {
    return StartsWithIgnoreCase(url, "http://") || StartsWithIgnoreCase(url, "https://");
  }

  static std::string KeyHex(const Feed& feed) {
    return feed.key ? HexOf(feed.key->data(), feed.key->size()) : std::string();
  }

  void UpdateFeed(std::size_t i) {
    const Feed& feed = feeds_[i];
    FeedState& st = states_[i];
    if (const auto meta = platform::ReadRegularFile(MetaPath(feed), kMaxMetaBytes, nullptr))
      st.meta = ParseMeta(*meta);
    st.hasCopy = !st.meta.digest.empty() && platform::FileExists(CopyPath(feed));
    // A copy is good only under the key it was verified with: a feed that gained a key, or
    // whose key changed, is fetched whole (no validators) and verified again.
    if (st.hasCopy && feed.key && st.meta.key != KeyHex(feed)) {
      st.hasCopy = false;
      st.keyChanged = true;
    }
    const bool sameSource = st.hasCopy && st.meta.url == feed.url;
    const FeedOutcome outcome = Take(feed, st, sameSource);
    st.ok = outcome.Taken();
    err_ << "wqltool: feed " << feed.name << ": " << FeedOutcomeText(outcome);
    if (!st.ok)
      err_ << (st.hasCopy      ? "; its last good copy is kept"
               : st.keyChanged ? "; its last copy was not verified under its key and is not used"
                               : "; it has no good copy yet");
    err_ << '\n';
  }

  // Why a keyed feed's list is refused on its signature (fetched from its address followed by
  // ".sig"); nothing when the signature is the feed's key's over exactly these bytes.
  std::optional<FeedOutcome> SignatureRefusal(const Feed& feed, std::string_view listBytes) {
    const platform::HttpFetchResult sig = Fetch(feed.url + ".sig", nullptr, s_.maxSignatureBytes);
    if (!sig.status.ok())
      return FeedOutcome::Refused(platform::Status::Failure(
          sig.status.kind(), "no signature (" + sig.status.message() + ")", sig.status.code()));
    if (IsHttp(feed.url) && sig.httpCode != 200)
      return FeedOutcome::Refused(platform::Status::NotFound("no signature (HTTP status " +
                                                             std::to_string(sig.httpCode) +
                                                             " for " + Shown(feed.url) + ".sig)"));
    std::string signer;
    switch (CheckDetached(listBytes, sig.body, *feed.key, &signer)) {
      case SignatureCheck::Valid:
        break;
      case SignatureCheck::Malformed:
        return FeedOutcome::Refused(
            Shown(feed.url) +
            ".sig is no signature file (128 hexadecimal digits and the signer's key, as "
            "wqltool sign writes it)");
      case SignatureCheck::OtherKey:
        return FeedOutcome::Refused("the list is signed with another key (" + signer.substr(0, 16) +
                                    "...), not the feed's key (" + KeyHex(feed).substr(0, 16) +
                                    "...)");
      case SignatureCheck::NoMatch:
        return FeedOutcome::Refused(
            signer.empty() ? "the signature does not match the list and the feed's key"
                           : "the signature does not match the list (it was made with the "
                             "feed's key: the list changed after it was signed)");
    }
    return std::nullopt;
  }

  // Keeps a copy taken: its bytes and its record in the state folder, then in st.
  FeedOutcome KeepCopy(const Feed& feed, FeedState& st, const platform::HttpFetchResult& r,
                       const std::string& digest, FeedEntries entries) {
    Meta meta;
    meta.url = feed.url;
    meta.key = KeyHex(feed);
    SendBack(r, meta);
    meta.digest = digest;
    meta.entries = entries.entries;
    // The copy first: a meta record never names bytes that are not there.
    const std::string metaText = MetaText(meta);
    for (const auto& [path, bytes] :
         {std::pair<std::string, std::string_view>{CopyPath(feed), r.body},
          {MetaPath(feed), metaText}})
      if (const platform::Status written = platform::WriteFileAtomically(path, bytes);
          !written.ok())
        return FeedOutcome::Refused(platform::Status::Failure(
            written.kind(), "cannot write '" + path + "': " + written.message(), written.code()));
    const FeedOutcome::Read read{entries.format, entries.unreadable, entries.skipped};
    st.meta = std::move(meta);
    st.hasCopy = true;
    st.entries = std::move(entries);
    FeedOutcome updated{FeedOutcome::Result::kUpdated, {}, st.meta.entries, std::nullopt};
    if (!feed.format.wql) updated.read = read;
    return updated;
  }

  // Fetches and checks a feed; a copy taken is kept in the state folder and in st.
  FeedOutcome Take(const Feed& feed, FeedState& st, bool sameSource) {
    const platform::HttpFetchResult r =
        Fetch(feed.url, sameSource ? &st.meta : nullptr, s_.limits.maxBytes);
    if (!r.status.ok()) return FeedOutcome::FetchFailed(r.status);
    // Only an answer to validators sent means unchanged; without them a 304 says nothing.
    const bool conditional = sameSource && (!st.meta.etag.empty() || st.meta.modified);
    if (r.notModified && conditional) return {FeedOutcome::Result::kNotModified, {}, 0, {}};
    if (IsHttp(feed.url) && r.httpCode != 200)
      return FeedOutcome::FetchFailed(
          platform::Status::Error("HTTP status " + std::to_string(r.httpCode)));
    if (r.body.empty()) return FeedOutcome::Refused("the answer is empty");
    if (feed.key)
      if (std::optional<FeedOutcome> refused = SignatureRefusal(feed, r.body)) return *refused;
    const std::string digest = ContentDigest(r.body);
    if (sameSource && digest == st.meta.digest) {
      // A server without validators that can be trusted, or a file touched without a change:
      // the new validators are remembered so that the next request is conditional on them.
      Meta now = st.meta;
      SendBack(r, now);
      if (now.etag != st.meta.etag || now.modified != st.meta.modified) {
        st.meta = std::move(now);
        (void)platform::WriteFileAtomically(MetaPath(feed), MetaText(st.meta));
      }
      return {FeedOutcome::Result::kSameBytes, {}, 0, {}};
    }
    platform::Status refused;
    std::optional<FeedEntries> entries = ReadFeedCopy(feed, r.body, s_, &refused);
    if (!entries) return FeedOutcome::Refused(refused);
    if (st.hasCopy && !s_.force && st.meta.entries > 0 &&
        entries->entries * 100 <
            st.meta.entries * static_cast<std::size_t>(100 - s_.maxShrinkPercent))
      return FeedOutcome::Refused("it shrank from " + std::to_string(st.meta.entries) + " to " +
                                  std::to_string(entries->entries) + " entries (more than " +
                                  std::to_string(s_.maxShrinkPercent) + "%; --force takes it)");
    return KeepCopy(feed, st, r, digest, std::move(*entries));
  }

  // The entry count the record of the installed list gives, when the record still describes
  // the installed file; *unchanged when it was built from exactly the copies named by identity.
  static std::optional<std::size_t> RecordedEntries(const std::string& recordPath,
                                                    const platform::FileStatus& installed,
                                                    const std::string& identity, bool* unchanged) {
    // The record: "entries=N size=S" and then the identity of what was built.
    const std::optional<std::string> record =
        platform::ReadRegularFile(recordPath, kMaxMetaBytes, nullptr);
    if (!record || !installed.isFile) return std::nullopt;
    const std::size_t nl = record->find('\n');
    const std::string head = record->substr(0, nl);
    const std::string body = nl == std::string::npos ? std::string() : record->substr(nl + 1);
    const std::string sizeText = " size=" + std::to_string(installed.size);
    if (!StartsWith(head, "entries=") || head.size() <= sizeText.size() ||
        head.compare(head.size() - sizeText.size(), sizeText.size(), sizeText) != 0)
      return std::nullopt;
    const std::optional<std::size_t> entries =
        ParseDecimal(std::string_view(head).substr(8, head.size() - 8 - sizeText.size()));
    *unchanged = entries && body == identity;
    return entries;
  }

  // Adds the entries that feed i gives the list in slot, from its last good copy (read once);
  // why not, when the copy cannot be read or taken.
  platform::Status AddFeedEntries(std::size_t i, std::size_t slot, ListBuilder& builder) {
    const Feed& f = feeds_[i];
    FeedState& st = states_[i];
    if (!st.entries) {
      platform::Status read;
      const std::optional<std::string> bytes =
          platform::ReadRegularFile(CopyPath(f), kWrittenHere, &read);
      if (!bytes)
        return platform::Status::Failure(
            read.kind(), "cannot read '" + CopyPath(f) + "': " + read.message(), read.code());
      platform::Status refused;
      st.entries = ReadFeedCopy(f, *bytes, s_, &refused);
      if (!st.entries) return refused;
    }
    const std::string& values = st.entries->values[slot];
    std::size_t pos = 0;
    if (!f.format.wql) builder.SetProduct(f.product);
    while (pos < values.size()) {
      std::size_t end = values.find('\n', pos);
      const std::string_view value(values.data() + pos, end - pos);
      pos = end + 1;
      if (f.format.wql) {
        end = values.find('\n', pos);
        builder.SetProduct(values.substr(pos, end - pos));
        pos = end + 1;
      }
      builder.Add(value);
    }
    return platform::Status::OK();
  }

  // The entries of the list file installed now, when it deciphers to list text.
  std::optional<std::size_t> InstalledEntries(const std::string& listPath, FeedList list) const {
    const auto bytes = platform::ReadRegularFile(listPath, kWrittenHere, nullptr);
    if (!bytes) return std::nullopt;
    const std::string text = DecipherListBytes(*bytes, s_.keyText);
    if (!LooksLikeListText(text)) return std::nullopt;
    return CountListEntries(text, FeedListSwapped(list));
  }

  // What names feed i's part of a list in the record of what the list was built from.
  std::string IdentityLine(std::size_t i) const {
    const Feed& f = feeds_[i];
    return f.name + " " + states_[i].meta.digest + " " +
           (f.format.wql ? std::string("wql") : std::string(SourceFormatName(f.format.source))) +
           " " + f.product + "\n";
  }

  void SayList(FeedList list, const std::string& text) {
    err_ << "wqltool: list " << FeedListName(list) << ": " << text << '\n';
  }

  // Adds to builder the entries of each feed of the list that has a good copy; a copy that
  // cannot be read is left out, and said. Appends the identity lines of the feeds used to used
  // and gives how many they are.
  std::size_t AddCopies(FeedList list, ListBuilder& builder, std::string& used) {
    const auto slot = static_cast<std::size_t>(list);
    std::size_t usedFeeds = 0;
    for (std::size_t i = 0; i < feeds_.size(); ++i) {
      if (!feeds_[i].lists[slot] || !states_[i].hasCopy) continue;
      if (const platform::Status added = AddFeedEntries(i, slot, builder); !added.ok()) {
        failed_ = true;
        SayList(list,
                "feed " + feeds_[i].name + " left out: its last good copy: " + added.message());
        continue;
      }
      used += IdentityLine(i);
      ++usedFeeds;
    }
    return usedFeeds;
  }

  void InstallList(FeedList list) {
    const std::size_t slot = static_cast<std::size_t>(list);
    const std::string name(FeedListName(list));
    std::string identity;
    std::size_t feeding = 0, withCopy = 0;
    for (std::size_t i = 0; i < feeds_.size(); ++i) {
      const Feed& f = feeds_[i];
      if (!f.lists[slot]) continue;
      ++feeding;
      if (!states_[i].hasCopy) continue;
      ++withCopy;
      identity += IdentityLine(i);
    }
    if (feeding == 0) return;
    const auto say = [&](const std::string& text) { SayList(list, text); };
    if (withCopy == 0) {
      failed_ = true;
      return say("not written: none of its feeds has a good copy yet");
    }
    const std::string listPath = includes_ + name + ".wql";
    const std::string recordPath = state_ + name + ".installed";
    const platform::FileStatus installed = platform::QueryFileStatus(listPath);
    bool unchanged = false;
    const std::optional<std::size_t> recordedEntries =
        RecordedEntries(recordPath, installed, identity, &unchanged);
    if (unchanged && !s_.force) return say("unchanged");

    // The record names the feeds that went into the list, not those that could have: a feed
    // left out now differs from the record, so the next run that can read it builds the list
    // again with its entries.
    ListBuilder builder(FeedListKind(list), "");
    std::string used;
    const std::size_t usedFeeds = AddCopies(list, builder, used);
    const std::size_t count = builder.Added();
    if (count == 0) {
      failed_ = true;
      return say("not written: no entries");
    }
    std::optional<std::size_t> before = recordedEntries;
    if (!before && installed.isFile) before = InstalledEntries(listPath, list);
    if (before && *before > 0 && !s_.force &&
        count * 100 < *before * static_cast<std::size_t>(100 - s_.maxShrinkPercent)) {
      failed_ = true;
      return say("refused: it would shrink from " + std::to_string(*before) + " to " +
                 std::to_string(count) + " entries (more than " +
                 std::to_string(s_.maxShrinkPercent) +
                 "%); the installed list is kept (--force installs it)");
    }
    const std::string bytes = EncipherListBytes(builder.Text(), s_.keyText);
    if (const platform::Status written = platform::WriteFileAtomically(listPath, bytes);
        !written.ok()) {
      failed_ = true;
      return say("cannot write '" + listPath + "': " + written.message() +
                 "; the installed list is kept");
    }
    const std::string newRecord =
        "entries=" + std::to_string(count) + " size=" + std::to_string(bytes.size()) + "\n" + used;
    if (const platform::Status written = platform::WriteFileAtomically(recordPath, newRecord);
        !written.ok()) {
      // The list is installed; the next run builds it again.
      failed_ = true;
      say("cannot write '" + recordPath + "': " + written.message());
    }
    say("installed " + std::to_string(count) + " entries into '" + listPath + "' from " +
        std::to_string(usedFeeds) + " of " + std::to_string(feeding) + " feeds");
  }

  const std::vector<Feed>& feeds_;
  const FeedUpdateSettings& s_;
  platform::HttpFetcher& fetcher_;
  std::ostream& err_;
  std::string state_;
  std::string includes_;
  std::vector<FeedState> states_;
  bool failed_ = false;
};

}  // namespace

int UpdateFeeds(const std::vector<Feed>& feeds, const FeedUpdateSettings& settings,
                platform::HttpFetcher& fetcher, std::ostream& err) {
  return Updater(feeds, settings, fetcher, err).Run();
}

}  // namespace ql
