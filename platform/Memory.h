// Hints about large memory blocks.
#pragma once

#include <cstddef>

namespace ql::platform {

// Asks that a large block that is accessed at random (a big hash table) be backed by huge pages
// where the system offers them on request: fewer page faults while it is filled and fewer TLB
// misses while it is read. Call before the block is first touched. A hint only; never fails.
// POSIX: madvise(MADV_HUGEPAGE) on the whole 2 MiB pages inside the block. Windows: nothing.
void AdviseHugePages(const void* block, std::size_t bytes);

// Has every block of at least this many bytes allocated in a mapping of its own, which goes back
// to the system when the block is freed, so that what a process keeps follows what it uses after
// large blocks (a list's index) were freed, without a trim that would hold the allocator's locks
// while other threads allocate. Process-wide. POSIX (glibc): M_MMAP_THRESHOLD (which also stops
// glibc from raising the threshold after such a block is freed). Windows: nothing; its heap
// gives blocks this large their own mappings already. Never fails.
void KeepLargeBlocksApart(std::size_t bytes);

}  // namespace ql::platform
