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
    // The elements a cycle reaches next are asked from memory this many steps ahead: in a long
    // vector each step otherwise waits for one far away.
    constexpr int kStepsAhead = 16;
    const auto fetch = [&items](std::size_t index) {
        const char* bytes = reinterpret_cast<const char*>(&items[index]);
        for (std::size_t offset = 0; offset < sizeof(T); offset += 64)
            __builtin_prefetch(bytes + offset, 1);
    };
    std::vector<bool> placed(items.size());
    for (std::size_t start = 0; start < items.size(); ++start) {
        if (placed[start]) continue;
        // Each cycle of the order moves along once, its first element held aside.
        T held = std::move(items[start]);
        std::size_t at = start;
        std::size_t ahead = start;
        for (int step = 0; step < kStepsAhead; ++step) ahead = order[ahead];
        for (;;) {
            placed[at] = true;
            const std::size_t from = order[at];
            fetch(ahead);
            ahead = order[ahead];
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
