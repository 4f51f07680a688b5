// The imaging map the recovery app reads back beside an image: parsed, then summed by state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/recovery/worker/imaging_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto map = apps::parse_imaging_map(text);
    if (!map) return 0;
    for (auto state : {apps::ImagingBlockState::NotTried, apps::ImagingBlockState::NotTrimmed,
                       apps::ImagingBlockState::NotScraped, apps::ImagingBlockState::BadSector,
                       apps::ImagingBlockState::Finished})
        (void)apps::imaging_bytes_in(*map, state);
    return 0;
}
