// The machine's physical disks and the volumes on them.
//
// Stand-in on this OS: `\\.\PhysicalDriveN` is H/disks/diskN (a symlink to an image file or
// a block device) plus the machine's real whole disks from /sys/block. A real disk takes the
// lowest number that no listed link and no other disk holds when it is first seen, in name
// order, and keeps it while it is present; a device reached both through a link and as a
// real disk is listed once. KESTRELVANE_LISTED_DISKS_ONLY=1 hides the real disks entirely.
// A Windows volume is a mounted block device (a partition, a whole disk, a device-mapper/md
// device over several disks, or every device of a multi-device btrfs) or an active swap
// area; its name is the device path ("/dev/sdb1"), its mount path the first mount point
// ("[SWAP]" for swap), its file system the mounted type; its label and sizes are read off the
// listing (volume_facts.hpp), so a volume on a disk that stops answering holds no listing.
// Device descriptors come from sysfs:
// vendor and model, serial, removable, and the bus from the device's path (usb, nvme, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvwin/disks/block_devices.hpp"

namespace qvwin {

inline constexpr std::uint32_t kMaxDiskNumber = 63;

struct WindowsVolume {
    std::string volume_name;
    std::string file_system;
    std::string label;
    std::optional<std::string> mount_path;
    std::uint64_t size = 0;
    std::uint64_t free = 0;
};

struct PhysicalDisk {
    std::string model;
    std::string serial;
    std::string bus;
    std::vector<WindowsVolume> volumes;
    std::uint64_t size = 0;
    std::uint32_t number = 0;
    bool removable = false;
    bool offline = false;
    bool read_only = false;
};

// Storage bus names by STORAGE_BUS_TYPE value; empty for unnamed values.
std::string bus_type_name(std::uint32_t bus_type);
// "vendor product" unless the product already starts with the vendor.
std::string model_text(const std::string& vendor, const std::string& product);
std::string read_descriptor_text(const std::uint8_t* descriptor, std::size_t size,
                                 std::uint32_t offset);

// The native path behind `\\.\PhysicalDriveN`; none when there is no such disk.
std::optional<std::filesystem::path> physical_drive_target(std::uint32_t number);
// The disk number whose target is this block device; none when it is not listed.
std::optional<std::uint32_t> disk_number_of_block(const std::string& block_name);
// The block device behind disk N, when it is one ("sdb", "loop3").
std::optional<std::string> block_name_of_disk(std::uint32_t number);

std::vector<PhysicalDisk> list_physical_disks();
std::optional<PhysicalDisk> query_physical_disk(std::uint32_t number);
PhysicalDisk disk_properties(int fd, std::uint32_t number);
std::vector<std::uint32_t> volume_disks_of_path(std::string_view path);
std::vector<std::uint32_t> volume_disk_numbers(int volume_fd);
bool volume_is_wanted(std::string_view volume_name);
// Whether disk N is a listed link (not one of the machine's own disks).
bool is_listed_disk(std::uint32_t number);
// The host's volumes (mounted or swap) with an extent on disk N.
std::vector<HostVolume> volumes_on_disk(std::uint32_t number);
// Their device paths.
std::vector<std::string> mounted_volumes_of_disk(std::uint32_t number);

}  // namespace qvwin
