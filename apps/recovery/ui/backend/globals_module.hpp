// The types of "Kestrelvane.Globals": Qt's module tooling registers them from these declarations
// and writes the module's type description from them too. A singleton is the global of the engine
// that asks for it (attach_ui_globals gives every engine its own set).
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqml.h>

#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/main_window_rows.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

namespace apps::qml_declarations {

// The engine keeps its globals, so its singletons are not the engine's to delete.
template <typename T, T UiGlobals::*member>
T* engine_global(QQmlEngine* engine) {
    // Points into the set belonging to this engine, so the result is valid only while that set
    // lives. The engine must already have its set attached.
    T* object = &(ui_globals_of(*engine).*member);
    // The object is a member of UiGlobals, not an allocation of its own, so a delete by the engine
    // would be undefined behaviour.
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
}

// Registers a class from outside: QML_FOREIGN names the type, so Translator itself carries no QML
// macros. The other singleton declarations follow the same pattern.
struct TranslatorDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Translator)
    QML_NAMED_ELEMENT(Translator)
    QML_SINGLETON

  public:
    // Qt finds this factory by its name and signature and calls it when an engine first needs the
    // singleton; the unused second parameter has to stay.
    static Translator* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<Translator, &UiGlobals::translator>(engine);
    }
};
struct AppInfoDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::AppInfo)
    QML_NAMED_ELEMENT(AppInfo)
    QML_SINGLETON

  public:
    // The member pointer picks the global at compile time, and one of the wrong type does not
    // build.
    static AppInfo* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<AppInfo, &UiGlobals::app_info>(engine);
    }
};
struct PaletteDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Palette)
    QML_NAMED_ELEMENT(Palette)
    QML_SINGLETON

  public:
    static Palette* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<Palette, &UiGlobals::palette>(engine);
    }
};
struct SizesDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Sizes)
    QML_NAMED_ELEMENT(Sizes)
    QML_SINGLETON

  public:
    static Sizes* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<Sizes, &UiGlobals::sizes>(engine);
    }
};
struct FeedbackDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Feedback)
    QML_NAMED_ELEMENT(Feedback)
    QML_SINGLETON

  public:
    // QML gets the very object that C++ reaches as UiGlobals::feedback, so both sides see the same
    // state and signals.
    static Feedback* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<Feedback, &UiGlobals::feedback>(engine);
    }
};
struct ThemeDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Theme)
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON

  public:
    static Theme* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<Theme, &UiGlobals::theme>(engine);
    }
};
struct MainWindowDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::MainWindow)
    QML_NAMED_ELEMENT(MainWindow)
    QML_SINGLETON

  public:
    // Nothing is constructed here: the window contract exists before QML first asks for it.
    static MainWindow* create(QQmlEngine* engine, QJSEngine*) {
        return engine_global<MainWindow, &UiGlobals::main_window>(engine);
    }
};
// QML may name this type and use instances it is handed, but an attempt to create one fails with
// the text given. That is why there is no create() here.
struct FileRowsModelDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::FileRowsModel)
    QML_NAMED_ELEMENT(FileRowsModel)
    QML_UNCREATABLE("rows come from the application")
};
// Uncreatable in the same way, as are the two list models after it.
struct DiskListModelDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::DiskListModel)
    QML_NAMED_ELEMENT(DiskListModel)
    QML_UNCREATABLE("rows come from the application")
};
struct SideListModelDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::SideListModel)
    QML_NAMED_ELEMENT(SideListModel)
    QML_UNCREATABLE("rows come from the application")
};
struct CaptionListModelDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::CaptionListModel)
    QML_NAMED_ELEMENT(CaptionListModel)
    QML_UNCREATABLE("rows come from the application")
};

}  // namespace apps::qml_declarations
