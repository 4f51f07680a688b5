/*
 * Passes an app's guest request on to the VM behind a drive or a rescue and returns the guest's
 * reply. handle_guest bounds the body and picks the path by id; each path finds the caller's own
 * entry under drives_lock, copies what it needs and lets the lock go before the exchange, which
 * may take long. Drive requests are also confined to the drive's reach, and some of their replies
 * are rewritten. When an exchange fails, the failure helpers look at the tables, the VM and the
 * disks again to word the cause.
 */
#include "engine/core/guest_passthrough.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/core/drive_ownership.hpp"
#include "engine/core/probe_records.hpp"
#include "engine/core/request_bounds.hpp"
#include "engine/core/rescue_stop.hpp"
#include "engine/core/tool_jobs.hpp"
#include "engine/core/unlock_notes.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"

namespace engine {
namespace {

using qvproto::GuestOp;
using qvproto::StatusCode;
namespace diagnose = qvproto::diagnose;

// A drive command missing from this list is refused, so a new operation stays closed to drives
// until it is added. The array size must match the entries: a larger one still compiles and fills
// the rest with zero-valued operations.
constexpr std::array<GuestOp, 20> kDriveOperations{
    GuestOp::ping,         GuestOp::status,     GuestOp::listDirectory, GuestOp::listDirectoryDetailed,
    GuestOp::readFile,     GuestOp::createDirectory, GuestOp::writeFile, GuestOp::moveItem,
    GuestOp::deleteItem,   GuestOp::listSnapshots, GuestOp::startJob,  GuestOp::jobStatus,
    GuestOp::hashFile,     GuestOp::readTest,   GuestOp::unlockVolume,  GuestOp::diagnose,
    GuestOp::probeStorage, GuestOp::statItem,   GuestOp::truncateFile,  GuestOp::setItemMeta,
};

bool is(std::uint16_t command, GuestOp op) { return command == static_cast<std::uint16_t>(op); }

CommandFailure not_available(std::uint16_t command) {
    return command_failure(StatusCode::Refused, fmt::format("{} is not available to apps", qvproto::guest_op_name(command)));
}

// A body without the form flag reads as an empty form, so callers must refuse such a body
// themselves if its content matters.
qvproto::TextMap request_form(const qvproto::GuestMessage& request) {
    if ((request.flags & qvproto::kGuestFlagForm) == 0) return {};
    return qvproto::decode_form(std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
}

// The whole text must be a number that fits 64 bits: "12k", "-1", an empty text and an overflowing
// value all give nullopt, not a partial result.
std::optional<std::uint64_t> decimal(const qvproto::TextMap& form, std::string_view key) {
    auto text = qvproto::text_map_get(form, key);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// How long a request that lost its guest waits to learn whether the VM ended under it.
constexpr auto kVmEndNotice = std::chrono::seconds(2);

// Why a request to a rescue failed, in words: its disk did not answer, the rescue ended (it
// was stopped, replaced or its VM was found stopped), or its VM stopped under it.
CommandFailure rescue_request_failure(EngineState& engine, const std::string& id, const qvproto::GuestError& error,
                                      const std::optional<std::string>& silent_cut, UtilityVm* vm,
                                      const std::vector<WatchedDisk>& disks) {
    // The causes are tried in order of certainty: a silence noted during the exchange, then the
    // guest's own error, and after these the state of the rescue and its VM.
    if (silent_cut) return command_failure(StatusCode::Unavailable, *silent_cut);
    if (error.kind == qvproto::GuestError::Kind::Guest) return guest_failure(error);
    // Takes the lock anew on each call, so the wait below does not sleep while holding it. A
    // rescue marked "stopping" counts as ended although it is still in the table.
    const auto ended = [&] {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.rescues.find(id);
        return found == engine.drives.rescues.end() || found->second.record.state == "stopping";
    };
    if (ended()) return command_failure(StatusCode::NotFound, "the rescue went away");
    if (vm != nullptr) {
        // The connection can break before the VM is seen as stopped or the rescue as ended, so
        // both are polled every 100 ms. The time is tested after the two checks, so they run at
        // least once, and a VM that stays up costs the caller about two seconds.
        const auto until = std::chrono::steady_clock::now() + kVmEndNotice;
        for (;;) {
            if (!vm_is_running(*vm)) return command_failure(StatusCode::Unavailable, "the rescue VM stopped unexpectedly");
            if (ended()) return command_failure(StatusCode::NotFound, "the rescue went away");
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Asked again here because a disk may have gone silent without the watch having cut the
    // request.
    if (auto silent = silent_disk_text(disks, engine.silent_disk_limit))
        return command_failure(StatusCode::Unavailable, *silent);
    return guest_failure(error);
}

CommandResult<qvproto::GuestMessage> rescue_request(EngineState& engine, const qvproto::GuestMessage& request,
                                                    const std::string& id, const qvproto::ClientInfo& client,
                                                    std::optional<uid_t> caller_uid, qvproto::Bytes* body_room) {
    // Rescues use a list of refused commands where drives use a list of allowed ones: a new
    // operation reaches a rescue unless it is named here.
    if (is(request.command, GuestOp::shutdown) || is(request.command, GuestOp::attachNBD))
        return std::unexpected(not_available(request.command));
    std::shared_ptr<SharedGuestConnection> link;
    std::shared_ptr<UtilityVm> vm;
    std::vector<WatchedDisk> disks;
    {
        // The entry found is valid only under this lock. The shared pointers copied out keep the
        // connection, the VM and the disks alive if the rescue is removed during the exchange.
        std::lock_guard g(engine.drives_lock);
        auto rescue = find_own_rescue(engine.drives.rescues, id, client, caller_uid);
        KV_TRY(rescue);
        if ((*rescue)->record.state != "ready" || !(*rescue)->guest_link)
            return std::unexpected(command_failure(StatusCode::Unavailable, "The rescue is not running"));
        link = (*rescue)->guest_link;
        vm = (*rescue)->vm;
        const auto& sources = (*rescue)->record.sources;
        // A disk is named by its source path; an export beyond the sources gets the id and its
        // index, so index 2 of a rescue "r" becomes "r/2".
        for (std::size_t i = 0; i < (*rescue)->exports.size(); ++i)
            disks.push_back({i < sources.size() ? sources[i] : fmt::format("{}/{}", id, i), (*rescue)->exports[i].disk});
    }
    std::optional<std::string> silent_cut;
    const auto silence = request_watch(request_bound(request, engine.silent_disk_limit), disks, link->runtime_id,
                                       std::string(qvproto::guest_op_name(request.command)), silent_cut);
    UnlockNotes unlock(engine, id, true, request);
    auto reply = shared_guest_exchange(
        *link, request,
        [&] {
            // One callback does two jobs: it gives the unlock notes their turn, and the watch's
            // result alone goes back to the exchange.
            unlock.tick();
            return silence();
        },
        body_room);
    // Called for success and failure alike, and before the failure is worded, since that may wait
    // for the VM's end.
    unlock.done(reply.has_value());
    if (!reply)
        return std::unexpected(rescue_request_failure(engine, id, reply.error(), silent_cut, vm.get(), disks));
    return std::move(*reply);
}

// What a drive request needs of the session, copied under the drives lock.
struct DriveView {
    std::shared_ptr<SharedGuestConnection> session;
    DriveReach reach;
    bool read_only = true;
    std::string file_system;
    std::uint64_t ext_reserved = 0;
    std::set<std::string> own_devices;  // the guest devices of the drives of the same OS user
    std::vector<WatchedDisk> disks;     // the drive's disk while it is served
};

// Usable free space for a free-space query, when it differs from what the guest answered.
void correct_free_space(qvproto::GuestMessage& reply, const DriveView& drive) {
    auto form = qvproto::parse_form_body(reply);
    const auto total = decimal(form, diagnose::total);
    const auto available = decimal(form, diagnose::available);
    const auto free = decimal(form, diagnose::free);
    // A missing total or available counts as 0, while a missing free is passed on as missing.
    const std::uint64_t usable = qvproto::ext_usable_free(total.value_or(0), available.value_or(0), free,
                                                          drive.file_system, drive.ext_reserved);
    // Without a total there is nothing to correct, and an unchanged figure leaves the guest's
    // reply as it came.
    if (total.value_or(0) == 0 || usable == available.value_or(0)) return;
    // Both fields get the same figure, so an app reading either one sees the usable space.
    form[diagnose::available] = std::to_string(usable);
    form[diagnose::free] = std::to_string(usable);
    const std::string body = qvproto::encode_form(form);
    reply.body.assign(body.begin(), body.end());
    reply.flags = qvproto::kGuestFlagForm;
}

void note_mapper_device(EngineState& engine, const std::string& id, const qvproto::GuestMessage& reply) {
    auto device = mapper_device_path(qvproto::text_map_get(qvproto::parse_form_body(reply), qvproto::unlock::device));
    if (!device) return;
    std::lock_guard g(engine.drives_lock);
    // Looked up again by id, since the drive may have been closed while the guest was unlocking.
    auto found = engine.drives.drives.find(id);
    if (found == engine.drives.drives.end()) return;
    auto& mappers = found->second.mapper_devices;
    // Unlocking the same volume again must not list its device twice.
    if (std::find(mappers.begin(), mappers.end(), *device) == mappers.end()) mappers.push_back(*device);
}

// Why a request to a drive failed, in words: its disk did not answer, or the drive was closed.
CommandFailure drive_request_failure(EngineState& engine, const std::string& id, const qvproto::GuestError& error,
                                     const std::optional<std::string>& silent_cut, const std::vector<WatchedDisk>& disks) {
    if (silent_cut) return command_failure(StatusCode::Unavailable, *silent_cut);
    if (error.kind == qvproto::GuestError::Kind::Guest) return guest_failure(error);
    {
        // The scope ends before the disks are asked, so drives_lock is not held during that check.
        // Unlike a rescue request, this one does not wait for the VM to end.
        std::lock_guard g(engine.drives_lock);
        if (!engine.drives.drives.contains(id)) return command_failure(StatusCode::NotFound, "the drive went away");
    }
    if (auto silent = silent_disk_text(disks, engine.silent_disk_limit))
        return command_failure(StatusCode::Unavailable, *silent);
    return guest_failure(error);
}

CommandResult<qvproto::GuestMessage> drive_request(EngineState& engine, const qvproto::GuestMessage& request,
                                                   const std::string& id, const qvproto::ClientInfo& client,
                                                   std::optional<uid_t> caller_uid, qvproto::Bytes* body_room) {
    // Tested before the id is looked up, so a command outside the list gets the same refusal
    // whatever drive it names.
    if (std::none_of(kDriveOperations.begin(), kDriveOperations.end(),
                     [&](GuestOp op) { return is(request.command, op); }))
        return std::unexpected(not_available(request.command));
    DriveView drive;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = find_own_drive(engine.drives.drives, id, client, caller_uid);
        KV_TRY(found);
        const ServedDrive& d = **found;
        // The values follow the field order of DriveView, so a field added there must be added
        // here in the same place. The two empty braces are own_devices and disks, filled below.
        drive = {d.session, drive_reach(engine, d, caller_uid), d.record.read_only,
                 d.record.file_system, d.ext_reserved, {}, {}};
        if (d.export_disk) drive.disks.push_back({d.record.disk_path, d.export_disk});
        for (const auto& [other_id, other] : engine.drives.drives) {
            const std::string& device = other.record.guest_device;
            // Keeps the part after the last slash: "/dev/nbd3" gives "nbd3". Without a slash,
            // rfind returns npos, adding 1 wraps to 0, and the whole name is kept.
            if (other.owner_uid == d.owner_uid && !device.empty())
                drive.own_devices.insert(device.substr(device.rfind('/') + 1));
        }
    }
    // A drive can be in the table without a guest connection, and the exchange below dereferences
    // this pointer.
    if (!drive.session) return std::unexpected(command_failure(StatusCode::Unavailable, "the drive is not attached"));

    bool free_space_query = false;
    qvproto::GuestMessage outgoing = request;
    // The form is only the header of this body, so its paths are checked there and the body goes
    // out as it came, with no session added.
    if (is(request.command, GuestOp::writeFile)) {
        auto header = qvproto::parse_form_header(request.body);
        if (!header) return std::unexpected(command_failure(StatusCode::BadRequest, "malformed write request"));
        auto confined = check_guest_request_paths(*header, drive.reach);
        KV_TRY(confined);
    } else {
        // request_form would read such a body as an empty form, and its paths would go unchecked.
        if (!request.body.empty() && (request.flags & qvproto::kGuestFlagForm) == 0)
            return std::unexpected(command_failure(StatusCode::BadRequest, "unexpected request body"));
        auto form = request_form(request);
        if (is(request.command, GuestOp::diagnose)) free_space_query = qvproto::text_map_get(form, "tool") == "statfs";
        auto confined = check_guest_request_paths(form, drive.reach);
        KV_TRY(confined);
        // Set after the path check and over any value the app sent, so the guest is told the id
        // that was looked up here.
        form["session"] = id;
        // Checked on the same form that is encoded next, so what was checked is what goes out.
        if (is(request.command, GuestOp::startJob)) {
            auto checked = check_tool_job(form, *drive.session, drive.reach.guest_device, drive.read_only);
            KV_TRY(checked);
        }
        const std::string body = qvproto::encode_form(form);
        outgoing.body.assign(body.begin(), body.end());
        // Replaces the app's flags, so no other flag bit it set reaches the guest.
        outgoing.flags = body.empty() ? 0 : qvproto::kGuestFlagForm;
    }

    std::optional<std::string> silent_cut;
    const auto silence = request_watch(request_bound(outgoing, engine.silent_disk_limit), drive.disks,
                                       drive.session->runtime_id, std::string(qvproto::guest_op_name(outgoing.command)), silent_cut);
    UnlockNotes unlock(engine, id, false, outgoing);
    auto reply = shared_guest_exchange(
        *drive.session, outgoing,
        [&] {
            unlock.tick();
            return silence();
        },
        body_room);
    unlock.done(reply.has_value());
    if (!reply) return std::unexpected(drive_request_failure(engine, id, reply.error(), silent_cut, drive.disks));
    if (free_space_query) correct_free_space(*reply, drive);
    // A failed probe may still carry the records it made before failing.
    if (is(request.command, GuestOp::probeStorage)) {
        // The drives share one VM, so a probe there may see devices of other users' drives. The
        // reply is cut down by the device names collected above, those of the drive owner's
        // drives.
        const std::string own = own_probe_records(
            std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()), drive.own_devices);
        reply->body.assign(own.begin(), own.end());
    }
    if (is(request.command, GuestOp::unlockVolume)) note_mapper_device(engine, id, *reply);
    return std::move(*reply);
}

}  // namespace

CommandResult<qvproto::GuestMessage> handle_guest(EngineState& engine, const qvproto::GuestMessage& request,
                                                  const std::string& id, const qvproto::ClientInfo& client,
                                                  std::optional<uid_t> caller_uid, qvproto::Bytes* body_room) {
    // Checked first, before any lock is taken or any copy of the body is made here.
    if (request.body.size() > kMaxPassedBody)
        return std::unexpected(command_failure(
            StatusCode::BadRequest,
            fmt::format("request body of {} bytes: at most {} (write in pieces)", request.body.size(), kMaxPassedBody)));
    bool rescue = false;
    {
        // Must be released before the calls below, which lock the same non-recursive mutex. They
        // look the id up again, so a rescue that ends in between is met by that lookup.
        std::lock_guard g(engine.drives_lock);
        rescue = engine.drives.rescues.contains(id);
    }
    if (rescue) return rescue_request(engine, request, id, client, caller_uid, body_room);
    // An id that names neither a rescue nor a drive also ends up here, and the drive lookup
    // reports it.
    return drive_request(engine, request, id, client, caller_uid, body_room);
}

}  // namespace engine
