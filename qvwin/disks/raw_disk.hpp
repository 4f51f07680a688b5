// The engine's open handle on one physical disk (or a disk image file) while it serves it.
//
// Stand-in on this OS: handles are file descriptors on H/disks/diskN's target or the real
// /dev disk; a block device is opened O_DIRECT|O_DSYNC (unbuffered, write-through). The
// Windows volumes of a disk are its mounted devices and swap areas: taking a volume unmounts
// it (remembering each mount) and holds the device open with O_EXCL, which keeps anyone from
// mounting it again until the lock handle is closed; an active swap area cannot be locked.
// A forced dismount is a lazy unmount (MNT_DETACH), after which the lock still fails while
// files on it stay open. A block device taken from the host is then held whole with O_EXCL,
// so the kernel refuses the take while anything else (a holder that is no volume) uses any
// part of it. A mount stacked over a volume's mount is something else in use: the take is
// refused and nothing is unmounted. Giving the volumes back mounts what was unmounted again, as
// it was mounted, onto the folder held from the take and from the device taken (mount_places.hpp).
// Disk attributes: read-only is BLKROGET (cleared with BLKROSET), offline does not exist here. The size comes from BLKGETSIZE64
// or the image file's size; a device without a medium (ENOMEDIUM or size 0) answers
// "not ready". Updating the disk's properties is a partition-table re-read (BLKRRPART).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvwin/base/fd.hpp"
#include "qvwin/disks/block_devices.hpp"
#include "qvwin/disks/imaging_map_areas.hpp"
#include "qvwin/disks/mount_places.hpp"
#include "qvwin/disks/named_event.hpp"
#include "qvwin/disks/pending_io.hpp"

namespace qvwin {

struct LockFailed {
    std::string text;
    std::uint32_t code = 0;
};
struct NotReady {
    std::string path;
    std::string detail;
    bool offline = false;
};
struct Failed {
    std::string text;
    std::uint32_t error = 0;  // the Windows error, when the text names one
};
using OpenDiskError = std::variant<LockFailed, NotReady, Failed>;

struct VolumeLockSet {
    std::vector<Fd> locks;
    std::vector<std::string> skipped;
    std::vector<TakenMount> taken;  // the mounts taken down, in the order they went
};

class RawDisk {
public:
    RawDisk() = default;
    RawDisk(const RawDisk&) = delete;
    RawDisk& operator=(const RawDisk&) = delete;
    ~RawDisk();

    std::string path;
    std::optional<std::uint32_t> disk_number;
    Fd handle;
    std::uint64_t size = 0;
    std::optional<Fd> query_handle;
    std::atomic<std::uint64_t> write_failures{0};
    std::uint32_t sector_size = 512;
    std::atomic<std::uint32_t> not_ready_count{0};
    std::atomic<std::uint32_t> last_error{0};
    bool writable = false;
    bool physical = false;
    bool removable = false;
    std::atomic<bool> gone{false};
    std::atomic<bool> fail_writes{false};
    // Reads, writes and flushes of the block server still waiting on the disk.
    PendingIo pending;

    std::mutex volume_locks_lock;
    std::vector<Fd> volume_locks;
    std::vector<TakenMount> taken_mounts;  // mounted back when the volumes are given back
    std::optional<NamedEvent> taken_event;  // held while the taken mounts are on record
    std::optional<Fd> claim;               // the whole block device held exclusively
    std::mutex relock_lock;
    std::optional<std::chrono::steady_clock::time_point> relock_not_before;
    std::mutex skipped_lock;
    std::vector<std::string> skipped_volumes;

    std::shared_ptr<EngineLog> log;  // where a give-back that is refused is told; may be none
    // The native path the handles are opened on.
    std::string native_path;
    bool closed = false;
    // Of an image opened for reading: what its imaging pass could not read. Fixed at the open.
    std::vector<UnreadArea> unread_areas;
};

std::optional<std::uint32_t> parse_physical_drive_path(std::string_view text);

std::expected<std::shared_ptr<RawDisk>, OpenDiskError> open_raw_disk(std::string_view path,
                                                                     bool writable,
                                                                     bool take_from_windows,
                                                                     bool force);
std::optional<Fd> open_disk_handle(const RawDisk& disk);
bool read_at(RawDisk& disk, int fd, std::uint64_t offset, std::uint8_t* buffer,
             std::uint32_t length);
// Stores the thread's last error and notes a device that went away; returns succeeded.
bool note_io_result(RawDisk& disk, bool succeeded);
bool disk_still_present(RawDisk& disk);
void close_raw_disk(RawDisk& disk);
std::size_t locked_volume_count(RawDisk& disk);

std::expected<VolumeLockSet, LockFailed> lock_disk_volumes(std::uint32_t disk_number,
                                                           bool force);
// Keeps a lock set's handles and taken mounts with the disk (and its skipped texts when asked).
void keep_volume_locks(RawDisk& disk, VolumeLockSet&& set, bool with_skipped);
std::vector<std::string> volumes_of_disk(std::uint32_t disk_number);
std::optional<std::uint64_t> read_disk_attributes(int fd);
std::expected<std::vector<std::uint32_t>, std::string> system_disk_numbers();

// Windows errors that mean the device is no longer there.
bool is_device_missing_error(std::uint32_t code);

}  // namespace qvwin
