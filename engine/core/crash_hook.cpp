/*
 * Logs an uncaught failure from the process's terminate handler, then lets the handler that was
 * there before finish. install_crash_hook stores the log and the earlier handler in one shared,
 * locked state, which on_terminate reads when a crash comes.
 */
#include "engine/core/crash_hook.hpp"

#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "qvwin/service/console_output.hpp"

namespace engine {
namespace {

struct HookState {
    std::mutex lock;
    std::shared_ptr<qvwin::EngineLog> log;
    std::terminate_handler previous = nullptr;
};

HookState& hook_state() {
    static HookState state;
    return state;
}

std::string current_failure_text() {
    // Empty when terminate was called with no exception being handled; otherwise rethrowing is the
    // way to reach its text.
    auto failure = std::current_exception();
    if (!failure) return "terminate called without an active exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return fmt::format("terminate called after throwing an exception: {}", e.what());
    } catch (...) {
        return "terminate called after throwing an exception of an unknown type";
    }
}

[[noreturn]] void on_terminate() {
    std::shared_ptr<qvwin::EngineLog> log;
    std::terminate_handler previous = nullptr;
    {
        // Both are copied out so that the lock is free again while the log is written and the
        // previous handler runs.
        std::lock_guard g(hook_state().lock);
        log = hook_state().log;
        previous = hook_state().previous;
    }
    if (log) log_crash(*log, current_failure_text());
    if (previous != nullptr) previous();
    std::abort();
}

}  // namespace

void log_crash(qvwin::EngineLog& log, std::string_view information) {
    std::string name = qvwin::current_thread_name().value_or(qvwin::is_main_thread() ? "main" : "?");
    qvwin::log_line(log, fmt::format("PANIC in thread {}: {}", name, information));
}

void install_crash_hook(std::shared_ptr<qvwin::EngineLog> log) {
    std::lock_guard g(hook_state().lock);
    hook_state().log = std::move(log);
    auto previous = std::set_terminate(on_terminate);
    // On a second install the handler returned is on_terminate itself; storing it would make
    // on_terminate call itself without end.
    if (previous != on_terminate) hook_state().previous = previous;
}

}  // namespace engine
