// A stable sort of large arrays by one 64-bit number of each item, a byte at a time from the
// lowest: no comparisons, and bytes every item shares are skipped. Sorting by several numbers
// is sorting by each in turn, the least weighty first. Texts sort by their first sixteen bytes
// as two such numbers, and only the runs those bytes cannot tell apart are compared whole.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace apps {

template <typename Item, typename Word>
void radix_sort(std::span<Item> items, std::vector<Item>& buffer, Word word) {
    if (items.size() < 2) return;
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (const Item& item : items)
        for (std::size_t byte = 0; byte < 8; ++byte) ++counts[byte][word(item) >> (byte * 8) & 0xFF];
    buffer.resize(items.size());
    std::span<Item> from = items;
    std::span<Item> to(buffer.data(), items.size());
    for (std::size_t byte = 0; byte < 8; ++byte) {
        auto& count = counts[byte];
        if (count[word(from.front()) >> (byte * 8) & 0xFF] == items.size()) continue;
        std::uint32_t start = 0;
        for (std::uint32_t& c : count) start += std::exchange(c, start);
        for (const Item& item : from) to[count[word(item) >> (byte * 8) & 0xFF]++] = item;
        std::swap(from, to);
    }
    if (from.data() != items.data()) std::copy(from.begin(), from.end(), items.begin());
}

// Calls `reorder` on each run of sorted keys alike in their two text numbers (`lead`, `next`) of
// which one's text goes on past them (`long_text`): only the whole texts can order such a run.
template <typename Key, typename Reorder>
void reorder_alike_runs(std::span<Key> sorted, Reorder reorder) {
    for (std::size_t first = 0; first < sorted.size();) {
        std::size_t end = first + 1;
        bool long_text = sorted[first].long_text;
        while (end < sorted.size() && sorted[end].lead == sorted[first].lead && sorted[end].next == sorted[first].next)
            long_text |= sorted[end++].long_text;
        if (long_text && end - first > 1) reorder(sorted.subspan(first, end - first));
        first = end;
    }
}

}  // namespace apps
