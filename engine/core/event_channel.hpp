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
    std::deque<qvproto::JsonValue> events;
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
    std::pair<ReceiveStatus, qvproto::JsonValue> receive_for(std::chrono::milliseconds limit);

private:
    std::shared_ptr<EventQueue> queue_;
};

std::pair<EventSender, EventReceiver> event_channel();

}  // namespace engine
