// The window's callbacks reach the worker as commands, in order; negative indices never do.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "apps/recovery/shell/command_wiring.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {
namespace {

TEST(CommandWiring, CallbacksBecomeCommandsAndNegativeIndicesAreDropped) {
    MainWindow window;
    auto [sender, receiver] = CommandChannel::open();
    auto copy_cancel = std::make_shared<std::atomic<bool>>(false);
    connect_worker_commands(window, std::make_shared<CommandLink>(sender), copy_cancel);

    // The negative indices go first. Had one been queued, it would come out ahead of SelectDisk 2
    // and shift every later read.
    emit window.selectDisk(-1);
    emit window.openEntry(-5);
    emit window.entryClicked(-1, true, false);
    emit window.selectDisk(2);
    emit window.entryClicked(4, true, false);
    emit window.selectEntry(-1, true);
    emit window.selectEntry(6, false);
    window.set_scan_method(1);
    window.set_carve_music(false);
    emit window.startScan();
    emit window.cancelCopy();
    emit window.leaveCancel();

    // Takes one command per call, so the checks below also fix the order; std::get throws if
    // another kind of command comes next.
    auto next = [&receiver] { return *receiver.receive(); };
    EXPECT_EQ(std::get<command::SelectDisk>(next()).index, 2u);
    auto click = std::get<command::ClickEntry>(next());
    EXPECT_EQ(click.index, 4u);
    EXPECT_TRUE(click.first);
    EXPECT_FALSE(click.second);
    auto select = std::get<command::SelectEntry>(next());
    EXPECT_EQ(select.index, 6u);
    EXPECT_FALSE(select.selected);
    auto start = std::get<command::Start>(next());
    EXPECT_EQ(start.method, 1);
    // Only the music switch was turned off, which clears the third of the five categories.
    EXPECT_EQ(start.categories, (std::array<bool, 5>{true, true, false, true, true}));
    EXPECT_TRUE(window.busy());
    // cancelCopy was raised before leaveCancel, yet LeaveCancel directly follows Start: stopping a
    // copy sets the shared flag and queues nothing.
    EXPECT_TRUE(std::holds_alternative<command::LeaveCancel>(next()));
    EXPECT_TRUE(copy_cancel->load());  // no command for the copy's stop
}

TEST(CommandChannel, EndsWhenEverySenderIsGoneAndRefusesWithoutReceiver) {
    // Declared outside the block so that the receiving end outlives the first sender, which is
    // destroyed at the block's end.
    std::optional<CommandChannel::Receiver> receiver;
    std::thread sending;
    {
        auto ends = CommandChannel::open();
        receiver.emplace(std::move(ends.second));
        // The thread owns a copy of the sender, which keeps the channel open until the thread has
        // finished with it.
        sending = std::thread([copy = ends.first] {
            copy.send(command::GoUp{});
            copy.send(command::Help{});
        });
        ends.first.send(command::GoUp{});
    }
    // The two threads may send in either order, so only the number is checked: two from the thread
    // and one from here.
    int count = 0;
    while (receiver->receive()) ++count;  // ends once the thread's sender is gone too
    sending.join();
    EXPECT_EQ(count, 3);

    auto ends = CommandChannel::open();
    { [[maybe_unused]] CommandChannel::Receiver gone = std::move(ends.second); }
    // With the receiver destroyed, send reports false instead of queueing a command that nobody
    // can read.
    EXPECT_FALSE(ends.first.send(command::Help{}));
}

}  // namespace
}  // namespace apps
