#include "engine/core/pipe_server.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/core/dispatcher.hpp"
#include "engine/core/engine_names.hpp"
#include "engine/core/maintenance.hpp"
#include "engine/core/shutdown.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/service/service_manager.hpp"
#include "qvwin/service/service_shell.hpp"

namespace engine {
namespace {

constexpr std::chrono::milliseconds kMaintenanceWait{2000};
constexpr std::chrono::milliseconds kAcceptRetryPause{200};
constexpr std::uint32_t kStopPendingHintMs = 60'000;
constexpr std::uint32_t kWakeConnectMs = 200;

struct StopFlagSlot {
    std::mutex lock;
    std::atomic<bool>* flag = nullptr;
};

StopFlagSlot& stop_flag_slot() {
    static StopFlagSlot slot;
    return slot;
}

struct ListenerState {
    qvwin::PipeListener attributes;
    qvwin::PipeInstance first;
    std::shared_ptr<EngineState> engine;
    std::atomic<bool>* stop;
};

void client_thread(std::shared_ptr<EngineState> engine, qvwin::PipeConnection connection) {
    dispatch_client(engine, std::move(connection));
}

void pipe_listener(ListenerState state) {
    bool ready = true;
    qvwin::PipeInstance instance = std::move(state.first);
    for (;;) {
        if (!ready) {
            auto created = qvwin::create_pipe_instance(state.attributes);
            if (!created) {
                log_line(*state.engine, fmt::format("Accepting a client failed: {}", created.error().to_string()));
                std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            instance = std::move(*created);
            ready = true;
        }
        auto accepted = qvwin::accept_pipe_client(std::move(instance));
        instance = {};
        if (!accepted) {
            log_line(*state.engine, fmt::format("Accepting a client failed: {}", accepted.error().to_string()));
            std::this_thread::sleep_for(kAcceptRetryPause);
            ready = false;
            continue;
        }
        if (state.stop->load()) {
            qvwin::pipe_close(*accepted);
            return;
        }
        auto next = qvwin::create_pipe_instance(state.attributes);
        ready = next.has_value();
        if (next) instance = std::move(*next);
        std::thread(client_thread, state.engine, std::move(*accepted)).detach();
    }
}

}  // namespace

void set_registered_stop_flag() {
    std::lock_guard g(stop_flag_slot().lock);
    auto* flag = stop_flag_slot().flag != nullptr ? stop_flag_slot().flag : &qvwin::service_stop_flag();
    flag->exchange(true);
}

std::expected<void, qvproto::IoError> serve_pipe(std::shared_ptr<EngineState> engine, std::atomic<bool>& stop) {
    {
        std::lock_guard g(stop_flag_slot().lock);
        stop_flag_slot().flag = &stop;
    }
    auto name = pipe_name(role_of(engine->rescue));
    auto attributes = qvwin::security_attributes(name, kEnginePipeSddl);
    if (!attributes) return std::unexpected(attributes.error());
    auto first = qvwin::create_pipe_instance(*attributes);
    if (!first) return std::unexpected(first.error());
    log_line(*engine, fmt::format("Listening on {}", name));
    qvwin::report_service_status(qvwin::kServiceRunning, 0, 0);

    std::thread(pipe_listener, ListenerState{std::move(*attributes), std::move(*first), engine, &stop}).detach();

    while (!stop.load()) {
        wait_for_maintenance(*engine, kMaintenanceWait);
        if (stop.load()) break;
        engine_maintenance(*engine);
    }
    qvwin::report_service_status(qvwin::kServiceStopPending, kStopPendingHintMs, 0);
    engine_shutdown(*engine);
    if (auto wake = qvwin::connect_pipe(name, kWakeConnectMs)) qvwin::pipe_close(*wake);
    return {};
}

}  // namespace engine
