/*
 * Ties one set of globals to a QML engine by keeping a pointer to it in a dynamic property of that
 * engine. attach_ui_globals creates the set and registers the image providers; the accessors find
 * it again through ui_globals_of, so attaching has to come first.
 */
#include "apps/recovery/ui/backend/ui_globals.hpp"

#include <QQmlEngine>
#include <mutex>

#include "apps/recovery/ui/backend/image_providers.hpp"
#include "apps/recovery/ui/backend/window_image_providers.hpp"

// Written by Qt's module tooling from the declarations in globals_module.hpp.
void qml_register_types_Kestrelvane_Globals();

namespace apps {

namespace {

constexpr const char* kGlobalsProperty = "kestrelvaneUiGlobals";

}  // namespace

UiGlobals& ui_globals_of(QQmlEngine& engine) {
    // Without the property the conversion yields a null pointer, which the assertion catches in
    // debug builds.
    auto* globals = engine.property(kGlobalsProperty).value<UiGlobals*>();
    Q_ASSERT(globals);
    return *globals;
}

UiGlobals& attach_ui_globals(QQmlEngine& engine) {
    static std::once_flag registered;
    // Type registration is process-wide, so attaching a further engine must not repeat it.
    std::call_once(registered, qml_register_types_Kestrelvane_Globals);
    auto* globals = new UiGlobals(&engine);
    engine.setProperty(kGlobalsProperty, QVariant::fromValue(globals));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QStringLiteral("icon"), new IconImageProvider);
    engine.addImageProvider(QStringLiteral("filetype"),
                            new FileTypeImageProvider(globals->app_info));
    engine.addImageProvider(QStringLiteral("thumbnail"), new ThumbnailImageProvider);
    // The engine takes ownership of the provider, which keeps a reference to main_window; globals
    // must therefore exist before it.
    engine.addImageProvider(QStringLiteral("rowthumb"),
                            new RowThumbnailProvider(globals->main_window));
    engine.addImageProvider(QStringLiteral("preview"),
                            new PreviewImageProvider(globals->main_window));
    return *globals;
}

Translator& translator_global(QQmlEngine& engine) {
    return ui_globals_of(engine).translator;
}
AppInfo& app_info_global(QQmlEngine& engine) {
    return ui_globals_of(engine).app_info;
}
Palette& palette_global(QQmlEngine& engine) {
    return ui_globals_of(engine).palette;
}
Feedback& feedback_global(QQmlEngine& engine) {
    return ui_globals_of(engine).feedback;
}

MainWindow& main_window_of(QQmlEngine& engine) {
    return ui_globals_of(engine).main_window;
}

}  // namespace apps
