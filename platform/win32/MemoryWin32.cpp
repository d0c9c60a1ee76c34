#include <windows.h>

#include "platform/Memory.h"

namespace ql::platform {

// Large pages on Windows need a privilege that a service should not ask for; no hint is given.
void AdviseHugePages(const void*, std::size_t) {}

void KeepLargeBlocksApart(std::size_t) {}

void ReturnFreeMemory() {
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace ql::platform
