// wqltool's commands for list feeds: update (fetch every feed of the feeds file and install the
// lists they feed), keygen and sign (for list publishers). Apart from WqlTool.cpp so that the
// Windows build, which has no fetcher and no signature library, goes without them.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

// True for the names of the feed commands.
bool IsFeedsCommand(std::string_view command);

// Runs a feed command; args as RunWqlTool takes them (options anywhere, --key among them).
int RunFeedsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ql
