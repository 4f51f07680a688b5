#include "apps/recovery/shell/scene_backend.hpp"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

#include <array>

namespace apps {

namespace {

// The names start so: Mesa's llvmpipe, softpipe and swrast, OpenSWR, Windows' own OpenGL 1.1.
constexpr std::array<std::string_view, 5> kRasterizerStarts = {"llvmpipe", "softpipe", "Software Rasterizer",
                                                              "SWR ", "GDI Generic"};
// Windows' software adapter, also behind OpenGL on Direct3D 12.
constexpr std::string_view kBasicRenderDriver = "Microsoft Basic Render Driver";

bool environment_names_backend() {
    return !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
}

// The renderer of a context made as the window's would be; empty when none can be made.
QByteArray opengl_renderer() {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    QByteArray renderer = name ? QByteArray(name) : QByteArray();
    context.doneCurrent();
    return renderer;
}

}  // namespace

bool processor_rasterizer(std::string_view gl_renderer) {
    for (std::string_view start : kRasterizerStarts)
        if (gl_renderer.starts_with(start)) return true;
    return gl_renderer.find(kBasicRenderDriver) != std::string_view::npos;
}

void choose_scene_backend() {
    if (environment_names_backend()) return;
    // Only an OpenGL window is drawn through the rasterizer asked about; a platform without
    // OpenGL (offscreen) gets the software back end from Qt itself.
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL) return;
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    const QByteArray renderer = opengl_renderer();
    if (processor_rasterizer(std::string_view(renderer.constData(), static_cast<std::size_t>(renderer.size()))))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace apps
