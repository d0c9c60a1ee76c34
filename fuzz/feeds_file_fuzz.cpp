// The feeds-file parser on any bytes: it never fails otherwise than with errors, and every feed
// it keeps is whole: a good name, one or two lists (the exceptions alone), an address of a scheme
// it allows without blanks, and a product name the list files can hold, within the length limit
// (none for a wql feed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feeds/FeedsFile.h"
#include "support/AsciiText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ql;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FeedsFileResult r = ParseFeedsFile(text);
  for (const Feed& f : r.feeds) {
    if (f.name.empty() || f.name.size() > 64 || f.name.find_first_of("/\\ \t") != std::string::npos)
      std::abort();
    const auto lists = std::count(f.lists.begin(), f.lists.end(), true);
    if (lists < 1 || lists > 2 || (f.Feeds(FeedList::Cookies) && f.Feeds(FeedList::Domains)))
      std::abort();
    // The exceptions are fed alone.
    if (f.Feeds(FeedList::Exceptions) && lists != 1) std::abort();
    if (!StartsWithIgnoreCase(f.url, "http://") && !StartsWithIgnoreCase(f.url, "https://") &&
        !StartsWithIgnoreCase(f.url, "file://"))
      std::abort();
    for (const char c : f.url)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) std::abort();
    if (f.format.wql != f.product.empty()) std::abort();
    if (!f.format.wql && ProductNameProblem(f.product)) std::abort();
    if (f.product.size() > kDefaultMaxProductBytes) std::abort();
    if (f.line == 0) std::abort();
  }
  for (const std::string& e : r.errors)
    if (e.empty()) std::abort();
  if (r.feeds.size() > kMaxFeeds) std::abort();
  return 0;
}
