#include "qvwin/disks/mount_places.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include <fmt/format.h>

#include "qvwin/service/engine_log.hpp"

namespace qvwin {
namespace {

// What the path names (a folder, or a file a file is mounted on), reached without following any
// link: a mount table's paths have none.
Fd open_without_links(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno != EINTR && errno != EAGAIN) return Fd();
    }
}

std::optional<std::uint64_t> mount_id_of(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 || (info.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return info.stx_mnt_id;
}

bool below(const std::string& path, const std::string& folder) {
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    return path.size() > prefix.size() && path.starts_with(prefix);
}

// The block device a mount came from and the sequence number of its disk; none when it is no
// block device.
std::optional<std::pair<dev_t, std::uint64_t>> source_identity(const std::string& source) {
    Fd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
    std::uint64_t sequence = 0;
    (void)::ioctl(fd.get(), BLKGETDISKSEQ, &sequence);
    return std::pair{info.st_rdev, sequence};
}

unsigned long mount_flags(const std::string& options) {
    static const std::pair<const char*, unsigned long> kFlags[] = {
        {"ro", MS_RDONLY},       {"nosuid", MS_NOSUID},         {"nodev", MS_NODEV},
        {"noexec", MS_NOEXEC},   {"noatime", MS_NOATIME},       {"nodiratime", MS_NODIRATIME},
        {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME}, {"sync", MS_SYNCHRONOUS},
    };
    unsigned long flags = 0;
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        std::string word = options.substr(start, end - start);
        for (const auto& [name, flag] : kFlags)
            if (word == name) flags |= flag;
        start = end + 1;
    }
    return flags;
}

struct Restored {
    const MountEntry* mount;
    dev_t root_device;  // st_dev of the folders of the file system mounted back
};

// The folder to mount on, when it is still the one the mount was taken from; else why not.
std::expected<Fd, std::string> place_to_mount_on(const TakenMount& t, const std::vector<Restored>& restored) {
    constexpr const char* kMoved = "the folder there is now a link or another folder";
    Fd now = open_without_links(t.mount.mount_point);
    struct stat info {};
    if (!now || ::fstat(now.get(), &info) != 0) return std::unexpected(kMoved);
    if (t.point_inode == 0) {
        // Inside another taken mount: a folder of that file system, mounted back just before.
        for (const Restored& outer : restored)
            if (below(t.mount.mount_point, outer.mount->mount_point) && info.st_dev == outer.root_device) return now;
        return std::unexpected(kMoved);
    }
    if (info.st_dev != t.point_device || info.st_ino != t.point_inode) return std::unexpected(kMoved);
    return now;
}

}  // namespace

std::optional<std::uint64_t> topmost_mount_id(const std::string& path) {
    Fd fd = open_without_links(path);
    if (!fd) return std::nullopt;
    return mount_id_of(fd.get());
}

bool mount_is_listed(std::uint64_t mount_id) {
    for (const auto& m : current_mounts())
        if (m.mount_id == mount_id) return true;
    return false;
}

TakenMount place_of_taken(const MountEntry& mount, const std::vector<TakenMount>& outer) {
    TakenMount taken;
    taken.mount = mount;
    if (auto source = source_identity(mount.source)) std::tie(taken.source_device, taken.disk_sequence) = *source;
    for (const TakenMount& o : outer)
        if (below(mount.mount_point, o.mount.mount_point)) return taken;
    Fd point = open_without_links(mount.mount_point);
    struct stat info {};
    if (!point || ::fstat(point.get(), &info) != 0) {
        // Something else took its name at once: nothing is mounted back there.
        taken.point_device = static_cast<dev_t>(-1);
        taken.point_inode = static_cast<ino_t>(-1);
        return taken;
    }
    taken.point_device = info.st_dev;
    taken.point_inode = info.st_ino;
    taken.point = std::make_shared<const Fd>(std::move(point));
    return taken;
}

std::size_t mount_back(const std::vector<TakenMount>& taken, EngineLog* log) {
    std::vector<Restored> restored;
    std::size_t mounted = 0;
    for (auto t = taken.rbegin(); t != taken.rend(); ++t) {
        const MountEntry& m = t->mount;
        auto refuse = [&](std::string_view why) {
            if (log != nullptr) log_line(*log, fmt::format("{} was not mounted back at {}: {}", m.source, m.mount_point, why));
        };
        const auto source = source_identity(m.source);
        if (!source || t->source_device == 0 || source->first != t->source_device ||
            source->second != t->disk_sequence) {
            refuse("the device is no longer the one that was taken");
            continue;
        }
        auto place = place_to_mount_on(*t, restored);
        if (!place) {
            refuse(place.error());
            continue;
        }
        const std::string target = fmt::format("/proc/self/fd/{}", place->get());
        unsigned long flags = mount_flags(m.mount_options);
        bool done = false;
        if (m.root != "/" && m.fs_type != "btrfs") {
            // A folder of the file system mounted on its own: bound again from its whole mount.
            for (const Restored& whole : restored) {
                if (whole.mount->source != m.source || whole.mount->root != "/") continue;
                std::string from = whole.mount->mount_point + m.root;
                done = ::mount(from.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
                if (done && flags != 0)
                    ::mount(nullptr, m.mount_point.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr);
                break;
            }
        } else {
            done = ::mount(m.source.c_str(), target.c_str(), m.fs_type.c_str(), flags, m.super_options.c_str()) == 0 ||
                   // Options the file system shows but does not take back: its defaults then.
                   ::mount(m.source.c_str(), target.c_str(), m.fs_type.c_str(), flags, nullptr) == 0;
        }
        if (!done) continue;
        ++mounted;
        Fd root = open_without_links(m.mount_point);
        struct stat info {};
        if (root && ::fstat(root.get(), &info) == 0) restored.push_back({&m, info.st_dev});
    }
    return mounted;
}

}  // namespace qvwin
