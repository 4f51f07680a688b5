/*
 * Gathers the FUSE connections a VM uses, from the mount tables of its processes and from the
 * files behind its loop devices, and aborts them on request. A connection number can be reused, so
 * each is kept in `noted_` with the device and inode of its control folder, and both are compared
 * again before an abort. `note()` may run repeatedly while the VM lives; what it stored lets a
 * later abort reach connections that are no longer in a mount table. `lock_` guards `noted_` and
 * `loop_backings_`.
 */
#include "winhost/computecore/hosted_vm/fuse_connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace hosted_vm {
namespace {

constexpr unsigned loop_major = 7;

// The whole text must be digits that fit: "53" gives 53, while "", ".", "53a" and an overflowing
// number give nothing.
std::optional<unsigned> parse_number(std::string_view digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

VmFuseConnections::VmFuseConnections(std::string dev_dir, pid_t init, std::string vm_dir)
    : dev_dir_(std::move(dev_dir)),
      vm_dir_(std::move(vm_dir)),
      init_(init),
      control_(qvwin::open_fuse_control()) {}

VmFuseConnections::~VmFuseConnections() {
    if (control_ >= 0) close(control_);
}

// The FUSE connections that the VM's loop devices write to.
std::set<unsigned> VmFuseConnections::loop_backing_connections() {
    std::set<unsigned> connections;
    DIR* dir = opendir(dev_dir_.c_str());
    if (dir == nullptr) return connections;
    while (dirent* entry = readdir(dir)) {
        const std::string node = dev_dir_ + "/" + entry->d_name;
        struct stat info {};
        // `lstat` keeps a symbolic link in the folder from passing as the device it points to.
        if (lstat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) || major(info.st_rdev) != loop_major) continue;
        int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        std::uint64_t sequence = 0;
        if (ioctl(fd, BLKGETDISKSEQ, &sequence) != 0) {
            close(fd);
            continue;
        }
        // The sequence number changes when a loop number is bound anew, so an answer stored for an
        // earlier binding is not taken for the present one.
        const auto key = std::make_pair("loop" + std::to_string(minor(info.st_rdev)), sequence);
        // The outer optional is empty while the answer is unknown; the inner one is empty when the
        // backing file is known to lie on an ordinary device.
        std::optional<std::optional<unsigned>> backing;
        {
            std::lock_guard guard(lock_);
            if (auto known = loop_backings_.find(key); known != loop_backings_.end()) backing = known->second;
        }
        if (!backing) {
            loop_info64 loop {};
            // A file of a FUSE mount lies on an anonymous device (major 0) named by its connection.
            if (ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
                const auto device = static_cast<dev_t>(loop.lo_device);
                // Device 0:53 gives 53 and 8:1 gives nothing. Other file systems, such as tmpfs,
                // use major 0 too; `add_noted` drops a number without a control folder.
                backing = major(device) == 0 ? std::optional<unsigned>(minor(device)) : std::nullopt;
                std::lock_guard guard(lock_);
                loop_backings_.emplace(key, *backing);
            }
        }
        close(fd);
        if (backing && *backing) connections.insert(**backing);
    }
    closedir(dir);
    return connections;
}

std::map<unsigned, FuseConnection> VmFuseConnections::control_folders() const {
    std::map<unsigned, FuseConnection> folders;
    // A new open gives this listing its own read position, and `closedir` can close it while
    // `control_` stays open.
    int listing = openat(control_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return folders;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        close(listing);
        return folders;
    }
    while (dirent* entry = readdir(dir)) {
        auto number = parse_number(entry->d_name);
        struct stat info {};
        if (!number || fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        folders[*number] = FuseConnection{*number, info.st_dev, info.st_ino};
    }
    closedir(dir);
    return folders;
}

void VmFuseConnections::note() {
    if (control_ < 0) return;
    // The folders are read before and after the VM's mounts and loop devices.
    const auto before = control_folders();
    std::set<unsigned> numbers =
        qvwin::fuse_connections_mounted(qvwin::vm_process_ids(init_), true);
    numbers.merge(loop_backing_connections());
    if (numbers.empty()) return;
    const auto after = control_folders();
    // Locked only now, so the lookups above do not hold up another caller.
    std::lock_guard guard(lock_);
    add_noted(numbers, before, after);
}

// A number whose folder is the same before and after the look named that one connection all
// along, also when the VM saw it.
void VmFuseConnections::add_noted(const std::set<unsigned>& numbers, const std::map<unsigned, FuseConnection>& before,
                                  const std::map<unsigned, FuseConnection>& after) {
    for (unsigned number : numbers) {
        auto earlier = before.find(number);
        auto later = after.find(number);
        // The insert comes after the identity checks and succeeds once per connection, so the
        // record in the VM folder is written only the first time.
        if (earlier != before.end() && later != after.end() && earlier->second == later->second &&
            noted_.insert(later->second).second && !vm_dir_.empty())
            qvwin::record_vm_fuse_connection(vm_dir_, later->second);
    }
}

void VmFuseConnections::abort() {
    note();
    abort_without_waiting();
}

// Leaves the loop devices unread, so a connection known only through one is aborted only if an
// earlier `note()` stored it.
void VmFuseConnections::abort_without_waiting() {
    if (control_ < 0) return;
    // The mount tables first: a connection mounted since the last note is aborted too.
    const std::set<pid_t> vm = qvwin::vm_process_ids(init_);
    const auto before = control_folders();
    const std::set<unsigned> mounted = qvwin::fuse_connections_mounted(vm, true);
    const auto after = control_folders();
    const std::set<unsigned> outside = qvwin::fuse_connections_mounted(vm, false);
    std::lock_guard guard(lock_);
    add_noted(mounted, before, after);
    for (auto it = noted_.begin(); it != noted_.end();) {
        // The identity is checked on the opened folder and the abort goes through that same
        // descriptor, so a number reused in between cannot redirect it.
        auto folder = qvwin::open_fuse_connection_folder(control_, it->number);
        if (!folder || folder->identity != *it) {
            // Ended: its folder is gone, or belongs to a new connection that took the number.
            if (folder) close(folder->fd);
            it = noted_.erase(it);
            continue;
        }
        // A connection also mounted outside the VM is spared but stays in `noted_`, so a later
        // call can abort it once that mount is gone.
        if (!outside.contains(it->number)) qvwin::abort_fuse_connection(folder->fd);
        close(folder->fd);
        ++it;
    }
}

}  // namespace hosted_vm
