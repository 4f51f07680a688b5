// One watching connection's event channel: unbounded, never blocks the sender, and a send
// tells the sender when the receiving connection has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qvproto/json_value.hpp"

namespace engine {

struct EventQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable delivered;
    std::deque<qvproto::JsonValue> events;
    bool delivering = false;  // an event was taken and its write has not finished
    bool receiver_alive = true;
    bool sender_alive = true;
};

class EventSender {
public:
    explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&&) noexcept = default;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    ~EventSender();
    // False when the receiver is gone; the event is then dropped.
    bool send(qvproto::JsonValue event);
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

std::pair<EventSender, EventReceiver> event_channel();

}  // namespace engine
