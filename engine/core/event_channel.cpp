/*
 * Carries events from one sender to one receiver through a shared EventQueue, whose lock guards
 * the events and the alive flags of both ends. A send appends an event and wakes the receiver;
 * receive_for takes the oldest, and the next receive_for call marks it as delivered, which
 * wait_delivered sleeps on. Each end's destructor flags itself gone and wakes the other side.
 */
#include "engine/core/event_channel.hpp"

#include "qvproto/json_value.hpp"

namespace engine {

// A moved-from sender holds a null queue, so destroying the emptied object does not close the
// channel.
EventSender::~EventSender() {
    if (!queue_) return;
    {
        std::lock_guard g(queue_->lock);
        queue_->sender_alive = false;
    }
    queue_->ready.notify_all();
}

SendStatus EventSender::send(qvproto::JsonValue event) {
    const std::size_t bytes = qvproto::write_json(event).size();
    return send(std::make_shared<const qvproto::JsonValue>(std::move(event)), bytes);
}

SendStatus EventSender::send(std::shared_ptr<const qvproto::JsonValue> event, std::size_t bytes) {
    if (!queue_) return SendStatus::ReceiverGone;
    {
        std::lock_guard g(queue_->lock);
        if (!queue_->receiver_alive) return SendStatus::ReceiverGone;
        // An event of any size fits an empty queue; behind others, the bytes are bounded too.
        const bool over_bytes = !queue_->events.empty() &&
                                (queue_->queued_bytes >= queue_->byte_limit ||
                                 bytes > queue_->byte_limit - queue_->queued_bytes);
        // With a byte limit of 100 and 60 queued, an event of 40 bytes fits and one of 41 cuts the
        // receiver off. An oversized first event can leave queued_bytes above the limit; the >=
        // test comes first so that the subtraction cannot wrap.
        if (queue_->events.size() >= queue_->limit || over_bytes) {
            queue_->receiver_alive = false;
            queue_->events.clear();
            queue_->queued_bytes = 0;
            // Runs with the queue's lock held, so the callback must not call back into this
            // channel.
            if (queue_->cut) queue_->cut();
            queue_->delivered.notify_all();
            queue_->ready.notify_all();
            return SendStatus::FellBehind;
        }
        queue_->events.push_back({std::move(event), bytes});
        queue_->queued_bytes += bytes;
    }
    queue_->ready.notify_one();
    return SendStatus::Sent;
}

bool EventSender::receiver_alive() const {
    if (!queue_) return false;
    std::lock_guard g(queue_->lock);
    return queue_->receiver_alive;
}

void EventSender::wait_delivered(std::chrono::steady_clock::time_point deadline) {
    if (!queue_) return;
    std::unique_lock g(queue_->lock);
    queue_->delivered.wait_until(g, deadline, [&] {
        return !queue_->receiver_alive || (queue_->events.empty() && !queue_->delivering);
    });
}

void EventReceiver::set_cut(std::function<void()> cut) {
    std::lock_guard g(queue_->lock);
    queue_->cut = std::move(cut);
}

EventReceiver::~EventReceiver() {
    if (!queue_) return;
    {
        std::lock_guard g(queue_->lock);
        queue_->receiver_alive = false;
        queue_->events.clear();
        queue_->queued_bytes = 0;
        queue_->cut = nullptr;
    }
    queue_->delivered.notify_all();
}

std::pair<ReceiveStatus, qvproto::JsonValue> EventReceiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock g(queue_->lock);
    // A receiver that stops coming back leaves this set, and wait_delivered then lasts until its
    // deadline or the receiver's end.
    if (queue_->delivering) {
        queue_->delivering = false;
        queue_->delivered.notify_all();
    }
    queue_->ready.wait_for(g, limit, [&] {
        return !queue_->events.empty() || !queue_->sender_alive || !queue_->receiver_alive;
    });
    if (!queue_->receiver_alive) return {ReceiveStatus::Closed, {}};
    if (!queue_->events.empty()) {
        auto queued = std::move(queue_->events.front());
        queue_->events.pop_front();
        queue_->queued_bytes -= queued.bytes;
        queue_->delivering = true;
        // The event may be shared with other channels, so it is copied, and outside the lock.
        g.unlock();
        return {ReceiveStatus::Event, *queued.event};
    }
    if (!queue_->sender_alive) return {ReceiveStatus::Closed, {}};
    return {ReceiveStatus::TimedOut, {}};
}

std::pair<EventSender, EventReceiver> event_channel(std::size_t limit, std::size_t byte_limit) {
    auto queue = std::make_shared<EventQueue>();
    queue->limit = limit;
    queue->byte_limit = byte_limit;
    return {EventSender(queue), EventReceiver(queue)};
}

}  // namespace engine
