// The virtual display's X side: the server started and stopped, XTest input, screen pixels.
#include "apps/recovery/shell/tests/window_driver/virtual_display.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace apps::testing {

using namespace std::chrono_literals;

// Blocks for up to 30 seconds until the server is up, and reports failure only through its state:
// name_ stays empty or display_ stays null, so callers check ready() before any input or grab.
// With -displayfd 1 the server picks the number itself and prints it on its standard output.
VirtualDisplay::VirtualDisplay(int width, int height) {
    server_.emplace("/usr/bin/Xvfb",
                    std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                             std::to_string(width) + "x" + std::to_string(height) + "x24",
                                             "-nolisten", "tcp", "-noreset"});
    // The server writes its display number once it accepts connections.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (name_.empty() && std::chrono::steady_clock::now() < until) {
        const std::string out = server_->output();
        for (std::size_t at = 0; at < out.size();) {
            const std::size_t end = out.find('\n', at);
            // A line counts once its newline has come, so "1" read from a half-written "12" is not
            // taken for the number.
            if (end == std::string::npos) break;
            const std::string line = out.substr(at, end - at);
            // Other server messages are skipped; a line "99" becomes the display name ":99".
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + line;
            at = end + 1;
        }
        if (name_.empty()) std::this_thread::sleep_for(20ms);
    }
    if (!name_.empty()) display_ = XOpenDisplay(name_.c_str());
}

// The connection closes while the server still runs, because Xlib ends the process when it talks
// to a server that has gone.
VirtualDisplay::~VirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (server_ && server_->pid() > 0) {
        server_->signal(SIGTERM);
        if (!server_->wait_for(10s)) server_.reset();  // killed
    }
}

void VirtualDisplay::move_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    // Waits until the server has handled the motion, so a press that follows lands at the new
    // place.
    XSync(display_, False);
}

void VirtualDisplay::press() {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
}

void VirtualDisplay::release() {
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

void VirtualDisplay::hold_control(bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Control_L), down ? True : False, CurrentTime);
    XSync(display_, False);
}

void VirtualDisplay::focus_window_under_pointer() {
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    // child is the root's direct child under the pointer, or 0 over bare background, where the
    // focus stays as it was.
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask);
    if (child != 0) XSetInputFocus(display_, child, RevertToParent, CurrentTime);
    XSync(display_, False);
}

// Modifiers go down in the order given and come up in reverse: held {"Control", "Shift"} with
// "Tab" sends Control_L down, Shift_L down, Tab down and up, Shift_L up, Control_L up.
void VirtualDisplay::key(const std::string& symbol, const std::vector<std::string>& held) {
    auto code = [&](const std::string& name) {
        return XKeysymToKeycode(display_, XStringToKeysym((name == "Shift" || name == "Control" ? name + "_L" : name).c_str()));
    };
    for (const std::string& modifier : held) XTestFakeKeyEvent(display_, code(modifier), True, CurrentTime);
    XTestFakeKeyEvent(display_, code(symbol), True, CurrentTime);
    XTestFakeKeyEvent(display_, code(symbol), False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display_, code(*it), False, CurrentTime);
    XSync(display_, False);
}

QImage VirtualDisplay::grab(const ItemBox& box) {
    if (box.w <= 0 || box.h <= 0) return {};
    QImage picture(box.w, box.h, QImage::Format_RGB32);
    picture.fill(Qt::black);
    // Only the part on the screen is asked for: the server refuses a larger one with an error
    // whose default handler ends this process, and with it the clean-up of what it started.
    const int screen = DefaultScreen(display_);
    // With box.x = -10 and box.w = 50, left is 0 and right is 40; screen column 0 lands in picture
    // column 10, and the first ten columns keep the black fill.
    const int left = std::max(box.x, 0), top = std::max(box.y, 0);
    const int right = std::min(box.x + box.w, DisplayWidth(display_, screen));
    const int bottom = std::min(box.y + box.h, DisplayHeight(display_, screen));
    if (right <= left || bottom <= top) return picture;
    XImage* pixels = XGetImage(display_, DefaultRootWindow(display_), left, top, static_cast<unsigned>(right - left),
                               static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (pixels == nullptr) return {};
    // The picture starts at the box's corner but pixels at the clipped one, hence the two offsets.
    // The OR sets the top byte, which Format_RGB32 expects to be 0xFF.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            picture.setPixel(x - box.x, y - box.y, static_cast<QRgb>(XGetPixel(pixels, x - left, y - top)) | 0xFF000000u);
    XDestroyImage(pixels);
    return picture;
}

}  // namespace apps::testing
