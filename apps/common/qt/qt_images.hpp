// Conversions between Qt's images and the RGBA pictures the UI is handed.
#pragma once

#include <QImage>

#include "apps/common/rgba_image.hpp"

namespace apps {

// Straight alpha; when every alpha byte is 0 the picture is taken as opaque.
RgbaImage rgba_from_qimage(const QImage& image);

}  // namespace apps
