// wqltool update: every feed of the feeds file fetched (conditionally), checked and, when good,
// kept as the feed's last good copy in the state folder; every list that a feed feeds built from
// the last good copies of all its feeds and installed into the Includes folder, where the
// service picks it up by itself. A feed that fails keeps its last good copy; a list that would
// shrink too much is refused. One line per feed and per list goes to err.
//
// The state folder holds, per feed, "<name>.copy" (the bytes last taken) and "<name>.meta" (the
// address they came from, the validators for the next conditional request, their digest and
// entry count), and per list "<List>.installed" (what the installed list was built from), so
// that an update where nothing changed writes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "feeds/FeedsFile.h"
#include "platform/HttpFetch.h"

namespace ql {

struct FeedUpdateSettings {
  std::string includesDir;  // the service's Includes folder: must exist
  std::string stateDir;     // the feeds' state folder
  std::string keyText{kDefaultListKeyHex};  // the list key (text form)
  platform::HttpFetchLimits limits;
  std::uint64_t maxSignatureBytes = 4096;
  std::size_t maxProductBytes = kDefaultMaxProductBytes;  // longest product name in a wql feed
  unsigned maxUnreadablePercent = kDefaultMaxUnreadablePercent;
  unsigned maxShrinkPercent = 50;  // a feed or list losing more than this share is refused
  bool force = false;              // take shrunk feeds and lists anyway
  std::string userAgent;
};

// Exit statuses of an update.
inline constexpr int kUpdateAllFine = 0;
inline constexpr int kUpdateSomeKept = 1;     // some feed kept its old copy or some list its file
inline constexpr int kUpdateNothingDone = 2;  // no feed fetched, no Includes or state folder

int UpdateFeeds(const std::vector<Feed>& feeds, const FeedUpdateSettings& settings,
                platform::HttpFetcher& fetcher, std::ostream& err);

}  // namespace ql
