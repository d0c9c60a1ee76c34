// Hints about large memory blocks.
#pragma once

#include <cstddef>

namespace ql::platform {

// Asks that a large block that is accessed at random (a big hash table) be backed by huge pages
// where the system offers them on request: fewer page faults while it is filled and fewer TLB
// misses while it is read. Call before the block is first touched. A hint only; never fails.
// POSIX: madvise(MADV_HUGEPAGE) on the whole 2 MiB pages inside the block. Windows: nothing.
void AdviseHugePages(const void* block, std::size_t bytes);

// Hands memory that the allocator holds free back to the system, so that what a process keeps
// follows what it uses after large blocks were freed. POSIX (glibc): malloc_trim. Windows: the
// process heap is compacted. Never fails.
void ReturnFreeMemory();

}  // namespace ql::platform
