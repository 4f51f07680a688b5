#include "engine/core/drive_unmount.hpp"

#include <fmt/format.h>

#include "engine/core/drive_mount.hpp"
#include "engine/core/drive_ownership.hpp"
#include "engine/core/drive_sessions.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;

constexpr std::int32_t kGuestBusy = 16;

}  // namespace

qvproto::DriveRecord give_drive_letter(EngineState& /*engine*/, const std::string& /*id*/,
                                       qvproto::DriveRecord record) {
    // Drive letters come with their own module; until then a mounted drive has none.
    return record;
}

CommandFailure recover_failed_unmount(EngineState& engine, const std::string& id, const qvproto::GuestError& error) {
    CommandFailure failure = guest_failure(error);
    auto record = change_drive(engine, id, [](ServedDrive& d) { d.record.state = "mounted"; });
    if (failure.code == qvproto::status_number(StatusCode::Unavailable)) return failure;
    log_line(engine, fmt::format("{}: unmounting failed ({}), its letter is given back", id, failure.message));
    if (record) give_drive_letter(engine, id, *record);
    if (failure.code == kGuestBusy) failure.fields.emplace("reason", "filesInUse");
    return failure;
}

CommandResult<qvproto::DriveRecord> handle_unmount_drive(EngineState& engine, const std::string& id,
                                                         const qvproto::ClientInfo& client,
                                                         std::optional<uid_t> caller_uid, bool /*force*/) {
    auto operations = engine.operations_lock.lock();
    std::shared_ptr<SharedGuestConnection> session;
    bool mounted = false;
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_drive(engine.drives.drives, id, client, caller_uid);
        if (!own) return std::unexpected(std::move(own.error()));
        // Without a letter no file can be open on it from Windows: nothing to count.
        session = (*own)->session;
        mounted = (*own)->record.state == "mounted";
    }
    if (!session) return std::unexpected(command_failure(StatusCode::Unavailable, "the drive is not attached"));
    if (mounted) {
        take_letter_away(engine, id);
        auto unmounted = drive_guest_request(*session, qvproto::GuestOp::unmountExport, {{"session", id}});
        if (!unmounted) return std::unexpected(recover_failed_unmount(engine, id, unmounted.error()));
    }
    log_line(engine, fmt::format("{}: unmounted for the app", id));
    auto record = change_drive(engine, id, [](ServedDrive& d) {
        d.record.state = "unmounted";
        d.record.guest_path.clear();
        d.record.detail = "unmounted by the app";
    });
    if (!record) return std::unexpected(command_failure(StatusCode::NotFound, "the drive went away"));
    return *record;
}

CommandResult<qvproto::DriveRecord> handle_show_in_finder(EngineState& engine, const std::string& id,
                                                          const qvproto::ClientInfo& client,
                                                          std::optional<uid_t> caller_uid) {
    auto operations = engine.operations_lock.lock();
    qvproto::DriveRecord record;
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_drive(engine.drives.drives, id, client, caller_uid);
        if (!own) return std::unexpected(std::move(own.error()));
        (*own)->no_letter = false;
        record = (*own)->record;
    }
    if (record.state != "mounted")
        return std::unexpected(command_failure(StatusCode::BadRequest, fmt::format("{} is not mounted", id)));
    if (record.finder_path) return record;
    log_line(engine, fmt::format("{}: a drive letter asked for again", id));
    return give_drive_letter(engine, id, std::move(record));
}

CommandResult<qvproto::DriveRecord> handle_remove_from_finder(EngineState& engine, const std::string& id,
                                                              const qvproto::ClientInfo& client,
                                                              std::optional<uid_t> caller_uid) {
    auto operations = engine.operations_lock.lock();
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_drive(engine.drives.drives, id, client, caller_uid);
        if (!own) return std::unexpected(std::move(own.error()));
        (*own)->no_letter = true;
    }
    take_letter_away(engine, id);
    log_line(engine, fmt::format("{}: no drive letter (asked by {})", id, client.bundle_id));
    std::lock_guard g(engine.drives_lock);
    auto found = engine.drives.drives.find(id);
    if (found == engine.drives.drives.end())
        return std::unexpected(command_failure(StatusCode::NotFound, fmt::format("No drive {}", id)));
    return found->second.record;
}

}  // namespace engine
