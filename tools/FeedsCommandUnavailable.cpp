// The Windows build: the feed commands are named, and say that this build has none.
#include <ostream>

#include "tools/FeedsCommand.h"

namespace ql {

bool IsFeedsCommand(std::string_view command) {
  return command == "update" || command == "keygen" || command == "sign";
}

int RunFeedsCommand(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  err << "wqltool: update, keygen and sign are not part of this build (Linux only)\n";
  return 2;
}

}  // namespace ql
