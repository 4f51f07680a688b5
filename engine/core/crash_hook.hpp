// Every crash of a thread is written to the engine log before the default report runs.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string_view>

#include "engine/core/command_failure.hpp"
#include "qvwin/service/engine_log.hpp"

namespace engine {

// "PANIC in thread {}: {}" with the thread's name ("main", or "?" when it has none).
void log_crash(qvwin::EngineLog& log, std::string_view information);
// Runs a step of a command that must unwind on every failure: a thrown failure is logged as a
// crash and comes back as the dispatcher's failure reply would give it, so the caller undoes
// what the step began.
template <typename Result, typename Step>
Result failure_on_throw(qvwin::EngineLog& log, Step step) {
    auto crashed = [&](std::string_view what) -> Result {
        log_crash(log, what);
        return std::unexpected(command_failure(qvproto::StatusCode::Refused,
                                               "the engine failed while handling this request (see its log)"));
    };
    try {
        return step();
    } catch (const std::exception& e) {
        return crashed(e.what());
    } catch (...) {
        return crashed("an unknown failure");
    }
}

// Installs log_crash as the process's crash hook for uncaught failures; the previous hook
// still runs after it.
void install_crash_hook(std::shared_ptr<qvwin::EngineLog> log);

}  // namespace engine
