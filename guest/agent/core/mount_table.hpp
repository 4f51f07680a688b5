// Queries of the mount table that mounting, unmounting, exports, jobs and the host share share.
#pragma once

namespace vellumd {

// True when /proc/mounts lists path as a mount point.
bool is_mount_point(const char* path);
// candidate is the device or one of its partitions.
bool is_device_or_partition(const char* device, const char* candidate);
// The device or one of its partitions is the source of a mount.
bool device_is_mounted(const char* device);
// True only when both the mount at path and its superblock are read-only: a superblock the mount
// table lists "rw" is still written under a mount flagged read-only.
bool mounted_read_only(const char* path);
// The last /proc/self/mountinfo line of the mount point: device numbers, type (64 bytes) and source
// (1024 bytes). 0, 2 when nothing is mounted there, or the system error.
int mount_info_of(const char* mount_point, unsigned& major, unsigned& minor, char (&type)[64], char (&source)[1024]);

}  // namespace vellumd
