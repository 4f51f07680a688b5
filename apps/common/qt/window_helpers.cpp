/*
 * Turns presses on a borderless window's own title bar and borders into system moves, resizes and
 * maximise toggles. title_bar_pressed asks is_double_click about each press and either toggles
 * maximise or starts a move through begin_system_drag. That call sets a flag, which
 * drag_release_point clears when it is polled after the button has gone up. The flag and the last
 * press are thread_local, so calls from another thread would see their own, separate state.
 */
#include "apps/common/qt/window_helpers.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QStyleHints>
#include <QWindow>

#include <cstdlib>

namespace apps {
namespace {

struct TitlePress {
    std::chrono::steady_clock::time_point time;
    QPoint point;
};

thread_local bool system_drag = false;
thread_local std::optional<TitlePress> last_title_press;

Qt::Edges edges_of(int hit_code) {
    switch (hit_code) {
        case kHitLeft:
            return Qt::LeftEdge;
        case kHitRight:
            return Qt::RightEdge;
        case kHitTop:
            return Qt::TopEdge;
        case kHitTopLeft:
            return Qt::TopEdge | Qt::LeftEdge;
        case kHitTopRight:
            return Qt::TopEdge | Qt::RightEdge;
        case kHitBottom:
            return Qt::BottomEdge;
        case kHitBottomLeft:
            return Qt::BottomEdge | Qt::LeftEdge;
        case kHitBottomRight:
            return Qt::BottomEdge | Qt::RightEdge;
        default:
            // No edges, which begin_system_drag takes as a refusal to resize.
            return {};
    }
}

int double_click_ms() {
    if (QGuiApplication::instance() == nullptr) return 500;
    return QGuiApplication::styleHints()->mouseDoubleClickInterval();
}

}  // namespace

bool begin_system_drag(QWindow* window, int hit_code) {
    // Set before the null check and before the window system answers, so a release is reported
    // even after a refused drag.
    system_drag = true;
    if (window == nullptr) return false;
    if (hit_code == kHitCaption) return window->startSystemMove();
    Qt::Edges edges = edges_of(hit_code);
    return edges != Qt::Edges() && window->startSystemResize(edges);
}

bool is_double_click(std::chrono::steady_clock::time_point now, QPoint point) {
    std::optional<TitlePress> previous = last_title_press;
    // Stored whatever the result, so call this once per press: a press that comes too late or too
    // far away becomes the first of the next pair.
    last_title_press = TitlePress{now, point};
    if (!previous) return false;
    auto elapsed =
        now > previous->time
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - previous->time).count()
            : 0;
    // Both limits are inclusive. With an interval of 500 ms, a press at (104, 96) 500 ms after one
    // at (100, 100) counts; one at (105, 100) does not.
    return elapsed <= double_click_ms() && std::abs(point.x() - previous->point.x()) <= 4 &&
           std::abs(point.y() - previous->point.y()) <= 4;
}

void title_bar_pressed(QWindow* window) {
    if (window == nullptr) return;
    // The check has just stored this press, so without the reset below a quick third press would
    // pair with it and toggle back.
    if (is_double_click(std::chrono::steady_clock::now(), QCursor::pos())) {
        // A third press starts afresh.
        last_title_press.reset();
        if (window->windowStates() & Qt::WindowMaximized) {
            window->showNormal();
        } else {
            window->showMaximized();
        }
        return;
    }
    begin_system_drag(window, kHitCaption);
}

std::optional<QPoint> drag_release_point(QWindow* window) {
    // An empty result means either no drag or a button still held; in the second case the flag
    // stays set, so the caller can ask again.
    if (!system_drag) return std::nullopt;
    // The window system reports the primary button as the left one, swapped or not.
    if (QGuiApplication::mouseButtons() & Qt::LeftButton) return std::nullopt;
    system_drag = false;
    // With no window to map into, the point is in global coordinates.
    if (window == nullptr) return QCursor::pos();
    return window->mapFromGlobal(QCursor::pos());
}

bool restore_and_focus(QWindow* window) {
    if (window == nullptr) return false;
    // Only a minimised window is restored, since showNormal would also undo a maximised state.
    if (window->windowStates() & Qt::WindowMinimized) window->showNormal();
    window->requestActivate();
    // Tells whether the window is visible, not whether the activation request was granted.
    return window->isVisible();
}

}  // namespace apps
