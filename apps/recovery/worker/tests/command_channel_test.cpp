// The worker's waits on the command channel: a limited wait, and the hook that tells a busy
// receiver the channel closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apps/recovery/worker/command_channel.hpp"

namespace apps {
namespace {

using namespace std::chrono_literals;

// The two ends, the sender one that the test can drop.
std::pair<std::optional<CommandChannel::Sender>, CommandChannel::Receiver> open_channel() {
    auto ends = CommandChannel::open();
    return {std::optional<CommandChannel::Sender>(ends.first), std::move(ends.second)};
}

TEST(CommandChannelWait, GivesACommandNothingOrTheClose) {
    auto [held, receiver] = open_channel();
    EXPECT_FALSE(receiver.has_waiting());
    EXPECT_TRUE(held->send(command::SelectDisk{3}));
    EXPECT_TRUE(receiver.has_waiting());

    auto got = receiver.receive_for(10ms);
    EXPECT_FALSE(receiver.has_waiting());
    ASSERT_TRUE(got.command);
    EXPECT_EQ(std::get<command::SelectDisk>(*got.command).index, 3u);
    EXPECT_FALSE(got.closed);

    const auto before = std::chrono::steady_clock::now();
    got = receiver.receive_for(30ms);
    EXPECT_FALSE(got.command);
    EXPECT_FALSE(got.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

    // Commands sent before the close are still handed out.
    EXPECT_TRUE(held->send(command::Help{}));
    std::atomic<int> hooked{0};
    receiver.when_closed([&] { ++hooked; });
    held.reset();
    EXPECT_EQ(hooked.load(), 1);
    got = receiver.receive_for(10s);
    EXPECT_TRUE(got.command);
    got = receiver.receive_for(10s);
    EXPECT_FALSE(got.command);
    EXPECT_TRUE(got.closed);

    // Asked after the close, the hook runs at once.
    receiver.when_closed([&] { ++hooked; });
    EXPECT_EQ(hooked.load(), 2);
}

TEST(CommandChannelWait, TheLastSenderOnAnotherThreadWakesAWaitingReceiver) {
    auto [held, receiver] = open_channel();
    std::thread dropper([&held] {
        std::this_thread::sleep_for(50ms);
        held.reset();
    });
    const auto got = receiver.receive_for(10s);
    EXPECT_TRUE(got.closed);
    dropper.join();
}

}  // namespace
}  // namespace apps
