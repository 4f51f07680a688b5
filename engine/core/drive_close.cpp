/*
 * Closes a served drive in three stages: mark it as closing, have the guest unmount it, then take
 * it out of the engine and announce the removal. The operations lock is held for the first and
 * last stage but not while the guest is asked, so a slow guest does not hold up other operations;
 * the "closing" state guards the drive meanwhile. If the disk or guest falls silent, or time runs
 * out, the drive stays listed as unmounted with the reason and the close fails.
 */
#include "engine/core/drive_close.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/core/ascii_text.hpp"
#include "engine/core/drive_ownership.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/drive_unmount.hpp"
#include "qvproto/try.hpp"

namespace engine {

namespace {

// A disk that already leaves a read unanswered this long is not unmounted in the guest: the
// guest would serve no other drive's command until its own unmount gave up.
constexpr std::chrono::milliseconds kSilentAtClose{5'000};

// The guest's unmount of a closing drive, cut on a silent disk or guest, or at `until`.
std::expected<qvproto::GuestMessage, qvproto::GuestError> release_in_guest(
    EngineState& engine, const std::string& id, SharedGuestConnection& session, std::vector<WatchedDisk> disks,
    Clock::time_point until, std::optional<std::string>& cut) {
    const auto limit = engine.silent_disk_limit;
    const auto request = qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::unmountExport),
                                                    qvproto::TextMap{{"session", id}});
    auto watch = request_watch(RequestBound{limit, limit, false, std::nullopt}, std::move(disks), session.runtime_id,
                               "unmountExport", cut);
    // The callback is asked during the exchange whether to give up: a text ends it, nothing lets
    // it go on. Both ways of giving up leave their text in cut, by which the caller tells a cut
    // from an error the guest reported.
    return shared_guest_exchange(session, request, [&]() -> std::optional<std::string> {
        if (Clock::now() >= until) {
            cut = "the engine is stopping: the guest did not unmount the drive in time";
            return cut;
        }
        return watch();
    });
}

}  // namespace

// With a requester the drive must be that client's and user's own; without one, as from
// close_drive, the id alone decides.
CommandResult<void> handle_close_drive(EngineState& engine, const std::string& id,
                                       const std::optional<CloseRequester>& requester, bool mark_ejected,
                                       Clock::time_point until) {
    std::shared_ptr<SharedGuestConnection> session;
    std::vector<WatchedDisk> disks;
    bool mounted = false;
    {
        // The state is tested and set to "closing" under one hold of this lock, so of two closes
        // at once the second finds "closing" and gets Busy. Where both locks are needed,
        // operations_lock comes before drives_lock.
        auto operations = engine.operations_lock.lock();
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
            if (drive->record.state == "closing")
                return std::unexpected(command_failure(qvproto::StatusCode::Busy, fmt::format("{} is closing", id)));
            // Session, state and disk are copied out because the drive pointer must not be used
            // once drives_lock is released. mounted has to be read before the state becomes
            // "closing".
            session = drive->session;
            mounted = drive->record.state == "mounted";
            if (drive->export_disk) disks.push_back({drive->record.disk_path, drive->export_disk});
        }
        set_drive_state(engine, id, "closing");
    }
    log_line(engine, fmt::format("Closing {}", id));
    take_letter_away(engine, id);

    if (session) {
        // The shorter wait wins: a limit of 30 s is cut to 5 s here, a limit of 2 s stays 2 s.
        std::optional<std::string> cut = silent_disk_text(disks, std::min(engine.silent_disk_limit, kSilentAtClose));
        // Starts out as a failure, so a disk already found silent skips the guest and goes
        // straight to the cut branch below.
        std::expected<qvproto::GuestMessage, qvproto::GuestError> released =
            std::unexpected(qvproto::GuestError::connection(cut.value_or("")));
        if (!cut) released = release_in_guest(engine, id, *session, std::move(disks), until, cut);
        if (!released && cut) {
            log_line(engine, fmt::format("{}: closing it failed: {}", id, *cut));
            // Leaving "closing" lets a later close try again; the drive keeps its place in the
            // table and is not marked ejected.
            change_drive(engine, id, [&](ServedDrive& d) {
                d.record.state = "unmounted";
                d.record.detail = *cut;
            });
            return std::unexpected(command_failure(qvproto::StatusCode::Unavailable, *cut));
        }
        if (!released) {
            auto operations = engine.operations_lock.lock();
            // A drive that was mounted may still be in use in the guest, so the close fails here.
            // For one that was not, the error is only logged and the close goes on.
            if (mounted) return std::unexpected(recover_failed_unmount(engine, id, released.error()));
            log_line(engine, fmt::format("{}: releasing its guest session failed: {}", id, released.error().message));
        }
    }

    auto operations = engine.operations_lock.lock();
    // The lock was free during the guest's unmount, so the drive may be gone by now; the close
    // then still succeeds, without a second removal event.
    if (auto drive = take_drive_out(engine, id)) {
        detach_drive(engine, *drive);
        if (mark_ejected) {
            std::lock_guard g(engine.ejected_lock);
            // Stored in lower case, so a lookup has to lower the path too.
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
    // Updated even when the drive was already gone.
    engine.drives.last_served = Clock::now();
    return {};
}

CommandResult<void> close_drive(EngineState& engine, const std::string& id, bool mark_ejected,
                                Clock::time_point until) {
    return handle_close_drive(engine, id, std::nullopt, mark_ejected, until);
}

}  // namespace engine
