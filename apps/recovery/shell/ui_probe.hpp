// A read-only view into the running window for the whole-road window tests and the window
// benchmark, off unless KESTRELVANE_UI_PROBE names a socket path: the driver asks where an item
// stands on the screen, what a few properties hold, when a change was first drawn, and how long
// the UI thread was kept from its work. It changes nothing and calls nothing.
#pragma once

class QQuickWindow;

namespace apps {

class MainWindow;

inline constexpr const char* kUiProbeVariable = "KESTRELVANE_UI_PROBE";

// Starts listening, owned by the window, when the variable is set; else does nothing.
void start_ui_probe_if_asked(QQuickWindow& window, MainWindow& contract);

}  // namespace apps
