// Mounting a volume without writing to it: the read-only mount that retries without journal
// replay, the kernel messages a mount left behind, and why a read-write mount failed.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

inline constexpr std::size_t kKernelMessagesSize = 2048;
inline constexpr std::size_t kDiskNameSize = 64;

struct ReadOnlyMount {
    char readonly_marked_device[kPathSize];
    int journal_skipped;
    char kernel_messages[kKernelMessagesSize];
};

// 0, or the error of the first attempt; the device stays marked read-only while mounted.
int mount_read_only_with_fallbacks(const char* target, const char* type, const char* device, const char* options,
                                   ReadOnlyMount& result);
// /dev/kmsg opened non-blocking and positioned at its end, or -1.
int open_kernel_messages();
// The kernel's name of the disk that holds `device` ("loop3" for /dev/loop3 and /dev/loop3p1,
// "loop3" too for a network block device served on it), from its device numbers; empty when
// the device is no block device.
void disk_kernel_name(const char* device, char (&out)[kDiskNameSize]);
// Collects the records written since the descriptor was opened, and closes it. When `disk` is a
// loop device, only records that name it, or name no disk and come from the driver of `type`,
// are kept: in a hosted VM the kernel is the machine's, and mounts of other VMs log there at the
// same time.
void read_kernel_messages(int fd, char (&out)[kKernelMessagesSize], const char* disk = "", const char* type = "");
// Adds a mount program's own words (a FUSE driver's) after the kernel's.
void append_driver_messages(char (&out)[kKernelMessagesSize], const char* driver);
// "policy", "io_error", "dirty" or "unsupported".
const char* classify_mount_failure(const char* type, int error, const char* messages, int ntfs_state,
                                   int device_read_only);

}  // namespace vellumd
