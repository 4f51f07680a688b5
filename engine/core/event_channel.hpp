// One watching connection's event channel: never blocks the sender, holds at most a bounded
// number of events and bytes (an event sent to many watchers is held once, shared), and a send tells the sender when the receiving connection has ended or
// fell too far behind (its events are then dropped and its connection cut).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/core/client_limits.hpp"
#include "qvproto/json_value.hpp"

namespace engine {

struct EventQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable delivered;
    struct Queued {
        std::shared_ptr<const qvproto::JsonValue> event;
        std::size_t bytes = 0;
    };
    std::deque<Queued> events;
    std::size_t queued_bytes = 0;
    bool delivering = false;  // an event was taken and its write has not finished
    bool receiver_alive = true;
    bool sender_alive = true;
    std::size_t limit = 0;
    std::size_t byte_limit = 0;
    // Ends the receiving connection, so a write it is blocked in returns.
    std::function<void()> cut;
};

enum class SendStatus { Sent, ReceiverGone, FellBehind };

class EventSender {
public:
    explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&&) noexcept = default;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    ~EventSender();
    // Anything but Sent drops the event; FellBehind also drops every queued one and cuts the
    // receiver off.
    SendStatus send(qvproto::JsonValue event);
    // The same event, shared with other channels; `bytes` is its encoded size.
    SendStatus send(std::shared_ptr<const qvproto::JsonValue> event, std::size_t bytes);
    // False once the receiving connection has ended or was cut off.
    bool receiver_alive() const;
    // Waits until every event sent so far has been written out, or the receiver has gone,
    // or the time is up.
    void wait_delivered(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<EventQueue> queue_;
};

enum class ReceiveStatus { Event, TimedOut, Closed };

class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    // How the channel cuts the receiving connection off; set before the first send.
    void set_cut(std::function<void()> cut);
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();
    // Waits at most `limit` for the next event; Closed once the sender is gone and the queue empty.
    // Coming back for the next event tells the sender the previous one went out.
    std::pair<ReceiveStatus, qvproto::JsonValue> receive_for(std::chrono::milliseconds limit);

private:
    std::shared_ptr<EventQueue> queue_;
};

// A channel holding at most `limit` events of at most `byte_limit` bytes together.
std::pair<EventSender, EventReceiver> event_channel(std::size_t limit = kMaxQueuedEvents,
                                                    std::size_t byte_limit = kMaxQueuedEventBytes);

}  // namespace engine
