#include "engine/core/drive_close.hpp"

#include <fmt/format.h>

#include "engine/core/ascii_text.hpp"
#include "engine/core/drive_ownership.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/drive_unmount.hpp"
#include "qvproto/try.hpp"

namespace engine {

CommandResult<void> handle_close_drive(EngineState& engine, const std::string& id,
                                       const std::optional<CloseRequester>& requester, bool mark_ejected) {
    auto operations = engine.operations_lock.lock();
    std::shared_ptr<SharedGuestConnection> session;
    bool mounted = false;
    {
        std::lock_guard g(engine.drives_lock);
        ServedDrive* drive = nullptr;
        if (requester) {
            auto own = find_own_drive(engine.drives.drives, id, requester->client, requester->uid);
            KV_TRY(own);
            drive = *own;
        } else {
            auto found = engine.drives.drives.find(id);
            if (found == engine.drives.drives.end())
                return std::unexpected(
                    command_failure(qvproto::StatusCode::NotFound, fmt::format("No drive {}", id)));
            drive = &found->second;
        }
        session = drive->session;
        mounted = drive->record.state == "mounted";
    }
    set_drive_state(engine, id, "closing");
    log_line(engine, fmt::format("Closing {}", id));
    take_letter_away(engine, id);

    if (session) {
        auto released = drive_guest_request(*session, qvproto::GuestOp::unmountExport, {{"session", id}});
        if (!released) {
            if (mounted) return std::unexpected(recover_failed_unmount(engine, id, released.error()));
            log_line(engine, fmt::format("{}: releasing its guest session failed: {}", id, released.error().message));
        }
    }

    if (auto drive = take_drive_out(engine, id)) {
        detach_drive(engine, *drive);
        if (mark_ejected) {
            std::lock_guard g(engine.ejected_lock);
            engine.ejected_disks.insert(ascii_lower(drive->record.disk_path));
        }
        {
            std::lock_guard g(engine.probe_cache_lock);
            engine.probe_cache.clear();
        }
        log_line(engine, fmt::format("Closed {} ({})", id, drive->record.disk_path));
        // Announced once everything is let go: an app that hears of it finds the disk free.
        release_drive(*drive);
        broadcast_event(engine, qvproto::drive_event("driveRemoved", drive->record),
                        drive->owner_uid);
    }
    std::lock_guard g(engine.drives_lock);
    engine.drives.last_served = Clock::now();
    return {};
}

CommandResult<void> close_drive(EngineState& engine, const std::string& id, bool mark_ejected) {
    return handle_close_drive(engine, id, std::nullopt, mark_ejected);
}

}  // namespace engine
