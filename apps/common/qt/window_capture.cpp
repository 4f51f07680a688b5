/*
 * Saves a window's rendered content to a file and, independently of that, computes synthetic
 * landscapes pixel by pixel. A landscape depends on nothing but its variant and size, so sample
 * data can ask for the same picture again. Each pixel is water, near ridge, far ridge or sky,
 * decided by its height in the picture and by sine curves that the variant shifts.
 */
#include "apps/common/qt/window_capture.hpp"

#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QQuickWindow>

#include <algorithm>
#include <array>
#include <cmath>

namespace apps {

namespace {

struct Rgb {
    int r, g, b;
};

struct DemoPalette {
    Rgb sky_top, horizon, land, water;
};

constexpr std::array<DemoPalette, 4> kPalettes = {{
    {{36, 98, 168}, {168, 210, 240}, {52, 78, 96}, {28, 86, 128}},
    {{214, 118, 72}, {248, 206, 148}, {68, 56, 82}, {44, 62, 88}},
    {{48, 116, 152}, {186, 224, 232}, {62, 92, 68}, {38, 94, 108}},
    {{58, 82, 134}, {192, 206, 232}, {74, 82, 98}, {46, 64, 92}},
}};

// Keeps a sum within a byte; without the clamp, the later cast to uchar would turn -3 into 253.
int channel(int value) {
    return std::clamp(value, 0, 255);
}

}  // namespace

std::expected<void, QString> capture_window(QQuickWindow& window, const QString& path) {
    QImage picture = window.grabWindow().convertToFormat(QImage::Format_RGB888);
    if (picture.isNull()) picture = QImage(1, 1, QImage::Format_RGB888);
    // The result is not checked here; a folder that could not be made shows up below as the
    // writer's error.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImageWriter writer(path);
    // zlib's fastest level: a scene's picture is a few hundred KiB larger and written many times faster.
    writer.setCompression(1);
    if (!writer.write(picture))
        return std::unexpected(QStringLiteral("save PNG %1: %2").arg(path, writer.errorString()));
    return {};
}

QImage compose_demo_image(std::uint32_t variant, int width, int height) {
    if (width <= 0 || height <= 0) return {};
    QImage picture(width, height, QImage::Format_RGB888);
    const DemoPalette& p = kPalettes[variant % 4];
    // The phase of the curves. Variants 0 and 4 share a palette, but their phases of 0 and 5.48
    // give them different outlines.
    const float u = static_cast<float>(variant) * 1.37f;
    const float h = static_cast<float>(height);
    const float w = static_cast<float>(width);
    for (int y = 0; y < picture.height(); ++y) {
        // Each row is fetched through scanLine because QImage pads rows to four bytes: at width 5
        // a row takes 16 bytes, not 15.
        auto* row = picture.scanLine(y);
        const float e = static_cast<float>(y) / h;
        for (int x = 0; x < picture.width(); ++x) {
            const float q = static_cast<float>(x) / w;
            Rgb c{};
            // e is 0 in the top row and grows downwards, so water fills the part below 0.68. At e
            // = 0.8, f is 0.375 and the water's red gains 6 (18 * 0.375, truncated) before the
            // ripple.
            if (e > 0.68f) {
                const float f = std::clamp((e - 0.68f) / 0.32f, 0.0f, 1.0f);
                // The ripple lies between -6 and 6 and is added equally to all three channels, so
                // it changes the brightness and hardly the hue.
                const int r = static_cast<int>(std::sin(34 * q + 90 * e + u) * 6);
                c = {channel(p.water.r + static_cast<int>(18 * f) + r),
                     channel(p.water.g + static_cast<int>(22 * f) + r),
                     channel(p.water.b + static_cast<int>(20 * f) + r)};
            } else {
                // t reaches 1 at the waterline. Halfway there, at e = 0.34, the first palette's
                // red is 36 + (168 - 36) * 0.5 = 102.
                const float t = std::min(e / 0.68f, 1.0f);
                auto mix = [t](int top, int horizon) {
                    return channel(static_cast<int>(static_cast<float>(top) +
                                                    static_cast<float>(horizon - top) * t));
                };
                // The near ridge is tested first so that it covers the far one. Its line stays
                // within 0.48 to 0.68, so it never dips below the waterline.
                if (e > 0.58f + 0.07f * std::sin(7.5f * q - 0.7f * u) + 0.03f * std::sin(17 * q)) {
                    c = {std::max(p.land.r - 14, 0), std::max(p.land.g - 12, 0),
                         std::max(p.land.b - 10, 0)};
                } else if (e >
                           0.48f + 0.1f * std::sin(5.2f * q + u) + 0.04f * std::cos(13 * q - u)) {
                    // Averaging with the horizon colour makes the far ridge paler: red is 110 in
                    // the first palette, against 38 for the near ridge.
                    c = {(p.land.r + p.horizon.r) / 2, (p.land.g + p.horizon.g) / 2,
                         (p.land.b + p.horizon.b) / 2};
                } else {
                    c = {mix(p.sky_top.r, p.horizon.r), mix(p.sky_top.g, p.horizon.g),
                         mix(p.sky_top.b, p.horizon.b)};
                }
            }
            row[3 * x] = static_cast<uchar>(c.r);
            row[3 * x + 1] = static_cast<uchar>(c.g);
            row[3 * x + 2] = static_cast<uchar>(c.b);
        }
    }
    return picture;
}

}  // namespace apps
