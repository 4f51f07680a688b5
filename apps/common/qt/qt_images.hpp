// Conversions between Qt's images and the RGBA pictures the UI is handed.
#pragma once

#include <QImage>

#include "apps/common/base/rgba_image.hpp"

namespace apps {

// Straight alpha; when every alpha byte is 0 the picture is taken as opaque.
RgbaImage rgba_from_qimage(const QImage& image);
// A deep copy in Qt's straight-alpha RGBA format; the null image for an empty picture.
QImage qimage_from_rgba(const RgbaImage& image);

}  // namespace apps
