#include "winhost/computecore/hosted_vm/vm_cgroups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace hosted_vm {
namespace {

// The character devices the VM's /dev holds (vm_devices.cpp), allowed by number.
constexpr const char* kCharacterDevices[] = {"null",    "zero", "full", "random",
                                             "urandom", "tty",  "fuse", "loop-control"};
// How long the groups' removal waits for the kernel to see their last process gone.
constexpr auto kRemovalWait = std::chrono::seconds(2);

bool write_group_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

// Where the v1 hierarchy with `controller` is mounted, "" when none is.
std::string hierarchy_of(const std::string& controller) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type, source, options;
        after >> type >> source >> options;
        if (type != "cgroup") continue;
        std::istringstream words(options);
        for (std::string word; std::getline(words, word, ',');) {
            if (word != controller) continue;
            std::istringstream before(line.substr(0, dash));
            std::string id, parent, numbers, root, point;
            before >> id >> parent >> numbers >> root >> point;
            return root == "/" ? point : std::string();
        }
    }
    return {};
}

// The launcher's own group in the v1 hierarchy of `controller` ("/" at its top).
std::string own_group(const std::string& controller) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::istringstream names(line.substr(first + 1, second - first - 1));
        for (std::string name; std::getline(names, name, ',');)
            if (name == controller) return line.substr(second + 1);
    }
    return {};
}

// Removes a group of no processes; one that still names some (the kernel ends them a moment
// after their exit) is tried again for a bounded time.
void remove_group(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kRemovalWait;
    while (rmdir(path.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A fresh group of the VM's below the launcher's own; "" when the kernel has no such hierarchy.
std::expected<std::string, std::string> make_group(const std::string& controller, unsigned slot) {
    const std::string top = hierarchy_of(controller);
    if (top.empty()) return std::string();
    std::string parent = top + own_group(controller);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::string path = parent + "/kestrelvane-vm-" + std::to_string(slot);
    // Left by a killed launcher of the same slot, whose processes are gone with it.
    remove_group(path);
    if (mkdir(path.c_str(), 0755) != 0)
        return std::unexpected("the VM's " + controller + " group " + path + ": " +
                               std::strerror(errno));
    return path;
}

std::string device_rule(char type, dev_t device, const char* access) {
    return std::string(1, type) + " " + std::to_string(major(device)) + ":" +
           std::to_string(minor(device)) + " " + access;
}

}  // namespace

VmCgroups::~VmCgroups() {
    for (const std::string& group : {devices_, memory_})
        if (!group.empty()) remove_group(group);
}

std::expected<void, std::string> VmCgroups::make(unsigned slot, std::uint64_t memory_bytes) {
    auto devices = make_group("devices", slot);
    if (!devices) return std::unexpected(devices.error());
    devices_ = *devices;
    if (!devices_.empty()) {
        if (!write_group_file(devices_ + "/devices.deny", "a"))
            return std::unexpected("the VM's device rules: " + std::string(std::strerror(errno)));
        for (const char* name : kCharacterDevices) {
            struct stat host {};
            const std::string path = std::string("/dev/") + name;
            if (stat(path.c_str(), &host) != 0 || !S_ISCHR(host.st_mode)) continue;
            if (!write_group_file(devices_ + "/devices.allow",
                                  device_rule('c', host.st_rdev, "rw")))
                return std::unexpected("the VM's device rules: " +
                                       std::string(std::strerror(errno)));
        }
    }
    if (memory_bytes == 0) return {};
    auto memory = make_group("memory", slot);
    if (!memory) return std::unexpected(memory.error());
    memory_ = *memory;
    if (memory_.empty()) return {};
    const std::string bytes = std::to_string(memory_bytes);
    if (!write_group_file(memory_ + "/memory.limit_in_bytes", bytes))
        return std::unexpected("the VM's memory bound: " + std::string(std::strerror(errno)));
    // With swap counted, the bound holds for what is swapped out too (where the kernel counts it).
    write_group_file(memory_ + "/memory.memsw.limit_in_bytes", bytes);
    return {};
}

std::expected<void, std::string> VmCgroups::enter(pid_t pid) const {
    for (const std::string& group : {devices_, memory_})
        if (!group.empty() && !write_group_file(group + "/cgroup.procs", std::to_string(pid)))
            return std::unexpected("the VM's group " + group + ": " + std::strerror(errno));
    return {};
}

std::string VmCgroups::missing() const {
    if (devices_.empty() && memory_.empty()) return "devices and memory";
    if (devices_.empty()) return "devices";
    return memory_.empty() ? "memory" : "";
}

bool VmCgroups::allow_block(dev_t device) const {
    return devices_.empty() ||
           write_group_file(devices_ + "/devices.allow", device_rule('b', device, "rw"));
}

bool VmCgroups::refuse_block(dev_t device) const {
    return devices_.empty() ||
           write_group_file(devices_ + "/devices.deny", device_rule('b', device, "rwm"));
}

}  // namespace hosted_vm
