// A call that may wait in the kernel without end (on a FUSE connection whose server died, or on a
// loop device whose file lies there), made so that its caller waits a bounded time for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvwin {

// Runs `call` on a thread of its own and waits for it at most `limit`: its result, or none when it
// has not returned by then. A call that never returns keeps only its own thread, so it must own
// everything it uses (capture by value). Made on the caller's thread where no thread can be made.
template <typename Call>
std::optional<std::invoke_result_t<Call>> call_within(std::chrono::milliseconds limit, Call call) {
    using Result = std::invoke_result_t<Call>;
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto outcome = std::make_shared<Outcome>();
    auto task = [outcome, call = std::move(call)]() mutable {
        Result result = call();
        std::lock_guard guard(outcome->lock);
        outcome->result = std::move(result);
        outcome->done.notify_all();
    };
    try {
        std::thread(task).detach();
    } catch (const std::system_error&) {
        task();
    }
    std::unique_lock guard(outcome->lock);
    outcome->done.wait_for(guard, limit, [&] { return outcome->result.has_value(); });
    return outcome->result;
}

}  // namespace qvwin
