// Reading back the imaging map file that the guest's imaging job keeps beside the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "apps/common/guest/mount_options.hpp"

namespace apps {

// The map's status line and blocks; none when the text holds no status line or a line does
// not read.
std::optional<ImagingMap> parse_imaging_map(std::string_view text);
std::optional<ImagingMap> read_imaging_map_file(const std::filesystem::path& path);
// Bytes of the blocks in one state.
std::uint64_t imaging_bytes_in(const ImagingMap& map, ImagingBlockState state);

}  // namespace apps
