/*
 * Measures how readable each text in a window is, from a grabbed frame of it. The layout walk
 * supplies the texts in sight with their boxes and opacity, and the frame supplies the surface
 * colour behind each box. The text's own colour is blended over that surface, and the ratio of the
 * two is held against the bound for its size and weight. Texts that fall short become one line
 * each.
 */
#include "apps/recovery/shell/tests/layout/contrast_walk.hpp"

#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "apps/recovery/shell/tests/layout/layout_walk.hpp"

namespace apps::testing {

namespace {

// Undoes the sRGB curve for one 0 to 255 channel, giving linear light from 0 to 1: 128 becomes
// about 0.216, not 0.5.
double channel(double value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

QColor over(const QColor& top, double alpha, const QColor& below) {
    auto mix = [alpha](int t, int b) { return static_cast<int>(std::lround(alpha * t + (1 - alpha) * b)); };
    return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()), mix(top.blue(), below.blue()));
}

// The differences of the three channels are summed, so 7 off in each (21) is near and 8 off in
// each (24) is not.
bool near(QRgb a, const QColor& b) {
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue()) < 24;
}

bool enabled_all_the_way(const QQuickItem* item) {
    for (; item != nullptr; item = item->parentItem())
        if (!item->isEnabled()) return false;
    return true;
}

// The colour most pixels of the box have, leaving out those near the text's own colour: the ink
// of the glyphs is that colour or a blend towards it, the surface behind is one colour. The frame
// is 32-bit RGB.
QColor colour_behind(const QImage& frame, const QRectF& box, double scale, const QColor& ink) {
    // Growing to whole pixels and clipping to the frame keeps the scan line reads below inside the
    // image.
    const QRect pixels = QRectF(box.x() * scale, box.y() * scale, box.width() * scale,
                                box.height() * scale).toAlignedRect().intersected(frame.rect());
    const QColor ink_rgb = ink.toRgb();
    std::map<QRgb, int> counts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            // The top byte is forced opaque so that equal colours share one key.
            const QRgb pixel = line[x] | 0xFF000000u;
            if (!near(pixel, ink_rgb)) ++counts[pixel];
        }
    }
    QRgb most = 0;
    int most_count = -1;
    for (const auto& [rgb, count] : counts)
        if (count > most_count) {
            most = rgb;
            most_count = count;
        }
    // An invalid colour means no pixel was counted, and the caller then skips the text.
    return most_count < 0 ? QColor() : QColor::fromRgb(most);
}

std::string hex(const QColor& c) { return c.name(QColor::HexRgb).toUpper().toStdString(); }

}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double contrast_needed(double pixel_size, int weight) {
    const bool large = pixel_size >= 24 - 0.01 || (weight >= QFont::Bold && pixel_size >= 18.66);
    return large ? 3.0 : 4.5;
}

std::vector<std::string> contrast_faults(QQuickWindow& window, const QImage& grabbed) {
    const QImage frame = grabbed.convertToFormat(QImage::Format_RGB32);
    // Boxes are in window units, the frame in its own pixels: a window 800 wide grabbed 1600 wide
    // gives 2.
    const double scale = static_cast<double>(frame.width()) / window.width();
    std::vector<std::string> faults;
    for (const TextInSight& text : text_boxes_in_sight(window)) {
        if (!enabled_all_the_way(text.item)) continue;
        const QColor colour = text.item->property("color").value<QColor>();
        const double alpha = colour.alphaF() * text.opacity;
        if (alpha < 0.01) continue;
        const QColor behind = colour_behind(frame, text.box, scale, colour);
        if (!behind.isValid()) continue;
        // Black at half opacity on white is judged as grey 128, about 3.95:1, not 21:1.
        const QColor ink = over(colour, alpha, behind);
        const QFont font = text.item->property("font").value<QFont>();
        // A font set in points has no pixel size, so 12 pt counts as 16 px.
        const double size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96 / 72;
        const double ratio = contrast_ratio(ink, behind);
        // The tiny margin keeps rounding from failing a ratio that equals its bound.
        if (ratio + 1e-9 >= contrast_needed(size, font.weight())) continue;
        char line[160];
        std::snprintf(line, sizeof line, "%.2f:1 (%s on %s, %.1f px) ", ratio, hex(ink).c_str(),
                      hex(behind).c_str(), size);
        const QRectF& b = text.box;
        faults.push_back(line + ("\"" + text.item->property("text").toString().left(40).toStdString() +
                                 "\" " + text.item->objectName().toStdString() + " at " +
                                 std::to_string(std::lround(b.x())) + "," +
                                 std::to_string(std::lround(b.y()))));
    }
    return faults;
}

}  // namespace apps::testing
