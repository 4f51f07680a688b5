// The borderless main window: the UI's own title bar and borders hand moving and resizing to
// the window system, a double click on the title toggles maximise, and after a system move or
// resize the shell learns where the button went up. All calls come from the UI thread.
// Stand-in on this OS: Qt's startSystemMove/startSystemResize; the DWM styling is a no-op.
#pragma once

#include <QPoint>

#include <chrono>
#include <optional>

class QWindow;

namespace apps {

inline constexpr int kHitCaption = 2;
inline constexpr int kHitLeft = 10;
inline constexpr int kHitRight = 11;
inline constexpr int kHitTop = 12;
inline constexpr int kHitTopLeft = 13;
inline constexpr int kHitTopRight = 14;
inline constexpr int kHitBottom = 15;
inline constexpr int kHitBottomLeft = 16;
inline constexpr int kHitBottomRight = 17;

// Hands a move (caption) or a border resize to the window system; whether it took it.
bool begin_system_drag(QWindow* window, int hit_code);
void title_bar_pressed(QWindow* window);
bool is_double_click(std::chrono::steady_clock::time_point now, QPoint screen_point);
// Where the primary button went up after a system drag, in window coordinates, once.
std::optional<QPoint> drag_release_point(QWindow* window);
// Brings the window back from the task bar and to the front (another start asked for it).
bool restore_and_focus(QWindow* window);

}  // namespace apps
