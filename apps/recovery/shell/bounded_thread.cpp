/*
 * Runs a body on a thread and records its end in a state block that the thread and its owner
 * share. Because the thread holds its own reference, it can still set the flag after the owner has
 * let it go.
 */
#include "apps/recovery/shell/bounded_thread.hpp"

#include <algorithm>

namespace apps {

BoundedThread::BoundedThread(std::move_only_function<void()> body)
    : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
        body();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_signal.notify_all();
    });
}

BoundedThread::~BoundedThread() {
    if (!thread_.joinable()) return;
    // Once the flag is set the body has returned, so this join waits only for the thread's last
    // few steps.
    if (ended())
        thread_.join();
    else
        thread_.detach();
}

bool BoundedThread::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool BoundedThread::join_until(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->ended_signal.wait_until(lock, deadline, [this] { return state_->ended; }))
            return false;
    }
    thread_.join();
    return true;
}

void HelperThreads::start(std::move_only_function<void()> body) {
    std::erase_if(threads_, [](const auto& thread) { return thread->ended(); });
    threads_.push_back(std::make_unique<BoundedThread>(std::move(body)));
}

bool HelperThreads::join_until(std::chrono::steady_clock::time_point deadline) {
    bool all = true;
    // join_until() stands first so that each thread is tried even after one has missed the
    // deadline.
    for (auto& thread : threads_) all = thread->join_until(deadline) && all;
    return all;
}

}  // namespace apps
