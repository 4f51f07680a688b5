// An imaging map beside a disk image, as the image's reader takes it: the areas it yields are
// sorted, apart and inside the image. The first eight bytes give the image's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qvwin/disks/imaging_map_areas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t image_size = 0;
    std::memcpy(&image_size, data, 8);
    std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
    auto areas = qvwin::parse_imaging_map_areas(text, image_size);
    if (!areas) return 0;
    std::uint64_t end = 0;
    for (const qvwin::UnreadArea& area : *areas) {
        if (area.begin >= area.end || area.begin < end || area.end > image_size) __builtin_trap();
        if (!qvwin::touches_unread_area(*areas, area.begin, area.end - area.begin)) __builtin_trap();
        end = area.end;
    }
    return 0;
}
