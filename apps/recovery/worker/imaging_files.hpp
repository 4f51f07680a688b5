// Disk imaging files: the names of a disk's image and map, and the map file read back with the
// figures the imaging panel shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/common/mount_options.hpp"
#include "qvproto/records.hpp"

namespace apps {

// "\\.\PhysicalDriveN" in any letter case, N a 32-bit decimal number with an optional "+".
bool is_physical_disk_path(std::string_view path);

// The file-name stem of a disk's image and map: its display name made safe, blanks as "-", then
// the disk's identity, so that two disks of one model never share their files.
std::string imaging_file_stem(std::string_view display_name, const qvproto::DiskRecord& disk);

// The map file as GNU ddrescue writes it; none without a status line.
std::optional<ImagingMap> parse_imaging_map(std::string_view text);

struct ImagingFigures {
    std::uint64_t extent = 0;  // end of the last block
    std::uint64_t copied = 0;
    std::uint64_t unreadable = 0;
    float copied_fraction = 0;
    bool complete = false;  // has blocks and every one is finished
};
ImagingFigures imaging_figures(const ImagingMap& map);

// The panel's status line and the label of its start button.
std::string imaging_status_text(bool has_names, const std::optional<ImagingMap>& map,
                                std::uint64_t disk_size);
std::string imaging_action_label(bool has_names, const std::optional<ImagingMap>& map);

}  // namespace apps
