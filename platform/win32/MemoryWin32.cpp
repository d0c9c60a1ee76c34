#include "platform/Memory.h"

namespace ql::platform {

// Large pages on Windows need a privilege that a service should not ask for; no hint is given.
void AdviseHugePages(const void*, std::size_t) {}

void KeepLargeBlocksApart(std::size_t) {}

}  // namespace ql::platform
