// A virtual X display (Xvfb) started and stopped by its owner, with pointer and key events sent
// through the X server (XTest) and screen pixels read back. The X calls live in
// virtual_display.cpp: Xlib's macros do not mix with the toolkit's headers.
#pragma once

#include <QImage>

#include <optional>
#include <string>
#include <vector>

#include "apps/recovery/shell/tests/window_driver/probe_client.hpp"
#include "engine/core/tests/engine_process.hpp"

struct _XDisplay;

namespace apps::testing {

// An Xvfb server on a free display number, and its owner's own connection to it.
class VirtualDisplay {
  public:
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ready() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }
    std::string output() const { return server_ ? server_->output() : ""; }
    pid_t server_pid() const { return server_ ? server_->pid() : -1; }

    void move_to(int x, int y);
    void press();
    void release();
    void hold_control(bool down);
    // The keyboard given to the top-level window under the pointer, as a window manager would.
    void focus_window_under_pointer();
    // One key pressed and released, given by its X key symbol name ("Tab", "space", "Down"),
    // with the modifiers named ("Shift", "Control") held around it.
    void key(const std::string& symbol, const std::vector<std::string>& held = {});
    // The screen's pixels in `box`, as the server holds them; black where it leaves the screen.
    QImage grab(const ItemBox& box);

  private:
    std::optional<engine::testing::Child> server_;
    std::string name_;
    ::_XDisplay* display_ = nullptr;
};

}  // namespace apps::testing
