// Pictures decoded in this process: the previews' and the grid's, and the thumbnail maker's
// on its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "apps/common/base/rgba_image.hpp"
#include "apps/common/qt/compact_picture.hpp"
#include "apps/common/qt/thumbnails.hpp"

namespace apps {

// Larger pictures are neither read whole nor decoded.
inline constexpr std::uint64_t kPicturePreviewMaxBytes = 12582912;

// The size that fits the picture into the box, enlarging small pictures.
PictureSize fitted_size(PictureSize picture, int box_width, int box_height);
// The picture in `bytes` fitted into the box; none when it is no picture this process decodes.
std::optional<RgbaImage> decode_thumbnail(const std::vector<std::uint8_t>& bytes,
                                          std::uint32_t max_width, std::uint32_t max_height);
// A list thumbnail as the cache keeps it: encoded, since up to 2000 of them stay in memory.
CompactPicture cached_thumbnail(const RgbaImage& picture);

}  // namespace apps
