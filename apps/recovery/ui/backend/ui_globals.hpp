// The UI globals of one window (one QML engine) and the window's contract object: created with the
// engine, reachable from QML as singletons of "Kestrelvane.Globals" and from the application
// through the accessors. QtQuick has a type of its own named Palette, so QML reaches that global
// through a qualified import: `import Kestrelvane.Globals as Globals` and then
// `Globals.Palette.fontFamily`.
#pragma once

#include <QObject>

#include "apps/recovery/ui/backend/app_info.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/palette.hpp"
#include "apps/recovery/ui/backend/sizes.hpp"
#include "apps/recovery/ui/backend/theme.hpp"
#include "apps/recovery/ui/backend/translator.hpp"

class QQmlEngine;

namespace apps {

class UiGlobals : public QObject {
    Q_OBJECT

  public:
    explicit UiGlobals(QObject* parent = nullptr) : QObject(parent) {}
    Translator translator;
    AppInfo app_info;
    Palette palette;
    Sizes sizes;
    Feedback feedback;
    Theme theme;
    MainWindow main_window;
};

// Gives the engine its globals, image providers and the widgets' import path. Call before
// loading any QML; the globals live as long as the engine.
UiGlobals& attach_ui_globals(QQmlEngine& engine);
// The globals attach_ui_globals gave the engine.
UiGlobals& ui_globals_of(QQmlEngine& engine);

Translator& translator_global(QQmlEngine& engine);
AppInfo& app_info_global(QQmlEngine& engine);
Palette& palette_global(QQmlEngine& engine);
Feedback& feedback_global(QQmlEngine& engine);
MainWindow& main_window_of(QQmlEngine& engine);

}  // namespace apps
