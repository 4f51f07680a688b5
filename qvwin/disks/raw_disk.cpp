#include "qvwin/disks/raw_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "qvproto/try.hpp"
#include "qvwin/disks/block_devices.hpp"
#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/disks/taken_mounts.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kAttrOffline = 1;
constexpr std::uint64_t kAttrReadOnly = 2;
constexpr std::uint32_t kErrorInvalidFunction = 1;

bool is_block(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

int open_flags(bool writable, bool physical_block) {
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (physical_block) flags |= O_DIRECT | O_DSYNC;
    return flags;
}

bool path_is_block(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Size of an open disk; 0 with the Windows error when there is none.
std::pair<std::uint64_t, std::uint32_t> disk_length(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return {0, win_error_from_errno(errno)};
    if (S_ISREG(st.st_mode)) {
        auto size = static_cast<std::uint64_t>(st.st_size) & ~std::uint64_t{511};
        return {size, size == 0 ? kErrorNotReady : 0};
    }
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return {0, win_error_from_errno(errno)};
    return {size, size == 0 ? kErrorNotReady : 0};
}

void update_properties(int fd) {
    if (is_block(fd)) ::ioctl(fd, BLKRRPART);
}

constexpr int kBusy = EBUSY;

// Takes one mount of a volume down: true when it went, false when it was gone already. Only
// the volume's own mount is taken: something mounted over it is in use there.
std::expected<bool, int> take_down(const MountEntry& mount, int flags) {
    if (topmost_mount_id(mount.mount_point) != mount.mount_id) {
        if (!mount_is_listed(mount.mount_id)) return false;
        return std::unexpected(kBusy);
    }
    if (::umount2(mount.mount_point.c_str(), flags | UMOUNT_NOFOLLOW) == 0) return true;
    if (errno == EINVAL) return false;
    return std::unexpected(errno);
}

// Notes where the mounts that went (inner ones first) were, once all of them are down: a
// handle on a folder inside a mount would keep that mount busy.
void note_taken(const std::vector<const MountEntry*>& went, std::vector<TakenMount>& taken) {
    std::vector<TakenMount> places;
    for (auto m = went.rbegin(); m != went.rend(); ++m) {
        std::vector<TakenMount> outer = taken;
        outer.insert(outer.end(), places.begin(), places.end());
        places.push_back(place_of_taken(**m, outer));
    }
    for (auto p = places.rbegin(); p != places.rend(); ++p) taken.push_back(std::move(*p));
}

// Takes the volume's mounts down (inner mounts first, each noted in `taken`); the errno of the
// first one that cannot go, with what went before it noted.
std::expected<void, int> take_down_all(const HostVolume& volume, int flags, std::vector<TakenMount>& taken) {
    std::vector<const MountEntry*> went;
    int err = 0;
    for (auto m = volume.mounts.rbegin(); m != volume.mounts.rend() && (err == 0 || flags != 0); ++m) {
        auto gone = take_down(*m, flags);
        if (!gone) err = gone.error();
        else if (*gone) went.push_back(&*m);
    }
    note_taken(went, taken);
    if (err != 0) return std::unexpected(err);
    return {};
}

// Unmounts the volume and holds it exclusively; the errno of the failure otherwise. A swap area
// in use stays busy.
std::expected<Fd, int> lock_volume(const HostVolume& volume, std::vector<TakenMount>& taken) {
    if (volume.swap) return std::unexpected(kBusy);
    KV_TRY(take_down_all(volume, 0, taken));
    Fd fd(::open(volume.device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// A mount of something else inside the volume, or over one of its mounts: a lazy unmount would
// detach it with the volume, and nothing would mount it back.
std::optional<std::string> foreign_mount_inside(const HostVolume& volume) {
    auto own = [&](std::uint64_t id) {
        for (const auto& v : volume.mounts)
            if (v.mount_id == id) return true;
        return false;
    };
    for (const auto& v : volume.mounts)
        if (auto top = topmost_mount_id(v.mount_point); top && !own(*top) && mount_is_listed(v.mount_id))
            return v.mount_point;
    for (const auto& m : current_mounts()) {
        if (own(m.mount_id)) continue;
        for (const auto& v : volume.mounts) {
            const std::string below = v.mount_point == "/" ? "/" : v.mount_point + "/";
            if (m.mount_point.starts_with(below)) return m.mount_point;
        }
    }
    return std::nullopt;
}

// The block device the lock handle holds, when it lies on `disk` (the disk or a partition).
bool lock_on_disk(const Fd& lock, const std::string& disk) {
    struct stat st;
    if (::fstat(lock.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    auto name = block_name_of(st.st_rdev);
    return name && whole_disk_of(*name) == disk;
}

// Holds the whole disk exclusively. The disk's own volume locks make way first: they become
// plain handles, since the whole-disk hold keeps every part of the disk from being mounted.
std::expected<void, int> claim_whole_disk(RawDisk& disk, const std::string& block) {
    {
        std::lock_guard g(disk.volume_locks_lock);
        for (auto& lock : disk.volume_locks) {
            if (!lock_on_disk(lock, block)) continue;
            Fd plain(::open(fmt::format("/proc/self/fd/{}", lock.get()).c_str(), O_RDONLY | O_CLOEXEC));
            if (plain) lock = std::move(plain);
        }
    }
    Fd claim(::open(disk.native_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!claim) return std::unexpected(errno);
    disk.claim = std::move(claim);
    return {};
}

Failed open_failed(std::string_view path, std::uint32_t error) {
    return Failed{fmt::format("cannot open {} (error {})", path, error), error};
}

std::string not_ready_detail(const std::string& path, std::uint32_t length_error,
                             std::uint64_t attrs, const std::string& load_media,
                             std::uint32_t read_capacity_error) {
    return fmt::format(
        "cannot read the size of {} (error {}; attrs=0x{:x}, load_media={}, "
        "read_capacity=error {})",
        path, length_error, attrs, load_media, read_capacity_error);
}

bool reopen_main(RawDisk& disk) {
    Fd fresh(::open(disk.native_path.c_str(),
                    open_flags(disk.writable, path_is_block(disk.native_path))));
    if (!fresh) return false;
    disk.handle = std::move(fresh);
    return true;
}

// An image is a regular file, judged on what was opened and not on the name: a device node
// (or a link to one) would bypass every check a physical disk passes. The name is first
// opened without access, so a device or a pipe is never really opened.
std::expected<Fd, OpenDiskError> open_image_file(const std::string& path, bool writable) {
    Fd named(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!named) return std::unexpected(open_failed(path, win_error_from_errno(errno)));
    struct stat seen;
    if (::fstat(named.get(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return std::unexpected(Failed{fmt::format("{} is not a disk image file", path)});
    Fd opened(::open(fmt::format("/proc/self/fd/{}", named.get()).c_str(), open_flags(writable, false)));
    if (!opened) return std::unexpected(open_failed(path, win_error_from_errno(errno)));
    struct stat now;
    if (::fstat(opened.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != seen.st_dev ||
        now.st_ino != seen.st_ino)
        return std::unexpected(Failed{fmt::format("{} is not a disk image file", path)});
    // An image behind a loop device is that device: written while its file system is mounted or
    // the device otherwise held, one disk would have two writers.
    if (writable) {
        if (auto loop = loop_device_backed_by(now.st_dev, now.st_ino)) {
            const std::string device = "/dev/" + *loop;
            Fd exclusive(::open((system_view().dev / *loop).c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
            if (!exclusive && errno == EBUSY) return std::unexpected(LockFailed{device, win_error_from_errno(EBUSY)});
        }
    }
    return opened;
}

// Puts the disk's taken mounts on record (again) while it holds them.
void record_disk_mounts(RawDisk& disk) {
    if (!disk.disk_number) return;
    std::vector<TakenMount> taken;
    {
        std::lock_guard g(disk.volume_locks_lock);
        taken = disk.taken_mounts;
    }
    record_taken_mounts(*disk.disk_number, taken, disk.taken_event);
}

}  // namespace

bool is_device_missing_error(std::uint32_t code) {
    return code == 2 || code == 3 || code == 55 || code == 433 || code == 1167;
}

std::optional<std::uint32_t> parse_physical_drive_path(std::string_view text) {
    constexpr std::string_view kPrefix = "\\\\.\\physicaldrive";
    if (text.size() <= 16 || text.size() <= kPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : text.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::optional<std::uint64_t> read_disk_attributes(int fd) {
    if (!is_block(fd)) return std::nullopt;
    int ro = 0;
    if (::ioctl(fd, BLKROGET, &ro) != 0) return std::nullopt;
    return ro != 0 ? kAttrReadOnly : 0;
}

std::vector<std::string> volumes_of_disk(std::uint32_t disk_number) {
    return mounted_volumes_of_disk(disk_number);
}

void keep_volume_locks(RawDisk& disk, VolumeLockSet&& set, bool with_skipped) {
    {
        std::lock_guard g(disk.volume_locks_lock);
        for (auto& l : set.locks) disk.volume_locks.push_back(std::move(l));
        for (auto& m : set.taken) disk.taken_mounts.push_back(std::move(m));
    }
    if (!with_skipped) return;
    std::lock_guard g(disk.skipped_lock);
    for (auto& s : set.skipped) disk.skipped_volumes.push_back(std::move(s));
}

std::expected<VolumeLockSet, LockFailed> lock_disk_volumes(std::uint32_t disk_number,
                                                           bool force) {
    VolumeLockSet set;
    // A failed take gives back everything it took, the mounts included.
    auto fail = [&set](LockFailed failure) -> std::expected<VolumeLockSet, LockFailed> {
        set.locks.clear();
        mount_back(set.taken, nullptr);
        return std::unexpected(std::move(failure));
    };
    for (const auto& volume : volumes_on_disk(disk_number)) {
        Fd probe(::open(volume.device.c_str(), O_RDWR | O_CLOEXEC));
        if (!probe) {
            set.skipped.push_back(fmt::format("{} (error {})", volume.device, win_error_from_errno(errno)));
            continue;
        }
        probe.reset();
        auto lock = lock_volume(volume, set.taken);
        if (lock) {
            set.locks.push_back(std::move(*lock));
            continue;
        }
        std::uint32_t lock_error = win_error_from_errno(lock.error());
        if (!force) return fail(LockFailed{volume.device, lock_error});
        if (auto inside = foreign_mount_inside(volume))
            return fail(LockFailed{fmt::format("{} ({} is mounted inside it)", volume.device, *inside),
                                   win_error_from_errno(EBUSY)});
        std::string status;
        bool locked = false;
        for (int forced = 0; forced < 10 && !locked;) {
            auto dismount = take_down_all(volume, MNT_DETACH, set.taken);
            std::string dismount_text =
                dismount ? "ok" : fmt::format("error {}", win_error_from_errno(dismount.error()));
            Fd reopen(::open(volume.device.c_str(), O_RDWR | O_CLOEXEC));
            if (!reopen) {
                std::uint32_t code = win_error_from_errno(errno);
                return fail(LockFailed{
                    fmt::format("{} (reopening after the forced dismount failed (error {}))", volume.device, code),
                    code});
            }
            reopen.reset();
            lock = lock_volume(volume, set.taken);
            if (lock) {
                set.locks.push_back(std::move(*lock));
                locked = true;
                break;
            }
            lock_error = win_error_from_errno(lock.error());
            ++forced;
            status = fmt::format("after {} forced dismount(s): dismount {}, lock error {}", forced,
                                 dismount_text, lock_error);
            std::this_thread::sleep_for(100ms);
        }
        if (!locked) return fail(LockFailed{fmt::format("{} ({})", volume.device, status), lock_error});
    }
    return set;
}

std::expected<std::shared_ptr<RawDisk>, OpenDiskError> open_raw_disk(std::string_view path,
                                                                     bool writable,
                                                                     bool take_from_windows,
                                                                     bool force) {
    auto disk = std::make_shared<RawDisk>();
    disk->path = std::string(path);
    disk->disk_number = parse_physical_drive_path(path);
    disk->physical = disk->disk_number.has_value();
    disk->writable = writable;
    if (disk->physical) {
        auto target = physical_drive_target(*disk->disk_number);
        if (!target)
            return std::unexpected(open_failed(path, kErrorFileNotFound));
        disk->native_path = target->string();
    } else {
        disk->native_path = disk->path;
    }

    // 1. Take the volumes first so nothing mounts them while the disk is opened.
    if (disk->physical && take_from_windows) {
        auto set = lock_disk_volumes(*disk->disk_number, force);
        KV_TRY(set);
        keep_volume_locks(*disk, std::move(*set), true);
        record_disk_mounts(*disk);
    }

    // 2. The main handle; a block device taken from the host is first held whole.
    bool block = path_is_block(disk->native_path);
    if (disk->physical && take_from_windows && block) {
        auto whole = block_name_of_path(disk->native_path);
        if (auto claimed = claim_whole_disk(*disk, whole.value_or("")); !claimed)
            return std::unexpected(open_failed(path, win_error_from_errno(claimed.error())));
    }
    if (!disk->physical) {
        auto image = open_image_file(disk->native_path, writable);
        KV_TRY(image);
        disk->handle = std::move(*image);
    } else {
        disk->handle = Fd(::open(disk->native_path.c_str(), open_flags(writable, block)));
    }
    // The error of a writable open that had to fall back to reading, until a reopen succeeds.
    int readable_only = 0;
    if (!disk->handle) {
        int err = errno;
        if (disk->physical && err == ENOMEDIUM)
            return std::unexpected(NotReady{disk->path,
                                            not_ready_detail(disk->path, kErrorNotReady, 0,
                                                             fmt::format("error {}", kErrorInvalidFunction),
                                                             kErrorNotReady),
                                            false});
        // A read-only device refuses a writable open; open it readable and clear the bit below.
        if (!(disk->physical && writable && block && (err == EACCES || err == EROFS)))
            return std::unexpected(
                open_failed(path, win_error_from_errno(err)));
        disk->handle = Fd(::open(disk->native_path.c_str(), open_flags(false, true)));
        if (!disk->handle)
            return std::unexpected(
                open_failed(path, win_error_from_errno(errno)));
        readable_only = err;
    }

    // 3. An image file.
    if (!disk->physical) {
        struct stat st;
        if (::fstat(disk->handle.get(), &st) != 0)
            return std::unexpected(Failed{fmt::format("cannot read the size of {}", path)});
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        disk->size = size & ~std::uint64_t{511};
        // Served without its map, an image would pass the zeros of unread areas off as data.
        if (!writable) {
            auto areas = read_imaging_map_areas(disk->native_path, disk->size);
            if (!areas)
                return std::unexpected(
                    Failed{fmt::format("cannot serve {}: {}", path, areas.error())});
            disk->unread_areas = std::move(*areas);
        }
        return disk;
    }

    // 4. A handle without access rights for presence checks.
    Fd query(::open(disk->native_path.c_str(), O_PATH | O_CLOEXEC));
    if (query) disk->query_handle = std::move(query);

    // 5. Offline and read-only attributes.
    std::uint64_t attrs = read_disk_attributes(disk->handle.get()).value_or(0);
    std::uint64_t clear = (attrs & kAttrOffline) | (writable ? (attrs & kAttrReadOnly) : 0);
    if (clear != 0) {
        Fd rw(::open(disk->native_path.c_str(), O_RDONLY | O_CLOEXEC));
        bool cleared = false;
        for (int attempt = 0; rw && attempt < 3 && !cleared; ++attempt) {
            int ro = 0;
            cleared = ::ioctl(rw.get(), BLKROSET, &ro) == 0;
        }
        if (cleared) {
            update_properties(rw.get());
            rw.reset();
            if (reopen_main(*disk)) readable_only = 0;
        }
    }
    // A disk that stays readable only is not handed out as writable.
    if (readable_only != 0)
        return std::unexpected(
            open_failed(path, win_error_from_errno(readable_only)));

    // 6. Removable media.
    if (auto d = query_physical_disk(*disk->disk_number)) disk->removable = d->removable;

    // 7. Size, waiting a little for a medium.
    auto [size, length_error] = disk_length(disk->handle.get());
    if (size == 0) {
        std::string load_media = fmt::format("error {}", kErrorInvalidFunction);
        int not_ready = 0;
        for (int attempt = 0; attempt < 3 && size == 0; ++attempt) {
            std::tie(size, length_error) = disk_length(disk->handle.get());
            if (size != 0) break;
            if (length_error != kErrorNotReady) break;
            ++not_ready;
            std::this_thread::sleep_for(120ms);
        }
        if (size != 0 && take_from_windows) {
            auto set = lock_disk_volumes(*disk->disk_number, force);
            KV_TRY(set);
            keep_volume_locks(*disk, std::move(*set), true);
            record_disk_mounts(*disk);
            reopen_main(*disk);
        }
        if (size == 0) {
            // No read-capacity query here: it answers like the length query.
            std::uint32_t capacity_error = length_error == kErrorNotReady ? kErrorNotReady
                                                                          : kErrorInvalidFunction;
            attrs = read_disk_attributes(disk->handle.get()).value_or(attrs);
            if (capacity_error == kErrorNotReady || not_ready == 3)
                return std::unexpected(NotReady{
                    disk->path,
                    not_ready_detail(disk->path, length_error, attrs, load_media, capacity_error),
                    (attrs & kAttrOffline) != 0});
            return std::unexpected(
                Failed{fmt::format("cannot read the size of {} (error {})", path, length_error), length_error});
        }
    }
    disk->size = size;

    // 8. Sector size.
    int sector = 0;
    if (is_block(disk->handle.get()) && ::ioctl(disk->handle.get(), BLKSSZGET, &sector) == 0 &&
        sector > 512)
        disk->sector_size = static_cast<std::uint32_t>(sector);
    return disk;
}

std::optional<Fd> open_disk_handle(const RawDisk& disk) {
    bool block = disk.physical && path_is_block(disk.native_path);
    // An image is opened again through the handle it was checked on: its name may lead
    // elsewhere by now.
    const std::string from = disk.physical ? disk.native_path : fmt::format("/proc/self/fd/{}", disk.handle.get());
    Fd fd(::open(from.c_str(), open_flags(disk.writable, block)));
    if (!fd) return std::nullopt;
    return fd;
}

bool note_io_result(RawDisk& disk, bool succeeded) {
    if (succeeded) return true;
    std::uint32_t code = win_error_from_errno(errno);
    disk.last_error.store(code, std::memory_order_relaxed);
    if (disk.physical && is_device_missing_error(code)) disk.gone.store(true, std::memory_order_relaxed);
    return false;
}

bool read_at(RawDisk& disk, int fd, std::uint64_t offset, std::uint8_t* buffer,
             std::uint32_t length) {
    if (touches_unread_area(disk.unread_areas, offset, length)) {
        errno = EIO;  // as the disk answered when it was imaged
        return note_io_result(disk, false);
    }
    std::uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return note_io_result(disk, false);
        if (n == 0) {
            errno = EIO;  // a short read is an incomplete transfer
            return note_io_result(disk, false);
        }
        done += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool disk_still_present(RawDisk& disk) {
    if (disk.gone.load(std::memory_order_relaxed)) return false;
    if (!disk.physical || !disk.query_handle) {
        disk.not_ready_count.store(0, std::memory_order_relaxed);
        return true;
    }
    // Check-verify: the device node (or image) is still there and has a medium.
    std::uint32_t code = 0;
    struct stat st;
    if (::stat(disk.native_path.c_str(), &st) != 0) {
        code = win_error_from_errno(errno);
    } else if (S_ISBLK(st.st_mode)) {
        Fd probe(::open(disk.native_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!probe) {
            code = win_error_from_errno(errno);
        } else {
            std::uint64_t size = 0;
            if (::ioctl(probe.get(), BLKGETSIZE64, &size) != 0 || size == 0) code = kErrorNotReady;
        }
    }
    if (code == 0) {
        disk.not_ready_count.store(0, std::memory_order_relaxed);
        return true;
    }
    if (is_device_missing_error(code)) {
        disk.gone.store(true, std::memory_order_relaxed);
        return false;
    }
    if (code == kErrorNotReady && disk.removable) {
        std::uint32_t before = disk.not_ready_count.fetch_add(1, std::memory_order_relaxed);
        if (before >= 2) {
            disk.gone.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

void close_raw_disk(RawDisk& disk) {
    if (disk.closed) return;
    disk.closed = true;
    if (disk.handle && disk.writable && disk.physical) update_properties(disk.handle.get());
    disk.handle.reset();
    disk.query_handle.reset();
    disk.claim.reset();
    std::vector<TakenMount> taken;
    {
        std::lock_guard g(disk.volume_locks_lock);
        disk.volume_locks.clear();  // gives the volumes back
        taken = std::move(disk.taken_mounts);
    }
    mount_back(taken, disk.log.get());
    if (disk.disk_number) forget_taken_mounts(*disk.disk_number, disk.taken_event);
}

RawDisk::~RawDisk() { close_raw_disk(*this); }

std::size_t locked_volume_count(RawDisk& disk) {
    std::lock_guard g(disk.volume_locks_lock);
    return disk.volume_locks.size();
}

std::expected<std::vector<std::uint32_t>, std::string> system_disk_numbers() {
    // The file system at "/" as this process sees it (the last mount there is the one on top).
    std::optional<MountEntry> root;
    for (auto& m : current_mounts())
        if (m.mount_point == "/") root = std::move(m);
    if (!root) return std::unexpected(fmt::format("cannot open {} (error {})", "/", kErrorFileNotFound));
    auto devices = mount_block_devices(*root);
    std::vector<std::uint32_t> out;
    if (devices.empty()) {
        // The root lies on no block device we can see (overlay, network): no real disk of
        // the machine can be proven free of it, so every real one counts as a system disk.
        for (std::uint32_t n = 0; n <= kMaxDiskNumber; ++n)
            if (physical_drive_target(n) && !is_listed_disk(n)) out.push_back(n);
        return out;
    }
    for (const auto& device : devices) {
        for (const auto& disk : disks_under(device)) {
            auto n = disk_number_of_block(disk);
            if (n && out.size() < 21 && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
        }
    }
    return out;
}

}  // namespace qvwin
