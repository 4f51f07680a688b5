/*
 * Handles the app's requests to unmount a drive and to show or hide its letter. Each handler holds
 * the operations lock from start to end, and takes the drives lock only for short looks at the
 * table, after checking through find_own_drive that the caller may act on the drive. Slow work,
 * such as mounting a letter, releasing one or asking the guest, happens between those looks, so a
 * drive is looked up again by its id afterwards. An unmount takes the letter away before the guest
 * is asked, and a failed one goes through recover_failed_unmount.
 */
#include "engine/core/drive_unmount.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/core/drive_ownership.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/letter_settings.hpp"
#include "engine/letters/open_items.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/security_descriptor.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;

// The failure code for which recover_failed_unmount adds the files-in-use reason to its answer.
constexpr std::int32_t kGuestBusy = 16;

}  // namespace

// Collects what the letter needs under the drives lock, mounts it without the lock, then stores it
// under the lock again. Call it without holding that lock. A letter that cannot be had is no
// error: the caller gets its record back unchanged, so only finder_path tells whether there is
// one.
qvproto::DriveRecord give_drive_letter(EngineState& engine, const std::string& id, qvproto::DriveRecord record) {
    std::shared_ptr<UtilityVm> vm;
    letters::LetterSpec spec;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(id);
        if (found == engine.drives.drives.end() || found->second.no_letter || !engine.drives.vm) return record;
        vm = engine.drives.vm;
        spec.removable = found->second.removable;
        spec.reserved_hint = found->second.ext_reserved;
        // Only the administrators and the user of the app that opened the drive reach its letter.
        spec.owner_sid = qvwin::user_sid(found->second.owner_uid);
        std::vector<WatchedDisk> disks;
        // The watch gets the disk's path along with its handle; a drive without an export disk is
        // watched with an empty list.
        if (found->second.export_disk) disks.push_back({found->second.record.disk_path, found->second.export_disk});
        spec.call_watch = letter_call_watch(engine, std::move(disks), vm->runtime_id);
    }
    spec.session = id;
    spec.root = record.guest_path;
    spec.label = drive_volume_label(record.label, record.file_system);
    spec.fs_type = record.file_system;
    spec.write_limit = letter_max_body(*vm);
    // A drive with a readonly_reason gets a read-only letter even when record.read_only is false.
    spec.read_only = record.read_only || !record.readonly_reason.empty();
    spec.on_log = letter_log_writer(engine);
    // Both callbacks only note the id in a queue, and they capture the queue pointer and a copy of
    // the id instead of the engine or the table entry, which may be gone when they run.
    spec.on_ejected = [queue = engine.eject_queue, id] {
        {
            std::lock_guard g(queue->lock);
            queue->ids.push_back(id);
        }
        queue->wake.notify_all();
    };
    spec.on_turned_read_only = [queue = engine.readonly_queue, id] {
        std::lock_guard g(queue->lock);
        queue->ids.push_back(id);
    };
    // Copied now because spec is moved into mount_letter below and the log line still needs both
    // values.
    const bool removable = spec.removable;
    const std::uint64_t max_body = spec.write_limit;
    auto mounted = letters::mount_letter(std::move(spec), letter_connector(vm));
    if (!mounted) {
        log_line(engine, fmt::format("{}: no drive letter: {}", id, mounted.error()));
        return record;
    }
    const std::string root = (*mounted)->letter();
    log_line(engine, fmt::format("{}: drive letter {} ({}, {} KiB writes)", id, root,
                                 removable ? "removable" : "fixed", max_body / 1024));
    // Letters are released outside the drives lock: a release waits for the guest.
    std::unique_ptr<letters::LetterMount> aside;
    std::optional<qvproto::DriveRecord> lettered;
    uid_t owner = 0;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(id);
        if (found == engine.drives.drives.end()) {
            // The drive left the table while its letter was being mounted. The new letter goes to
            // aside and is released below, and lettered stays empty, so no event is published.
            aside = std::move(*mounted);
        } else {
            // A letter the drive already had is swapped out here and also released only after the
            // lock is free.
            aside = std::exchange(found->second.letter, std::move(*mounted));
            found->second.record.finder_path = root;
            lettered = found->second.record;
            owner = found->second.owner_uid;
        }
    }
    aside.reset();
    if (!lettered) return record;
    publish_drive_changed(engine, *lettered, owner);
    return *lettered;
}

// Sets the state back first, so watchers hear "mounted" again, then tries to restore the letter
// that handle_unmount_drive took away.
CommandFailure recover_failed_unmount(EngineState& engine, const std::string& id, const qvproto::GuestError& error) {
    CommandFailure failure = guest_failure(error);
    auto record = change_drive(engine, id, [](ServedDrive& d) { d.record.state = "mounted"; });
    // With an Unavailable failure no new letter is tried, since a letter is served through the
    // guest.
    if (failure.code == qvproto::status_number(StatusCode::Unavailable)) return failure;
    log_line(engine, fmt::format("{}: unmounting failed ({}), its letter is given back", id, failure.message));
    // No record means the drive left the table meanwhile. A drive whose app asked for no letter
    // stays without one, as give_drive_letter checks no_letter.
    if (record) give_drive_letter(engine, id, *record);
    if (failure.code == kGuestBusy)
        failure.fields.insert_or_assign(std::string(qvproto::reason::kField), std::string(qvproto::reason::kFilesInUse));
    return failure;
}

CommandResult<qvproto::DriveRecord> handle_unmount_drive(EngineState& engine, const std::string& id,
                                                         const qvproto::ClientInfo& client,
                                                         std::optional<uid_t> caller_uid, bool force) {
    auto operations = engine.operations_lock.lock();
    std::shared_ptr<SharedGuestConnection> session;
    bool mounted = false;
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_drive(engine.drives.drives, id, client, caller_uid);
        KV_TRY(own);
        if ((*own)->letter && !force) {
            // Counted under the drives lock, which keeps the letter from being moved out of the
            // table during the call. With force the count is skipped.
            const std::uint64_t open = letters::open_file_count((*own)->letter->context());
            if (open > 0) {
                return std::unexpected(command_failure(StatusCode::Busy,
                                                       fmt::format("{} file(s) are open on the drive letter", open),
                                                       {{"count", std::to_string(open)}, reason_field(qvproto::reason::kFilesOpen)}));
            }
        }
        // The shared pointer keeps the connection object alive for the guest request, which is
        // made without the drives lock.
        session = (*own)->session;
        mounted = (*own)->record.state == "mounted";
    }
    if (!session) return std::unexpected(command_failure(StatusCode::Unavailable, "the drive is not attached"));
    // A drive in another state has nothing to unmount in the guest; it goes straight to the state
    // change below.
    if (mounted) {
        // Must come before the guest request: releasing the letter waits until it has finished
        // with the guest, so it no longer uses the mount when the guest is asked to unmount it.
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
        KV_TRY(own);
        (*own)->no_letter = false;
        record = (*own)->record;
    }
    // Checked after no_letter was cleared, so the wish for a letter is kept even when this request
    // is refused.
    if (record.state != "mounted")
        return std::unexpected(command_failure(StatusCode::BadRequest, fmt::format("{} is not mounted", id)));
    // A drive that already shows a letter is answered as it is, so asking twice mounts nothing
    // new.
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
        KV_TRY(own);
        (*own)->no_letter = true;
    }
    // Runs after no_letter is set, so a give_drive_letter that starts from now on does not bring
    // the letter back.
    take_letter_away(engine, id);
    log_line(engine, fmt::format("{}: no drive letter (asked by {})", id, client.bundle_id));
    std::lock_guard g(engine.drives_lock);
    // Looked up again because the lock was free meanwhile, and because take_letter_away has
    // cleared finder_path in the table's record.
    auto found = engine.drives.drives.find(id);
    if (found == engine.drives.drives.end())
        return std::unexpected(command_failure(StatusCode::NotFound, fmt::format("No drive {}", id)));
    return found->second.record;
}

}  // namespace engine
