// Reordering a long vector where it stands: no second vector of its elements is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace apps {

// Afterwards element i is the one that stood at order[i]; `order` names every index once.
template <typename T>
void apply_order(std::vector<T>& items, const std::vector<std::uint32_t>& order) {
    std::vector<bool> placed(items.size());
    for (std::size_t start = 0; start < items.size(); ++start) {
        if (placed[start]) continue;
        // Each cycle of the order moves along once, its first element held aside.
        T held = std::move(items[start]);
        std::size_t at = start;
        for (;;) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) {
                items[at] = std::move(held);
                break;
            }
            items[at] = std::move(items[from]);
            at = from;
        }
    }
}

}  // namespace apps
