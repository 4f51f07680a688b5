#include "winhost/computecore/hosted_vm/fuse_connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hosted_vm {
namespace {

constexpr const char* control_root = "/sys/fs/fuse/connections";
constexpr unsigned loop_major = 7;

// The control folder of a connection is named by its super block's device number, as the
// kernel keeps it (major in the bits above 20).
unsigned connection_number(unsigned major_number, unsigned minor_number) {
    return (major_number << 20) | minor_number;
}

bool write_abort(unsigned connection) {
    std::string path = std::string(control_root) + "/" + std::to_string(connection) + "/abort";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = write(fd, "1", 1) == 1;
    close(fd);
    return done;
}

bool control_mounted() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(std::string(" ") + control_root + " ") != std::string::npos &&
            line.find(" - fusectl ") != std::string::npos)
            return true;
    return false;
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
        unsigned major_number = 0;
        unsigned minor_number = 0;
        auto major_digits = device.substr(0, colon);
        auto minor_digits = device.substr(colon + 1);
        if (std::from_chars(major_digits.data(), major_digits.data() + major_digits.size(), major_number).ec !=
                std::errc() ||
            std::from_chars(minor_digits.data(), minor_digits.data() + minor_digits.size(), minor_number).ec !=
                std::errc())
            continue;
        if (!on_block_device && major_number != 0) continue;
        connections.insert(connection_number(major_number, minor_number));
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

// The FUSE connections mounted by the processes inside the VM's PID namespace, or by those
// outside it.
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

}  // namespace

void note_fuse_connections_of_vm(std::set<unsigned>& seen, const std::string& dev_dir) {
    auto now = fuse_connections_seen(true);
    seen.insert(now.begin(), now.end());
    add_loop_backing_connections(dev_dir, seen);
}

void abort_vm_fuse_connections(std::set<unsigned> seen, const std::string& dev_dir) {
    note_fuse_connections_of_vm(seen, dev_dir);
    // A number seen earlier may belong to a mount outside the VM by now: that one is left alone.
    for (unsigned outside : fuse_connections_seen(false)) seen.erase(outside);
    const std::vector<unsigned> connections(seen.begin(), seen.end());
    if (connections.empty()) return;
    if (control_mounted()) {
        for (unsigned c : connections) write_abort(c);
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("fusectl", control_root, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(1);
        for (unsigned c : connections) write_abort(c);
        _exit(0);
    }
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
}

}  // namespace hosted_vm
