/*
 * Copies pixels between QImage and RgbaImage, both as four bytes per pixel with straight alpha.
 */
#include "apps/common/qt/qt_images.hpp"

#include <cstring>

namespace apps {

RgbaImage rgba_from_qimage(const QImage& image) {
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(rgba.width());
    out.height = static_cast<std::uint32_t>(rgba.height());
    std::size_t row_bytes = static_cast<std::size_t>(out.width) * 4;
    out.pixels.resize(row_bytes * out.height);
    // Goes row by row, as Qt's rows need not lie exactly row_bytes apart.
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + y * row_bytes, rgba.constScanLine(static_cast<int>(y)),
                    row_bytes);
    bool any_alpha = false;
    // Alpha is the fourth byte of a pixel, hence the start at 3; the search ends at the first one
    // that isn't 0.
    for (std::size_t i = 3; i < out.pixels.size() && !any_alpha; i += 4)
        any_alpha = out.pixels[i] != 0;
    if (!any_alpha) {
        for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    }
    return out;
}

}  // namespace apps

namespace apps {

QImage qimage_from_rgba(const RgbaImage& image) {
    if (image.empty()) return {};
    QImage view(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
    // The view only borrows the caller's pixels; the copy owns its own and may outlive them.
    return view.copy();
}

}  // namespace apps
