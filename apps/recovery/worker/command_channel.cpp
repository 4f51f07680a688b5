/*
 * Carries worker commands between threads through one shared state: a mutex-guarded queue, a count
 * of live senders and a flag for a destroyed receiver. Sending appends a command and wakes the
 * receiver; receiving empties the queue first and reports the end only when nothing is queued and
 * the sender count is zero. Both ends share ownership of the state, so it outlives whichever end
 * goes first.
 */
#include "apps/recovery/worker/command_channel.hpp"

#include <algorithm>

namespace apps {

CommandChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

CommandChannel::Sender::~Sender() {
    // The hook is moved out under the lock and run after its release, so a hook that calls back
    // into the channel does not lock the mutex twice.
    std::function<void()> hook;
    {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders != 0) return;
        state_->ready.notify_all();
        hook = std::move(state_->on_closed);
    }
    if (hook) hook();
}

bool CommandChannel::Sender::send(WorkerCommand command) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(command));
    state_->ready.notify_one();
    return true;
}

CommandChannel::Receiver::~Receiver() {
    // A moved-from receiver holds no state, so destroying it must not mark the channel as
    // abandoned.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
}

std::optional<WorkerCommand> CommandChannel::Receiver::receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    WorkerCommand command = std::move(state_->queue.front());
    state_->queue.pop_front();
    return command;
}

CommandChannel::Receiver::Waited CommandChannel::Receiver::receive_for(
    std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit,
                           [this] { return !state_->queue.empty() || state_->senders == 0; });
    // The count, read under the same lock, tells a timeout from a closed channel. A command still
    // queued comes back with closed false even when no sender remains.
    if (state_->queue.empty()) return Waited{std::nullopt, state_->senders == 0};
    Waited waited{std::move(state_->queue.front()), false};
    state_->queue.pop_front();
    return waited;
}

bool CommandChannel::Receiver::has_waiting() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty();
}

std::optional<WorkerCommand> CommandChannel::Receiver::take_first(
    const std::function<bool(const WorkerCommand&)>& wanted) {
    std::lock_guard lock(state_->mutex);
    auto found = std::find_if(state_->queue.begin(), state_->queue.end(), wanted);
    if (found == state_->queue.end()) return std::nullopt;
    WorkerCommand command = std::move(*found);
    state_->queue.erase(found);
    return command;
}

void CommandChannel::Receiver::when_closed(std::function<void()> hook) {
    {
        std::lock_guard lock(state_->mutex);
        // The count is tested under the lock the last sender takes, so the hook cannot fall
        // between the two and be lost.
        if (state_->senders != 0) {
            state_->on_closed = std::move(hook);
            return;
        }
    }
    hook();
}

std::pair<CommandChannel::Sender, CommandChannel::Receiver> CommandChannel::open() {
    auto state = std::make_shared<State>();
    // The sender is copied into the pair: the count goes 1, 2, then back to 1 as the temporary
    // dies, without touching zero.
    return {Sender(state), Receiver(state)};
}

}  // namespace apps
