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
// large blocks (a list's index) were freed, and the heaps that ReturnFreeMemory walks hold small
// blocks only. Process-wide. POSIX (glibc): M_MMAP_THRESHOLD (which also stops
// glibc from raising the threshold after such a block is freed). Windows: nothing; its heap
// gives blocks this large their own mappings already. Never fails.
void KeepLargeBlocksApart(std::size_t bytes);

// Hands the free memory of the allocator's heaps back to the system: the pages of free blocks
// between blocks in use (which the allocator keeps resident otherwise) and the free end of each
// heap. Meant for a moment when much was freed (a replaced list). Each heap is locked for its
// own part only; with large blocks kept apart (above) the heaps hold only small blocks, so it
// takes little time. POSIX (glibc): malloc_trim(0). Windows: HeapCompact of the process heap.
// Never fails.
void ReturnFreeMemory();

}  // namespace ql::platform
