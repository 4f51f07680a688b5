// Test support: one application object for the whole test program.
#pragma once

#include <QGuiApplication>

#include <memory>

namespace apps::testing {

// Offscreen unless the caller chose a platform.
inline QGuiApplication& qt_app() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "apps_common_qt_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
}

}  // namespace apps::testing
