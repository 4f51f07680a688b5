// The one object a running engine keeps for its life, shared by the pipe server, every
// client thread and the maintenance loop; the failure type of engine commands; events.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/client_limits.hpp"
#include "engine/core/command_failure.hpp"
#include "engine/core/event_channel.hpp"
#include "engine/core/nbd_exports.hpp"
#include "engine/core/operations_lock.hpp"
#include "engine/core/probe_runs.hpp"
#include "engine/core/request_bounds.hpp"
#include "engine/core/user_accounts.hpp"
#include "engine/core/user_shares.hpp"
#include "engine/letters/letter_mount.hpp"
#include "engine/vm/guest_images.hpp"
#include "engine/vm/utility_vm.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/records.hpp"
#include "qvproto/text_map.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/service/engine_log.hpp"
#include "qvwin/compute/hcs_api.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/disks/raw_disk.hpp"

namespace engine {

using Clock = std::chrono::steady_clock;

// Every physical disk is refused when the Windows disk could not be found.
inline constexpr std::uint32_t kEveryDiskMark = 4294967295u;
inline constexpr std::chrono::milliseconds kHeartbeatInterval{30'000};
inline constexpr std::chrono::seconds kDrivesVmIdleStop{120};
inline constexpr std::chrono::seconds kGuestAgentDeadline{60};
inline constexpr std::uint32_t kExportIndices = 16;

// One served drive. Its record leads; the drive sessions add what serving needs. Members go in
// reverse order: the letter, the export and the disk before the claim, so another engine may
// claim the disk only once it is closed and its volumes are back.
struct ServedDrive {
    qvproto::DriveRecord record;
    uid_t owner_uid = 0;                            // the OS user of the connection that opened it
    std::string claim_id;                           // of the disk path, found before the drive entered the table
    std::optional<qvwin::DiskClaim> claim;
    std::shared_ptr<qvwin::RawDisk> export_disk;    // the disk served to the guest, while exported
    std::vector<std::string> mapper_devices;        // made by the app's own guest requests
    std::shared_ptr<SharedGuestConnection> session;  // every mount and app request goes over it
    std::uint64_t ext_reserved = 0;                 // root-reserved bytes of an ext file system
    std::string options;                            // mount options the app gave
    std::string mount_device;                       // mounted instead of the guest device when set
    bool apfs_experimental_write = false;
    bool removable = false;
    bool no_letter = false;                         // the app asked for no drive letter
    std::optional<NbdExport> nbd;
    std::unique_ptr<letters::LetterMount> letter;   // the Windows drive letter showing the mounted drive
};

// The hold on an app-given workspace: while it is open the folder cannot be deleted or moved.
struct WorkspaceLock {
    std::string path;  // the folder's final path
    qvwin::Fd handle;
};

struct RescueSession {
    qvproto::RescueRecord record;
    uid_t owner_uid = 0;                   // the OS user of the connection that started it
    std::uint64_t owner_connection = 0;    // the rescue ends with this connection
    // The app process that started it and its program: an app that is gone is seen before the
    // end of its connection, which may wait on a request to a disk that does not answer.
    std::optional<std::uint32_t> owner_pid;
    std::string owner_image;
    std::vector<qvwin::DiskClaim> claims;  // one per source, in source order; released after the exports
    std::vector<NbdExport> exports;        // one per source, in source order
    std::optional<WorkspaceLock> workspace_lock;
    unsigned slot = 1;
    std::shared_ptr<UtilityVm> vm;
    std::shared_ptr<SharedGuestConnection> guest_link;  // carries the app's guest requests
    std::unique_ptr<letters::LetterMount> letter;        // a folder of the rescue shown as a drive letter
};

struct DrivesState {
    Clock::time_point last_served;
    std::shared_ptr<UtilityVm> vm;
    std::map<std::string, ServedDrive> drives;
    std::map<std::string, RescueSession> rescues;
    std::uint32_t next_drive_number = 1;
    std::uint32_t next_rescue_number = 1;
};

struct ProbeEntry {
    Clock::time_point stamp;
    std::vector<qvproto::PartitionRecord> partitions;
};

struct EjectQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::string> ids;
};

struct ReadonlyQueue {
    std::mutex lock;
    std::vector<std::string> ids;
};

// A watching connection, the OS user it belongs to and that user's account.
struct EventWatcher {
    EventSender sender;
    std::optional<uid_t> user;
    uid_t account = static_cast<uid_t>(-1);
};

struct EngineState {
    std::filesystem::path data_folder;
    std::vector<std::uint32_t> system_disks;
    std::expected<GuestImages, std::string> guest_images;
    std::expected<std::shared_ptr<const qvwin::HcsApi>, std::string> hcs;
    std::shared_ptr<qvwin::EngineLog> log;
    std::shared_ptr<EjectQueue> eject_queue = std::make_shared<EjectQueue>();
    std::shared_ptr<ReadonlyQueue> readonly_queue = std::make_shared<ReadonlyQueue>();

    std::mutex drives_lock;
    DrivesState drives;

    std::mutex watcher_lock;
    std::vector<EventWatcher> watchers;

    std::mutex probe_cache_lock;
    std::unordered_map<std::string, ProbeEntry> probe_cache;
    std::shared_ptr<ProbeRuns> probe_runs = make_probe_runs();

    std::mutex ejected_lock;
    std::set<std::string> ejected_disks;  // lower-case disk paths

    OperationsLock operations_lock;
    bool development = false;
    bool rescue = false;
    std::atomic<bool> stopping{false};

    // The account each OS user's holdings count as (its own, or its subordinate range's owner).
    std::shared_ptr<UserAccounts> accounts =
        std::make_shared<UserAccounts>(std::vector<std::filesystem::path>{"/etc/subuid", "/etc/subgid"});
    // Bytes the requests being read and served hold, by account, and how many all may hold
    // (made smaller only by tests).
    std::uint64_t request_budget = kAllRequestsBytes;
    std::shared_ptr<UserShares> request_bytes = std::make_shared<UserShares>(request_byte_rules(kAllRequestsBytes));
    // How long a request waits for room among the request bytes; shortened only by tests.
    std::chrono::milliseconds request_room_wait = kRequestRoomWait;
    // How long a request frame may take to arrive once it began; shortened only by tests.
    std::chrono::milliseconds request_frame_limit = kRequestFrameLimit;

    // How long a watching connection waits before a heartbeat; shortened only by tests.
    std::chrono::milliseconds heartbeat_interval = kHeartbeatInterval;
    // How long the drives' VM runs on without drives; shortened only by tests.
    std::chrono::milliseconds drives_vm_idle_stop = kDrivesVmIdleStop;
    // How long a started VM's guest agent may take to answer; shortened only by tests.
    std::chrono::seconds guest_deadline = kGuestAgentDeadline;
    // How long an app's guest request may wait on a disk that leaves a read unanswered as long
    // (when the request names no time-out of its own); shortened only by tests.
    std::chrono::milliseconds silent_disk_limit = kSilentDiskLimit;
    // How often an unlock that goes on tells the app it is still working; shortened only by tests.
    std::chrono::milliseconds unlock_note_interval{15'000};
};

std::shared_ptr<EngineState> engine_core_new(bool rescue, std::shared_ptr<qvwin::EngineLog> log,
                                             const std::filesystem::path& data_folder,
                                             const std::filesystem::path& exe_folder, bool development);

void log_line(EngineState& engine, std::string_view text);
// An event about the engine itself, to every watcher.
void broadcast_event(EngineState& engine, const qvproto::EngineEvent& event);
// An event about a drive or rescue of OS user `owner`: only that user's watchers and root's hear
// it, so no user learns of another's disks, folders or labels.
void broadcast_event(EngineState& engine, const qvproto::EngineEvent& event, uid_t owner);
// Lists a watcher of `user`; false when that user holds all the watchers its share allows.
bool add_watcher(EngineState& engine, EventSender sender, std::optional<uid_t> user);
// Gives watching connections a bounded time to write out the events sent to them.
void wait_for_watchers(EngineState& engine, std::chrono::milliseconds limit);
void publish_drive_changed(EngineState& engine, qvproto::DriveRecord record, uid_t owner);
// Unmounts the drive's letter, if it has one, and announces the record without its `finderPath`.
void take_letter_away(EngineState& engine, const std::string& drive_id);

// "[0, 2]"
std::string system_disk_list_text(const std::vector<std::uint32_t>& disks);
// The physical disks that hold the system now: found again by device at each use, since a
// number remembered at start may name another disk by then. Every disk (the every-disk mark)
// when the system disk could not be found, at start or now.
std::vector<std::uint32_t> current_system_disks(const EngineState& engine);
bool is_refused_disk(const std::vector<std::uint32_t>& system_disks, std::uint32_t number);

}  // namespace engine
