// A call that waits in the kernel keeps its own thread, never its caller.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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

int threads_now() {
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Ten waits on one read that never ends keep one thread; each gets no result at its own limit,
// and once the read ends a later call under the key runs again.
TEST(BoundedCall, LaterWaitsUnderOneKeyJoinTheCallStillOut) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int before = threads_now();
    std::atomic<int> reads{0};
    const auto read_byte = [reader = pipe_fds[0], &reads] {
        ++reads;
        char byte = 0;
        return ::read(reader, &byte, 1);
    };
    const auto settled = [](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return done();
    };
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(qvwin::call_within("read the pipe", 20ms, read_byte).has_value());
    EXPECT_EQ(threads_now() - before, 1);
    EXPECT_TRUE(settled([&] { return reads.load() == 1; }));
    // Another key is another call.
    EXPECT_FALSE(qvwin::call_within("read the pipe again", 20ms, read_byte).has_value());
    EXPECT_TRUE(settled([&] { return reads.load() == 2; }));
    EXPECT_EQ(threads_now() - before, 2);

    ASSERT_EQ(::write(pipe_fds[1], "xy", 2), 2);
    EXPECT_TRUE(settled([&] { return threads_now() == before; }));
    EXPECT_EQ(qvwin::call_within("read the pipe", 5000ms, [] { return ssize_t{7}; }), 7);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
