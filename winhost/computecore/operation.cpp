/*
 * Keeps a call's completion in a State shared by the Operation and its worker thread, so the work
 * may outlive the handle. begin() claims the operation, and both complete() and complete_later()
 * end in finish(), which stores the result, wakes the waiters and then runs the callback. mutex
 * guards the flags and the result, callback_mutex the handle.
 */
#include "winhost/computecore/operation.hpp"

#include <chrono>
#include <thread>

#include "winhost/computecore/hresults.hpp"

namespace computecore {

struct Operation::State {
    std::mutex mutex;
    std::condition_variable completed;
    bool started = false;
    bool done = false;
    Result result;
    // Held while the callback runs, so that closing the operation waits for it.
    std::mutex callback_mutex;
    Operation* handle = nullptr;  // null once the operation was closed
    const void* context = nullptr;
    HCS_OPERATION_COMPLETION callback = nullptr;
};

Operation::Operation(const void* context, HCS_OPERATION_COMPLETION callback) : state_(std::make_shared<State>()) {
    state_->handle = this;
    state_->context = context;
    state_->callback = callback;
}

Operation::~Operation() {
    std::lock_guard lock(state_->callback_mutex);
    state_->handle = nullptr;
}

bool Operation::begin() {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return false;
    state_->started = true;
    return true;
}

void Operation::finish(const std::shared_ptr<State>& state, Result result) {
    {
        std::lock_guard lock(state->mutex);
        state->result = std::move(result);
        state->done = true;
    }
    state->completed.notify_all();
    // mutex is free again by now, so a wait() made from the callback finds done set and returns at
    // once.
    std::lock_guard lock(state->callback_mutex);
    if (state->handle != nullptr && state->callback != nullptr)
        state->callback(state->handle, const_cast<void*>(state->context));
}

void Operation::complete(Result result) { finish(state_, std::move(result)); }

void Operation::complete_later(std::function<Result()> work) {
    // Captures the state and not this, as the Operation may be gone when the work ends.
    std::thread([state = state_, work = std::move(work)] { finish(state, work()); }).detach();
}

std::int32_t Operation::wait(std::uint32_t timeout_ms, std::string& result_document) {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return hcs_e_operation_not_started;
    // The predicate also covers work that completed before the wait began; after a timeout a later
    // wait can still fetch the result.
    if (!state_->completed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->done; }))
        return hcs_e_operation_timeout;
    result_document = state_->result.document;
    return state_->result.hresult;
}

}  // namespace computecore
