#include "compat/EventLogSource.h"

#include "support/kvoRegistry.h"

namespace ql {

bool InitRegHives() {
  constexpr std::uint32_t kCategoryCount = 2;
  constexpr std::int32_t kTypesSupported = 7;  // error, warning, information
  try {
    return RegisterEventLogSource(kEventLogName, kEventLogSourceName, "", kCategoryCount,
                                  kTypesSupported);
  } catch (const std::exception&) {
    return false;  // a failed write: the start-up goes on all the same
  }
}

}  // namespace ql
