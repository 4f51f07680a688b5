// What the kernel tells about block devices, their partitions and their mounts
// (/sys/block, /proc/self/mountinfo). The disk and volume code builds on this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvwin {

struct MountEntry {
    dev_t device = 0;
    std::string mount_point;
    std::string fs_type;
};

// Whole disks of the machine: /sys/block minus loop, ram, zram, sr (and other virtual ones).
std::vector<std::string> machine_whole_disks();
// The sysfs name of a block device number ("sda", "loop3p1"); none when unknown.
std::optional<std::string> block_name_of(dev_t device);
std::optional<dev_t> block_device_of(const std::string& name);
// The whole disk a block device belongs to (itself for a whole disk).
std::optional<std::string> whole_disk_of(const std::string& name);
// The whole disks under a block device: a partition's disk, or the disks below a
// device-mapper or md device (so a volume spanning disks names each of them).
std::vector<std::string> disks_under(const std::string& name);
// The partitions of a whole disk, in number order.
std::vector<std::string> partitions_of(const std::string& disk);
std::vector<MountEntry> current_mounts();
std::string sysfs_text(const std::string& block_name, const std::string& attribute);

}  // namespace qvwin
