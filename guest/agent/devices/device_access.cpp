/*
 * Marks block devices read-only or writable and waits until a device is no longer held. One path
 * sets the kernel flag of a single device by ioctl and can report the earlier value; the other
 * collects a device and its partitions, then runs blockdev for those whose flag has to change. The
 * wait retries an exclusive open, calling sync_own_file_systems and pausing between tries.
 */
#include "guest/agent/devices/device_access.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/devices/block_devices.hpp"

namespace vellumd {

int set_block_read_only(const char* device, int value, int* previous) {
    errno = 0;
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != 0 ? errno : EIO;
    // Read before the change, so the caller can learn the old flag; a failed query is reported as
    // 0, the same as writable.
    if (previous != nullptr) {
        int state = 0;
        *previous = ::ioctl(fd, BLKROGET, &state) == 0 && state != 0 ? 1 : 0;
    }
    int flag = value;
    int rc = ::ioctl(fd, BLKROSET, &flag) == 0 ? 0 : (errno != 0 ? errno : EIO);
    ::close(fd);
    return rc;
}

void set_device_access(const char* name, bool read_only) {
    char names[64][kDeviceNameSize];
    int count = 0;
    walk_block_devices([&](const char* entry) {
        if (matches_device_entry(entry, name)) std::snprintf(names[count++], kDeviceNameSize, "%s", entry);
        return count < 64;
    });
    for (int i = 0; i < count; ++i) {
        char path[kPathSize];
        struct stat st {};
        if (device_path_of(names[i], path) != 0 || ::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        char ro[16];
        int rc = read_block_attr(names[i], "ro", ro, sizeof ro);
        const char* option = nullptr;
        // With an unreadable flag, a read-only request still runs blockdev, while a writable
        // request leaves the device alone.
        if (rc != 0) {
            if (read_only) option = "--setro";
        } else if (std::strcmp(ro, "1") == 0) {
            if (!read_only) option = "--setrw";
        } else if (read_only) {
            option = "--setro";
        }
        if (option == nullptr) continue;
        const char* argv[] = {"blockdev", option, path, nullptr};
        char output[512];
        run_command(argv, nullptr, 0, 0, output, sizeof output);
    }
}

void wait_busy_pause(int ms) {
    static const long long test_pause =
        parse_int_clamped(std::getenv("KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS"), 0, 1, 250);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(test_pause > 0 && test_pause < ms ? static_cast<int>(test_pause) : ms));
}

int wait_exclusive_open(const char* device, int limit_ms) {
    // At 250 ms a pause, 20 tries make about 5 s and 80 about 20 s; a limit other than
    // kExclusiveOpenShort gets 80 tries.
    int attempts = limit_ms == kExclusiveOpenShort ? 20 : 80;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        errno = 0;
        // On a block device, O_EXCL without O_CREAT fails with EBUSY while the device is mounted
        // or otherwise claimed in the kernel.
        int fd = ::open(device, O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        if (errno != EBUSY) return 0;
        sync_own_file_systems();
        wait_busy_pause(250);
    }
    return EBUSY;
}

}  // namespace vellumd
