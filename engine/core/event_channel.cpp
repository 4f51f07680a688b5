#include "engine/core/event_channel.hpp"

namespace engine {

EventSender::~EventSender() {
    if (!queue_) return;
    {
        std::lock_guard g(queue_->lock);
        queue_->sender_alive = false;
    }
    queue_->ready.notify_all();
}

bool EventSender::send(qvproto::JsonValue event) {
    if (!queue_) return false;
    {
        std::lock_guard g(queue_->lock);
        if (!queue_->receiver_alive) return false;
        queue_->events.push_back(std::move(event));
    }
    queue_->ready.notify_one();
    return true;
}

void EventSender::wait_delivered(std::chrono::steady_clock::time_point deadline) {
    if (!queue_) return;
    std::unique_lock g(queue_->lock);
    queue_->delivered.wait_until(g, deadline, [&] {
        return !queue_->receiver_alive || (queue_->events.empty() && !queue_->delivering);
    });
}

EventReceiver::~EventReceiver() {
    if (!queue_) return;
    {
        std::lock_guard g(queue_->lock);
        queue_->receiver_alive = false;
        queue_->events.clear();
    }
    queue_->delivered.notify_all();
}

std::pair<ReceiveStatus, qvproto::JsonValue> EventReceiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock g(queue_->lock);
    if (queue_->delivering) {
        queue_->delivering = false;
        queue_->delivered.notify_all();
    }
    queue_->ready.wait_for(g, limit, [&] { return !queue_->events.empty() || !queue_->sender_alive; });
    if (!queue_->events.empty()) {
        auto event = std::move(queue_->events.front());
        queue_->events.pop_front();
        queue_->delivering = true;
        return {ReceiveStatus::Event, std::move(event)};
    }
    if (!queue_->sender_alive) return {ReceiveStatus::Closed, {}};
    return {ReceiveStatus::TimedOut, {}};
}

std::pair<EventSender, EventReceiver> event_channel() {
    auto queue = std::make_shared<EventQueue>();
    return {EventSender(queue), EventReceiver(queue)};
}

}  // namespace engine
