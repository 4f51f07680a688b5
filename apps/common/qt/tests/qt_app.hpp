// Test support: one offscreen application object for the whole test program.
#pragma once

#include <QGuiApplication>

#include <memory>

namespace apps::testing {

inline QGuiApplication& qt_app() {
    static int argc = 1;
    static char name[] = "apps_common_qt_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
}

}  // namespace apps::testing
