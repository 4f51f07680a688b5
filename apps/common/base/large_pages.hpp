// Large arrays in large pages. A first write to a 4 KiB page of fresh memory costs here tens of
// microseconds (the kernel's fault and a zeroed page): the arrays of a folder of 300,000 entries
// spent most of their making in it. In 2 MiB pages the same memory faults 512 times less often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace apps {

// Smaller arrays fault too few times to gain, and would only split the heap's mapping.
inline constexpr std::size_t kLargePagesFrom = std::size_t{8} << 20;

// Asks for large pages in the whole 2 MiB pages inside [data, data + bytes): a hint the kernel
// may ignore, never an error. Pages already written stay as they are.
inline void advise_large_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    if (data == nullptr || bytes < kLargePagesFrom) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Room for `count` items, in large pages when it is large.
template <typename T>
void reserve_in_large_pages(std::vector<T>& items, std::size_t count) {
    if (count <= items.capacity()) return;
    items.reserve(count);
    advise_large_pages(items.data(), items.capacity() * sizeof(T));
}

}  // namespace apps
