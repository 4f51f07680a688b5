// Detaching the virtual disks attached from files on one drive, so the drive can go away.
//
// Stand-in on this OS: an attached virtual disk is a loop device and its backing file;
// drive X: is the folder H/drives/X, which is also the "device name" of the drive (so a
// backing path written natively under that folder is found through it). Detaching clears
// the loop device (LOOP_CLR_FD; the kernel lets go once nothing holds it open).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvwin {

std::vector<std::pair<std::string, std::uint32_t>> detach_virtual_disks_on(std::string_view drive);
std::expected<std::vector<std::string>, std::uint32_t> attached_virtual_disk_paths();
std::optional<std::string> vhd_path_on_drive(std::string_view backing_path,
                                             std::string_view drive,
                                             std::optional<std::string_view> device_name);
std::uint32_t detach_virtual_disk(std::string_view path);
// The drive's folder here: H/drives/X for "X:".
std::optional<std::string> drive_device_name(std::string_view drive);

}  // namespace qvwin
