// What the kernel tells about block devices, their partitions, their mounts and swap areas
// (/sys, /proc/self/mountinfo, /proc/swaps). The disk and volume code builds on this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvwin {

// Where the kernel's views are read; tests point it at a fake /sys, /dev and mount table.
struct SystemView {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path swaps = "/proc/swaps";
};
SystemView system_view();
void set_system_view(SystemView view);
// Counts the replacements, so that what was learnt under an older view can be forgotten.
std::uint64_t system_view_generation();

struct MountEntry {
    std::uint64_t mount_id = 0;
    dev_t device = 0;
    std::string root;  // the folder of the file system shown at the mount point
    std::string mount_point;
    std::string mount_options;  // per mount: ro, nosuid, noatime, ...
    std::string fs_type;
    std::string source;
    std::string super_options;  // of the file system
};

// A volume of the host: a mounted block device (several for a multi-device file system)
// or an active swap area.
struct HostVolume {
    std::string device;                // "/dev/<name>" of the mount source or swap device
    std::vector<std::string> members;  // block device names the volume lies on
    std::vector<MountEntry> mounts;    // in mount-table order; empty for a swap area
    bool swap = false;
};

// Whole disks of the machine: /sys/block minus loop, ram, zram, sr (and other virtual ones).
std::vector<std::string> machine_whole_disks();
// The loop device ("loop3") whose backing file is this one (device and inode), if any. Only a
// loop device whose backing file lies on that file system is asked about; one that does not
// answer within a bound (its file system stalls) is left out and told to the device notice.
std::optional<std::string> loop_device_backed_by(dev_t device, ino_t inode);
// Where the disk code tells what it left out (the engine's log); none by default.
void set_device_notice(std::function<void(const std::string&)> notice);
// The sysfs name of a block device number ("sda", "loop3p1"); none when unknown.
std::optional<std::string> block_name_of(dev_t device);
std::optional<dev_t> block_device_of(const std::string& name);
// The block device a path names (under the view's /dev for "/dev/..."); none for others.
std::optional<std::string> block_name_of_path(const std::filesystem::path& path);
// The whole disk a block device belongs to (itself for a whole disk).
std::optional<std::string> whole_disk_of(const std::string& name);
// The whole disks under a block device: a partition's disk, or the disks below a
// device-mapper or md device (so a volume spanning disks names each of them).
std::vector<std::string> disks_under(const std::string& name);
// The partitions of a whole disk, in number order.
std::vector<std::string> partitions_of(const std::string& disk);
std::vector<MountEntry> current_mounts();
// The block devices a mount lies on: its device, or for an anonymous device number (btrfs)
// its source and every device of that file system.
std::vector<std::string> mount_block_devices(const MountEntry& mount);
// Mounted volumes and active swap areas, each device once.
std::vector<HostVolume> host_volumes();
std::string sysfs_text(const std::string& block_name, const std::string& attribute);

}  // namespace qvwin
