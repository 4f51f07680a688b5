// A picture handed to the UI: 8-bit red, green, blue, alpha (straight), rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

namespace apps {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const RgbaImage&) const = default;
};

}  // namespace apps
