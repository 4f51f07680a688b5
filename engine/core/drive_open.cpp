/*
 * Opens a disk for an app: handle_open_drive checks the request, returns the existing drive if the
 * same owner already has the disk, or else enters a new one in the table and lets open_steps claim
 * the disk, take it from Windows, reach the VM, export the disk over NBD and mount it. The
 * operations lock is held throughout, while drives_lock is taken only around table accesses, so
 * the table stays readable during slow steps. The claim and the export go to the table entry as
 * soon as they exist, or are set aside in Opening when the entry is gone, so undo_open can release
 * them after a failure.
 */
#include "engine/core/drive_open.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "engine/core/app_user.hpp"
#include "engine/core/ascii_text.hpp"
#include "engine/core/crash_hook.hpp"
#include "engine/core/disk_claiming.hpp"
#include "engine/core/disk_paths.hpp"
#include "engine/core/disk_taking.hpp"
#include "engine/core/test_throw.hpp"
#include "engine/core/user_shares.hpp"
#include "engine/core/engine_names.hpp"
#include "engine/core/drive_mount.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/vm_requirements.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"
#include "qvwin/disks/disk_enum.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;

constexpr std::chrono::seconds kSlowStep{3};
constexpr std::chrono::seconds kAttachRetryWait{2};

// Only the exact text "1" turns a flag on; a missing key or "true" leaves it off.
bool flag(const qvproto::TextMap& arguments, std::string_view key) {
    return qvproto::text_map_get(arguments, key) == "1";
}

// Logs a step that took 3 s or more.
class StepTimer {
public:
    StepTimer(EngineState& engine, const std::string& id, std::string_view name)
        : engine_(engine), id_(id), name_(name), start_(Clock::now()) {}
    // Runs on every way out of the step's block, so a step that fails through KV_TRY is timed as
    // well.
    ~StepTimer() {
        const std::chrono::duration<double> took = Clock::now() - start_;
        if (took >= kSlowStep) log_line(engine_, fmt::format("{}: {} took {:.1f} s", id_, name_, took.count()));
    }
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

private:
    EngineState& engine_;
    const std::string& id_;
    std::string_view name_;
    Clock::time_point start_;
};

// Digits only, one leading "+" allowed; anything else is no setting.
std::optional<std::uint64_t> fail_writes_after() {
    const char* text = std::getenv("KESTRELVANE_TEST_FAIL_WRITES_AFTER");
    if (text == nullptr) return std::nullopt;
    return plus_decimal<std::uint64_t>(text);
}

void start_write_failure_timer(EngineState& engine, const std::string& id, const std::string& path,
                               std::shared_ptr<qvwin::RawDisk> disk) {
    auto after = fail_writes_after();
    if (!after) return;
    log_line(engine, fmt::format("{}: every write to {} fails {} s from now (KESTRELVANE_TEST_FAIL_WRITES_AFTER)", id,
                                 path, *after));
    // The thread owns a share of the disk, so the flag is set on a live object even if the drive
    // was closed during the wait.
    std::thread([disk = std::move(disk), seconds = *after] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        disk->fail_writes.store(true);
    }).detach();
}

// One image under two spellings, or one physical disk in two letter cases, is one disk. The
// claim ids are found before the drives lock is taken (they follow links on the disk).
bool same_disk(const ServedDrive& served, const std::string& path, const std::string& claim_id) {
    return same_ignoring_ascii_case(served.record.disk_path, path) || served.claim_id == claim_id;
}

// Lowest index no served drive uses: with 0 and 2 taken it returns 1. Needs drives_lock; the
// caller checks the result against kExportIndices.
std::uint32_t free_export_index(const std::map<std::string, ServedDrive>& drives) {
    for (std::uint32_t index = 0;; ++index) {
        bool used = false;
        for (const auto& [id, drive] : drives) used = used || (drive.nbd && drive.nbd->index == index);
        if (!used) return index;
    }
}

// State of one open attempt, shared by open_steps, undo_open and release_aside. The connection is
// borrowed from handle_open_drive's caller and is used only during that call.
struct Opening {
    std::string id;
    std::string path;
    DiskPathKind kind;
    qvproto::ClientInfo owner;
    bool writable = false;
    bool force = false;
    const qvwin::PipeConnection* connection = nullptr;
    // Held here when the drive left the table meanwhile, released at the end.
    std::optional<qvwin::DiskClaim> claim_aside;
    std::optional<NbdExport> export_aside;
};

CommandResult<qvproto::DriveRecord> open_steps(EngineState& engine, Opening& o) {
    // A forced open brings the VM up before the disk is touched, so a VM that cannot start fails
    // the open before anything is claimed or locked.
    if (o.force) {
        set_drive_state(engine, o.id, "starting");
        auto vm = ensure_drives_vm(engine);
        KV_TRY(vm);
        set_drive_state(engine, o.id, "attaching");
    }

    std::optional<qvwin::DiskClaim> claim;
    {
        StepTimer timer(engine, o.id, "claiming the disk");
        auto claimed = claim_for_app(engine, o.path, o.owner);
        KV_TRY(claimed);
        claim.emplace(std::move(*claimed));
    }
    // Copied now, because the claim is moved away below and check_claim_covers still needs its id.
    const std::string claim_id = claim->id();
    {
        std::lock_guard g(engine.drives_lock);
        // The entry owns the claim from here on, so undo_open gives it back with the drive;
        // without an entry it waits in o.
        auto found = engine.drives.drives.find(o.id);
        if (found != engine.drives.drives.end())
            found->second.claim = std::move(claim);
        else
            o.claim_aside = std::move(claim);
    }

    std::shared_ptr<qvwin::RawDisk> disk;
    {
        StepTimer timer(engine, o.id, "taking the disk from Windows (opening it, locking its volumes)");
        auto taken = take_disk_from_windows(o.path, o.kind.physical_number.has_value(), o.writable, o.force,
                                            *o.connection);
        KV_TRY(taken);
        disk = std::move(*taken);
        disk->log = engine.log;
        // Needs the opened disk, so it can only run after the taking.
        KV_TRY(check_claim_covers(claim_id, o.path, *disk));
    }
    if (engine.development) start_write_failure_timer(engine, o.id, o.path, disk);
    if (o.kind.physical_number) {
        if (auto locked = qvwin::locked_volume_count(*disk); locked > 0)
            log_line(engine, fmt::format("{}: {} Windows volume(s) locked", o.id, locked));
        log_unlocked_volumes(engine, o.id, *disk);
    }

    set_drive_state(engine, o.id, "starting");
    std::shared_ptr<UtilityVm> vm;
    {
        StepTimer timer(engine, o.id, "starting or reaching the engine VM");
        // After a forced open the VM is normally stored already and is just returned.
        auto reached = ensure_drives_vm(engine);
        KV_TRY(reached);
        vm = std::move(*reached);
    }
    set_drive_state(engine, o.id, "mounting");
    throw_if_test_asks(engine, "open");

    std::uint32_t index = 0;
    {
        // The index is not reserved here. The operations lock held by handle_open_drive keeps a
        // second open from choosing the same one before the export is stored below.
        std::lock_guard g(engine.drives_lock);
        index = free_export_index(engine.drives.drives);
    }
    if (index >= kExportIndices) return std::unexpected(command_failure(StatusCode::LimitReached, "no free NBD device"));

    std::optional<AttachedDisk> attached;
    {
        StepTimer timer(engine, o.id, "attaching the disk in the VM (NBD)");
        auto tried = attach_drive(engine.log, *vm, index, disk, o.id, o.writable);
        // A device the guest is still releasing gets one second try; any other failure, or a
        // second one, ends the open.
        if (!tried && failure_reason(tried.error()) == qvproto::reason::kDeviceReleasing) {
            log_line(engine, fmt::format("{}: {}; attaching again in 2 s", o.id, tried.error().message));
            std::this_thread::sleep_for(kAttachRetryWait);
            tried = attach_drive(engine.log, *vm, index, disk, o.id, o.writable);
        }
        KV_TRY(tried);
        attached.emplace(std::move(*tried));
    }
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(o.id);
        if (found != engine.drives.drives.end()) {
            found->second.nbd = std::move(attached->exported);
            found->second.export_disk = disk;
        } else {
            o.export_aside = std::move(attached->exported);
        }
    }

    auto link = open_guest_connection(*vm);
    if (!link) return std::unexpected(command_failure(StatusCode::Unavailable, link.error()));
    auto session = std::make_shared<SharedGuestConnection>(std::move(*link), vm->runtime_id);

    std::string options;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(o.id);
        // The entry may have gone while the guest connection was being opened. The failure leads
        // to undo_open, which stops an export set aside.
        if (found == engine.drives.drives.end())
            return std::unexpected(command_failure(StatusCode::NotFound, "the drive went away"));
        found->second.record.guest_device = attached->device;
        found->second.session = session;
        options = found->second.options;
    }
    // A failed mount fails the whole open, and undo_open then removes the drive. An encrypted
    // volume comes back as a record instead, so its drive stays.
    return mount_drive(engine, o.id, session, options);
}

// The export (and with it the disk) goes before the claim.
void release_aside(EngineState& engine, Opening& o) {
    if (o.export_aside) stop_export(*o.export_aside, o.id, *engine.log);
    o.export_aside.reset();
    o.claim_aside.reset();
}

void undo_open(EngineState& engine, Opening& o, const CommandFailure& failure) {
    release_aside(engine, o);
    log_line(engine, fmt::format("Opening {} failed: {}", o.path, failure.message));
    // Taken out of the table first, so no lookup finds the drive while it is being taken down; the
    // event is sent only after the release. Nothing is done here when the entry had already gone.
    if (auto drive = take_drive_out(engine, o.id)) {
        detach_drive(engine, *drive);
        release_drive(*drive);
        broadcast_event(engine, qvproto::drive_event("driveRemoved", drive->record),
                        drive->owner_uid);
    }
    std::lock_guard g(engine.drives_lock);
    engine.drives.last_served = Clock::now();
}

}  // namespace

// Returns the shared VM, starting one when none is stored. The start runs without drives_lock, so
// listing drives is not held up by it.
CommandResult<std::shared_ptr<UtilityVm>> ensure_drives_vm(EngineState& engine) {
    {
        std::lock_guard g(engine.drives_lock);
        if (engine.drives.vm) return engine.drives.vm;
    }
    auto hcs = require_hcs(engine);
    KV_TRY(hcs);
    auto images = require_guest_images(engine);
    KV_TRY(images);
    log_line(engine, "Starting the engine VM");

    VmStartOptions options;
    options.console_log = engine.data_folder / "guest-console.log";
    // In rescue mode the guest itself is started read-only, in step with handle_open_drive, which
    // then ignores "writable".
    options.policy = engine.rescue ? "readonly" : "readwrite";
    options.memory_mb = kVmMemoryMb;
    options.guest_deadline = engine.guest_deadline;
    auto started = start_utility_vm(*hcs, *images, options, engine.log);
    if (!started) return std::unexpected(vm_start_failure(started.error()));
    std::shared_ptr<UtilityVm> vm = *started;
    const auto version = qvproto::text_map_get(vm->status_fields, qvproto::status_set::api_version);
    log_line(engine, fmt::format("Engine ready (guest protocol {})", version ? *version : "?"));
    std::shared_ptr<UtilityVm> replaced;
    {
        std::lock_guard g(engine.drives_lock);
        // drives_lock was free while this VM started, so the slot is swapped rather than assumed
        // empty; a VM found there is stopped after the lock is released.
        replaced = std::exchange(engine.drives.vm, vm);
    }
    if (replaced) stop_utility_vm(*replaced);
    return vm;
}

CommandResult<qvproto::DriveRecord> handle_open_drive(EngineState& engine, const std::string& disk_path,
                                                      const qvproto::ClientInfo& client,
                                                      const qvproto::TextMap& arguments,
                                                      const qvwin::PipeConnection& connection) {
    auto operations = engine.operations_lock.lock();
    // Checked after waiting for the lock, so an open queued behind others is refused once shutdown
    // has begun.
    if (engine.stopping.load())
        return std::unexpected(command_failure(StatusCode::Unavailable, "后台服务正在停止，请稍后再试。"));
    auto kind = check_disk_path(engine, disk_path);
    KV_TRY(kind);
    if (still_releasing(disk_path, *engine.log))
        return std::unexpected(command_failure(
            StatusCode::Busy,
            "这块盘上一次关闭时，Windows 的读写卡住了，还没有完全放开。请稍等一会儿再打开；一直不行就拔下重插，或重启电脑。",
            {reason_field(qvproto::reason::kStillReleasing)}));
    {
        // Opening takes back an earlier eject, even if the open fails later. The lower-cased key
        // makes PhysicalDrive2 and PHYSICALDRIVE2 one disk.
        std::lock_guard g(engine.ejected_lock);
        engine.ejected_disks.erase(ascii_lower(disk_path));
    }

    Opening o;
    o.path = disk_path;
    o.kind = *kind;
    o.owner = client;
    o.writable = flag(arguments, "writable") && !engine.rescue;
    o.force = flag(arguments, "force");
    o.connection = &connection;
    const std::optional<uid_t> caller = connection.peer() ? std::optional<uid_t>(connection.peer()->uid) : std::nullopt;

    ServedDrive drive;
    drive.claim_id = qvwin::claim_id(disk_path);
    if (o.kind.physical_number) {
        // Only a physical disk is asked whether it is removable; a failed query counts as not
        // removable.
        auto info = qvwin::query_physical_disk(*o.kind.physical_number);
        drive.removable = info && info->removable;
    }
    std::optional<CommandFailure> in_use;
    bool another_users = false;
    {
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, served] : engine.drives.drives) {
            if (!same_disk(served, disk_path, drive.claim_id)) continue;
            // The same app under the same OS user gets its existing drive as a success; the new
            // arguments are not applied to it.
            if (served.record.owner.bundle_id == client.bundle_id && caller == served.owner_uid) return served.record;
            const auto& owner = served.record.owner;
            // Not returned yet: this refusal names the owner, and the check below may replace it
            // with one that does not.
            in_use = command_failure(StatusCode::Busy, fmt::format("{} is in use by {}", disk_path, owner.display_name),
                                     {{"drive", id}, {"owner", owner.bundle_id}, {"ownerName", owner.display_name}});
            another_users = caller != served.owner_uid;
            break;
        }
    }
    // Who holds a disk, and as which drive, is told only to a caller who may open it.
    if (in_use && another_users && caller.value_or(static_cast<uid_t>(-1)) != 0 && !o.kind.physical_number) {
        // Reached for another user's image when the caller is not root; a caller without a uid
        // counts as not root. If the file cannot be opened under the app's identity, the answer is
        // Refused and names no owner.
        auto opened = as_app_user_file_identity(connection, disk_path);
        if (!opened) return std::unexpected(command_failure(StatusCode::Refused, opened.error().error.to_string()));
        if (!*opened) return std::unexpected(command_failure(StatusCode::Refused, opened->error().to_string()));
    }
    if (in_use) return std::unexpected(std::move(*in_use));
    {
        std::lock_guard g(engine.drives_lock);
        if (engine.drives.drives.size() >= kMaxDrives)
            return std::unexpected(command_failure(
                StatusCode::LimitReached, fmt::format("At most {} drives can be served at once", kMaxDrives)));
        // Shares are counted per account rather than per uid, so uids that map to one account use
        // up a common share.
        const uid_t account = engine.accounts->account_of(caller.value_or(static_cast<uid_t>(-1)));
        const auto mine = std::ranges::count_if(engine.drives.drives, [&](const auto& entry) {
            return engine.accounts->account_of(entry.second.owner_uid) == account;
        });
        const auto roots = std::ranges::count_if(engine.drives.drives,
                                                 [](const auto& entry) { return entry.second.owner_uid == 0; });
        // A user holding none is refused only while others hold every slot but root's (a slot root
        // holds is that one): it gets the next one that is free.
        if (!share_allows(kDriveRules, account, engine.drives.drives.size(), static_cast<std::uint64_t>(mine), 1,
                          static_cast<std::uint64_t>(roots)))
            return std::unexpected(command_failure(
                StatusCode::LimitReached,
                mine == 0 ? fmt::format("At most {} drives can be served at once, and other users hold them now (one "
                                        "is kept for administrators): try again later",
                                        kMaxDrives)
                          : fmt::format("This user may serve at most {} drives while others may need one", mine)));
        // Taken only after the checks above, so refused requests use up no number. The table sorts
        // ids as text: d10 comes before d2.
        o.id = fmt::format("d{}", engine.drives.next_drive_number++);
        drive.record.id = o.id;
        drive.record.disk_path = disk_path;
        drive.record.owner = client;
        // The entry exists before the disk is touched, so it already holds a slot and shows up in
        // listings as "attaching".
        drive.record.state = "attaching";
        drive.record.read_only = !o.writable;
        drive.owner_uid = caller.value_or(0);
        drive.options = qvproto::text_map_get(arguments, "options").value_or("");
        drive.apfs_experimental_write = o.writable && flag(arguments, "apfs_experimental_write");
        engine.drives.drives.emplace(o.id, std::move(drive));
    }
    qvproto::DriveRecord announced;
    {
        std::lock_guard g(engine.drives_lock);
        // The drive was moved into the table, so its record is copied from there and then
        // published without the lock.
        announced = engine.drives.drives.at(o.id).record;
    }
    publish_drive_changed(engine, announced, caller.value_or(0));
    log_line(engine, fmt::format("Opening {} as {} for {} ({})", disk_path, o.id, client.bundle_id,
                                 o.writable ? "read-write" : "read-only"));

    // An exception in the steps becomes a failure value, so undo_open runs for it too.
    auto opened = failure_on_throw<CommandResult<qvproto::DriveRecord>>(*engine.log, [&] { return open_steps(engine, o); });
    if (!opened) {
        undo_open(engine, o, opened.error());
        return std::unexpected(std::move(opened.error()));
    }
    release_aside(engine, o);
    return opened;
}

}  // namespace engine
