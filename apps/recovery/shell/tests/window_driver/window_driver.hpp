// The recovery app's window as a user meets it, on a virtual X display: items found through the
// app's read-only probe by their path of object names, pointer and keys sent through the display,
// values waited for rather than slept on. The whole-road window tests and the app's window
// benchmark drive the real program with it.
#pragma once

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QSize>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/recovery/shell/tests/window_driver/probe_client.hpp"
#include "apps/recovery/shell/tests/window_driver/virtual_display.hpp"

namespace apps::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window as the user meets it: items by their path of object names (see the app's
// probe), pointer and keys through the display, values waited for rather than slept on.
class WindowDriver {
  public:
    WindowDriver(VirtualDisplay& display, ProbeClient& probe) : display_(display), probe_(probe) {}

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
    // The scene graph's back end drawing the window ("software", "opengl", ...).
    QString graphics_api() {
        return probe_.ask({{"window", true}}).value_or(QJsonObject()).value("graphicsApi").toString();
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

    // Polls the probe every `poll` until `done`; false once `limit` passed or the app is gone.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s,
              std::chrono::milliseconds poll = 30ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until || !probe_.connected()) return false;
            std::this_thread::sleep_for(poll);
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
        const std::optional<ItemBox> before = moves_focus ? focused() : std::nullopt;
        display_.key(symbol, held);
        if (moves_focus) wait([&] { return !same_place(focused(), before); }, 2s);
    }
    // Two looks at the item holding the keys found it at one path and one place: unnamed
    // controls side by side (the crumbs, a header's columns) share their path.
    static bool same_place(const std::optional<ItemBox>& a, const std::optional<ItemBox>& b) {
        if (!a || !b) return a.has_value() == b.has_value();
        return a->values.value("path") == b->values.value("path") && a->x == b->x && a->y == b->y &&
               a->w == b->w && a->h == b->h;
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

  protected:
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
