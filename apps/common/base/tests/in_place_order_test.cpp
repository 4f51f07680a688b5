// Reordering in place gives what a copy in the new order gives, for short and long cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "apps/common/base/in_place_order.hpp"

namespace apps {
namespace {

TEST(InPlaceOrder, PutsEveryElementWhereTheOrderSays) {
    constexpr std::uint32_t kCount = 5000;
    std::vector<std::uint32_t> identity(kCount);
    std::iota(identity.begin(), identity.end(), 0U);
    // Swaps slot i with slot 4999 - i: cycles of two again, but between elements far apart, where
    // pairs swaps neighbours.
    std::vector<std::uint32_t> reversed(identity.rbegin(), identity.rend());
    std::vector<std::uint32_t> one_cycle(kCount);  // every element moves one place
    for (std::uint32_t i = 0; i < kCount; ++i) one_cycle[i] = (i + 1) % kCount;
    std::vector<std::uint32_t> shuffled = identity;
    // The seed is fixed, so a failing order comes back on the next run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<std::uint32_t> pairs = identity;  // cycles of two
    for (std::uint32_t i = 0; i + 1 < kCount; i += 2) std::swap(pairs[i], pairs[i + 1]);

    for (const auto& order : {identity, reversed, one_cycle, shuffled, pairs}) {
        std::vector<std::string> items;
        // Each text is too long for the string's inline buffer, so a move empties its source, and
        // an element taken twice or after its move shows as a mismatch.
        for (std::uint32_t i = 0; i < kCount; ++i)
            items.push_back("a name longer than its buffer " + std::to_string(i));
        std::vector<std::string> expected;
        // Copied before the call, because apply_order moves the elements about in items itself.
        for (std::uint32_t from : order) expected.push_back(items[from]);
        apply_order(items, order);
        EXPECT_EQ(items, expected);
    }
    std::vector<std::string> none;
    // With no elements the cycle loop never starts, so the empty order is not read.
    apply_order(none, {});
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace apps
