// Test support for the whole road through the window: a virtual X display (Xvfb) started and
// stopped by the test, the recovery app on it with the read-only window probe, pointer and key
// events sent through the X server (XTest) at the on-screen places of named items, and
// screenshots of the window read back from the server.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/core/tests/engine_process.hpp"

struct _XDisplay;

namespace apps::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where an item stands on the screen, and the values asked for with it.
struct ItemBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool visible = false;
    bool enabled = false;
    QJsonObject values;
    int centre_x() const { return x + w / 2; }
    int centre_y() const { return y + h / 2; }
};

// The app's probe: one JSON line out, one back, over its Unix socket.
class ProbeClient {
  public:
    ProbeClient() = default;
    ProbeClient(const ProbeClient&) = delete;
    ProbeClient& operator=(const ProbeClient&) = delete;
    ~ProbeClient() { close_socket(); }

    bool connect_to(const fs::path& path) {
        close_socket();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        close_socket();
        return false;
    }
    bool connected() const { return fd_ >= 0; }

    // Nothing when the app is gone.
    std::optional<QJsonObject> ask(const QJsonObject& request) {
        if (fd_ < 0) return std::nullopt;
        QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
        for (qsizetype sent = 0; sent < line.size();) {
            ssize_t n = ::send(fd_, line.constData() + sent, static_cast<std::size_t>(line.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) return close_socket(), std::nullopt;
            sent += n;
        }
        QByteArray answer;
        char c = 0;
        while (true) {
            ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n <= 0) return close_socket(), std::nullopt;
            if (c == '\n') break;
            answer.append(c);
        }
        return QJsonDocument::fromJson(answer).object();
    }

  private:
    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// An Xvfb server on a free display number, and the test's own connection to it. The X calls
// live in road_display.cpp: Xlib's macros do not mix with the toolkit's headers.
class VirtualDisplay {
  public:
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ready() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }
    std::string output() const { return server_ ? server_->output() : ""; }

    void move_to(int x, int y);
    void press();
    void release();
    void hold_control(bool down);
    // The keyboard given to the top-level window under the pointer, as a window manager would.
    void focus_window_under_pointer();
    // One key pressed and released, given by its X key symbol name ("Tab", "space", "Down"),
    // with the modifiers named ("Shift", "Control") held around it.
    void key(const std::string& symbol, const std::vector<std::string>& held = {});
    // The screen's pixels in `box`, as the server holds them.
    QImage grab(const ItemBox& box);

  private:
    std::optional<engine::testing::Child> server_;
    std::string name_;
    ::_XDisplay* display_ = nullptr;
};

// The window as the user meets it: items by their path of object names (see the app's
// probe), pointer and keys through the display, values waited for rather than slept on.
class RoadWindow {
  public:
    RoadWindow(VirtualDisplay& display, ProbeClient& probe) : display_(display), probe_(probe) {}

    std::optional<ItemBox> item(const QString& path, const QStringList& get = {}) {
        auto answer = probe_.ask({{"item", path}, {"get", QJsonArray::fromStringList(get)}});
        if (!answer || answer->contains("missing")) return std::nullopt;
        return box_of(*answer);
    }
    std::vector<ItemBox> items(const QString& path, const QStringList& get = {}) {
        std::vector<ItemBox> out;
        auto answer = probe_.ask({{"items", path}, {"get", QJsonArray::fromStringList(get)}});
        if (!answer) return out;
        for (const QJsonValue& one : answer->value("items").toArray()) out.push_back(box_of(one.toObject()));
        return out;
    }
    QJsonValue main(const QString& name) {
        auto answer = probe_.ask({{"main", QJsonArray{name}}});
        return answer ? answer->value(name) : QJsonValue();
    }
    // The UI thread's longest stalls since the last restart; measuring starts anew.
    QJsonObject stalls() { return probe_.ask({{"stalls", "restart"}}).value_or(QJsonObject()); }
    // Until the window drew no frame for a while: what the last events changed is on the screen.
    void settle() {
        const auto frames = [&] { return probe_.ask({{"stalls", true}}).value_or(QJsonObject()).value("frames").toInt(); };
        const auto until = std::chrono::steady_clock::now() + 3s;
        for (int last = -1; std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(200ms);
            const int now = frames();
            if (now == last) break;
            last = now;
        }
    }

    // Polls the probe until `done`; false once `limit` passed or the app is gone.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until || !probe_.connected()) return false;
            std::this_thread::sleep_for(30ms);
        }
        return true;
    }
    bool wait_visible(const QString& path, std::chrono::milliseconds limit = 30s) {
        return wait([&] {
            auto box = item(path);
            return box && box->visible && box->w > 0 && box->h > 0;
        }, limit);
    }
    bool wait_gone(const QString& path, std::chrono::milliseconds limit = 30s) {
        return wait([&] {
            auto box = item(path);
            return !box || !box->visible;
        }, limit);
    }
    bool wait_main(const QString& name, const std::function<bool(const QJsonValue&)>& test,
                   std::chrono::milliseconds limit = 30s) {
        return wait([&] { return test(main(name)); }, limit);
    }
    bool wait_main_is(const QString& name, const QJsonValue& value, std::chrono::milliseconds limit = 30s) {
        return wait_main(name, [&](const QJsonValue& v) { return v == value; }, limit);
    }

    // A left click in the middle of the item, once it is visible and enabled; with Ctrl held
    // when asked. False when the item never became clickable.
    bool click(const QString& path, bool control = false, bool twice = false) {
        std::optional<ItemBox> box;
        if (!wait([&] {
                box = item(path);
                return box && box->visible && box->enabled && box->w > 0 && box->h > 0;
            }, 30s))
            return false;
        display_.move_to(box->centre_x(), box->centre_y());
        if (control) display_.hold_control(true);
        for (int i = 0; i < (twice ? 2 : 1); ++i) {
            display_.press();
            display_.release();
        }
        if (control) display_.hold_control(false);
        return true;
    }

    // The item holding the keys: its path of object names in values["path"].
    std::optional<ItemBox> focused(const QStringList& get = {}) {
        auto answer = probe_.ask({{"focus", true}, {"get", QJsonArray::fromStringList(get)}});
        if (!answer || answer->contains("missing")) return std::nullopt;
        return box_of(*answer);
    }
    QString focus_path() {
        auto box = focused();
        return box ? box->values.value("path").toString() : QString();
    }
    // The keys are on the item named last in `names`, below the ones named before it in order
    // ("welcomeDialog/start": the start button somewhere inside the welcome window).
    bool focus_on(const QString& names) {
        const QStringList path = focus_path().split(QLatin1Char('/'));
        const QStringList wanted = names.split(QLatin1Char('/'));
        if (path.isEmpty() || path.last() != wanted.last()) return false;
        qsizetype at = 0;
        for (const QString& name : wanted) {
            while (at < path.size() && path[at] != name) ++at;
            if (at++ >= path.size()) return false;
        }
        return true;
    }
    // A key through the display, the modifiers named held around it; waits until the window's
    // focus moved when `moves_focus`, so the next look sees the key's effect.
    void key(const std::string& symbol, const std::vector<std::string>& held = {}, bool moves_focus = false) {
        const QString before = moves_focus ? focus_path() : QString();
        display_.key(symbol, held);
        if (moves_focus) wait([&] { return focus_path() != before; }, 2s);
    }
    // Tab (Shift+Tab when `backward`) until the keys are on the item whose path ends in `tail`;
    // false when `limit` presses did not reach it.
    bool tab_to(const QString& tail, bool backward = false, int limit = 80) {
        for (int i = 0; i < limit; ++i) {
            if (focus_on(tail)) return true;
            key("Tab", backward ? std::vector<std::string>{"Shift"} : std::vector<std::string>{}, true);
        }
        if (focus_on(tail)) return true;
        ADD_FAILURE() << "Tab did not reach " << tail.toStdString() << "; the keys are on " << focus_path().toStdString();
        return false;
    }

    // The window's picture into `file`, and its size.
    QSize shoot(const fs::path& file) {
        auto whole = item("");
        if (!whole) return {};
        QImage picture = display_.grab(*whole);
        fs::create_directories(file.parent_path());
        picture.save(QString::fromStdString(file.string()), "PNG");
        return picture.size();
    }

  private:
    static ItemBox box_of(const QJsonObject& o) {
        ItemBox box;
        box.x = o.value("x").toInt();
        box.y = o.value("y").toInt();
        box.w = static_cast<int>(o.value("w").toDouble());
        box.h = static_cast<int>(o.value("h").toDouble());
        box.visible = o.value("visible").toBool();
        box.enabled = o.value("enabled").toBool();
        box.values = o;
        return box;
    }
    VirtualDisplay& display_;
    ProbeClient& probe_;
};

}  // namespace apps::testing
