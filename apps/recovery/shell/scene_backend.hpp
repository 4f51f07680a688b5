// Which scene graph back end draws the window. Where the only OpenGL is a rasterizer running on
// the processor (no graphics card or no driver for it: a virtual machine, a rescue system, a
// virtual display), every OpenGL frame is the whole window drawn by the processor; Qt Quick's
// software back end repaints only what changed, so a click or a new thumbnail costs a tile's
// pixels, not the window's. With a graphics card nothing changes.
#pragma once

#include <string_view>

namespace apps {

// True for the OpenGL renderer names of the rasterizers that run on the processor.
bool processor_rasterizer(std::string_view gl_renderer);

// After the application object and before the first window: the software back end where the
// window would be drawn through a processor's rasterizer. A back end named in the environment
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is left as named.
void choose_scene_backend();

}  // namespace apps
