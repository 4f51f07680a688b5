// Disk imaging files: the names of a disk's image and map, and the map file read back with the
// figures the imaging panel shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/guest/mount_options.hpp"
#include "apps/recovery/worker/imaging_map.hpp"
#include "qvproto/records.hpp"

namespace apps {

// "\\.\PhysicalDriveN" in any letter case, N a 32-bit decimal number with an optional "+".
bool is_physical_disk_path(std::string_view path);

// The file-name stem of a disk's image and map: its display name made safe, blanks as "-", then
// the disk's identity, so that two disks of one model never share their files.
std::string imaging_file_stem(std::string_view display_name, const qvproto::DiskRecord& disk);

struct ImagingFigures {
    std::uint64_t extent = 0;  // end of the last block
    std::uint64_t copied = 0;
    std::uint64_t unreadable = 0;
    float copied_fraction = 0;
    bool complete = false;  // has blocks and every one is finished
};
ImagingFigures imaging_figures(const ImagingMap& map);

// Whether an image can stand in for its disk: every area of its map was read, or is a bad area
// that reading sector by sector could not read.
bool image_map_usable(const ImagingMap& map);

// The panel's status line and the label of its start button. Without names, `disk_served`
// tells a disk that is gone, or a rescue that ended, from a source that cannot be imaged here.
std::string imaging_status_text(bool has_names, const std::optional<ImagingMap>& map,
                                std::uint64_t disk_size, bool disk_served = true);
std::string imaging_action_label(bool has_names, const std::optional<ImagingMap>& map);
// What the user reads when a pass failed: a results folder with no room left is named as the
// cause, since the imaging tool then often says nothing.
std::string imaging_failure_text(std::string_view exit_code, std::string_view last_log_line,
                                 std::uint64_t results_room);

// The image and map of the disk the rescue serves, in the results folder (an earlier pair of the
// disk's identity under a name it had before, if it has none under its name now); none for an image
// source, a results folder other than the rescue's, or a disk without a record or a name.
struct ImagingNames {
    std::string name;
    std::filesystem::path image_path;
    std::filesystem::path map_path;
};

}  // namespace apps
