// A call that may wait in the kernel without end (on a FUSE connection whose server died, or on a
// loop device whose file lies there), made so that its caller waits a bounded time for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvwin {

template <typename Result>
struct BoundedOutcome {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Result> result;
};

// A call started on a thread of its own; its result is waited for with a bound.
template <typename Result>
class BoundedRun {
public:
    explicit BoundedRun(std::shared_ptr<BoundedOutcome<Result>> outcome) : outcome_(std::move(outcome)) {}

    // Its result, or none when it has not returned by `deadline`.
    std::optional<Result> wait_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock guard(outcome_->lock);
        outcome_->done.wait_until(guard, deadline, [&] { return outcome_->result.has_value(); });
        return outcome_->result;
    }

private:
    std::shared_ptr<BoundedOutcome<Result>> outcome_;
};

namespace detail {

// The calls out under each key, by result type. A key names the step and what it waits on (a
// device, a folder), so one call is never taken for another.
template <typename Result>
struct KeyedCalls {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<BoundedOutcome<Result>>> out;

    static KeyedCalls& instance() {
        static auto* calls = new KeyedCalls;  // never destroyed: calls still out may end after exit begins
        return *calls;
    }
};

}  // namespace detail

// Starts `call` on a thread of its own (on the caller's where no thread can be made). Under a
// non-empty `key`, while a call started under it has not returned, no thread is started: the
// run is that call's, so a device or folder that never answers holds one thread however often
// it is asked. A call that never returns keeps only its own thread, so it must own everything it
// uses (capture by value).
template <typename Call>
BoundedRun<std::invoke_result_t<Call>> start_bounded(const std::string& key, Call call) {
    using Result = std::invoke_result_t<Call>;
    auto& calls = detail::KeyedCalls<Result>::instance();
    auto outcome = std::make_shared<BoundedOutcome<Result>>();
    if (!key.empty()) {
        std::lock_guard guard(calls.lock);
        auto [found, made] = calls.out.try_emplace(key, outcome);
        if (!made) return BoundedRun<Result>(found->second);
    }
    auto task = [outcome, key, call = std::move(call)]() mutable {
        Result result = call();
        {
            std::lock_guard guard(outcome->lock);
            outcome->result = std::move(result);
            outcome->done.notify_all();
        }
        if (key.empty()) return;
        auto& ended = detail::KeyedCalls<Result>::instance();
        std::lock_guard guard(ended.lock);
        if (auto found = ended.out.find(key); found != ended.out.end() && found->second == outcome) ended.out.erase(found);
    };
    try {
        std::thread(task).detach();
    } catch (const std::system_error&) {
        task();
    }
    return BoundedRun<Result>(std::move(outcome));
}

// Runs `call` as start_bounded does and waits for it at most `limit`: its result, or none when it
// has not returned by then.
template <typename Call>
std::optional<std::invoke_result_t<Call>> call_within(const std::string& key, std::chrono::milliseconds limit, Call call) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return start_bounded(key, std::move(call)).wait_until(deadline);
}

template <typename Call>
std::optional<std::invoke_result_t<Call>> call_within(std::chrono::milliseconds limit, Call call) {
    return call_within(std::string(), limit, std::move(call));
}

}  // namespace qvwin
