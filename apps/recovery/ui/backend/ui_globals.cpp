#include "apps/recovery/ui/backend/ui_globals.hpp"

#include <QQmlEngine>
#include <mutex>

#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/image_providers.hpp"
#include "apps/recovery/ui/backend/window_image_providers.hpp"

namespace apps {

namespace {

constexpr const char* kGlobalsProperty = "kestrelvaneUiGlobals";

UiGlobals& globals_of(QQmlEngine& engine) {
    auto* globals = engine.property(kGlobalsProperty).value<UiGlobals*>();
    Q_ASSERT(globals);
    return *globals;
}

template <typename T, T UiGlobals::*member>
void register_global(const char* name) {
    qmlRegisterSingletonType<T>(
        "Kestrelvane.Globals", 1, 0, name, [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            T* object = &(globals_of(*engine).*member);
            QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
            return object;
        });
}

void register_types() {
    register_global<Translator, &UiGlobals::translator>("Translator");
    register_global<AppInfo, &UiGlobals::app_info>("AppInfo");
    register_global<Palette, &UiGlobals::palette>("Palette");
    register_global<Feedback, &UiGlobals::feedback>("Feedback");
    register_global<Theme, &UiGlobals::theme>("Theme");
    register_global<MainWindow, &UiGlobals::main_window>("MainWindow");
    qmlRegisterUncreatableType<FileRowsModel>("Kestrelvane.Globals", 1, 0, "FileRowsModel",
                                              "rows come from the application");
    qmlRegisterUncreatableType<DiskListModel>("Kestrelvane.Globals", 1, 0, "DiskListModel",
                                              "rows come from the application");
    qmlRegisterUncreatableType<SideListModel>("Kestrelvane.Globals", 1, 0, "SideListModel",
                                              "rows come from the application");
    qmlRegisterUncreatableType<CaptionListModel>("Kestrelvane.Globals", 1, 0, "CaptionListModel",
                                                 "rows come from the application");
}

}  // namespace

UiGlobals& attach_ui_globals(QQmlEngine& engine) {
    static std::once_flag registered;
    std::call_once(registered, register_types);
    auto* globals = new UiGlobals(&engine);
    engine.setProperty(kGlobalsProperty, QVariant::fromValue(globals));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QStringLiteral("icon"), new IconImageProvider);
    engine.addImageProvider(QStringLiteral("filetype"),
                            new FileTypeImageProvider(globals->app_info));
    engine.addImageProvider(QStringLiteral("thumbnail"), new ThumbnailImageProvider);
    engine.addImageProvider(QStringLiteral("rowthumb"),
                            new RowThumbnailProvider(globals->main_window));
    engine.addImageProvider(QStringLiteral("preview"),
                            new PreviewImageProvider(globals->main_window));
    return *globals;
}

Translator& translator_global(QQmlEngine& engine) {
    return globals_of(engine).translator;
}
AppInfo& app_info_global(QQmlEngine& engine) {
    return globals_of(engine).app_info;
}
Palette& palette_global(QQmlEngine& engine) {
    return globals_of(engine).palette;
}
Feedback& feedback_global(QQmlEngine& engine) {
    return globals_of(engine).feedback;
}

MainWindow& main_window_of(QQmlEngine& engine) {
    return globals_of(engine).main_window;
}

}  // namespace apps
