#include "winhost/computecore/hosted_vm/fuse_connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace hosted_vm {
namespace {

constexpr const char* control_root = "/sys/fs/fuse/connections";
constexpr long fuse_control_magic = 0x65735543;
constexpr unsigned loop_major = 7;

// The control folder of a connection is named by its super block's device number, as the
// kernel keeps it (major in the bits above 20).
unsigned connection_number(unsigned major_number, unsigned minor_number) {
    return (major_number << 20) | minor_number;
}

std::optional<unsigned> parse_number(std::string_view digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_control_file_system(int fd) {
    struct statfs info {};
    return fstatfs(fd, &info) == 0 && info.f_type == fuse_control_magic;
}

// The host's control file system, or, where the host has none, one mounted for this launcher
// alone: a mount attached nowhere lives as long as its descriptor, so every connection keeps
// its folder (and the folder its identity) from the first note to the last abort.
int open_control_file_system() {
    int host = open(control_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host >= 0 && is_control_file_system(host)) return host;
    if (host >= 0) close(host);
    int context = fsopen("fusectl", FSOPEN_CLOEXEC);
    if (context < 0) return -1;
    int mounted = -1;
    if (fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mounted = fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    close(context);
    return mounted;
}

std::optional<FuseConnection> identity_of(int folder, unsigned number) {
    struct stat info {};
    if (fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FuseConnection{number, info.st_dev, info.st_ino};
}

void add_fuse_connections(const std::string& mountinfo, std::set<unsigned>& connections) {
    std::ifstream mounts(mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        const bool on_block_device = type == "fuseblk" || type.starts_with("fuseblk.");
        if (!on_block_device && type != "fuse" && !type.starts_with("fuse.")) continue;
        auto colon = device.find(':');
        if (colon == std::string::npos) continue;
        auto major_number = parse_number(std::string_view(device).substr(0, colon));
        auto minor_number = parse_number(std::string_view(device).substr(colon + 1));
        if (!major_number || !minor_number) continue;
        if (!on_block_device && *major_number != 0) continue;
        connections.insert(connection_number(*major_number, *minor_number));
    }
}

// The FUSE connections that the VM's loop devices write to.
void add_loop_backing_connections(const std::string& dev_dir, std::set<unsigned>& connections) {
    DIR* dir = opendir(dev_dir.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const std::string node = dev_dir + "/" + entry->d_name;
        struct stat info {};
        if (lstat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) || major(info.st_rdev) != loop_major) continue;
        int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        loop_info64 loop {};
        const bool bound = ioctl(fd, LOOP_GET_STATUS64, &loop) == 0;
        close(fd);
        // A file of a FUSE mount lies on an anonymous device (major 0) named by its connection.
        const auto backing = static_cast<dev_t>(loop.lo_device);
        if (bound && major(backing) == 0) connections.insert(connection_number(0, minor(backing)));
    }
    closedir(dir);
}

std::string link_text(const std::string& path) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The numbers of the FUSE connections mounted by the processes inside the VM's PID namespace,
// or by those outside it.
std::set<unsigned> fuse_connections_seen(bool inside_vm) {
    std::set<unsigned> connections;
    const std::string vm_namespace = link_text("/proc/self/ns/pid_for_children");
    if (vm_namespace.empty() || vm_namespace == link_text("/proc/self/ns/pid")) return {};
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string space = link_text("/proc/" + name + "/ns/pid");
            if (space.empty() || (space == vm_namespace) != inside_vm) continue;
            add_fuse_connections("/proc/" + name + "/mountinfo", connections);
        }
        closedir(proc);
    }
    return connections;
}

void write_abort(int folder) {
    int fd = openat(folder, "abort", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, "1", 1);
    close(fd);
}

}  // namespace

VmFuseConnections::VmFuseConnections(std::string dev_dir)
    : dev_dir_(std::move(dev_dir)), control_(open_control_file_system()) {}

VmFuseConnections::~VmFuseConnections() {
    if (control_ >= 0) close(control_);
}

std::map<unsigned, FuseConnection> VmFuseConnections::control_folders() const {
    std::map<unsigned, FuseConnection> folders;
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
    // The folders are read before and after the VM's mounts and loop devices: a number whose
    // folder is the same both times named that one connection all along, also when the VM saw it.
    const auto before = control_folders();
    std::set<unsigned> numbers = fuse_connections_seen(true);
    add_loop_backing_connections(dev_dir_, numbers);
    if (numbers.empty()) return;
    const auto after = control_folders();
    for (unsigned number : numbers) {
        auto earlier = before.find(number);
        auto later = after.find(number);
        if (earlier != before.end() && later != after.end() && earlier->second == later->second)
            noted_.insert(later->second);
    }
}

void VmFuseConnections::abort() {
    note();
    if (noted_.empty()) return;
    const std::set<unsigned> outside = fuse_connections_seen(false);
    for (auto it = noted_.begin(); it != noted_.end();) {
        const std::string name = std::to_string(it->number);
        int folder = openat(control_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const auto now = folder >= 0 ? identity_of(folder, it->number) : std::nullopt;
        if (now != *it) {
            // Ended: its folder is gone, or belongs to a new connection that took the number.
            if (folder >= 0) close(folder);
            it = noted_.erase(it);
            continue;
        }
        // The abort file is opened through the folder checked above, so it is that connection's.
        if (!outside.contains(it->number)) write_abort(folder);
        close(folder);
        ++it;
    }
}

}  // namespace hosted_vm
