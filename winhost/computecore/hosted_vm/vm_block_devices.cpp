#include "winhost/computecore/hosted_vm/vm_block_devices.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qvwin/compute/vm_folder_hold.hpp"
#include "qvwin/compute/vm_fuse_record.hpp"

namespace hosted_vm {
namespace {

constexpr unsigned kLoopMajor = 7;
constexpr unsigned kMdMajor = 9;
constexpr unsigned kNbdMajor = 43;
// Deeper stacks than this (device-mapper on md on partitions ...) are not built by the guest.
constexpr int kDepthLimit = 16;

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The device's folder in sysfs, "" when the kernel has no such device.
std::string sysfs_folder(dev_t device) {
    const std::string link = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    char real[PATH_MAX];
    return ::realpath(link.c_str(), real) == nullptr ? std::string() : std::string(real);
}

// The device number a sysfs folder's "dev" holds.
bool number_in(const std::string& folder, dev_t& device) {
    std::ifstream in(folder + "/dev");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char colon = 0;
    if (!(in >> major_number >> colon >> minor_number) || colon != ':') return false;
    device = makedev(major_number, minor_number);
    return true;
}

// Whether the server is a process of the VM: found through the processes' status alone, never
// through its namespace links, which wait while it is stuck in an exec or exit that closes a file
// of a FUSE connection nobody serves.
bool served_by_vm(pid_t server, const std::string& vm_dir) {
    const pid_t init = qvwin::recorded_vm_init(vm_dir);
    return init > 0 && qvwin::vm_process_ids(init).contains(server);
}

std::vector<std::string> slaves_of(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir((folder + "/slaves").c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

bool may_use(dev_t device, const std::string& vm_dir, int depth) {
    if (depth > kDepthLimit) return false;
    const std::string folder = sysfs_folder(device);
    // An md number with no array yet: mdadm makes its node first, and opening it makes an empty
    // array, which then holds only the members the guest adds (judged below once it has them).
    if (folder.empty()) return major(device) == kMdMajor && depth == 0;
    if (exists(folder + "/partition")) {
        dev_t whole = 0;
        const std::string parent = folder.substr(0, folder.find_last_of('/'));
        return number_in(parent, whole) && may_use(whole, vm_dir, depth + 1);
    }
    const std::string name = folder.substr(folder.find_last_of('/') + 1);
    if (major(device) == kLoopMajor) return exists(folder + "/loop") && qvwin::vm_loop_binding(vm_dir, name);
    if (major(device) == kNbdMajor) {
        std::ifstream server(folder + "/pid");
        pid_t pid = 0;
        return !(server >> pid) || served_by_vm(pid, vm_dir);
    }
    if (!exists(folder + "/md") && !exists(folder + "/dm")) return false;
    for (const std::string& slave : slaves_of(folder)) {
        dev_t under = 0;
        if (!number_in("/sys/class/block/" + slave, under) || !may_use(under, vm_dir, depth + 1))
            return false;
    }
    return true;
}

}  // namespace

bool vm_may_use_device(dev_t device, const std::string& vm_dir) {
    return may_use(device, vm_dir, 0);
}

int loop_number_in_name(const std::string& name) {
    if (!name.starts_with("loop") || name.size() == 4) return -1;
    char* end = nullptr;
    const long number = std::strtol(name.c_str() + 4, &end, 10);
    if (end == name.c_str() + 4 || (*end != 0 && *end != 'p') || number < 0 || number > INT_MAX) return -1;
    return static_cast<int>(number);
}

int loop_number(dev_t device) {
    std::string folder = sysfs_folder(device);
    if (folder.empty()) return -1;
    if (exists(folder + "/partition")) folder = folder.substr(0, folder.find_last_of('/'));
    const std::string name = folder.substr(folder.find_last_of('/') + 1);
    return name.find('p', 4) == std::string::npos ? loop_number_in_name(name) : -1;
}

int free_loop_number(dev_t device) {
    if (major(device) != kLoopMajor) return -1;
    const std::string folder = sysfs_folder(device);
    if (folder.empty() || exists(folder + "/partition") || exists(folder + "/loop")) return -1;
    return loop_number(device);
}

}  // namespace hosted_vm
