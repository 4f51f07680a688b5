/*
 * Builds the engine's shared state at start and keeps its parts in step while it runs. The start
 * first finds the disks it must refuse, then cleans up what ended engines and VMs left behind, and
 * only then loads the guest images and the compute library and applies the development settings.
 * Events are encoded once and sent to the watchers entitled to hear them, under the watcher lock.
 * Drives have a lock of their own, and drive events are published after it has been released.
 */
#include "engine/core/engine_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/core/engine_names.hpp"
#include "engine/letters/dokan_binding.hpp"
#include "qvwin/compute/left_share_binds.hpp"
#include "qvwin/compute/left_vm_folders.hpp"
#include "qvwin/compute/free_loop_marks.hpp"
#include "qvwin/disks/taken_mounts.hpp"

namespace engine {
namespace {

// Tests cannot wait 30 s for a heartbeat or 60 s for a guest that never answers: only a
// development engine reads these settings; a missing, zero or unreadable value is ignored.
std::uint32_t development_setting(bool development, const char* name) {
    if (!development) return 0;
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    std::uint32_t value = 0;
    std::string_view view(text);
    // The whole text must be a number that fits 32 bits: "250" gives 250, while "250ms", "-5" and
    // "4294967296" all give 0, which the callers treat as not set.
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size()) return 0;
    return value;
}

}  // namespace

// For the log: disks 0 and 2 give "[0, 2]", no disks give "[]".
std::string system_disk_list_text(const std::vector<std::uint32_t>& disks) {
    return fmt::format("[{}]", fmt::join(disks, ", "));
}

std::vector<std::uint32_t> current_system_disks(const EngineState& engine) {
    // If the start could not find the system disks, every disk stays refused for this engine's
    // whole life, even if a new query would succeed.
    if (is_refused_disk(engine.system_disks, kEveryDiskMark)) return {kEveryDiskMark};
    auto disks = qvwin::system_disk_numbers();
    // Fails closed: an unanswered query refuses every disk instead of none.
    if (!disks) return {kEveryDiskMark};
    return *disks;
}

bool is_refused_disk(const std::vector<std::uint32_t>& system_disks, std::uint32_t number) {
    // The mark anywhere in the list refuses every number. With {0, 2}, disk 2 is refused and disk
    // 1 is not.
    return std::find(system_disks.begin(), system_disks.end(), kEveryDiskMark) != system_disks.end() ||
           std::find(system_disks.begin(), system_disks.end(), number) != system_disks.end();
}

void log_line(EngineState& engine, std::string_view text) {
    // A state without a log is allowed; its lines are dropped.
    if (engine.log) qvwin::log_line(*engine.log, text);
}

std::shared_ptr<EngineState> engine_core_new(bool rescue, std::shared_ptr<qvwin::EngineLog> log,
                                             const std::filesystem::path& data_folder,
                                             const std::filesystem::path& exe_folder, bool development) {
    auto engine = std::make_shared<EngineState>();
    // Set before anything else because the steps below report through log_line, which stays silent
    // without it.
    engine->log = std::move(log);
    engine->data_folder = data_folder;
    engine->rescue = rescue;
    engine->development = development;

    auto disks = qvwin::system_disk_numbers();
    if (disks) {
        engine->system_disks = *disks;
    } else {
        log_line(*engine, fmt::format(
                              "Finding the Windows disk failed ({}): every physical disk is refused", disks.error()));
        // An empty list would refuse no disk, so a failed query stores the mark instead.
        engine->system_disks = {kEveryDiskMark};
    }
    log_line(*engine, fmt::format("{} engine {} (protocol {}), system disk(s) {}{}{}", rescue ? "rescue" : "disk",
                                  kEngineVersion, kPipeProtocol, system_disk_list_text(engine->system_disks),
                                  development ? ", development mode" : "",
                                  ", unsigned build (clients checked by path only)"));

    // An engine that ended without giving its disks back left their volumes unmounted.
    if (auto restored = qvwin::mount_back_left_behind(engine->log.get()); restored > 0)
        log_line(*engine, fmt::format("Mounted back {} volume mount(s) that an ended engine had taken", restored));

    if (auto detached = qvwin::detach_left_share_binds(); detached > 0)
        log_line(*engine, fmt::format("Removed {} share bind(s) that an ended VM had left", detached));
    const auto left = qvwin::remove_left_vm_folders();
    if (left.folders > 0)
        log_line(*engine,
                 fmt::format(
                     "Removed {} VM folder(s) that no running VM holds ({} loop device(s) let go, {} "
                     "source file(s) made changeable again)",
                     left.folders, left.loops, left.files));
    if (left.unfinished > 0)
        log_line(
            *engine,
            fmt::format("Kept {} VM folder(s) whose processes or loop devices still wait on a FUSE "
                        "connection: the next start tries again",
                        left.unfinished));
    if (auto cleared = qvwin::clear_free_loop_read_only_marks(); cleared > 0)
        log_line(*engine, fmt::format("Cleared the read-only mark of {} free loop device(s)", cleared));

    // Binding the letter library removes the letters a killed engine left (their server is gone).
    (void)letters::load_dokan();

    engine->guest_images = find_guest_images(exe_folder);
    engine->hcs = qvwin::load_hcs();

    // Idle time counts from the start, not from the clock's epoch, so a new engine does not look
    // long idle.
    engine->drives.last_served = Clock::now();
    if (auto ms = development_setting(development, "KESTRELVANE_TEST_HEARTBEAT_MS"))
        engine->heartbeat_interval = std::chrono::milliseconds(ms);
    if (auto seconds = development_setting(development, "KESTRELVANE_TEST_GUEST_WAIT_S"))
        engine->guest_deadline = std::chrono::seconds(seconds);
    if (auto mib = development_setting(development, "KESTRELVANE_TEST_REQUEST_BUDGET_MIB")) {
        // Widened to 64 bits before the shift: 4096 MiB would become 0 in 32 bits. A setting of 64
        // gives 67108864 bytes.
        engine->request_budget = std::uint64_t{mib} << 20;
        // The shares are built from the budget, so they must be made anew whenever it changes.
        engine->request_bytes = std::make_shared<UserShares>(request_byte_rules(engine->request_budget));
    }
    if (auto ms = development_setting(development, "KESTRELVANE_TEST_ROOM_WAIT_MS"))
        engine->request_room_wait = std::chrono::milliseconds(ms);
    if (auto ms = development_setting(development, "KESTRELVANE_TEST_FRAME_LIMIT_MS"))
        engine->request_frame_limit = std::chrono::milliseconds(ms);
    if (auto seconds = development_setting(development, "KESTRELVANE_TEST_VM_IDLE_S"))
        engine->drives_vm_idle_stop = std::chrono::seconds(seconds);
    if (auto ms = development_setting(development, "KESTRELVANE_TEST_SILENT_DISK_MS"))
        engine->silent_disk_limit = std::chrono::milliseconds(ms);
    // Tests give their own subordinate ranges, in this one file.
    if (const char* subuid = development ? std::getenv("KESTRELVANE_TEST_SUBUID_FILE") : nullptr)
        engine->accounts = std::make_shared<UserAccounts>(std::vector<std::filesystem::path>{subuid});
    if (auto ms = development_setting(development, "KESTRELVANE_TEST_UNLOCK_NOTE_MS"))
        engine->unlock_note_interval = std::chrono::milliseconds(ms);
    return engine;
}

namespace {

// An event without an owner goes to every watcher. One with an owner goes only to that user and to
// root: for owner 1000, watchers of users 0 and 1000 hear it, while 1001 and a watcher with no
// known user do not.
void send_to_watchers(EngineState& engine, const qvproto::EngineEvent& event,
                      std::optional<uid_t> owner) {
    // Encoded once, outside the lock, and shared by all queues as a constant value. The written
    // size is what each queue counts against its byte limit.
    auto encoded = std::make_shared<const qvproto::JsonValue>(qvproto::encode_event(event));
    const std::size_t bytes = qvproto::write_json(*encoded).size();
    std::size_t fell_behind = 0;
    {
        std::lock_guard g(engine.watcher_lock);
        std::erase_if(engine.watchers, [&](EventWatcher& watcher) {
            const bool hears = !owner || watcher.user == 0u || watcher.user == owner;
            if (!hears) return false;
            const auto sent = watcher.sender.send(encoded, bytes);
            if (sent == SendStatus::FellBehind) ++fell_behind;
            // Anything but Sent removes the watcher, whether it fell behind or its receiver is
            // gone. Those that were not meant to hear the event returned false above and stay.
            return sent != SendStatus::Sent;
        });
    }
    // Logged after the watcher lock is released, one line per dropped watcher.
    for (std::size_t i = 0; i < fell_behind; ++i)
        log_line(engine, fmt::format("Dropped a watcher that fell {} events or {} MiB behind", kMaxQueuedEvents,
                                     kMaxQueuedEventBytes >> 20));
}

}  // namespace

void broadcast_event(EngineState& engine, const qvproto::EngineEvent& event) {
    send_to_watchers(engine, event, std::nullopt);
}

void broadcast_event(EngineState& engine, const qvproto::EngineEvent& event, uid_t owner) {
    send_to_watchers(engine, event, owner);
}

// Adds a watcher if its account's share still has room, else returns false and leaves the list
// without it. Watchers are counted per account rather than per user id, so ids that map to one
// account share its room.
bool add_watcher(EngineState& engine, EventSender sender, std::optional<uid_t> user) {
    // A caller with no known user is counted under the id -1, not as root.
    const uid_t account = engine.accounts->account_of(user.value_or(static_cast<uid_t>(-1)));
    std::lock_guard g(engine.watcher_lock);
    // Watchers whose receiver is gone are dropped first, so they do not use up room that a live
    // one could have.
    std::erase_if(engine.watchers, [](const EventWatcher& w) { return !w.sender.receiver_alive(); });
    std::map<uid_t, std::uint64_t> held;
    for (const auto& watcher : engine.watchers) ++held[watcher.account];
    std::uint64_t counted = 0;
    // Sums, over all accounts, what beyond_floor reports for each one's count; this total is what
    // the new watcher is weighed against.
    for (const auto& [holder, count] : held) counted += beyond_floor(kWatcherRules, holder, count);
    // Asks for one more place. A new account has no entry in held, and the lookup then gives 0.
    if (!share_allows(kWatcherRules, account, counted, held[account], 1, held[0])) return false;
    engine.watchers.push_back({std::move(sender), user, account});
    return true;
}

void wait_for_watchers(EngineState& engine, std::chrono::milliseconds limit) {
    // One deadline for all watchers, so the waits do not add up: with three watchers and a limit
    // of 500 ms the aim is 500 ms in total, not 1500.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Held during the whole wait, so new events and new watchers have to wait as well.
    std::lock_guard g(engine.watcher_lock);
    for (auto& watcher : engine.watchers) watcher.sender.wait_delivered(deadline);
}

void publish_drive_changed(EngineState& engine, qvproto::DriveRecord record, uid_t owner) {
    broadcast_event(engine, qvproto::drive_event("driveChanged", std::move(record)), owner);
}

// Takes the letter out of the table, releases it without the lock, then clears the path in the
// record and publishes it. Call it without the drives lock. A missing drive or letter returns at
// once with no event.
void take_letter_away(EngineState& engine, const std::string& drive_id) {
    std::unique_ptr<letters::LetterMount> letter;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(drive_id);
        if (found == engine.drives.drives.end() || !found->second.letter) return;
        // Once moved out, the letter belongs to this call alone; a second caller finds none and
        // returns without waiting for the release.
        letter = std::move(found->second.letter);
    }
    const std::string root = letter->letter();
    // Blocks until the letter has finished with the guest; never under the drives lock.
    letter.reset();
    log_line(engine, fmt::format("{}: drive letter {} removed", drive_id, root));
    std::optional<qvproto::DriveRecord> record;
    uid_t owner = 0;
    {
        std::lock_guard g(engine.drives_lock);
        // The drive may have left the table while the release was blocking, so the earlier
        // iterator must not be used again.
        auto found = engine.drives.drives.find(drive_id);
        if (found == engine.drives.drives.end()) return;
        // Cleared only after the release, so the record does not claim the letter is gone while it
        // is still being served.
        found->second.record.finder_path.reset();
        record = found->second.record;
        owner = found->second.owner_uid;
    }
    publish_drive_changed(engine, std::move(*record), owner);
}

}  // namespace engine
