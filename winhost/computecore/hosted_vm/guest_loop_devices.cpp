/*
 * Keeps track of which loop devices belong to one VM, through three records guarded by one mutex:
 * descriptors held open by loop number, placeholder files known by file system and inode, and
 * device nodes grouped by loop number. A placeholder recorded by make_placeholder is turned into a
 * real node by bound, which also takes the held descriptor and opens the device to the guest.
 * let_go and let_go_unused both end in let_go_locked, which undoes all of that in a fixed order.
 * Numbers the kernel added are written to a file in the VM's folder, from which remove_added_loops
 * later works without the object.
 */
#include "winhost/computecore/hosted_vm/guest_loop_devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qvwin/compute/vm_fuse_record.hpp"
#include "winhost/computecore/hosted_vm/vm_block_devices.hpp"

namespace hosted_vm {
namespace {

// Placeholders one VM may ask for: each is an empty file and a record here.
constexpr std::size_t kPlaceholderLimit = 256;
// Nodes of devices that are no loop device nor a partition of one (md, device-mapper, nbd):
// allowed once judged and never let go here.
constexpr unsigned kNotLoop = UINT_MAX;
constexpr const char* kAddedName = "/added-loops";
// How long a removal waits for a device the VM just let go to be free.
constexpr int kRemovalTries = 20;
// With 20 tries this bounds the wait at about one second for each device (20 x 50 ms).
constexpr auto kRemovalPause = std::chrono::milliseconds(50);

using qvwin::Fd;

// The duplicate shares the open file description, so the device or folder stays open after the
// caller closes its own descriptor. The lower bound of 3 keeps the copy off the standard streams'
// numbers.
Fd held_copy(int fd) {
    return Fd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

std::string sysfs_text(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// Holders are block devices stacked on this one, such as a device-mapper target. They keep it in
// use from inside the kernel, where a scan of process descriptors would not find them.
bool has_holders(unsigned number) {
    DIR* dir = ::opendir(("/sys/block/loop" + std::to_string(number) + "/holders").c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') found = true;
    ::closedir(dir);
    return found;
}

std::set<unsigned> loop_numbers_now() {
    std::set<unsigned> numbers;
    if (DIR* dir = ::opendir("/sys/devices/virtual/block")) {
        while (dirent* entry = ::readdir(dir))
            if (const int number = loop_number_in_name(entry->d_name); number >= 0)
                numbers.insert(number);
        ::closedir(dir);
    }
    return numbers;
}

// The loop devices the VM's processes have open, read from their descriptors' names alone (a
// look at the files themselves could wait on a FUSE server of the VM), and those its mounts are
// on.
std::set<unsigned> loops_in_use(pid_t init) {
    std::set<unsigned> used;
    for (const pid_t pid : qvwin::vm_process_ids(init)) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[PATH_MAX];
            const ssize_t n =
                ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string path(target, static_cast<std::size_t>(n));
            // The kernel adds this suffix, 10 characters long, when the opened name has been
            // unlinked; the device is still in use then, so the bare name must be recovered.
            if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
            // "/dev/loop3" is tested as "loop3". For a target with no slash, such as
            // "socket:[812]", npos + 1 wraps to 0 and the whole text is tested.
            if (const int number = loop_number_in_name(path.substr(path.find_last_of('/') + 1));
                number >= 0)
                used.insert(static_cast<unsigned>(number));
        }
        ::closedir(dir);
    }
    // The third field of a mountinfo line is the device's major:minor, so "36 35 7:3 / /mnt ..."
    // yields makedev(7, 3). This catches a mounted device that no process has open.
    std::ifstream mounts("/proc/" + std::to_string(init) + "/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream words(line);
        std::string id, parent, numbers;
        words >> id >> parent >> numbers;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        if (const int number = loop_number(makedev(major_number, minor_number)); number >= 0)
            used.insert(static_cast<unsigned>(number));
    }
    return used;
}

}  // namespace

// Stale records are purged just when the limit is reached, so the usual call does no file lookups.
// The file's device and inode are stored along with its name, because the name alone could later
// lead to another file.
int GuestLoopDevices::make_placeholder(int folder, const std::string& name, mode_t mode,
                                       unsigned number, uid_t uid, gid_t gid) {
    std::lock_guard lock(mutex_);
    // A placeholder the guest removed again (its number was taken meanwhile) stands for nothing.
    if (placeholders_.size() >= kPlaceholderLimit)
        std::erase_if(placeholders_, [](const Placeholder& placeholder) {
            struct stat now {};
            return ::fstatat(placeholder.folder.get(), placeholder.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                   now.st_ino != placeholder.inode || now.st_dev != placeholder.file_system;
        });
    if (placeholders_.size() >= kPlaceholderLimit) return -ENOSPC;
    // O_EXCL makes an existing name fail with EEXIST instead of adopting that file, and the mask
    // drops execute and set-id bits: 0755 becomes 0644.
    Fd file(::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                     mode & 0666));
    if (!file) return -errno;
    struct stat made {};
    if (::fchown(file.get(), uid, gid) != 0 || ::fstat(file.get(), &made) != 0) {
        // Saved first, since the unlinkat that cleans up may overwrite errno.
        const int error = errno;
        ::unlinkat(folder, name.c_str(), 0);
        return -error;
    }
    placeholders_.push_back({held_copy(folder), name, made.st_dev, made.st_ino, number});
    return 0;
}

// Both fields must match, as inode numbers are unique only within one file system.
int GuestLoopDevices::placeholder_number(const struct stat& file) {
    std::lock_guard lock(mutex_);
    for (const Placeholder& placeholder : placeholders_)
        if (placeholder.file_system == file.st_dev && placeholder.inode == file.st_ino)
            return static_cast<int>(placeholder.number);
    return -1;
}

void GuestLoopDevices::node_made(dev_t device, int folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    groups_.allow_block(device);
    const int number = loop_number(device);
    // The map takes several nodes under one number, so a device and its partitions can be let go
    // together.
    nodes_.emplace(number >= 0 ? static_cast<unsigned>(number) : kNotLoop,
                   Node{held_copy(folder), name, device});
}

// The device is held and allowed whether or not a placeholder is given. The real node is built
// beside the placeholder under a temporary name ("loop3" gives ".loop3.device") with its current
// mode and owner, then renamed over it, so the name never goes missing in between. The
// placeholder's record is dropped even if that fails.
void GuestLoopDevices::bound(unsigned number, int loop, const struct stat* placeholder) {
    struct stat device {};
    if (::fstat(loop, &device) != 0) return;
    std::lock_guard lock(mutex_);
    held_[number] = held_copy(loop);
    groups_.allow_block(device.st_rdev);
    if (placeholder == nullptr) return;
    for (auto it = placeholders_.begin(); it != placeholders_.end(); ++it) {
        if (it->file_system != placeholder->st_dev || it->inode != placeholder->st_ino) continue;
        struct stat now {};
        const int folder = it->folder.get();
        // The guest may have moved or replaced it since: then the node stays as it is.
        if (::fstatat(folder, it->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == it->inode && now.st_dev == it->file_system) {
            const std::string made = "." + it->name + ".device";
            if (::mknodat(folder, made.c_str(), S_IFBLK | (now.st_mode & 0666), device.st_rdev) ==
                0) {
                if (::fchownat(folder, made.c_str(), now.st_uid, now.st_gid, AT_SYMLINK_NOFOLLOW) ==
                        0 &&
                    ::renameat(folder, made.c_str(), folder, it->name.c_str()) == 0)
                    nodes_.emplace(number, Node{std::move(it->folder), it->name, device.st_rdev});
                else
                    ::unlinkat(folder, made.c_str(), 0);
            }
        }
        placeholders_.erase(it);
        return;
    }
}

// The caller must hold mutex_, which is not recursive; that is why let_go_unused calls this and
// not let_go.
void GuestLoopDevices::let_go_locked(unsigned number) {
    // Holds text such as "7:3". If it cannot be read, sscanf does not match two numbers and just
    // the recorded nodes' devices are refused below.
    const std::string sysfs = sysfs_text("/sys/block/loop" + std::to_string(number) + "/dev");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(sysfs.c_str(), "%u:%u", &major_number, &minor_number) == 2)
        groups_.refuse_block(makedev(major_number, minor_number));
    const auto [first, last] = nodes_.equal_range(number);
    for (auto it = first; it != last; ++it) {
        groups_.refuse_block(it->second.device);
        struct stat now {};
        const int folder = it->second.folder.get();
        // The node is unlinked only if the name still leads to a block node of the same device;
        // whatever the guest has put there since is left alone.
        if (::fstatat(folder, it->second.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISBLK(now.st_mode) && now.st_rdev == it->second.device)
            ::unlinkat(folder, it->second.name.c_str(), 0);
    }
    nodes_.erase(number);
    // Last: only now may the kernel free the device (for a binding set to clear itself).
    held_.erase(number);
}

void GuestLoopDevices::let_go(unsigned number) {
    std::lock_guard lock(mutex_);
    let_go_locked(number);
}

void GuestLoopDevices::let_go_unused(pid_t init) {
    std::lock_guard lock(mutex_);
    // Numbers are gathered before anything is let go, because let_go_locked erases from held_ and
    // would invalidate the iterator of the loop below. With none gathered, the walk through the
    // VM's processes is skipped.
    std::vector<unsigned> clearing;
    for (const auto& [number, fd] : held_)
        if (sysfs_text("/sys/block/loop" + std::to_string(number) + "/loop/autoclear") == "1")
            clearing.push_back(number);
    if (clearing.empty()) return;
    const std::set<unsigned> used = loops_in_use(init);
    for (const unsigned number : clearing)
        if (!used.contains(number) && !has_holders(number)) let_go_locked(number);
}

int GuestLoopDevices::take_free_number(int control) {
    // Must be taken before the ioctl, which may itself add a device. If loops 0 and 1 exist and 2
    // comes back, 2 is new and is recorded for removal; if 1 comes back, nothing is written.
    const std::set<unsigned> before = loop_numbers_now();
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) return -errno;
    if (!before.contains(static_cast<unsigned>(number))) {
        std::lock_guard lock(mutex_);
        std::ofstream(vm_dir_ + kAddedName, std::ios::app) << number << '\n';
    }
    return number;
}

void GuestLoopDevices::close_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
}

std::size_t remove_added_loops(const std::string& vm_dir) {
    std::ifstream added(vm_dir + kAddedName);
    // A set, so a number recorded more than once is tried as one device.
    std::set<int> numbers;
    for (int number = 0; added >> number;) numbers.insert(number);
    if (numbers.empty()) return 0;
    Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return 0;
    std::size_t removed = 0;
    for (const int number : numbers) {
        // Free, or just let go and freed by the kernel a moment later; one another program
        // bound (or holds open) by then is its.
        const std::string bound = "/sys/block/loop" + std::to_string(number) + "/loop";
        for (int attempt = 0; attempt < kRemovalTries; ++attempt) {
            if (::ioctl(control.get(), LOOP_CTL_REMOVE, number) == 0) {
                ++removed;
                break;
            }
            // Waiting makes sense only while the device is busy and its "loop" folder shows a
            // binding that may still clear. Any other error, or a busy device with no binding,
            // ends the tries for this number.
            if (errno != EBUSY || ::access(bound.c_str(), F_OK) != 0) break;
            std::this_thread::sleep_for(kRemovalPause);
        }
    }
    return removed;
}

}  // namespace hosted_vm
