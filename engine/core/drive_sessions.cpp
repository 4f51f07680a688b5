/*
 * Applies a change to one served drive under the drives lock and publishes the resulting record
 * once that lock is free again. A drive that is to end is first moved out of the table by
 * take_drive_out; from then on the caller holds it alone, so detach_drive and release_drive work
 * on it without the table. Detaching speaks to the guest and stops the export, while releasing
 * drops the handles that are left.
 */
#include "engine/core/drive_sessions.hpp"

#include <fmt/format.h>

namespace engine {

std::optional<qvproto::DriveRecord> change_drive(EngineState& engine, const std::string& id,
                                                 const std::function<void(ServedDrive&)>& change) {
    std::optional<qvproto::DriveRecord> record;
    uid_t owner = 0;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(id);
        if (found == engine.drives.drives.end()) return std::nullopt;
        // Runs with the drives lock held, so a change must be short and must not call anything
        // that takes this lock, such as change_drive itself.
        change(found->second);
        record = found->second.record;
        owner = found->second.owner_uid;
    }
    publish_drive_changed(engine, *record, owner);
    return record;
}

std::optional<qvproto::DriveRecord> set_drive_state(EngineState& engine, const std::string& id,
                                                    const std::string& state) {
    return change_drive(engine, id, [&](ServedDrive& d) { d.record.state = state; });
}

std::optional<ServedDrive> take_drive_out(EngineState& engine, const std::string& id) {
    std::lock_guard g(engine.drives_lock);
    auto found = engine.drives.drives.find(id);
    if (found == engine.drives.drives.end()) return std::nullopt;
    std::optional<ServedDrive> drive(std::move(found->second));
    engine.drives.drives.erase(found);
    return drive;
}

void stop_drive_export(ServedDrive& drive, qvwin::EngineLog& log) {
    if (!drive.nbd) return;
    stop_export(*drive.nbd, drive.record.id, log);
    drive.nbd.reset();
}

void release_drive(ServedDrive& drive) {
    drive.letter.reset();
    drive.session.reset();
    drive.nbd.reset();
    drive.export_disk.reset();
    // Only once the disk is given back may another engine claim it.
    drive.claim.reset();
}

void detach_drive(EngineState& engine, ServedDrive& drive) {
    // Moving the pointer out leaves the drive without a session, so a second call skips this step.
    if (auto link = std::move(drive.session)) link->connection.socket().shutdown();
    std::shared_ptr<UtilityVm> vm;
    {
        std::lock_guard g(engine.drives_lock);
        // The copied pointer keeps the VM object alive for the request below, which runs without
        // the lock.
        vm = engine.drives.vm;
    }
    const std::string& device = drive.record.guest_device;
    if (vm && !device.empty()) {
        const qvproto::TextMap form{{"action", "detach"}, {"device", device}};
        auto reply = vm_guest_request(
            *vm, qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD), form));
        if (!reply)
            log_line(engine, fmt::format("{}: disconnecting {} failed: {}", drive.record.id, device,
                                         reply.error().to_string()));
    }
    // Comes after the guest's detach, so the export is still there while the guest disconnects. It
    // runs even when that request failed.
    stop_drive_export(drive, *engine.log);
}

std::expected<qvproto::GuestMessage, qvproto::GuestError> drive_guest_request(SharedGuestConnection& session,
                                                                              qvproto::GuestOp op,
                                                                              const qvproto::TextMap& form) {
    return shared_guest_exchange(session, qvproto::new_guest_request(static_cast<std::uint16_t>(op), form));
}

}  // namespace engine
