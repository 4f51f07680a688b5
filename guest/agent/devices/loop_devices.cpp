#include "guest/agent/devices/loop_devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/devices/block_devices.hpp"

namespace vellumd {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

void fill_info(loop_info64& info, const char* backing, bool read_only, bool partition_scan, std::uint64_t offset,
               std::uint64_t size_limit) {
    std::memset(&info, 0, sizeof info);
    info.lo_offset = offset;
    info.lo_sizelimit = size_limit;
    info.lo_flags = (read_only ? LO_FLAGS_READ_ONLY : 0) | (partition_scan ? LO_FLAGS_PARTSCAN : 0);
    std::snprintf(reinterpret_cast<char*>(info.lo_file_name), LO_NAME_SIZE, "%.63s", backing);
}

// Opens /dev/loopN, waiting for the node to appear; a hosted agent makes the node itself and
// notes so in `made_node`.
int open_loop_node(int number, int flags, char (&path)[kPathSize], bool& made_node) {
    std::snprintf(path, sizeof path, "/dev/loop%d", number);
    char name[32];
    std::snprintf(name, sizeof name, "loop%d", number);
    made_node = false;
    for (int wait = 0;; ++wait) {
        int fd = ::open(path, flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || wait >= 50) return fd;
        if (hosted_mode) {
            const int made = ensure_device_node(name);
            if (made == 0) {
                made_node = true;
                continue;
            }
            // The launcher makes no node of a device another bound since it was free: the number
            // is taken.
            if (made == EPERM) {
                errno = EBUSY;
                return -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int configure(int loop_fd, int backing_fd, const loop_info64& info) {
    loop_config config {};
    config.fd = static_cast<__u32>(backing_fd);
    config.block_size = 0;
    config.info = info;
    if (::ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0) return 0;
    int rc = errno_or(EIO);
    if (rc != EINVAL && rc != ENOTTY) return rc;
    if (::ioctl(loop_fd, LOOP_SET_FD, backing_fd) != 0) return errno_or(EIO);
    if (::ioctl(loop_fd, LOOP_SET_STATUS64, &info) != 0) {
        rc = errno_or(EIO);
        ::ioctl(loop_fd, LOOP_CLR_FD, 0);
        return rc;
    }
    return 0;
}

// A hosted agent removes the nodes it made, so no stale node names a loop device that is
// later given to someone else.
void remove_hosted_nodes(const char* path) {
    if (!hosted_mode) return;
    const char* name = path + 5;
    std::size_t n = std::strlen(name);
    ::unlink(path);
    DIR* dir = ::opendir("/dev");
    if (dir == nullptr) return;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strncmp(entry->d_name, name, n) != 0 || entry->d_name[n] != 'p') continue;
        char node[kPathSize];
        std::snprintf(node, sizeof node, "/dev/%s", entry->d_name);
        ::unlink(node);
    }
    ::closedir(dir);
}

bool has_partitions(const char* loop_name) {
    char path[kPathSize];
    std::snprintf(path, sizeof path, "/sys/class/block/%s", loop_name);
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    std::size_t n = std::strlen(loop_name);
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        found = std::strncmp(entry->d_name, loop_name, n) == 0 && entry->d_name[n] == 'p';
    }
    ::closedir(dir);
    return found;
}

// A kernel built without partition table parsers scans nothing: the partitions are then read
// from user space and added one by one.
void add_partitions_from_user_space(const char* path) {
    if (has_partitions(path + 5)) return;
    const char* argv[] = {"partx", "--add", "--", path, nullptr};
    char output[1024];
    run_command(argv, nullptr, 0, 0, output, sizeof output);
}

std::mutex attaching;

}  // namespace

int attach_loop_device(const char* backing, bool read_only, bool partition_scan, std::uint64_t offset,
                       std::uint64_t size_limit, char (&path)[kPathSize], int* held) {
    path[0] = 0;
    if (held != nullptr) *held = -1;
    int access = read_only ? O_RDONLY : O_RDWR;
    errno = 0;
    FileDescriptor backing_fd(::open(backing, access | O_CLOEXEC));
    if (backing_fd.get() < 0) return errno_or(EIO);
    errno = 0;
    FileDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0) return errno_or(ENODEV);
    loop_info64 info;
    fill_info(info, backing, read_only, partition_scan, offset, size_limit);
    // Bound clearing itself at its last close: the caller holds the descriptor that keeps it.
    if (held != nullptr) info.lo_flags |= LO_FLAGS_AUTOCLEAR;
    // The agent's own attaches take turns, so a node one of them made for a number it then lost
    // is never one another of them is using.
    std::unique_lock turn(attaching);
    // A free number another program binds (EBUSY) or removes (ENXIO) before this one does is
    // passed over for the next free one.
    const auto taken_meanwhile = [](int error) { return error == EBUSY || error == ENXIO; };
    int rc = EBUSY;
    for (int attempt = 0; attempt < 8 && taken_meanwhile(rc); ++attempt) {
        errno = 0;
        int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return errno_or(ENODEV);
        char candidate[kPathSize];
        bool made_node = false;
        errno = 0;
        FileDescriptor loop(open_loop_node(number, access, candidate, made_node));
        if (loop.get() < 0) {
            rc = errno_or(EIO);
            if (taken_meanwhile(rc)) continue;
            return rc;
        }
        errno = 0;
        rc = configure(loop.get(), backing_fd.get(), info);
        if (rc == 0) {
            // A read-only mark outlives the detach when its owner was killed; a writer must not
            // inherit it.
            if (!read_only) {
                int writable = 0;
                ::ioctl(loop.get(), BLKROSET, &writable);
            }
            turn.unlock();
            std::memcpy(path, candidate, sizeof path);
            if (held != nullptr) *held = loop.release();
            if (partition_scan) add_partitions_from_user_space(path);
            return 0;
        }
        // Another process on the machine took the number first. A node left here would name
        // its device, and the end of the VM lets go of every loop device its /dev names.
        if (made_node) ::unlink(candidate);
    }
    return rc;
}

int detach_loop_device(const char* path) {
    errno = 0;
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno_or(EIO);
    // The kernel keeps a loop device's read-only mark after the detach: the next user of the
    // device must not inherit it.
    int writable = 0;
    ::ioctl(fd.get(), BLKROSET, &writable);
    if (::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) return errno_or(EIO);
    if (std::strncmp(path, "/dev/loop", 9) == 0) remove_hosted_nodes(path);
    return 0;
}

}  // namespace vellumd
