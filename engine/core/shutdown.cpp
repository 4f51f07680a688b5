#include "engine/core/shutdown.hpp"

#include <vector>

#include <fmt/format.h>

#include "engine/core/drive_close.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/rescue_stop.hpp"

namespace engine {
namespace {

constexpr std::chrono::seconds kShutdownDrivesLimit{15};

template <typename Map>
std::vector<std::string> ids_of(EngineState& engine, Map DrivesState::*member) {
    std::vector<std::string> ids;
    std::lock_guard g(engine.drives_lock);
    for (const auto& entry : engine.drives.*member) ids.push_back(entry.first);
    return ids;
}

}  // namespace

void engine_shutdown(EngineState& engine) {
    engine.stopping.store(true);
    qvproto::EngineEvent stopping;
    stopping.kind = "engineStopping";
    broadcast_event(engine, stopping);

    // Whatever the disks do, the drives are let go in time for the engine to stop within 30 s.
    const auto until = Clock::now() + kShutdownDrivesLimit;
    for (const auto& id : ids_of(engine, &DrivesState::drives)) {
        auto closed = close_drive(engine, id, false, until);
        if (!closed) log_line(engine, fmt::format("Closing {} at shutdown failed: {}", id, closed.error().message));
    }
    // A drive the guest could not let go (its disk does not answer) is let go here without the
    // guest, whose VM stops next: its export does not wait on the disk.
    for (const auto& id : ids_of(engine, &DrivesState::drives)) {
        auto drive = take_drive_out(engine, id);
        if (!drive) continue;
        if (engine.log) stop_drive_export(*drive, *engine.log);
        release_drive(*drive);
        log_line(engine, fmt::format("Let go of {} ({}) without the guest", id, drive->record.disk_path));
    }
    {
        auto operations = engine.operations_lock.lock();
        std::shared_ptr<UtilityVm> vm;
        {
            std::lock_guard g(engine.drives_lock);
            vm = std::move(engine.drives.vm);
        }
        if (vm) stop_utility_vm(*vm);
    }
    for (const auto& id : ids_of(engine, &DrivesState::rescues)) end_rescue(engine, id, "engineStopped");
    // The process ends with its connection threads: let the watchers' last events go out first.
    wait_for_watchers(engine, std::chrono::milliseconds(1000));
    log_line(engine, "Engine stopped");
}

}  // namespace engine
