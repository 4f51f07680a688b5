// The NTFS driver a volume is mounted with: the kernel's ntfs3 where the kernel has it, otherwise
// ntfs-3g through FUSE, whose own tools then say what ntfs3 would show of the volume.
#pragma once

#include <cstddef>

namespace vellumd {

inline constexpr const char kNtfsKernelType[] = "ntfs3";
inline constexpr const char kNtfsFuseType[] = "ntfs-3g";

// "ntfs3" when the kernel lists it in /proc/filesystems, else "ntfs-3g".
const char* ntfs_mount_type();
bool is_ntfs_mount_type(const char* type);
// Mounts source at target with ntfs-3g and returns once the mount is there; the driver process
// stays until the unmount. A read-write mount leaves an unclean log alone (the mount then fails).
// 0 or an error number; messages gets ntfs-3g's own words.
int mount_ntfs_3g(const char* source, const char* target, const char* options, char* messages,
                  std::size_t messages_size);
// Whether the volume's flags say it is dirty (scheduled for a check), read by ntfsinfo without
// writing the device.
bool ntfs_3g_reports_dirty(const char* device);

}  // namespace vellumd
