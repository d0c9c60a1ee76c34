#include "platform/DefaultPaths.h"

namespace ql::platform {

std::string DefaultUpdateLogPath() {
  return "C:\\QLUpdate.log";
}

}  // namespace ql::platform
