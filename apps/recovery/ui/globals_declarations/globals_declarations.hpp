// The types of "Kestrelvane.Globals" as QML's tooling sees them. The application registers them
// at run time (ui_globals.cpp: the singletons are one engine's objects); these declarations only
// let the build write the module's qmldir and type description, so qmllint can check the QML that
// uses them. Keep the two lists the same.
#pragma once

#include <QObject>
#include <QtQml/qqml.h>

#include "apps/recovery/ui/backend/app_info.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/main_window_rows.hpp"
#include "apps/recovery/ui/backend/palette.hpp"
#include "apps/recovery/ui/backend/theme.hpp"
#include "apps/recovery/ui/backend/translator.hpp"

namespace apps::qml_declarations {

struct TranslatorDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Translator)
    QML_NAMED_ELEMENT(Translator)
    QML_SINGLETON
};
struct AppInfoDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::AppInfo)
    QML_NAMED_ELEMENT(AppInfo)
    QML_SINGLETON
};
struct PaletteDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Palette)
    QML_NAMED_ELEMENT(Palette)
    QML_SINGLETON
};
struct FeedbackDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Feedback)
    QML_NAMED_ELEMENT(Feedback)
    QML_SINGLETON
};
struct ThemeDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::Theme)
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
};
struct MainWindowDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::MainWindow)
    QML_NAMED_ELEMENT(MainWindow)
    QML_SINGLETON
};
struct FileRowsModelDeclaration {
    Q_GADGET
    QML_FOREIGN(apps::FileRowsModel)
    QML_NAMED_ELEMENT(FileRowsModel)
    QML_UNCREATABLE("rows come from the application")
};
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
