// The unbounded channel from the UI's handlers to the worker: many senders, one receiver. A send
// never waits; the receiver learns that the channel ended once every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/recovery/worker/worker_command.hpp"

namespace apps {

class CommandChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<WorkerCommand> queue;
        std::size_t senders = 0;
        bool receiver_gone = false;
        std::function<void()> on_closed;
    };

  public:
    class Sender {
      public:
        Sender(const Sender& other) : Sender(other.state_) {}
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        // False once the receiver is gone.
        bool send(WorkerCommand command) const;

      private:
        friend class CommandChannel;
        explicit Sender(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) = default;
        ~Receiver();
        // The next command; nothing once the queue is empty and every sender is gone.
        std::optional<WorkerCommand> receive();
        // Waits at most `limit`: a command, nothing when the wait ran out, or `closed` once
        // every sender is gone.
        struct Waited {
            std::optional<WorkerCommand> command;
            bool closed = false;
        };
        Waited receive_for(std::chrono::milliseconds limit);
        // Whether a command waits to be received.
        bool has_waiting() const;
        // The first waiting command that `wanted` picks, taken out of the queue; the others stay
        // in their order.
        std::optional<WorkerCommand> take_first(const std::function<bool(const WorkerCommand&)>& wanted);
        // Runs `hook` on the thread that drops the last sender (at once when that happened
        // already), so a receiver busy elsewhere can be woken.
        void when_closed(std::function<void()> hook);

      private:
        friend class CommandChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // The two ends of a new channel.
    static std::pair<Sender, Receiver> open();
};

}  // namespace apps
