// The one application object of the shell's test program: a GUI application on the offscreen
// platform, made on first use.
#pragma once

#include <stdlib.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace apps::testing {

inline QGuiApplication& test_app() {
    static int argc = 1;
    static char name[] = "recovery_shell_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Never destroyed: a GUI application torn down among the exit handlers outlives the
    // toolkit's own globals.
    static auto* app = new QGuiApplication(argc, argv);
    return *app;
}

// Runs the UI thread's events until `done` holds; false when it did not within the time.
inline bool settle(const std::function<bool()>& done,
                   std::chrono::milliseconds within = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace apps::testing
