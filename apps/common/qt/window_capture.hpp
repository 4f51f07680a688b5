// Pictures for the screenshot mode: a top-level window's content saved as an RGB PNG file, and
// the synthetic landscapes that stand in for photos in the sample data.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <expected>

class QQuickWindow;

namespace apps {

// The window's rendered content as it is now, written to `path` (its folder is created).
std::expected<void, QString> capture_window(QQuickWindow& window, const QString& path);

// Picture number `variant` of the sample landscapes: the palette is variant mod 4, the shapes
// shift with the variant.
QImage compose_demo_image(std::uint32_t variant, int width, int height);

}  // namespace apps
