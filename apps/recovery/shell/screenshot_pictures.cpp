#include "apps/recovery/shell/screenshot_pictures.hpp"

#include <map>
#include <tuple>

#include "apps/common/qt/window_capture.hpp"

namespace apps {

QImage demo_picture(std::uint32_t variant, int width, int height) {
    // Only the UI thread builds scenes.
    static std::map<std::tuple<std::uint32_t, int, int>, QImage> drawn;
    auto [at, added] = drawn.try_emplace({variant, width, height});
    if (added) at->second = compose_demo_image(variant, width, height);
    return at->second;  // shared, not copied
}

}  // namespace apps
