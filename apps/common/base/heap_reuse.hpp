// Freed memory kept for the next large folder. A folder of 300,000 entries makes and frees some
// hundred MiB of small records (names, paths, row texts) each time it is listed; handed back to
// the kernel at each free, the next listing writes every page afresh, and each first write costs
// a fault and a zeroed page. Kept in the heap, the next listing writes pages already there.
#pragma once

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace apps {

// The heap is handed back to the kernel only above this much free memory at its top.
inline constexpr std::size_t kHeapKeptFree = std::size_t{256} << 20;
// Blocks from this size on are mapped each on its own (the largest glibc's heaps allow): the
// arrays of a large folder, in large pages. Set once, it no longer moves with the frees.
inline constexpr std::size_t kOwnMappingFrom = std::size_t{32} << 20;

// For a process that lists large folders again and again; once, before its threads start.
// One heap for all threads: the heaps glibc gives further threads are handed back whole when
// they empty, whatever the threshold, and a listing is read on a thread of its own each time.
inline void keep_heap_for_reuse() {
#if defined(__GLIBC__)
    (void)::mallopt(M_ARENA_MAX, 1);
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree));
#endif
}

}  // namespace apps
