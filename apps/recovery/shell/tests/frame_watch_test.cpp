// Work waiting for the window's next frame: it runs once a frame made after it was asked is on
// the screen, never on the swap of a frame synchronised before.
#include <gtest/gtest.h>

#include <vector>

#include "apps/recovery/ui/backend/frame_watch.hpp"

namespace apps {
namespace {

TEST(FrameWatch, RunsAfterTheSwapOfTheFirstFrameSynchronisedAfterItWasAsked) {
    FrameWatch frames;
    std::vector<int> ran;
    frames.after_next_frame([&] { ran.push_back(1); });
    frames.swapped();  // a frame synchronised before it was asked
    EXPECT_TRUE(ran.empty());
    frames.synchronizing();
    frames.after_next_frame([&] { ran.push_back(2); });  // too late for this frame
    EXPECT_TRUE(ran.empty());
    frames.swapped();
    EXPECT_EQ(ran, std::vector<int>{1});
    frames.synchronizing();
    frames.swapped();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    frames.synchronizing();
    frames.swapped();
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "each runs once";
}

}  // namespace
}  // namespace apps
