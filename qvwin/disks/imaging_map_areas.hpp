// The areas of a disk image that its imaging pass could not read, from the imaging map kept
// beside it ("name.img" and "name.map"). The image holds zeros there, not the disk's bytes, so
// reads of them fail as they failed on the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvwin {

// [begin, end) in bytes from the image's start.
struct UnreadArea {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const UnreadArea&) const = default;
};

// Every block not marked finished, merged, sorted and clipped to the image. The map must read
// whole: a status line, then blocks in a known state that follow one another from 0 to at least
// image_size. Anything else is an error that names what does not read.
std::expected<std::vector<UnreadArea>, std::string> parse_imaging_map_areas(
    std::string_view text, std::uint64_t image_size);
// The map beside an image named "*.img"; no areas when there is no such map.
std::expected<std::vector<UnreadArea>, std::string> read_imaging_map_areas(
    const std::string& image_path, std::uint64_t image_size);
// Whether [offset, offset + length) touches an area (areas sorted, as parsed).
bool touches_unread_area(const std::vector<UnreadArea>& areas, std::uint64_t offset,
                         std::uint64_t length);

}  // namespace qvwin
