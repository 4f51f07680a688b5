// The borderless window's title presses, system drags and the release after them.
#include <gtest/gtest.h>

#include <QStyleHints>
#include <QWindow>

#include "apps/common/qt/window_helpers.hpp"
#include "qt_app.hpp"

namespace apps {
namespace {

using namespace std::chrono_literals;

class WindowHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::qt_app();
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(500);
        // Forget a press of an earlier test.
        is_double_click(std::chrono::steady_clock::time_point{}, QPoint(-10000, -10000));
    }
};

TEST_F(WindowHelpers, DoubleClicks) {
    auto t = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::milliseconds after;
        QPoint second;
        bool double_click;
    };
    const Case cases[] = {
        {300ms, QPoint(100, 100), true},  {500ms, QPoint(104, 96), true},
        {501ms, QPoint(100, 100), false}, {300ms, QPoint(105, 100), false},
        {300ms, QPoint(100, 95), false},  {0ms, QPoint(100, 100), true},
    };
    for (const Case& c : cases) {
        is_double_click(std::chrono::steady_clock::time_point{}, QPoint(-10000, -10000));
        EXPECT_FALSE(is_double_click(t, QPoint(100, 100)));
        EXPECT_EQ(is_double_click(t + c.after, c.second), c.double_click)
            << c.after.count() << "ms";
    }
    // A press earlier than the remembered one counts as no time at all.
    EXPECT_TRUE(is_double_click(t - 1s, QPoint(100, 100)));
}

TEST_F(WindowHelpers, TitlePressesToggleMaximise) {
    QWindow window;
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.resize(400, 300);
    window.show();
    title_bar_pressed(&window);  // a move
    title_bar_pressed(&window);  // the second press of a double click
    EXPECT_TRUE(window.windowStates() & Qt::WindowMaximized);
    title_bar_pressed(&window);  // starts afresh: a move, no toggle
    EXPECT_TRUE(window.windowStates() & Qt::WindowMaximized);
    title_bar_pressed(&window);
    EXPECT_FALSE(window.windowStates() & Qt::WindowMaximized);
}

TEST_F(WindowHelpers, ReleaseIsReportedOnceAfterADrag) {
    QWindow window;
    window.resize(200, 100);
    window.show();
    (void)drag_release_point(&window);
    EXPECT_EQ(drag_release_point(&window), std::nullopt);  // no drag handed over
    begin_system_drag(&window, kHitBottomRight);
    std::optional<QPoint> point = drag_release_point(&window);
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, window.mapFromGlobal(QCursor::pos()));
    EXPECT_EQ(drag_release_point(&window), std::nullopt);
    EXPECT_FALSE(begin_system_drag(nullptr, kHitCaption));
    EXPECT_TRUE(drag_release_point(nullptr));
}

}  // namespace
}  // namespace apps
