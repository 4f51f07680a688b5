/*
 * Runs one upkeep pass over the served drives and rescues: it handles queued notices, then looks
 * for lost disks, failed writes and stopped VMs. The steps share a pattern: under drives_lock they
 * copy out what they need, then log, close and publish without it. Where operations_lock is needed
 * too, it is taken before drives_lock, and keeping that order avoids a deadlock.
 */
#include "engine/core/maintenance.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/core/drive_close.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/rescue_stop.hpp"

namespace engine {
namespace {

// Empties the queue in one step under its lock. Ids added while the caller works through the
// result wait for the next pass.
template <typename Queue>
std::vector<std::string> take_all(Queue& queue) {
    std::lock_guard g(queue.lock);
    return std::exchange(queue.ids, {});
}

void note_readonly_turns(EngineState& engine) {
    for (const auto& id : take_all(*engine.readonly_queue)) {
        log_line(engine, fmt::format(
                             "{}: its file system turned read-only while it was written (see the guest console log)", id));
        std::optional<qvproto::DriveRecord> record;
        uid_t owner = 0;
        {
            std::lock_guard g(engine.drives_lock);
            auto found = engine.drives.drives.find(id);
            // The drive may have been closed since its id was queued. Below, a reason already
            // recorded is kept.
            if (found == engine.drives.drives.end()) continue;
            if (found->second.record.readonly_reason.empty()) found->second.record.readonly_reason = "aborted";
            record = found->second.record;
            owner = found->second.owner_uid;
        }
        publish_drive_changed(engine, std::move(*record), owner);
    }
}

void close_ejected_letters(EngineState& engine) {
    for (const auto& id : take_all(*engine.eject_queue)) {
        log_line(engine, fmt::format("{}: its drive letter was ejected in Windows", id));
        // The id has left the queue by now, so a failed close is logged and not tried again from
        // here.
        auto closed = close_drive(engine, id, true);
        if (!closed)
            log_line(engine, fmt::format("Closing {} after its letter was ejected failed: {}", id, closed.error().message));
    }
}

void drop_unplugged_drives(EngineState& engine) {
    // The shared pointer keeps the disk object usable for the test below after drives_lock is
    // released, even if the drive is closed meanwhile.
    struct Exported {
        std::string id;
        std::string disk_path;
        std::shared_ptr<qvwin::RawDisk> disk;
    };
    std::vector<Exported> exported;
    {
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, drive] : engine.drives.drives)
            if (drive.export_disk) exported.push_back({id, drive.record.disk_path, drive.export_disk});
    }
    for (auto& e : exported) {
        if (qvwin::disk_still_present(*e.disk)) continue;
        auto operations = engine.operations_lock.lock();
        log_line(engine, fmt::format("{}: {} was unplugged without being ejected", e.id, e.disk_path));
        take_letter_away(engine, e.id);
        std::shared_ptr<SharedGuestConnection> session;
        {
            // Looked up again because the drive may have been closed while this waited for
            // operations_lock.
            std::lock_guard g(engine.drives_lock);
            auto found = engine.drives.drives.find(e.id);
            if (found != engine.drives.drives.end()) session = found->second.session;
        }
        if (session) {
            auto unmounted = drive_guest_request(*session, qvproto::GuestOp::unmountExport, {{"session", e.id}});
            if (!unmounted)
                log_line(engine,
                         fmt::format("{}: unmounting the unplugged disk failed: {}", e.id, unmounted.error().message));
        }
        // Done even if the unmount failed, since the disk is gone either way. An empty result
        // means there was no drive left to take out, and then no event is sent.
        auto removed = take_drive_out(engine, e.id);
        if (removed) {
            detach_drive(engine, *removed);
            {
                std::lock_guard g(engine.probe_cache_lock);
                engine.probe_cache.clear();
            }
            release_drive(*removed);
            auto event = qvproto::drive_event("driveRemoved", removed->record);
            event.reason = "unplugged";
            broadcast_event(engine, event, removed->owner_uid);
        }
        // Restarts the idle time, so the VM is not stopped right after losing its last drive.
        std::lock_guard g(engine.drives_lock);
        engine.drives.last_served = Clock::now();
    }
}

void publish_write_failures(EngineState& engine) {
    struct Changed {
        qvproto::DriveRecord record;
        std::uint32_t error;
        uid_t owner;
    };
    std::vector<Changed> changed;
    {
        std::lock_guard g(engine.drives_lock);
        for (auto& [id, drive] : engine.drives.drives) {
            if (!drive.export_disk) continue;
            auto count = drive.export_disk->write_failures.load();
            // The count is a running total. With 3 recorded and 5 now, the record becomes 5 and
            // one event goes out; an unchanged 5 on the next pass sends nothing.
            if (count == drive.record.write_errors) continue;
            drive.record.write_errors = count;
            changed.push_back(
                {drive.record, drive.export_disk->last_error.load(), drive.owner_uid});
        }
    }
    for (auto& [record, error, owner] : changed) {
        log_line(engine, fmt::format("{}: {} write(s) to {} failed so far (last Windows error {})", record.id,
                                     record.write_errors, record.disk_path, error));
        publish_drive_changed(engine, std::move(record), owner);
    }
}

void end_stopped_rescues(EngineState& engine) {
    std::vector<std::string> stopped;
    {
        // Only ids are collected here; end_rescue is called once the lock is released. A rescue in
        // a state other than ready is left alone.
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, rescue] : engine.drives.rescues)
            if (rescue.record.state == "ready" && rescue.vm && !vm_is_running(*rescue.vm)) stopped.push_back(id);
    }
    for (const auto& id : stopped) {
        log_line(engine, fmt::format("{}: the rescue VM stopped unexpectedly", id));
        end_rescue(engine, id, "engineStopped");
    }
}

void end_unplugged_rescues(EngineState& engine) {
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<qvwin::RawDisk>>>> ready;
    {
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, rescue] : engine.drives.rescues) {
            if (rescue.record.state != "ready") continue;
            std::vector<std::shared_ptr<qvwin::RawDisk>> disks;
            for (const auto& exported : rescue.exports) disks.push_back(exported.disk);
            ready.emplace_back(id, std::move(disks));
        }
    }
    for (auto& [id, disks] : ready) {
        // One missing disk ends the whole rescue; after the first one found missing, the others
        // are not asked.
        bool gone = false;
        for (auto& disk : disks) gone = gone || !qvwin::disk_still_present(*disk);
        if (!gone) continue;
        log_line(engine, fmt::format("{}: a source disk was unplugged", id));
        end_rescue(engine, id, "unplugged");
    }
}

void look_after_drives_vm(EngineState& engine) {
    std::shared_ptr<UtilityVm> vm;
    bool idle = false;
    {
        std::lock_guard g(engine.drives_lock);
        vm = engine.drives.vm;
        idle = engine.drives.drives.empty() && Clock::now() - engine.drives.last_served > engine.drives_vm_idle_stop;
    }
    if (!vm) return;
    // A running command may be starting or using the VM: leave it to a later pass.
    if (engine.operations_lock.crashed()) return;
    auto operations = engine.operations_lock.try_lock();
    if (!operations) return;
    if (idle) {
        log_line(engine, "No drives served for 2 minutes: stopping the engine VM");
        {
            // Cleared before the stop, so that others no longer find a VM that is going down; the
            // local pointer keeps the object alive until this returns.
            std::lock_guard g(engine.drives_lock);
            engine.drives.vm.reset();
        }
        stop_utility_vm(*vm);
        return;
    }
    if (vm_is_running(*vm)) return;
    log_line(engine, "The engine VM stopped unexpectedly; dropping its drives");
    std::map<std::string, ServedDrive> dropped;
    {
        std::lock_guard g(engine.drives_lock);
        engine.drives.vm.reset();
        engine.drives.last_served = Clock::now();
        // The map is emptied under the same lock as the VM pointer, so nobody holding drives_lock
        // sees drives without their VM. Detaching and releasing follow outside it.
        dropped = std::exchange(engine.drives.drives, {});
    }
    stop_utility_vm(*vm);
    for (auto& [id, drive] : dropped) {
        detach_drive(engine, drive);
        release_drive(drive);
        broadcast_event(engine, qvproto::drive_event("driveRemoved", drive.record),
                        drive.owner_uid);
    }
}

}  // namespace

// Looks only at the eject queue. Ids already queued are checked first, since their wake-up came
// before the wait. The wait may also end early without cause, which only brings the next pass
// forward.
void wait_for_maintenance(EngineState& engine, std::chrono::milliseconds limit) {
    auto& queue = *engine.eject_queue;
    std::unique_lock g(queue.lock);
    if (!queue.ids.empty()) return;
    queue.wake.wait_for(g, limit);
}

// Ejected letters are handled before unplugged disks, so a drive ejected and then pulled out gets
// its normal close first.
void engine_maintenance(EngineState& engine) {
    note_readonly_turns(engine);
    close_ejected_letters(engine);
    drop_unplugged_drives(engine);
    publish_write_failures(engine);
    end_stopped_rescues(engine);
    end_unplugged_rescues(engine);
    look_after_drives_vm(engine);
}

}  // namespace engine
