// Picture bytes from a disk, decoded as a thumbnail is: the size checks come before any
// decoding, so a small file declaring huge dimensions allocates nothing big.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "apps/common/qt/thumbnails.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto picture = apps::decode_image_rgba_sized(
        std::span<const std::uint8_t>(data, size), [](apps::PictureSize declared) {
            if (declared.width > apps::kMaxDecodeSide || declared.height > apps::kMaxDecodeSide)
                __builtin_trap();  // refused before it is asked for a size
            return apps::PictureSize{std::min(declared.width, 64), std::min(declared.height, 64)};
        });
    if (picture && (picture->width > 64u || picture->height > 64u)) __builtin_trap();
    return 0;
}
