/*
 * Brings a disk that the host serves into the VM as a virtio disk and gives it the name
 * nbd<index>. Attaching asks the launcher to plug the disk in, polls sysfs until a disk with the
 * expected serial turns up, prepares it and then puts its nodes in place of the kernel's nbd
 * nodes. Detaching goes the way back and clears the caller's running flag last. The plugged table,
 * guarded by its lock, links the two calls by index.
 */
#include "guest/agent/devices/block_layer_disks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/common/host_relay.hpp"

namespace vellumd {

namespace {

constexpr auto kPlugWait = std::chrono::seconds(20);
constexpr auto kPlugPoll = std::chrono::milliseconds(20);

// A slot is in use exactly while running is non-null. The pointer is to the caller's flag, which
// must therefore outlive the attachment.
struct Plugged {
    unsigned long long port = 0;
    std::atomic<bool>* running = nullptr;
};

std::mutex plugged_lock;
Plugged plugged[kMaxAttachedNbd];

// One request to the launcher; 0 or the errno it answered.
int ask_launcher(const char* request) {
    bool socket_failed = false;
    int fd = guest::relay_open(guest::host_relay(), request, socket_failed);
    // An errno of 0 becomes EIO, so a failed request cannot pass for success.
    if (fd < 0) return errno != 0 ? errno : EIO;
    ::close(fd);
    return 0;
}

bool read_text(const char* path, char* out, std::size_t size) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    bool ok = std::fgets(out, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
    if (!ok) return false;
    out[std::strcspn(out, "\n")] = 0;
    return true;
}

// The sysfs name of the disk with the serial; false while it has not come.
bool find_by_serial(const char* serial, char (&name)[32]) {
    DIR* dir = ::opendir("/sys/block");
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        // A name must fit the 32 bytes with its terminator; a cut one would lead to the wrong
        // sysfs entry or none.
        if (entry->d_name[0] == '.' || std::strlen(entry->d_name) >= sizeof name) continue;
        char path[kPathSize];
        char text[64];
        std::snprintf(path, sizeof path, "/sys/block/%s/serial", entry->d_name);
        if (!read_text(path, text, sizeof text) || std::strcmp(text, serial) != 0) continue;
        copy_text(name, sizeof name, entry->d_name);
        found = true;
    }
    ::closedir(dir);
    return found;
}

// The kernel driver's node for the index again, as it was before the disk took its name.
void restore_kernel_node(int index) {
    char name[16];
    std::snprintf(name, sizeof name, "nbd%d", index);
    dev_t dev{};
    // Without a kernel nbd device for the index there is no number to make a node from.
    if (!sysfs_dev_number(name, dev)) return;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/%s", name);
    ::mknod(node, S_IFBLK | 0660, dev);
}

void unplug(int index, unsigned long long port) {
    // The registry entry and the nodes go first, so the agent stops using the name before the disk
    // is pulled. The disk's nodes must be gone before the kernel's is made again, as mknod does
    // not replace an existing path.
    set_nbd_stand_in(index, "");
    remove_nbd_nodes(index);
    restore_kernel_node(index);
    char request[40];
    std::snprintf(request, sizeof request, "E %llu", port);
    ask_launcher(request);
}

}  // namespace

bool block_layer_disks_available() {
    return !hosted_mode && guest::host_relay() != nullptr;
}

int attach_block_layer_disk(int index, unsigned long long port, unsigned long long size,
                            unsigned block_size, bool read_only, std::atomic<bool>& running) {
    if (index < 0 || index >= kMaxAttachedNbd) return EINVAL;
    char request[64];
    // The order is port, mode, block size, size: port 10809, read-only, 512-byte blocks and 1 GiB
    // give "D 10809 ro 512 1073741824".
    std::snprintf(request, sizeof request, "D %llu %s %u %llu", port, read_only ? "ro" : "rw",
                  block_size, size);
    if (int rc = ask_launcher(request); rc != 0) {
        set_reply_text("plugging in the disk of host port %llu failed: %s", port,
                       std::strerror(rc));
        return rc;
    }
    char serial[32];
    std::snprintf(serial, sizeof serial, "kvdisk%llu", port);
    char disk[32] = {};
    const auto until = std::chrono::steady_clock::now() + kPlugWait;
    // A disk that is already there is found without a sleep. The name stays empty until a serial
    // matches, which is how the check below knows the wait ran out.
    while (!find_by_serial(serial, disk) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kPlugPoll);
    if (disk[0] == 0) {
        set_reply_text("the disk of host port %llu did not come up", port);
        set_reply_reason(qvproto::reason::kDiskNoAnswer);
        // The launcher has accepted the plug request, so it is told to take the disk back; the
        // caller gets EIO whatever it answers.
        char eject[40];
        std::snprintf(eject, sizeof eject, "E %llu", port);
        ask_launcher(eject);
        return EIO;
    }
    // Its partitions are read once, before any of them is named.
    char path[kPathSize];
    std::snprintf(path, sizeof path, "/dev/%s", disk);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, BLKRRPART, 0);
        int ro = read_only ? 1 : 0;
        ::ioctl(fd, BLKROSET, &ro);
        ::close(fd);
    }
    // Larger reads cross to the host fewer times under emulation.
    std::snprintf(path, sizeof path, "/sys/block/%s/queue/read_ahead_kb", disk);
    if (FILE* file = std::fopen(path, "we")) {
        std::fputs("4096", file);
        std::fclose(file);
    }
    {
        std::lock_guard guard(plugged_lock);
        plugged[index] = {port, &running};
    }
    running.store(true);
    set_nbd_stand_in(index, disk);
    // The kernel driver's own nodes for the index give way to the disk's.
    remove_nbd_nodes(index);
    make_nbd_nodes(index, disk);
    return 0;
}

void detach_block_layer_disk(int index) {
    if (index < 0 || index >= kMaxAttachedNbd) return;
    Plugged disk;
    {
        // Reading and clearing the slot under one lock lets only one of two concurrent calls
        // unplug the disk. The request to the launcher runs outside the lock.
        std::lock_guard guard(plugged_lock);
        disk = plugged[index];
        plugged[index] = {};
    }
    if (disk.running == nullptr) return;
    unplug(index, disk.port);
    disk.running->store(false);
}

}  // namespace vellumd
