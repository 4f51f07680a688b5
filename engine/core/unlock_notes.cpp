/*
 * Reports the progress of one volume unlock to the log and to the owner's watchers. The
 * constructor fills device_ only for a request that opens a volume, and that optional switches the
 * rest: while it is unset, tick and done return at once. The notes go through one method that
 * looks up the drive or rescue under drives_lock and broadcasts after releasing it.
 */
#include "engine/core/unlock_notes.hpp"

#include <fmt/format.h>

namespace engine {
namespace {

qvproto::TextMap request_form(const qvproto::GuestMessage& request) {
    if ((request.flags & qvproto::kGuestFlagForm) == 0) return {};
    return qvproto::decode_form(std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
}

}  // namespace

UnlockNotes::UnlockNotes(EngineState& engine, std::string id, bool rescue, const qvproto::GuestMessage& request)
    : engine_(engine), id_(std::move(id)), rescue_(rescue), began_(Clock::now()), last_note_(began_) {
    if (request.command != static_cast<std::uint16_t>(qvproto::GuestOp::unlockVolume)) return;
    const auto form = request_form(request);
    const std::string action = qvproto::text_map_get(form, "action").value_or("");
    // A missing action counts as open.
    if (!action.empty() && action != "open") return;
    device_ = qvproto::text_map_get(form, "device").value_or("");
    note(fmt::format("unlocking {}: deriving its key from the passphrase may take minutes", *device_));
}

void UnlockNotes::tick() {
    if (!device_) return;
    const auto now = Clock::now();
    // The wait is measured from the last note, the reported seconds from began_. With an interval
    // of 30 s, calls at 10 s and 31 s give one note, at 31 s, and the next is due from 61 s.
    if (now - last_note_ < engine_.unlock_note_interval) return;
    last_note_ = now;
    note(fmt::format("still unlocking {}: working for {} s", *device_,
                     std::chrono::duration_cast<std::chrono::seconds>(now - began_).count()));
}

void UnlockNotes::done(bool unlocked) {
    if (!device_) return;
    log_line(engine_, fmt::format("{}: {} {} after {} s", id_, unlocked ? "unlocked" : "could not unlock", *device_,
                                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began_).count()));
    // Later calls to tick or done now do nothing, so the outcome is logged once.
    device_.reset();
}

void UnlockNotes::note(const std::string& words) {
    // Logged before the lookup, so the line is kept even when the entry is gone and no event can
    // be sent.
    log_line(engine_, fmt::format("{}: {}", id_, words));
    std::optional<qvproto::EngineEvent> event;
    uid_t owner = 0;
    {
        std::lock_guard g(engine_.drives_lock);
        if (rescue_) {
            auto found = engine_.drives.rescues.find(id_);
            if (found == engine_.drives.rescues.end()) return;
            event = qvproto::rescue_event("rescueChanged", found->second.record);
            owner = found->second.owner_uid;
        } else {
            auto found = engine_.drives.drives.find(id_);
            if (found == engine_.drives.drives.end()) return;
            event = qvproto::drive_event("driveChanged", found->second.record);
            owner = found->second.owner_uid;
        }
    }
    event->reason = words;
    broadcast_event(engine_, *event, owner);
}

}  // namespace engine
