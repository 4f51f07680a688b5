#include "winhost/computecore/hosted_vm/vm_devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace hosted_vm {
namespace {

constexpr unsigned loop_device_major = 7;
constexpr const char* copied_devices[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control"};

}  // namespace

std::expected<void, std::string> make_vm_devices(const std::string& dev_dir) {
    if (mkdir(dev_dir.c_str(), 0755) != 0) return std::unexpected(dev_dir + ": " + std::strerror(errno));
    if (mount("tmpfs", dev_dir.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
        return std::unexpected("mounting the VM's /dev failed: " + std::string(std::strerror(errno)));
    for (const char* name : copied_devices) {
        struct stat host {};
        std::string host_path = std::string("/dev/") + name;
        if (stat(host_path.c_str(), &host) != 0 || !S_ISCHR(host.st_mode)) continue;
        std::string node = dev_dir + "/" + name;
        if (mknod(node.c_str(), S_IFCHR | (host.st_mode & 07777), host.st_rdev) != 0) {
            std::string why = std::strerror(errno);
            release_vm_devices(dev_dir);
            return std::unexpected("mknod " + node + ": " + why);
        }
        chmod(node.c_str(), host.st_mode & 07777);
    }
    mkdir((dev_dir + "/shm").c_str(), 01777);
    symlink("/proc/self/fd", (dev_dir + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev_dir + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev_dir + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev_dir + "/stderr").c_str());
    return {};
}

void release_vm_devices(const std::string& dev_dir) {
    // One device may have several nodes (a stand-in network block device names the loop device
    // it is made of): it is let go once. Once free, its number may be another VM's or test's
    // within a millisecond, and a second pass over it would detach that one.
    std::set<dev_t> released;
    if (DIR* dir = opendir(dev_dir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string node = dev_dir + "/" + entry->d_name;
            struct stat info {};
            if (lstat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) || major(info.st_rdev) != loop_device_major) continue;
            if (!released.insert(info.st_rdev).second) continue;
            int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            // A read-only mark outlives the detach and would follow the device to its next user.
            int writable = 0;
            ioctl(fd, BLKROSET, &writable);
            // A loop device still in use gets autoclear instead and goes with its last user.
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
        closedir(dir);
    }
    umount2(dev_dir.c_str(), MNT_DETACH);
}

}  // namespace hosted_vm
