// The feeds file: which published lists feed which of the service's lists. One section per
// feed, named in brackets, with "setting = value" lines:
//
//   [ads]
//   list = Domains                  Cookies, Domains, URL-Blacklist, or two of them; or
//                                   Exceptions (alone)
//   format = hosts                  auto, hosts, domains, adblock, urls, or wql
//   url = https://lists.example/hosts.txt     http://, https:// or file://
//   product = Ad Server             the product name that the service reports
//   key = 64 hexadecimal digits     optional: the publisher's Ed25519 public key
//
// Blank lines and lines beginning with "#" or ";" are comments, and a "#" or ";" after a blank
// begins one at the end of a line. Feeds are kept in the order of the file, which is the order
// in which their entries are merged into a list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/ListImport.h"

namespace ql {

// The lists a feed can feed, in the order of the service's files.
enum class FeedList { Cookies, Domains, UrlBlacklist, Exceptions };
inline constexpr std::size_t kFeedLists = 4;
// "Cookies", "Domains", "URL-Blacklist", "Exceptions"
std::string_view FeedListName(FeedList list);
ImportKind FeedListKind(FeedList list);
// Whether the list's file holds "value=product" lines (Cookies, Domains).
bool FeedListSwapped(FeedList list);

// A feed's format: a source format as wqltool import reads it, or a list file already
// enciphered with the list key ("wql"), whose lines are taken as they are.
struct FeedFormat {
  bool wql = false;
  SourceFormat source = SourceFormat::Auto;
};

struct Feed {
  std::string name;  // letters, digits, ".", "_", "-"; names the feed's files in the state folder
  std::size_t line = 0;                  // where its section begins
  std::array<bool, kFeedLists> lists{};  // which lists it feeds
  FeedFormat format;
  std::string url;
  std::string product;                              // empty for a wql feed
  std::optional<std::array<std::uint8_t, 32>> key;  // Ed25519 public key
  bool Feeds(FeedList list) const { return lists[static_cast<std::size_t>(list)]; }
};

struct FeedsFileResult {
  std::vector<Feed> feeds;
  std::vector<std::string> errors;  // "line N: what is wrong"; the file is not used when any
};

// Largest feeds file read and most feeds in it; beyond them the file is refused.
inline constexpr std::size_t kMaxFeedsFileBytes = 1u << 20;
inline constexpr std::size_t kMaxFeeds = 1000;
// Longest product name taken (bytes), unless told otherwise (--max-product): every entry of a
// list repeats its product, so a long name multiplies the list's size.
inline constexpr std::size_t kDefaultMaxProductBytes = 256;

// Parses the text of a feeds file. Any bytes are accepted; every problem becomes an error, one
// per bad line: the rest of a section with a bad line, and settings outside any good section,
// are passed over without more errors.
FeedsFileResult ParseFeedsFile(std::string_view text,
                               std::size_t maxProductBytes = kDefaultMaxProductBytes);

// 32 bytes from 64 hexadecimal digits, or nothing.
std::optional<std::array<std::uint8_t, 32>> KeyFromHex(std::string_view hex);
std::string HexOf(const std::uint8_t* bytes, std::size_t size);

}  // namespace ql
