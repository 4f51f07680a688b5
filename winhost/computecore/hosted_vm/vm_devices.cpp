/*
 * Builds a VM's /dev on the host and takes it down again. make_vm_devices takes the /dev path
 * itself, mounts a small tmpfs there, copies some of the host's character devices into it by
 * number and adds the usual links. release_vm_devices takes the VM's folder instead and lets go of
 * the recorded loop devices before it detaches the mount.
 */
#include "winhost/computecore/hosted_vm/vm_devices.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvwin/compute/vm_folder_hold.hpp"

namespace hosted_vm {
namespace {

constexpr const char* copied_devices[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control"};

}  // namespace

std::expected<void, std::string> make_vm_devices(const std::string& dev_dir) {
    if (mkdir(dev_dir.c_str(), 0755) != 0) return std::unexpected(dev_dir + ": " + std::strerror(errno));
    // MS_NODEV is left out because the nodes on this mount have to open as devices.
    if (mount("tmpfs", dev_dir.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
        return std::unexpected("mounting the VM's /dev failed: " + std::string(std::strerror(errno)));
    for (const char* name : copied_devices) {
        struct stat host {};
        std::string host_path = std::string("/dev/") + name;
        // A device the host lacks is skipped, not an error.
        if (stat(host_path.c_str(), &host) != 0 || !S_ISCHR(host.st_mode)) continue;
        std::string node = dev_dir + "/" + name;
        if (mknod(node.c_str(), S_IFCHR | (host.st_mode & 07777), host.st_rdev) != 0) {
            // Taken before umount2, which may overwrite errno.
            std::string why = std::strerror(errno);
            umount2(dev_dir.c_str(), MNT_DETACH);
            return std::unexpected("mknod " + node + ": " + why);
        }
        // mknod's mode is cut by the umask: under 022, 0666 would become 0644.
        chmod(node.c_str(), host.st_mode & 07777);
    }
    mkdir((dev_dir + "/shm").c_str(), 01777);
    symlink("/proc/self/fd", (dev_dir + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev_dir + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev_dir + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev_dir + "/stderr").c_str());
    return {};
}

void release_vm_devices(const std::string& vm_dir) {
    // Only the bindings recorded while the VM ran are let go: with its processes gone, nothing
    // tells a binding of its own from another user's any more.
    qvwin::release_recorded_loops(vm_dir);
    umount2((vm_dir + "/dev").c_str(), MNT_DETACH);
}

}  // namespace hosted_vm
