// A call that waits in the kernel keeps its own thread, never its caller.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "qvwin/base/bounded_call.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BoundedCall, TheCallersWaitEndsAtTheLimitAndAQuickCallGivesItsResult) {
    EXPECT_EQ(qvwin::call_within(5000ms, [] { return 7; }), 7);

    // A read that waits until the test lets it go, long after the limit.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto waited = qvwin::call_within(200ms, [reader = pipe_fds[0]] {
        char byte = 0;
        return ::read(reader, &byte, 1);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(waited.has_value());
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    ::close(pipe_fds[1]);  // the read ends, and its thread with it
}

}  // namespace
