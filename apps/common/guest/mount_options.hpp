// Read-only mounts of a damaged volume: the fixed, ever more tolerant attempts per file-system
// type; and which disk-imaging pass runs next, from the imaging map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apps {

struct MountAttempt {
    std::string fstype;
    std::string options;
    std::string description;
    bool operator==(const MountAttempt&) const = default;
};

std::string mount_fs_type(std::string_view type);
std::vector<MountAttempt> mount_options_for(std::string_view type);

// The imaging map file as read back: its status line and its blocks.
enum class ImagingBlockState : std::uint8_t {
    NotTried = 0,
    NotTrimmed = 1,
    NotScraped = 2,
    BadSector = 3,
    Finished = 4
};
struct ImagingBlock {
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    ImagingBlockState state = ImagingBlockState::NotTried;
};
struct ImagingMap {
    std::uint64_t current_position = 0;
    char current_status = '?';
    std::uint32_t current_pass = 1;
    std::vector<ImagingBlock> blocks;
};

// "fast", "scrape", or none when everything is copied.
std::optional<std::string> next_imaging_preset(const std::optional<ImagingMap>& map);
// Whether the map's last pass stopped in its fast phases (copying or trimming) and left areas it
// gave up on in large reads, as when the disk dropped out: the next fast pass reads those again
// in large reads rather than leaving them to the sector-by-sector pass.
bool imaging_fast_pass_interrupted(const ImagingMap& map);

}  // namespace apps
