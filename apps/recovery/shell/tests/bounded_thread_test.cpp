// Waiting for threads when leaving, never longer than the bound.
#include <gtest/gtest.h>

#include <atomic>

#include "apps/recovery/shell/bounded_thread.hpp"

namespace apps {
namespace {

using Clock = std::chrono::steady_clock;

TEST(BoundedThread, EndedThreadsJoinAndAStuckOneIsLetGoAtTheBound) {
    // The flag is shared with the stuck thread, so it stays valid even if that thread outlives
    // this scope.
    auto release = std::make_shared<std::atomic<bool>>(false);
    HelperThreads threads;
    std::atomic<int> done = 0;
    threads.start([&done] { ++done; });
    threads.start([release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Started after the stuck thread, so the count of 2 below shows that a waiting thread does not
    // hold up a later one.
    threads.start([&done] { ++done; });
    Clock::time_point began = Clock::now();
    EXPECT_FALSE(threads.join_until(began + std::chrono::milliseconds(200)));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(done.load(), 2);
    release->store(true);
    // A thread given up at the first bound can be waited for again; once released it ends, and the
    // result turns true.
    EXPECT_TRUE(threads.join_until(Clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace apps
