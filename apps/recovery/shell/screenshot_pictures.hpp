// The sample pictures of the screenshot scenes, drawn once per run: most scenes show the same
// thumbnails and preview, and drawing them again for every scene cost more than the scene.
#pragma once

#include <QImage>

#include <cstdint>

namespace apps {

// compose_demo_image's picture `variant` at `width` × `height`, kept after its first use.
QImage demo_picture(std::uint32_t variant, int width, int height);

}  // namespace apps
