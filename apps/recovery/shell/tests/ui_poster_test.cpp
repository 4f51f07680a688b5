// Updates from other threads reach the window in order, and none after the poster shut down.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <thread>
#include <vector>

#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/ui/main_window.hpp"

namespace apps {
namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "recovery_shell_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

TEST(UiPoster, UpdatesFromThreadsApplyInOrderAndSetOnlyTheirSlots) {
    app();
    MainWindow window;
    UiPoster poster(window);
    std::vector<int> seen;
    std::thread worker([handle = poster.handle(), &seen] {
        for (int i = 0; i < 100; ++i)
            handle.post([i, &seen](MainWindow& w) {
                seen.push_back(i);
                w.set_scan_progress(i / 100.0);
            });
        handle.post([](MainWindow& w) { w.set_scan_title(QStringLiteral("扫描中")); });
    });
    worker.join();
    EXPECT_TRUE(seen.empty());  // nothing runs off the UI thread
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_DOUBLE_EQ(window.scan_progress(), 0.99);
    EXPECT_EQ(window.scan_title(), QStringLiteral("扫描中"));
    EXPECT_EQ(window.page(), 0);
    EXPECT_EQ(window.selected_disk(), -1);
    EXPECT_TRUE(window.scan_status().isEmpty());
}

TEST(UiPoster, UpdatesAfterShutDownAreDropped) {
    app();
    UiPoster::Handle late = [] {
        auto window = std::make_unique<MainWindow>();
        UiPoster poster(*window);
        UiPoster::Handle handle = poster.handle();
        handle.post([](MainWindow& w) { w.set_page(2); });  // queued, never applied
        poster.shut_down();
        handle.post([](MainWindow& w) { w.set_page(1); });
        window.reset();
        return handle;
    }();
    // The poster and the window are gone: a thread posting now does nothing.
    std::thread([late] { late.post([](MainWindow& w) { w.set_page(1); }); }).join();
    QCoreApplication::processEvents();
    SUCCEED();
}

}  // namespace
}  // namespace apps
