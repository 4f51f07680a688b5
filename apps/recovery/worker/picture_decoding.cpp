/*
 * Turns the bytes of a picture file into pixels fitted to a box, and pixels into the compact form
 * the thumbnail cache holds. The decoder calls back with the picture's own size, and the fitting
 * rule answers with the size to produce.
 */
#include "apps/recovery/worker/picture_decoding.hpp"

#include <algorithm>
#include <cmath>

#include <QImage>

namespace apps {

PictureSize fitted_size(PictureSize picture, int box_width, int box_height) {
    if (picture.width <= 0 || picture.height <= 0) return {};
    // The smaller ratio wins so both sides fit: 4000x3000 in a 1600x1000 box gives min(0.4,
    // 0.333), so 1333x1000.
    double factor = std::min(static_cast<double>(box_width) / picture.width,
                             static_cast<double>(box_height) / picture.height);
    auto side = [factor](int length) {
        // A very thin picture keeps at least one pixel: 10000x2 in 100x100 has factor 0.01, and
        // its height 0.02 would round to 0.
        return std::max(1, static_cast<int>(std::lround(length * factor)));
    };
    return {side(picture.width), side(picture.height)};
}

std::optional<RgbaImage> decode_thumbnail(const std::vector<std::uint8_t>& bytes,
                                          std::uint32_t max_width, std::uint32_t max_height) {
    // Capped while still unsigned, so a huge limit cannot turn negative in the cast.
    int width = static_cast<int>(std::min<std::uint32_t>(max_width, kMaxDecodeSide));
    int height = static_cast<int>(std::min<std::uint32_t>(max_height, kMaxDecodeSide));
    return decode_image_rgba_sized(bytes, [=](PictureSize picture) {
        return fitted_size(picture, width, height);
    });
}


CompactPicture cached_thumbnail(const RgbaImage& picture) {
    if (picture.empty()) return {};
    // The view borrows the pixels without copying, four bytes each with no row padding, so the
    // picture must outlive it.
    const QImage view(picture.pixels.data(), static_cast<int>(picture.width),
                      static_cast<int>(picture.height), static_cast<qsizetype>(picture.width) * 4,
                      QImage::Format_RGBA8888);
    return CompactPicture::encode(view);
}

}  // namespace apps
