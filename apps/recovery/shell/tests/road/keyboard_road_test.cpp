// The road by keys alone and by screen reader: the same window and engine as the pointer road,
// driven only by key events through the display, with the window's AT-SPI tree read on each
// page, dialog and popup it passes and its accessible actions used as a screen reader would.
#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>

#include "apps/recovery/shell/tests/road/road_fixture.hpp"

namespace apps::testing {
namespace {

class KeyboardRoad : public WindowRoad {
  protected:
    void SetUp() override {
        WindowRoad::SetUp();
        if (IsSkipped()) return;
        if (std::system("/usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs pyatspi (python3-pyatspi)";
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
        accessible_ = true;
    }
    void TearDown() override {
        // The reader goes before the app and the bus it listens on.
        listener_.reset();
        WindowRoad::TearDown();
    }

    // The display, the engine and the app, a screen reader listening to the app from its start,
    // and the window holding the keyboard.
    void start_with_a_listener() {
        ASSERT_NO_FATAL_FAILURE(start_all());
        listener_.emplace(host_.path(), app_->pid());
        ASSERT_TRUE(listener_->ready()) << listener_->output();
        ASSERT_NO_FATAL_FAILURE(give_the_window_the_keys());
    }

    // The welcome closed from its start button, which holds the keys, and the first disk picked by
    // keys: its details show.
    void open_the_first_disk_past_the_welcome() {
        RoadWindow& w = *window_;
        ASSERT_TRUE(w.wait_visible("welcomeDialog/start")) << app_->output();
        EXPECT_TRUE(w.wait([&] { return w.focus_on("welcomeDialog/start"); }, 10s)) << w.focus_path().toStdString();
        w.key("Return");
        ASSERT_TRUE(w.wait_main_is("welcomeOpen", false));
        ASSERT_TRUE(w.tab_to("ordinaryDiskRow0/diskItem"));
        w.key("space");
        ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    }

    // The method cards by keys: Tab to the group's one stop, the chosen card, and Down until
    // `method` is chosen, the keys on its card.
    static inline const QStringList kCards{"recoverDeletedCard", "deepScanCard", "findPartitionsCard", "readOnlyCard"};
    bool choose_method(int method) {
        RoadWindow& w = *window_;
        if (!w.tab_to(kCards.at(w.main("scanMethod").toInt()))) return false;
        for (int i = 0; i < 4 && w.main("scanMethod").toInt() != method; ++i) {
            const int before = w.main("scanMethod").toInt();
            w.key("Down", {}, true);
            w.wait([&] { return w.main("scanMethod").toInt() != before; }, 5s);
        }
        return w.main("scanMethod").toInt() == method && w.wait([&] { return w.focus_on(kCards.at(method)); }, 5s);
    }
    // The window's tree keeps every rule on this view; the tree as read, so further looks at the
    // same view need not read it again (a read takes a second or more).
    std::vector<AccessibleNode> expect_tree_sound(const std::string& view, const QString& dialog = {}) {
        std::vector<AccessibleNode> nodes;
        for (const std::string& fault : view_faults(view, dialog, &nodes)) ADD_FAILURE() << fault;
        return nodes;
    }
    // Every press of Tab leaves the keys inside the dialog slot named `slot`.
    void expect_tab_stays_in(const QString& slot, int presses) {
        for (int i = 0; i < presses; ++i) {
            window_->key("Tab", {}, true);
            const QString path = window_->focus_path();
            EXPECT_TRUE(path.contains(QLatin1Char('/') + slot + QLatin1Char('/')) ||
                        path.endsWith(slot))
                << "Tab " << i + 1 << " took the keys to " << path.toStdString();
        }
    }
    // The name of the file row the list's keys act on.
    QString current_row() {
        for (const ItemBox& row : window_->items("listing/list/*", {"name", "current"}))
            if (row.values.value("current").toBool()) return row.values.value("name").toString();
        return {};
    }
    // After a change of page, dialog or state the keys are on a showing control (not on
    // nothing, the window or a dialog's frame); when they moved (from `before`), a screen
    // reader heard a control take them.
    void expect_keys_handed_on(const AccessibleListener& listener, std::size_t heard_before,
                               const QString& before, const std::string& change) {
        RoadWindow& w = *window_;
        auto on_a_control = [&] {
            auto box = w.focused({"activeFocusOnTab", "current"});
            if (!box || !box->visible || !box->enabled || box->w <= 0 || box->h <= 0) return false;
            // A control of the Tab chain, or the row a list's keys stand on.
            if (!box->values.value("activeFocusOnTab").toBool() && !box->values.value("current").toBool())
                return false;
            const QString path = box->values.value("path").toString();
            return !path.isEmpty() && !path.endsWith("focusHolder");
        };
        EXPECT_TRUE(w.wait(on_a_control, 10s)) << "after " << change << " the keys are on \""
                                                << w.focus_path().toStdString() << "\" " << [&] {
                                                       auto box = w.focused({"activeFocusOnTab", "current"});
                                                       return box ? QJsonDocument(box->values).toJson().toStdString()
                                                                  : std::string("(none)");
                                                   }();
        if (w.focus_path() == before) return;
        EXPECT_TRUE(w.wait([&] { return focus_events(listener) > heard_before; }, 10s))
            << "after " << change << " no control was heard taking the keys ("
            << w.focus_path().toStdString() << ")";
    }
    static std::size_t focus_events(const AccessibleListener& listener) {
        std::size_t count = 0;
        for (const AccessibleEvent& e : listener.events())
            count += e.type == QLatin1String("object:state-changed:focused") && e.detail1 == 1;
        return count;
    }
    // The element named `name` (of `role`) is in the tree, with `state` set or not as `set`.
    void expect_node(const QString& name, const char* role, const char* state = nullptr, bool set = true) {
        expect_node(accessible_tree(), name, role, state, set);
    }
    // The same in a tree already read.
    void expect_node(const std::vector<AccessibleNode>& nodes, const QString& name, const char* role,
                     const char* state = nullptr, bool set = true) {
        const AccessibleNode* node = find_node(nodes, name, role);
        if (node == nullptr) {
            ADD_FAILURE() << "no " << role << " \"" << name.toStdString() << "\"";
            return;
        }
        if (state != nullptr) {
            EXPECT_EQ(node->has(state), set) << role << " \"" << name.toStdString() << "\" "
                                             << state << ": " << node->states.join(' ').toStdString();
        }
    }
    // A screen reader heard `text` said by itself: an alert carrying it sent an event.
    static bool announced(const AccessibleListener& listener, const QString& text) {
        for (const AccessibleEvent& e : listener.events())
            if (e.role == QLatin1String("alert") && e.name == text) return true;
        return false;
    }
    // A dialog that comes gives the keys to `control` (its safe choice or primary action) at
    // once, and a screen reader hears that control, by its name, take them, and with it the
    // dialog's `message`: heard after the first `heard_before` events.
    void expect_dialog_opens_on(const AccessibleListener& listener, std::size_t heard_before,
                                const QString& control, const std::string& dialog,
                                const QString& message = {}) {
        RoadWindow& w = *window_;
        EXPECT_TRUE(w.wait([&] { return w.focus_on(control); }, 10s))
            << dialog << " came with the keys on \"" << w.focus_path().toStdString() << "\"";
        const QString name = text_of(control);
        std::optional<AccessibleEvent> focus;
        EXPECT_TRUE(w.wait([&] {
            const std::vector<AccessibleEvent> events = listener.events();
            for (std::size_t i = heard_before; i < events.size(); ++i)
                if (events[i].type == QLatin1String("object:state-changed:focused") &&
                    events[i].detail1 == 1 && events[i].name == name)
                    return (focus = events[i]).has_value();
            return false;
        }, 10s)) << "no screen reader heard \"" << name.toStdString() << "\" take the keys as "
                 << dialog << " came";
        if (message.isEmpty() || !focus) return;
        const QString spoken = focus->dialog + " " + focus->dialog_description + " " + focus->name + " " +
                               focus->description;
        EXPECT_TRUE(spoken.contains(message))
            << "as " << dialog << " came a screen reader heard \"" << spoken.toStdString()
            << "\", not its message \"" << message.toStdString() << "\"";
    }
    // The keys went to `control` after the first `heard_before` events, and a screen reader heard
    // a control of that name take them.
    bool heard_taking_keys(const AccessibleListener& listener, std::size_t heard_before, const QString& name) {
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = heard_before; i < events.size(); ++i)
            if (events[i].type == QLatin1String("object:state-changed:focused") && events[i].detail1 == 1 &&
                events[i].name == name)
                return true;
        return false;
    }
    // Contrast as the eye meets it on the screen: the ratio of two colours' relative luminances.
    static double luminance(QRgb c) {
        auto channel = [](int v) {
            const double x = v / 255.0;
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    }
    static double contrast(QRgb a, QRgb b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }
    // The item's picture on the screen, grown by `margin` on every side.
    QImage picture_of(const QString& path, int margin = 0) {
        auto box = window_->item(path);
        if (!box) return {};
        window_->settle();
        box->x -= margin;
        box->y -= margin;
        box->w += 2 * margin;
        box->h += 2 * margin;
        return display_->grab(*box);
    }
    // A text's ink against the ground it stands on: the item's commonest colour against the
    // colour that stands out most from it.
    double ink_contrast(const QString& path) {
        const QImage picture = picture_of(path);
        std::map<QRgb, int> counts;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) ++counts[picture.pixel(x, y)];
        if (counts.empty()) return 0;
        const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first;
        double most = 1;
        for (const auto& [colour, count] : counts) most = std::max(most, contrast(ground, colour));
        return most;
    }
    // How far a change of the picture stands out: the largest contrast between a pixel before
    // and after, over the region (x, y, w, h) of both; 1 when nothing changed there.
    static double change_contrast(const QImage& before, const QImage& after, QRect region = {}) {
        if (region.isNull()) region = before.rect();
        region &= before.rect() & after.rect();
        double most = 1;
        for (int y = region.top(); y <= region.bottom(); ++y)
            for (int x = region.left(); x <= region.right(); ++x)
                most = std::max(most, contrast(before.pixel(x, y), after.pixel(x, y)));
        return most;
    }
    bool focus_mark_shown(const QString& item) {
        auto mark = window_->item(item + "/focusMark");
        return mark && mark->visible;
    }
    // What a screen reader heard after the first `from` events, one line each, for a failure.
    static std::string heard_text(const AccessibleListener& listener, std::size_t from) {
        std::string text;
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = from; i < events.size(); ++i)
            text += "  " + std::to_string(i) + " " + events[i].type.toStdString() + " " +
                    std::to_string(events[i].detail1) + " " + events[i].role.toStdString() + " \"" +
                    events[i].name.toStdString() + "\"\n";
        return text;
    }
    // An alert saying `text`, as a reader speaks one: it shows, or its words change.
    static bool says(const AccessibleEvent& e, const QString& text) {
        return e.role == QLatin1String("alert") && e.name == text &&
               ((e.type == QLatin1String("object:state-changed:showing") && e.detail1 == 1) ||
                e.type == QLatin1String("object:property-change:accessible-name"));
    }
    // The alert carrying `text`, sent after the first `from` events, comes after the keys moved
    // for the same change: a reader that stops speaking when the keys move would cut it short.
    void expect_alert_after_keys_moved(const AccessibleListener& listener, std::size_t from, const QString& text,
                                       const std::string& change) {
        RoadWindow& w = *window_;
        auto first_alert = [&]() -> std::optional<std::size_t> {
            const std::vector<AccessibleEvent> events = listener.events();
            for (std::size_t i = from; i < events.size(); ++i)
                if (says(events[i], text)) return i;
            return std::nullopt;
        };
        ASSERT_TRUE(w.wait([&] { return first_alert().has_value(); }, 30s))
            << "the outcome of " << change << " \"" << text.toStdString() << "\" was not announced\n"
            << heard_text(listener, from);
        // The keys handed on by then, and heard.
        w.settle();
        const std::size_t alert = *first_alert();
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = alert + 1; i < events.size(); ++i)
            if (events[i].type == QLatin1String("object:state-changed:focused") && events[i].detail1 == 1)
                ADD_FAILURE() << "the keys moved to \"" << events[i].name.toStdString() << "\" after the outcome of "
                              << change << " was announced: a reader cuts it\n"
                              << heard_text(listener, from);
    }
    // None of `texts` is said again by the alerts that carried them, after the first `from`
    // events.
    void expect_not_announced_again(const AccessibleListener& listener, std::size_t from, const QStringList& texts,
                                    const std::string& change) {
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = from; i < events.size(); ++i) {
            const AccessibleEvent& e = events[i];
            if (!says(e, e.name) || !texts.contains(e.name)) continue;
            ADD_FAILURE() << "\"" << e.name.toStdString() << "\" was sent again after " << change << ": "
                          << e.type.toStdString() << " " << e.detail1 << "\n"
                          << heard_text(listener, from);
        }
    }
    // Once round the Tab chain of the view: the ring of a control stays off its words, those of
    // a control that is all text (a link, a crumb) or of the labels inside it (a check box, a
    // column header). The ring's band is the focus mark's outer 4 pixels (two outlines of 2);
    // the words are the text's painted box, less a pixel at each edge where a ring beside them
    // may touch.
    void expect_rings_off_words(const std::string& view, int limit = 80) {
        RoadWindow& w = *window_;
        const QStringList text_values{"text", "contentWidth", "contentHeight", "horizontalAlignment",
                                      "verticalAlignment"};
        auto alignment = [](const QJsonValue& v, int fallback) {
            if (v.isDouble()) return v.toInt();
            static const std::map<QString, int> names{{"AlignLeft", 1}, {"AlignRight", 2}, {"AlignHCenter", 4},
                                                      {"AlignTop", 32}, {"AlignBottom", 64}, {"AlignVCenter", 128}};
            const auto at = names.find(v.toString());
            return at != names.end() ? at->second : fallback;
        };
        // The painted words of a text item; nothing for an item that shows none.
        auto words_of = [&](const ItemBox& text) -> std::optional<QRect> {
            if (!text.values.value("contentWidth").isDouble() || text.values.value("text").toString().isEmpty())
                return std::nullopt;
            const int cw = static_cast<int>(std::ceil(text.values.value("contentWidth").toDouble()));
            const int ch = static_cast<int>(std::ceil(text.values.value("contentHeight").toDouble()));
            const int h = alignment(text.values.value("horizontalAlignment"), 1);
            const int v = alignment(text.values.value("verticalAlignment"), 32);
            const int dx = h == 2 ? text.w - cw : h == 4 ? (text.w - cw) / 2 : 0;
            const int dy = v == 64 ? text.h - ch : v == 128 ? (text.h - ch) / 2 : 0;
            return QRect(text.x + dx, text.y + dy, cw, ch).adjusted(1, 1, -1, -1);
        };
        std::set<std::tuple<QString, int, int>> seen;
        int words_checked = 0;
        for (int i = 0; i < limit; ++i) {
            auto box = w.focused(text_values);
            if (!box) break;
            const QString path = box->values.value("path").toString();
            if (!seen.insert({path, box->x, box->y}).second) break;
            std::vector<std::pair<QString, QRect>> words;
            if (auto own = words_of(*box)) {
                words.emplace_back(box->values.value("text").toString(), *own);
            } else {
                const QRect control(box->x, box->y, box->w, box->h);
                for (const ItemBox& label : w.items("label", text_values))
                    if (auto inside = words_of(label); inside && control.contains(QRect(label.x, label.y, label.w, label.h)))
                        words.emplace_back(label.values.value("text").toString(), *inside);
            }
            for (const auto& [text, shown] : words) {
                ++words_checked;
                for (const ItemBox& ring : w.items("focusMark")) {
                    const QRect outer(ring.x, ring.y, ring.w, ring.h);
                    const QRect hole = outer.adjusted(4, 4, -4, -4);
                    EXPECT_FALSE(outer.intersects(shown) && !hole.contains(shown))
                        << view << ": the focus ring of \"" << path.toStdString() << "\" (" << text.toStdString()
                        << ") is drawn over its words";
                }
            }
            w.key("Tab", {}, true);
        }
        EXPECT_GT(words_checked, 0) << view << ": no control of words on the Tab chain";
    }
    // After the first `from` events a screen reader heard the wait on the disk begin (the waiting
    // line) and then end ("磁盘已恢复响应。"), each once, as `where` showed them.
    void expect_disk_wait_heard(const AccessibleListener& listener, std::size_t from, const std::string& where) {
        const QString answered = QStringLiteral("磁盘已恢复响应。");
        std::vector<std::size_t> waits, answers;
        const auto read = [&] {
            waits.clear();
            answers.clear();
            const std::vector<AccessibleEvent> events = listener.events();
            for (std::size_t i = from; i < events.size(); ++i) {
                // Each saying shows its alert anew.
                const AccessibleEvent& e = events[i];
                if (e.role != QLatin1String("alert") || e.type != QLatin1String("object:state-changed:showing") ||
                    e.detail1 != 1)
                    continue;
                if (e.name.startsWith(QStringLiteral("正在等待磁盘响应"))) waits.push_back(i);
                if (e.name == answered) answers.push_back(i);
            }
            return !waits.empty() && !answers.empty() && answers.front() > waits.front();
        };
        EXPECT_TRUE(window_->wait(read, 60s)) << where << ": the wait on the disk was not heard beginning and ending\n"
                                             << heard_text(listener, from);
        window_->settle();
        read();
        EXPECT_EQ(waits.size(), 1u) << where << "\n" << heard_text(listener, from);
        EXPECT_EQ(answers.size(), 1u) << where << "\n" << heard_text(listener, from);
    }
    // Once round the window by Tab alone, from where the keys are: the path of each control the
    // keys came to, until they are back where they started (at most `limit` presses).
    std::vector<QString> tab_round(int limit = 80) {
        RoadWindow& w = *window_;
        const QString start = w.focus_path();
        std::vector<QString> stops;
        for (int i = 0; i < limit; ++i) {
            w.key("Tab", {}, true);
            const QString at = w.focus_path();
            if (at == start) break;
            stops.push_back(at);
        }
        return stops;
    }
    // One round of Tab from here meets every control of `wanted` (by the tail of its path), the
    // window's panes one after another, each once, and of the method cards only the chosen one.
    void expect_tab_round(const std::string& from, const QStringList& wanted) {
        RoadWindow& w = *window_;
        const QString start = w.focus_path();
        const std::vector<QString> stops = tab_round();
        std::string seen;
        for (const QString& stop : stops) seen += "  " + stop.toStdString() + "\n";
        const auto met = [&](const QString& tail) {
            return std::any_of(stops.begin(), stops.end(), [&](const QString& stop) {
                return stop.split('/').last() == tail.split('/').last() && stop.contains(tail.section('/', 0, -2));
            });
        };
        for (const QString& tail : wanted)
            EXPECT_TRUE(met(tail)) << "Tab alone from " << from << " never reached " << tail.toStdString() << ":\n" << seen;
        // The panes in the order the keys met them, a run each.
        static const QStringList panes{"sidebar", "titleBar", "toolbarRow", "updateBanner", "errorBanner", "pageArea", "bottomBar"};
        QStringList order;
        std::vector<QString> round{start};
        round.insert(round.end(), stops.begin(), stops.end());
        for (const QString& stop : round) {
            const QStringList parts = stop.split('/');
            const auto pane = std::find_if(panes.begin(), panes.end(), [&](const QString& p) { return parts.contains(p); });
            const QString name = pane != panes.end() ? *pane : QStringLiteral("?");
            if (order.isEmpty() || order.last() != name) order.push_back(name);
        }
        if (order.size() > 1 && order.first() == order.last()) order.removeLast();
        EXPECT_EQ(order.removeDuplicates(), 0) << "Tab alone from " << from << " went back and forth between the panes: "
                                               << order.join(' ').toStdString() << "\n" << seen;
        EXPECT_GE(order.size(), 4) << order.join(' ').toStdString() << "\n" << seen;
        // The method cards: one stop, the chosen card.
        QStringList cards;
        for (const QString& stop : round)
            for (const QString& card : kCards)
                if (stop.split('/').last() == card) cards << card;
        if (w.main("page").toInt() == 0) {
            EXPECT_EQ(cards, QStringList{kCards.at(w.main("scanMethod").toInt())})
                << "the method cards on the Tab round from " << from << ":\n" << seen;
        }
    }
    // With no window manager the test gives the window the keyboard, as one would; the pointer
    // rests in the window's corner.
    void give_the_window_the_keys() {
        const auto whole = window_->item("");
        ASSERT_TRUE(whole);
        display_->move_to(whole->x + 40, whole->y + 8);
        display_->focus_window_under_pointer();
    }

    std::optional<AccessibleListener> listener_;
};

// With a screen reader listening, a window goes after its drop-down list was opened: the app
// lives on (the toolkit fell over the list's entries as they went with the window).
TEST_F(KeyboardRoad, WindowsWithAnOpenedListCloseUnderAListener) {
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    auto alive = [&] {
        w.settle();
        return probe_.connected() && !app_->wait_for(0s) && w.item("sidebar").has_value();
    };
    // The list opened and closed by Escape, then the window closed: once each.
    auto open_list = [&](const QString& combo) {
        EXPECT_TRUE(w.click(combo));
        EXPECT_TRUE(w.wait([&] {
            auto box = w.item(combo, {"down"});
            return box && box->values.value("down").toBool();
        })) << combo.toStdString();
        w.settle();
        w.key("Escape");
        EXPECT_TRUE(w.wait([&] {
            auto box = w.item(combo, {"down"});
            return box && !box->values.value("down").toBool();
        })) << combo.toStdString();
    };

    ASSERT_TRUE(w.click("settingsButton"));
    ASSERT_TRUE(w.wait_main_is("settingsOpen", true));
    ASSERT_TRUE(w.wait_visible("settingsDialog/language/combo"));
    open_list("settingsDialog/language/combo");
    w.key("Escape");
    ASSERT_TRUE(w.wait_main_is("settingsOpen", false) && alive())
        << "the settings window took the app with it\n" << app_->output();

    ASSERT_TRUE(w.click("settingsButton"));
    ASSERT_TRUE(w.wait_visible("settingsDialog/bug/button"));
    ASSERT_TRUE(w.click("settingsDialog/bug/button"));
    ASSERT_TRUE(w.wait_visible("feedbackDialog/kind"));
    open_list("feedbackDialog/kind");
    w.key("Escape");
    ASSERT_TRUE(w.wait_gone("feedbackDialog/kind") && alive())
        << "the feedback window took the app with it\n" << app_->output();
    w.key("Escape");
    ASSERT_TRUE(w.wait_main_is("settingsOpen", false));
    ASSERT_TRUE(alive()) << app_->output();
    // The listener heard the app all along.
    EXPECT_FALSE(listener.events().empty());
}

// A start without the welcome, the disks plugged as the window shows: the keys come to the disk
// page once its disk is shown, not left on the sidebar's "设置"; a disk picked by Space is heard chosen; the language box's
// list is heard as a list whose entries take the keys as the arrows move, and no key on the closed
// box changes the language before a choice is confirmed.
TEST_F(KeyboardRoad, TheStartAPickedDiskAndADroppedListAreHeard) {
    const fs::path first_disk = make_source("First", {{"one.txt", "one\n"}});
    const fs::path second_disk = make_source("Second", {{"two.txt", "two\n"}});
    save_setting_dword(kWelcomeShownSetting, true);
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    // The disks come after the window took the keys with none to show. Listed only: no rescue is
    // started on them.
    w.settle();
    fs::create_directories(host_.path() / "disks");
    fs::create_symlink(first_disk, host_.path() / "disks" / "disk0");
    fs::create_symlink(second_disk, host_.path() / "disks" / "disk1");
    // The element a screen reader finds holding the keys.
    auto focused_node = [&] {
        const auto nodes = accessible_tree();
        const auto at = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& n) { return n.has("focused"); });
        return at != nodes.end() ? at->role + " \"" + at->name + "\"" : QString();
    };

    // At start the keys come to the disk page's first control once the disk shows.
    ASSERT_TRUE(w.wait_visible("details/volumesRow", 60s)) << app_->output();
    EXPECT_TRUE(w.wait([&] { return w.focus_path().contains("/diskPage/"); }, 10s))
        << "at start the keys rest on \"" << w.focus_path().toStdString() << "\"";
    const QString at_start = focused_node();
    EXPECT_TRUE(!at_start.isEmpty() && !at_start.contains(QStringLiteral("设置")))
        << "at start a screen reader finds the keys on " << at_start.toStdString();
    step("k13-start-focused");

    // The second disk picked by Space: heard chosen, by a name that says which disk it is.
    ASSERT_TRUE(w.wait_visible("ordinaryDiskRow1/diskItem"));
    // The disk list is one Tab stop; Down goes to the second row.
    ASSERT_TRUE(w.tab_to("ordinaryDiskRow0/diskItem", true));
    w.key("Down", {}, true);
    ASSERT_TRUE(w.focus_on("ordinaryDiskRow1/diskItem")) << w.focus_path().toStdString();
    const QString second = text_of("ordinaryDiskRow1/diskItem/name");
    ASSERT_FALSE(second.isEmpty());
    std::size_t events_before = listener.events().size();
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("selectedDisk", 1));
    EXPECT_TRUE(w.wait([&] {
        const std::vector<AccessibleEvent> events = listener.events();
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(),
                           [&](const AccessibleEvent& e) {
                               return e.type == QLatin1String("object:state-changed:selected") && e.detail1 == 1 &&
                                      e.role == QLatin1String("list item") && e.name.contains(second);
                           });
    }, 10s)) << "picking \"" << second.toStdString() << "\" by Space was not heard";
    // From the row picked, Tab alone goes round the whole window to the page's controls.
    ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    expect_tab_round("the second disk's row", {"resultsFolderRow/valueArea/action", kCards.at(w.main("scanMethod").toInt()),
                                               "scanStart/startButton", "helpLink"});

    // The language box: its list drops as a list, its entries heard as the keys move on them.
    ASSERT_TRUE(w.tab_to("settingsButton"));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("settingsOpen", true));
    const QString combo = "settingsDialog/language/combo";
    ASSERT_TRUE(w.wait_visible(combo));
    ASSERT_TRUE(w.tab_to(combo));
    const QString language = text_of(combo, "currentText");
    ASSERT_FALSE(language.isEmpty());
    auto dropped = [&] {
        auto box = w.item(combo, {"down"});
        return box && box->values.value("down").toBool();
    };
    auto close_list = [&] {
        if (dropped()) w.key("Escape");
        EXPECT_TRUE(w.wait([&] { return !dropped(); }, 5s));
    };
    events_before = listener.events().size();
    w.key("Down");
    ASSERT_TRUE(w.wait(dropped, 5s)) << "Down did not drop the list";
    EXPECT_TRUE(w.wait([&] { return heard_taking_keys(listener, events_before, language); }, 10s))
        << "as the list dropped no screen reader heard its entry \"" << language.toStdString() << "\"";
    {
        const auto nodes = accessible_tree();
        EXPECT_NE(find_node(nodes, text_of(combo, "currentText"), "list item"), nullptr)
            << "the dropped entries are no list items\n" << tree_text(nodes);
        EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(),
                                [](const AccessibleNode& n) { return n.role == QLatin1String("list"); }))
            << "the dropped entries are in no list";
    }
    step("k14-language-list-dropped");
    events_before = listener.events().size();
    w.key("Down");
    EXPECT_TRUE(w.wait([&] {
        const std::vector<AccessibleEvent> events = listener.events();
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(),
                           [&](const AccessibleEvent& e) {
                               return e.type == QLatin1String("object:state-changed:focused") && e.detail1 == 1 &&
                                      e.role == QLatin1String("list item") && e.name != language;
                           });
    }, 10s)) << "Down in the dropped list was not heard";
    EXPECT_EQ(text_of(combo, "currentText"), language) << "moving in the list changed the language";
    close_list();
    EXPECT_EQ(text_of(combo, "currentText"), language) << "Escape kept the entry moved to";

    // No key on the closed box changes the language: each drops the list instead.
    for (const char* key : {"Up", "Down", "End", "Home", "e"}) {
        w.key(key);
        w.settle();
        EXPECT_EQ(text_of(combo, "currentText"), language) << key << " on the closed box changed the language";
        EXPECT_TRUE(dropped()) << key << " on the closed box did not drop the list";
        close_list();
    }
    EXPECT_TRUE(w.main("settingsOpen").toBool());
}

// The keys are handed on at each turn where a screen reader could lose them: the folder question,
// a dialog that comes (the imaging dialog on its safe choice, its message heard), Stop on a
// running scan, the scan's end, a copy started from the toolbar and the imaging start; Escape
// closes the imaging dialog without a Tab first.
TEST_F(KeyboardRoad, KeysAreHandedOnAtEveryTurn) {
    // A dozen photos at the disk's start: a deep scan finds them while it still reads the rest.
    std::map<std::string, std::string> photos;
    for (int i = 1; i <= 12; ++i)
        photos.emplace("Photos/photo-" + std::to_string(10 + i) + ".jpg", jpeg_bytes(10 + i, 320, 240));
    const fs::path disk = fat_disk(photos);
    if (!plug_failing(disk)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    // The welcome comes with the keys on its start button.
    ASSERT_NO_FATAL_FAILURE(open_the_first_disk_past_the_welcome());

    // The folder question answered.
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    std::size_t heard = focus_events(listener);
    QString keys_before = w.focus_path();
    w.key("Return");
    ASSERT_TRUE(w.wait_main("resultsFolder",
                            [](const QJsonValue& v) { return v.toString().contains("results"); }));
    expect_keys_handed_on(listener, heard, keys_before, "the folder question");

    // A deep scan started; the disk's long reads past its first MiB are slow, so it still runs
    // when Stop is pressed.
    failing_->set_read_delay_ms(400, 8 * 1024, 1 << 20);
    ASSERT_TRUE(choose_method(1));
    ASSERT_TRUE(w.tab_to("scanStart/startButton"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("page", 1, 60s)) << app_->output();
    ASSERT_TRUE(w.wait([&] {
        const auto found = QRegularExpression("(\\d+)").match(w.main("scanFoundText").toString());
        return (found.hasMatch() && found.captured(1).toInt() >= 12) || w.main("page").toInt() != 1;
    }, 120s)) << app_->output();
    // Every photo found, the scan still reads the rest of the disk: its bar is heard moving on.
    {
        const QString bar = text_of("scanPage/progressBar", "label");
        auto heard_value = [&] {
            double value = -1;
            for (const AccessibleEvent& e : listener.events())
                if (e.type.endsWith(QLatin1String("accessible-value")) && e.role == QLatin1String("progress bar") &&
                    e.name == bar && e.value.isDouble())
                    value = e.value.toDouble();
            return value;
        };
        const double at_last_find = heard_value();
        EXPECT_TRUE(w.wait([&] { return heard_value() > at_last_find || w.main("page").toInt() != 1; }, 60s))
            << "the deep scan's bar stayed at " << at_last_find << " while the disk was read";
    }
    // The disk holds the scan's reads a while: the wait heard as it begins and ends. Its reads
    // are slower meanwhile, so the scan still runs after.
    {
        const std::size_t from = listener.events().size();
        failing_->set_read_delay_ms(1000, 8 * 1024, 1 << 20);
        failing_->stall_for_ms(12000);
        expect_disk_wait_heard(listener, from, "the scan page");
        failing_->set_read_delay_ms(400, 8 * 1024, 1 << 20);
    }
    ASSERT_TRUE(w.tab_to("stopButton"));
    ASSERT_EQ(w.main("page").toInt(), 1) << "the scan ended before it was stopped";
    heard = focus_events(listener);
    keys_before = w.focus_path();
    const std::size_t stopped_at = listener.events().size();
    w.key("Return");
    failing_->set_read_delay_ms(100, 8 * 1024, 1 << 20);
    ASSERT_TRUE(w.wait_main_is("page", 2, 120s)) << engine_log() << app_->output();
    failing_->set_read_delay_ms(0);
    expect_keys_handed_on(listener, heard, keys_before, "the stop and the scan's end");
    // Straight to the results: no control of the sidebar or the bars heard between.
    EXPECT_TRUE(w.wait([&] { return w.focus_path().contains("/resultsPage/"); }, 10s))
        << "after the scan's end the keys are on \"" << w.focus_path().toStdString() << "\"";
    w.settle();
    {
        const std::vector<AccessibleEvent> events = listener.events();
        const QString first_disk = text_of("ordinaryDiskRow0/diskItem/name");
        for (std::size_t i = stopped_at; i < events.size(); ++i) {
            if (events[i].type != QLatin1String("object:state-changed:focused") || events[i].detail1 != 1) continue;
            EXPECT_FALSE(events[i].role == QLatin1String("list item") && events[i].name.contains(first_disk))
                << "the keys passed through the disk row on the way to the results\n"
                << heard_text(listener, stopped_at);
        }
    }
    // The count found is heard with the outcome.
    {
        const QString count = text_of("resultHeader/fileCountRow/value", "text");
        EXPECT_TRUE(w.wait([&] {
            for (const AccessibleEvent& e : listener.events())
                if (e.role == QLatin1String("alert") && !count.isEmpty() && e.name.contains(count)) return true;
            return false;
        }, 10s)) << "the count found \"" << count.toStdString() << "\" was not heard\n" << heard_text(listener, stopped_at);
    }

    // The toolbar's recover tile pressed by keys: it turns inactive as the copy starts, and the
    // keys go to the copy's stop, heard, not to the tile's slot.
    const std::size_t reports = report_count();
    ASSERT_TRUE(w.tab_to("recoverBar", true));
    std::size_t events_before = listener.events().size();
    w.key("space");
    bool stop_took_keys = false;
    EXPECT_TRUE(w.wait([&] {
        stop_took_keys = stop_took_keys || w.focus_on("copyProgressPanel/stopButton");
        return stop_took_keys || report_count() > reports;
    }, 60s)) << "as the copy started the keys went to \"" << w.focus_path().toStdString() << "\"";
    // A copy that ended before the window looked never showed its stop; one that ended as its stop
    // took the keys (a few small files) may take the stop away before a reader is told.
    if (stop_took_keys) {
        bool stop_heard = false;
        EXPECT_TRUE(w.wait([&] {
            stop_heard = heard_taking_keys(listener, events_before, "停止");
            return stop_heard || report_count() > reports;
        }, 10s)) << "no screen reader heard the copy's stop take the keys";
        if (!stop_heard) std::printf("the copy ended before its stop was heard taking the keys\n");
    }
    step("k12-copy-stop-focused");
    ASSERT_TRUE(w.wait([&] { return report_count() > reports && !w.main("copying").toBool(); }, 180s))
        << app_->output();

    // The imaging dialog comes with the keys on its start; started, it hands them on; Escape
    // closes it at once. Every read is slow, so the pass still runs.
    failing_->set_read_delay_ms(20);
    ASSERT_TRUE(w.tab_to("toolImaging"));
    events_before = listener.events().size();
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("imagingOpen", true));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start"));
    expect_dialog_opens_on(listener, events_before, "imagingDialog/close", "the imaging dialog",
                           text_of("imagingDialog/description"));
    ASSERT_TRUE(w.tab_to("imagingDialog/start"));
    heard = focus_events(listener);
    keys_before = w.focus_path();
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s)) << app_->output();
    expect_keys_handed_on(listener, heard, keys_before, "the imaging start");
    // The disk holds the pass's reads a while: the wait heard in the imaging window.
    {
        const std::size_t from = listener.events().size();
        failing_->stall_for_ms(12000);
        expect_disk_wait_heard(listener, from, "the imaging window");
    }
    w.key("Escape");
    EXPECT_TRUE(w.wait_main_is("imagingOpen", false, 10s))
        << "Escape did not close the imaging dialog; the keys are on " << w.focus_path().toStdString();
}

// An outcome is heard once, after the keys moved for the change that brought it: the read-only
// open's and the copy's; leaving the results does not send them again. On the disk page and the
// results page no focus ring covers the words of a link or a crumb.
TEST_F(KeyboardRoad, AnOutcomeIsHeardOnceAfterTheKeysMoved) {
    // An empty folder beside the files.
    fs::create_directories(host_.path() / "trees" / "Sample" / "Documents" / "Empty");
    if (!plug_failing(make_source("Sample", {{"Documents/letter.txt", "A letter.\n"}, {"Documents/note.txt", "A note.\n"}}, 16)))
        GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(open_the_first_disk_past_the_welcome());
    // Tab alone, from the disk row, reaches every control the road needs, pane after pane.
    ASSERT_TRUE(w.focus_on("ordinaryDiskRow0/diskItem")) << w.focus_path().toStdString();
    expect_tab_round("the disk row", {"resultsFolderRow/valueArea/action", kCards.at(w.main("scanMethod").toInt()),
                                      "scanStart/startButton", "settingsButton", "titleBar/close", "helpLink"});
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    // The link is heard with what it chooses.
    expect_node(QStringLiteral("结果放在 选择…"), "link");
    w.key("Return");
    ASSERT_TRUE(w.wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); }));
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    step("k15-folder-link-focused");
    expect_rings_off_words("disk page");

    // The read-only open: its outcome heard once the keys are on the results. The arrows moved
    // the choice: the chosen card is the group's one Tab stop.
    ASSERT_TRUE(choose_method(3));
    expect_tab_round("the chosen card", {"scanStart/startButton"});
    ASSERT_TRUE(w.tab_to("startButton"));
    std::size_t from = listener.events().size();
    w.key("Return");
    ASSERT_TRUE(w.wait([&] { return lists("Documents"); }, 120s)) << engine_log() << app_->output();
    const QString outcome = text_of("resultHeader/outcome");
    ASSERT_FALSE(outcome.isEmpty());
    expect_alert_after_keys_moved(listener, from, outcome, "the open");
    // From the results too Tab alone goes round the whole window, pane after pane.
    ASSERT_TRUE(w.tab_to("fileTree/list"));
    expect_tab_round("the results' list", {"recoverBar", "ordinaryDiskRow0/diskItem", "settingsButton",
                                           "titleBar/close", "helpLink"});

    // Into Documents by keys; the crumbs' rings.
    ASSERT_TRUE(w.tab_to("fileTree/list"));
    for (int i = 0; i < 10 && current_row() != "Documents"; ++i) {
        const QString before = current_row();
        w.key("Down");
        w.wait([&] { return current_row() != before; }, 5s);
    }
    ASSERT_EQ(current_row(), "Documents");
    w.key("Return");
    ASSERT_TRUE(w.wait([&] { return lists("letter.txt") && lists("note.txt"); }));
    expect_rings_off_words("results page");

    // The folder recovered from the toolbar while the disk holds its reads a while: the wait
    // heard as it begins and ends; the result heard once the keys left the copy's stop.
    const std::size_t reports = report_count();
    ASSERT_TRUE(w.tab_to("recoverBar", true));
    from = listener.events().size();
    failing_->stall_for_ms(12000);
    w.key("space");
    ASSERT_TRUE(w.wait([&] { return report_count() > reports && !w.main("copying").toBool(); }, 180s))
        << app_->output();
    expect_disk_wait_heard(listener, from, "the copy");
    ASSERT_TRUE(w.wait_visible("copyReportPanel", 60s));
    const QString result = text_of("copyReportPanel/message");
    ASSERT_FALSE(result.isEmpty());
    expect_alert_after_keys_moved(listener, from, result, "the copy");
    step("k16-copy-result-heard");

    // "打开" is heard with the file it opens.
    ASSERT_TRUE(w.tab_to("fileTree/list"));
    for (int i = 0; i < 10 && current_row() != "letter.txt"; ++i) {
        const QString before = current_row();
        w.key("Down");
        w.wait([&] { return current_row() != before; }, 5s);
    }
    ASSERT_EQ(current_row(), "letter.txt");
    ASSERT_TRUE(w.wait_main_is("previewName", "letter.txt"));
    EXPECT_TRUE(w.wait([&] { return find_node(accessible_tree(), QStringLiteral("打开 letter.txt")) != nullptr; }, 10s))
        << tree_text(accessible_tree());
    // An empty folder entered by keys: its words take the keys, heard.
    for (int i = 0; i < 10 && current_row() != "Empty"; ++i) {
        const QString before = current_row();
        w.key("Up");
        w.wait([&] { return current_row() != before; }, 5s);
    }
    ASSERT_EQ(current_row(), "Empty");
    const std::size_t heard_before_empty = listener.events().size();
    w.key("Return");
    EXPECT_TRUE(w.wait([&] { return w.focus_on("nothingFound"); }, 10s))
        << "in the empty folder the keys are on \"" << w.focus_path().toStdString() << "\"";
    EXPECT_TRUE(w.wait([&] { return heard_taking_keys(listener, heard_before_empty, QStringLiteral("没有找到文件。")); }, 10s))
        << heard_text(listener, heard_before_empty);

    // Another disk asked for over the results and the results left: nothing of them said again.
    ASSERT_TRUE(w.tab_to("ordinaryDiskRow0/diskItem"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("leaveResultsOpen", true));
    ASSERT_TRUE(w.tab_to("leaveResultsDialog/leave"));
    from = listener.events().size();
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("page", 0, 60s));
    ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    w.settle();
    std::this_thread::sleep_for(1s);
    expect_not_announced_again(listener, from, {outcome, result}, "leaving the results");
}

// A deep scan read to its end is heard finishing: its bar's last value heard is 100, also by a
// reader slower than the window, which reads the bar after the results came.
TEST_F(KeyboardRoad, ADeepScanIsHeardFinishing) {
    plug(0, make_source("Sample", {{"Documents/letter.txt", "A letter.\n"}, {"Documents/note.txt", "A note.\n"}}, 16));
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(open_the_first_disk_past_the_welcome());
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); }));
    ASSERT_TRUE(choose_method(1));
    ASSERT_TRUE(w.tab_to("scanStart/startButton"));
    const std::size_t from = listener.events().size();
    listener_->hold();
    w.key("Return");
    const bool finished = w.wait_main_is("page", 2, 120s);
    listener_->let_go();
    ASSERT_TRUE(finished) << app_->output();
    auto last_heard = [&] {
        double value = -1;
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].type.endsWith(QLatin1String("accessible-value")) &&
                events[i].role == QLatin1String("progress bar"))
                value = events[i].value.toDouble(-1);
        return value;
    };
    EXPECT_TRUE(w.wait([&] { return last_heard() == 100; }, 10s))
        << "the deep scan's bar was last heard at " << last_heard();
}

// A window's words come after the keys moved for the change that brought them: a read test
// asked again turns its button inactive, the keys go on to "关闭", and only then is the test's
// status said, so a reader that stops speaking as the keys move does not cut it.
TEST_F(KeyboardRoad, TheHealthWindowSpeaksAfterTheKeysMoved) {
    const fs::path disk = make_source("Sample", {{"Documents/letter.txt", "A letter.\n"}}, 16);
    if (!plug_failing(disk)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(open_the_first_disk_past_the_welcome());
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); }));
    ASSERT_TRUE(w.tab_to("toolDiagnose"));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("diskToolsOpen", true));
    const QString testing = QStringLiteral("正在检测（读取测试，约 30 秒）…");
    ASSERT_TRUE(w.wait([&] {
        const QString line = text_of("healthDialog/statusLine");
        return !w.main("healthTesting").toBool() && !line.isEmpty() && line != testing;
    }, 120s)) << engine_log() << app_->output();
    const QString verdict = text_of("healthDialog/statusLine");
    ASSERT_TRUE(w.wait([&] { return announced(listener, verdict); }, 10s))
        << "the verdict \"" << verdict.toStdString() << "\" was not announced";

    // The test again, on a disk whose reads are slow, so its status stands while it runs: the
    // pages the first test read are dropped, or the second reads them from memory in a blink.
    failing_->set_read_delay_ms(50);
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "1\n";
    ASSERT_TRUE(w.tab_to("healthDialog/diagnose"));
    const std::size_t from = listener.events().size();
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("healthTesting", true, 30s));
    EXPECT_EQ(text_of("healthDialog/statusLine"), testing);
    EXPECT_TRUE(w.wait([&] { return w.focus_on("healthDialog/close"); }, 10s)) << w.focus_path().toStdString();
    expect_alert_after_keys_moved(listener, from, testing, "the test asked again");
    w.key("Escape");
    EXPECT_TRUE(w.wait_main_is("diskToolsOpen", false, 30s));
    failing_->set_read_delay_ms(0);
}

// The partition search's finds as a screen reader meets them while the search runs: each
// find's "打开" is named with the find it opens, as its row shows it, so three finds are not
// three buttons of one name.
TEST_F(KeyboardRoad, EachFindsOpenIsNamedWithItsFind) {
    // Three ext4 volumes and no partition table at the start of a large disk. The search tells
    // its finds with its first report (every 257 MiB), so the disk reads at once up to past it
    // and slowly beyond: the search still runs once all three are shown.
    const fs::path disk = host_.path() / "images" / "three-lost.img";
    fs::create_directories(disk.parent_path());
    std::string command = "truncate -s 640M '" + disk.string() + "'";
    for (int mib : {1, 10, 19})
        command += " && mkfs.ext4 -q -F -E offset=" + std::to_string(mib << 20) + " '" + disk.string() +
                   "' 8M >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    if (!plug_failing(disk)) GTEST_SKIP() << "needs FUSE";
    save_setting_dword(kWelcomeShownSetting, true);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(give_the_window_the_keys());
    ASSERT_TRUE(w.wait_visible("details/volumesRow", 60s)) << app_->output();
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); }));
    failing_->set_read_delay_ms(50, 8 * 1024, 300 << 20);
    ASSERT_TRUE(choose_method(2));
    ASSERT_TRUE(w.tab_to("scanStart/startButton"));
    w.key("Return");
    ASSERT_TRUE(w.wait([&] { return w.items("rows/openButton").size() >= 3 || w.main("page").toInt() == 2; }, 240s))
        << engine_log() << app_->output();
    ASSERT_EQ(w.main("page").toInt(), 1) << "the search ended before its finds were read";
    std::vector<QString> captions;
    for (const ItemBox& caption : w.items("rows/caption", {"text"}))
        captions.push_back(caption.values.value("text").toString());
    ASSERT_EQ(captions.size(), 3u);
    step("k17-three-finds");

    // Each find's "打开" is named with its find.
    const QString open = text_of("rows/openButton");
    const auto nodes = accessible_tree();
    std::set<QString> names;
    for (const AccessibleNode& n : nodes) {
        const bool of_a_find = n.name == open || std::any_of(captions.begin(), captions.end(), [&](const QString& c) {
                                   return n.name.contains(c);
                               });
        if (n.role == QLatin1String("push button") && n.has("showing") && of_a_find) names.insert(n.name);
    }
    EXPECT_EQ(names.size(), 3u) << "three finds, their buttons named alike:\n" << tree_text(nodes);
    for (const QString& caption : captions)
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const QString& name) { return name.contains(caption); }))
            << "no \"打开\" named with the find \"" << caption.toStdString() << "\"";
    failing_->set_read_delay_ms(0);
}

// The whole road by keys: welcome, settings and feedback, the disk, the read-only open, files
// chosen and recovered, the report, the disk tools' dialogs, the session ended, a deep scan
// started, and the window closed.
TEST_F(KeyboardRoad, TheWholeRoadByKeysWithASoundTreeOnEveryView) {
    const fs::path image = sample_disk();
    plug(0, image);
    // Sending feedback fails at once: its way out goes to a port nothing listens on.
    env_.set("https_proxy", "http://127.0.0.1:9");
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;

    // Welcome: its keys only; the start button pressed by Return.
    ASSERT_TRUE(w.wait_visible("welcomeDialog/start")) << app_->output();
    expect_tree_sound("welcome", "欢迎使用 Kestrelvane 数据恢复");
    expect_tab_stays_in("welcomeDialog", 4);
    ASSERT_TRUE(w.tab_to("welcomeDialog/start"));
    EXPECT_TRUE(focus_mark_shown("welcomeDialog/start"));
    step("k01-welcome-start-focused");
    std::size_t heard = focus_events(listener);
    QString keys_before = w.focus_path();
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("welcomeOpen", false));
    expect_keys_handed_on(listener, heard, keys_before, "the welcome");
    const bool telemetry = w.main("telemetry").toBool();

    // Settings by keys; its telemetry switch by its accessible action, which stores the value.
    ASSERT_TRUE(w.tab_to("settingsButton"));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("settingsOpen", true));
    ASSERT_TRUE(w.wait_visible("settingsDialog/bug"));
    const std::vector<AccessibleNode> settings_tree = expect_tree_sound("settings", "设置");
    // A button's words that are a bare verb come with what it acts on; a switch carries its
    // explanation.
    {
        const auto& nodes = settings_tree;
        for (const AccessibleNode& n : nodes) {
            if (n.role != QLatin1String("push button") || !n.has("showing") ||
                !QStringList{"删除…", "查看", "打开", "打开文件夹"}.contains(n.name))
                continue;
            EXPECT_FALSE(n.description.isEmpty()) << "the button \"" << n.name.toStdString() << "\" says not what it acts on";
        }
        const QString title = text_of("settingsDialog/telemetry", "title");
        const auto toggle = std::find_if(nodes.begin(), nodes.end(),
                                         [&](const AccessibleNode& n) { return n.name == title && n.pressable(); });
        ASSERT_NE(toggle, nodes.end());
        EXPECT_EQ(toggle->description, text_of("settingsDialog/telemetry", "description"));
    }
    const QString telemetry_switch = text_of("settingsDialog/telemetry", "title");
    ASSERT_FALSE(telemetry_switch.isEmpty());
    ASSERT_EQ(accessible_act(telemetry_switch, "Toggle"), true);
    EXPECT_TRUE(w.wait_main_is("telemetry", !telemetry))
        << "the switch's Toggle did not reach the setting";
    // The switch taking the keys changes its look by 3:1 or more.
    const QImage switch_before = picture_of("settingsDialog/telemetry/switch", 6);
    ASSERT_TRUE(w.tab_to("settingsDialog/telemetry/switch"));
    const QImage switch_focused = picture_of("settingsDialog/telemetry/switch", 6);
    EXPECT_GE(change_contrast(switch_before, switch_focused), 3.0) << "the switch's focus is hard to see";
    step("k01b-switch-focused");
    w.key("space");
    EXPECT_TRUE(w.wait_main_is("telemetry", telemetry));
    const QString language = text_of("settingsDialog/language/combo", "currentText");
    // Down on the closed language box drops its list; the language stays until a choice is
    // confirmed, and Escape leaves it as it was.
    ASSERT_TRUE(w.tab_to("settingsDialog/language/combo"));
    w.key("Down");
    w.settle();
    EXPECT_EQ(text_of("settingsDialog/language/combo", "currentText"), language)
        << "Down on the closed language box changed the language";
    {
        auto combo = w.item("settingsDialog/language/combo", {"down"});
        EXPECT_TRUE(combo && combo->values.value("down").toBool()) << "Down did not drop the list";
        if (combo && combo->values.value("down").toBool()) w.key("Escape");
        EXPECT_TRUE(w.wait([&] {
            auto box = w.item("settingsDialog/language/combo", {"down"});
            return box && !box->values.value("down").toBool();
        }, 5s));
    }
    EXPECT_TRUE(w.main("settingsOpen").toBool());
    // The language box is named by its row.
    expect_node("界面语言", "combo box");

    // Feedback over settings: the Space that opens it does not also drop its type list; Tab,
    // arrows and Space stay in the feedback window; Escape closes it alone and the keys go back
    // to the button that opened it.
    ASSERT_TRUE(w.tab_to("settingsDialog/bug/button"));
    w.key("space");
    ASSERT_TRUE(w.wait_visible("feedbackDialog/feedbackForm"));
    w.settle();
    {
        auto kind = w.item("feedbackDialog/kind", {"down"});
        ASSERT_TRUE(kind);
        EXPECT_FALSE(kind->values.value("down").toBool()) << "the Space that opened the window dropped its type list";
        if (kind->values.value("down").toBool()) w.key("Escape");
    }
    const std::vector<AccessibleNode> feedback_tree = expect_tree_sound("feedback", "反馈与建议");
    // The type box and the address are named by their labels.
    expect_node(feedback_tree, "类型", "combo box");
    expect_node(feedback_tree, "联系邮箱", "text");
    // The toolkit's controls show the keys too: a ring on the box the window opened on, and on
    // the address after a Tab, by 3:1 against its look without them.
    if (w.focus_on("feedbackDialog/kind")) {
        EXPECT_TRUE(focus_mark_shown("feedbackDialog/kind")) << "the type box holds the keys without a ring";
    }
    {
        const QImage before = picture_of("feedbackDialog/email", 6);
        ASSERT_TRUE(w.tab_to("feedbackDialog/email"));
        EXPECT_GE(change_contrast(before, picture_of("feedbackDialog/email", 6)), 3.0)
            << "the address field's focus is hard to see";
    }
    expect_tab_stays_in("feedbackDialog", 12);
    step("k02-feedback-over-settings");
    // A send that fails is heard: its error is spoken as it arrives.
    ASSERT_TRUE(w.tab_to("feedbackDialog/description"));
    for (const char* letter : {"h", "i"}) w.key(letter);
    ASSERT_TRUE(w.tab_to("feedbackDialog/send"));
    w.key("Return");
    ASSERT_TRUE(w.wait_visible("feedbackDialog/errorText", 60s)) << "the send did not fail";
    const QString send_error = text_of("feedbackDialog/errorText");
    EXPECT_TRUE(w.wait([&] { return announced(listener, send_error); }, 10s))
        << "the send's error \"" << send_error.toStdString() << "\" was not announced";
    step("k02b-feedback-send-failed");
    std::size_t closed_from = listener.events().size();
    w.key("Escape");
    ASSERT_TRUE(w.wait_gone("feedbackDialog/feedbackForm"));
    // Heard once: the window's close does not say its error again.
    w.settle();
    expect_not_announced_again(listener, closed_from, {send_error}, "the feedback window's close");
    EXPECT_TRUE(w.main("settingsOpen").toBool());
    EXPECT_TRUE(w.wait([&] { return w.focus_on("settingsDialog/bug/button"); }, 5s))
        << w.focus_path().toStdString();
    EXPECT_EQ(text_of("settingsDialog/language/combo", "currentText"), language);
    EXPECT_EQ(w.main("telemetry").toBool(), telemetry);
    w.key("Escape");
    ASSERT_TRUE(w.wait_main_is("settingsOpen", false));
    EXPECT_TRUE(w.wait([&] { return w.focus_on("settingsButton"); }, 5s))
        << w.focus_path().toStdString();

    // The disk by keys (Shift+Tab: it comes before the settings button), its results folder,
    // and the deep scan's "照片" by its Toggle action.
    ASSERT_TRUE(w.tab_to("ordinaryDiskRow0/diskItem", true, 3));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("selectedDisk", 0));
    ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    ASSERT_TRUE(w.tab_to("resultsFolderRow/valueArea/action"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main("resultsFolder",
                            [](const QJsonValue& v) { return v.toString().contains("results"); }));
    const std::vector<AccessibleNode> disk_page_tree = expect_tree_sound("disk page");
    // Section titles, capacity figures and card descriptions are texts a screen reader reads.
    {
        const auto& nodes = disk_page_tree;
        for (const QString& text :
             {text_of("disksHeader", "title"), text_of("totalRow", "label"),
              text_of("totalRow", "valueText"), text_of("deepScanCard", "summary"),
              text_of("deepScanCard", "footnote")}) {
            const AccessibleNode* node = find_node(nodes, text, "label");
            EXPECT_TRUE(node != nullptr && !node->pressable())
                << "no text \"" << text.toStdString() << "\"";
        }
    }
    // The disk's row is named with what it shows, its detail line too.
    {
        const QString detail = text_of("ordinaryDiskRow0/detail");
        const auto& nodes = disk_page_tree;
        EXPECT_TRUE(!detail.isEmpty() && std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
            return n.role == QLatin1String("list item") && n.offers("Press") && n.name.contains(detail);
        })) << "the disk's row is not named with its detail \"" << detail.toStdString() << "\"";
    }
    // Texts of the disk page read at 4.5:1: the recommended badge, the selected disk's detail
    // line and the bottom bar's link; the link's focus ring stays off its words.
    EXPECT_GE(ink_contrast("recoverDeletedCard/badge"), 4.5) << "the recommended badge";
    EXPECT_GE(ink_contrast("ordinaryDiskRow0/detail"), 4.5) << "the selected disk's detail line";
    EXPECT_GE(ink_contrast("bottomBar/helpLink"), 4.5) << "the help link";
    {
        const QImage before = picture_of("bottomBar/helpLink");
        ASSERT_TRUE(w.tab_to("bottomBar/helpLink"));
        const QImage focused = picture_of("bottomBar/helpLink");
        auto link = w.item("bottomBar/helpLink", {"contentWidth", "contentHeight"});
        ASSERT_TRUE(link);
        const int text_w = static_cast<int>(link->values.value("contentWidth").toDouble());
        const int text_h = static_cast<int>(link->values.value("contentHeight").toDouble());
        // The words' box, less a pixel at its edges where a ring beside it may blend in.
        const QRect words = QRect(0, (link->h - text_h) / 2, text_w, text_h).adjusted(1, 1, -1, -1);
        EXPECT_EQ(change_contrast(before, focused, words), 1.0) << "the focus ring is drawn over the link's words";
        EXPECT_GE(change_contrast(before, focused), 3.0) << "the link's focus is hard to see";
        step("k03b-help-link-focused");
    }
    const bool photos = w.main("carvePhotos").toBool();
    ASSERT_EQ(accessible_act(text_of("photosTick", "text"), "Toggle"), true);
    EXPECT_TRUE(w.wait_main_is("carvePhotos", !photos))
        << "the tick's Toggle did not reach the deep scan";
    EXPECT_TRUE(w.wait([&] {
        auto tick = w.item("photosTick", {"checked"});
        return tick && tick->values.value("checked").toBool() == !photos;
    }));
    step("k03-disk-page");

    // The read-only open chosen and started by keys.
    ASSERT_TRUE(choose_method(3));
    // The cards carry their explanations.
    {
        const auto nodes = accessible_tree();
        const AccessibleNode* card = find_node(nodes, text_of("deepScanCard", "title"), "radio button");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->description, text_of("deepScanCard", "summary"));
    }
    // The chosen card says so; the others do not.
    expect_node("只读打开磁盘", "radio button", "checked");
    expect_node(text_of("deepScanCard", "title"), "radio button", "checked", false);
    // The start button's label reads at 4.5:1 on its orange.
    EXPECT_GE(ink_contrast("scanStart/startButton/startLabel"), 4.5) << "the start button's label";
    ASSERT_TRUE(w.tab_to("startButton"));
    EXPECT_TRUE(focus_mark_shown("scanStart/startButton"));
    step("k04-start-focused");
    heard = focus_events(listener);
    keys_before = w.focus_path();
    w.key("Return");
    ASSERT_TRUE(w.wait([&] { return lists("Documents"); }, 120s)) << engine_log() << app_->output();
    expect_keys_handed_on(listener, heard, keys_before, "the start");
    expect_tree_sound("results page");
    // The scan's outcome is spoken as it arrives.
    const QString outcome = text_of("resultHeader/outcome");
    EXPECT_FALSE(outcome.isEmpty());
    EXPECT_TRUE(w.wait([&] { return announced(listener, outcome); }, 5s))
        << "the scan's outcome \"" << outcome.toStdString() << "\" was not announced";
    // The step marks: the current one selected, those done checked; the view shown is checked.
    {
        const auto nodes = accessible_tree();
        int selected_steps = 0, done_steps = 0, chosen_views = 0;
        for (const AccessibleNode& n : nodes) {
            // The marks are the list items that take no press (rows and disks take one).
            if (n.role == QLatin1String("list item") && n.actions.isEmpty()) {
                selected_steps += n.has("selected");
                done_steps += n.has("checked");
            }
            chosen_views += n.role == QLatin1String("radio button") && n.has("checked") &&
                            n.has("showing");
        }
        EXPECT_EQ(selected_steps, 1);
        EXPECT_GE(done_steps, 1);
        EXPECT_EQ(chosen_views, 1);
    }

    // Into Documents by the list's arrows and Return.
    ASSERT_TRUE(w.tab_to("fileTree/list"));
    // One step at a time: the current row moves when the worker's answer arrives.
    for (int i = 0; i < 10 && current_row() != "Documents"; ++i) {
        const QString before = current_row();
        w.key("Down");
        w.wait([&] { return current_row() != before; }, 5s);
    }
    ASSERT_TRUE(w.wait([&] { return current_row() == "Documents"; }, 5s))
        << current_row().toStdString() << [&] {
               std::string all;
               for (const ItemBox& row : window_->items("listing/list/*", {"name", "current"}))
                   all += " " + row.values.value("name").toString().toStdString() +
                          (row.values.value("current").toBool() ? "*" : "");
               return all;
           }();
    w.key("Return");
    ASSERT_TRUE(
        w.wait([&] { return lists("large.bin") && lists("letter.txt") && lists("numbers.txt"); }));

    // In the folder just opened Shift+Down stretches from the row the keys stand on.
    ASSERT_TRUE(w.wait([&] { return !current_row().isEmpty(); }, 5s));
    w.key("Down", {"Shift"});
    EXPECT_TRUE(w.wait_main_is("selectedCount", 2, 10s)) << w.main("selectedCount").toInt();
    w.key("Down", {"Shift"});
    EXPECT_TRUE(w.wait_main_is("selectedCount", 3, 10s)) << w.main("selectedCount").toInt();

    // Files chosen by keys: Home picks the first, Shift+End stretches to the last, Ctrl+Up moves
    // without choosing, Ctrl+Space takes the row out and puts it back.
    w.key("Home");
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    w.key("End", {"Shift"});
    ASSERT_TRUE(w.wait_main_is("selectedCount", 3));
    w.key("Up", {"Control"});
    ASSERT_TRUE(
        w.wait([&] { return !current_row().isEmpty() && current_row() != "numbers.txt"; }, 5s));
    EXPECT_EQ(w.main("selectedCount").toInt(), 3);
    w.key("space", {"Control"});
    ASSERT_TRUE(w.wait_main_is("selectedCount", 2));
    w.key("space", {"Control"});
    ASSERT_TRUE(w.wait_main_is("selectedCount", 3));
    step("k05-files-chosen-by-keys");

    // Recovered to the results folder by keys; the report read from the tree. The pressed
    // button turns inactive as the copy starts: the keys go to the copy's stop, and a screen
    // reader hears it take them.
    const std::size_t reports = report_count();
    ASSERT_TRUE(w.tab_to("actionRow/recoverButton"));
    std::size_t events_before = listener.events().size();
    w.key("Return");
    EXPECT_TRUE(w.wait([&] {
        return w.focus_on("copyProgressPanel/stopButton") || report_count() > reports;
    }, 60s)) << "as the copy started the keys went to \"" << w.focus_path().toStdString() << "\"";
    EXPECT_TRUE(w.wait([&] { return heard_taking_keys(listener, events_before, "停止"); }, 10s))
        << "no screen reader heard the copy's stop take the keys";
    ASSERT_TRUE(w.wait([&] { return report_count() > reports; }, 180s)) << app_->output();
    ASSERT_TRUE(w.wait_visible("copyReportPanel", 60s));
    EXPECT_TRUE(w.main("copyClean").toBool());
    for (const char* name :
         {"Documents/letter.txt", "Documents/numbers.txt", "Documents/large.bin"})
        EXPECT_TRUE(recovered(sample_files().at(name))) << name;
    step("k06-report");
    // The copy's bar was heard moving in whole percentages, never back, to its end: the
    // finished copy's last value heard is 100.
    {
        auto copy_bar_values = [&] {
            std::vector<double> values;
            for (const AccessibleEvent& e : listener.events())
                if (e.type.endsWith(QLatin1String("accessible-value")) && e.role == QLatin1String("progress bar") &&
                    e.name == QStringLiteral("正在恢复到这台电脑…") && e.value.isDouble())
                    values.push_back(e.value.toDouble());
            return values;
        };
        EXPECT_TRUE(w.wait([&] { return !copy_bar_values().empty() && copy_bar_values().back() == 100; }, 10s))
            << "the copy's bar was last heard at "
            << (copy_bar_values().empty() ? std::string("nothing")
                                          : QString::number(copy_bar_values().back(), 'g', 17).toStdString());
        double last = 0;
        for (const double value : copy_bar_values()) {
            EXPECT_TRUE(value == std::round(value) && value >= last && value <= 100)
                << "the copy's bar was heard at " << value << " after " << last;
            last = value;
        }
    }
    // The copy's result is spoken as it arrives, without the keys going there.
    const QString result = text_of("copyReportPanel/message");
    EXPECT_FALSE(result.isEmpty());
    EXPECT_TRUE(w.wait([&] { return announced(listener, result); }, 5s))
        << "the copy's result \"" << result.toStdString() << "\" was not announced";
    const QString report_title = text_of("copyReportPanel/title");
    if (!report_title.isEmpty()) {
        EXPECT_NE(find_node(accessible_tree(), report_title), nullptr)
            << report_title.toStdString();
    }
    expect_tree_sound("copy report");

    // The imaging dialog by keys: nothing hidden or beneath it takes a press; Escape closes it
    // and the keys go back to its tile.
    ASSERT_TRUE(w.tab_to("toolImaging"));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("imagingOpen", true));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start"));
    expect_tree_sound("imaging dialog", text_of("imagingDialog/dialogTitle"));
    EXPECT_EQ(accessible_act("暂停", "Press"), std::nullopt) << "the hidden pause is in the tree";
    (void)accessible_act("设置", "Press");
    EXPECT_TRUE(w.wait_main_is("imagingOpen", true, 1s));
    EXPECT_FALSE(w.main("settingsOpen").toBool())
        << "the settings button under the dialog took a press";
    EXPECT_FALSE(w.main("imagingRunning").toBool());
    expect_tab_stays_in("imagingDialog", 6);
    step("k07-imaging-dialog");
    w.key("Escape");
    ASSERT_TRUE(w.wait_main_is("imagingOpen", false));
    EXPECT_TRUE(w.wait([&] { return w.focus_on("toolImaging"); }, 5s))
        << w.focus_path().toStdString();

    // The health dialog by keys: it starts its read test; Escape closes it and the keys go back.
    ASSERT_TRUE(w.tab_to("toolDiagnose"));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("diskToolsOpen", true));
    ASSERT_TRUE(w.wait_visible("healthDialog/close"));
    expect_tree_sound("health dialog", text_of("healthDialog/dialogTitle"));
    // The verdict, heard once: not again as the dialog closes.
    ASSERT_TRUE(w.wait([&] { return !w.main("healthTesting").toBool(); }, 60s));
    const QString verdict = text_of("healthDialog/statusLine");
    EXPECT_TRUE(w.wait([&] { return announced(listener, verdict); }, 10s))
        << "the verdict \"" << verdict.toStdString() << "\" was not announced";
    closed_from = listener.events().size();
    w.key("Escape");
    ASSERT_TRUE(w.wait_main_is("diskToolsOpen", false, 60s));
    EXPECT_TRUE(w.wait([&] { return w.focus_on("toolDiagnose"); }, 5s))
        << w.focus_path().toStdString();
    w.settle();
    expect_not_announced_again(listener, closed_from, {verdict}, "the health dialog's close");

    // Another disk asked for over the results: the question by keys, kept by Escape.
    const std::size_t leaving_from = listener.events().size();
    ASSERT_TRUE(w.tab_to("ordinaryDiskRow0/diskItem"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("leaveResultsOpen", true));
    expect_tree_sound("leave results question", text_of("leaveResultsDialog/dialogTitle"));
    w.key("Escape");
    ASSERT_TRUE(w.wait_main_is("leaveResultsOpen", false));
    EXPECT_EQ(w.main("page").toInt(), 2);
    EXPECT_TRUE(w.wait([&] { return w.focus_on("ordinaryDiskRow0/diskItem"); }, 5s))
        << w.focus_path().toStdString();

    // The session's end asked for by keys: the dialog opens on keeping it, its message heard;
    // a second Space keeps the session.
    ASSERT_TRUE(w.tab_to("endSessionSlot"));
    events_before = listener.events().size();
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", true));
    expect_dialog_opens_on(listener, events_before, "endSessionDialog/cancel", "the end-session dialog",
                           text_of("endSessionDialog/message"));
    step("k08-end-session-dialog");
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", false));
    EXPECT_EQ(w.main("page").toInt(), 2);
    EXPECT_TRUE(w.main("sessionActive").toBool()) << "two Spaces on the link ended the session";
    // The session ended by keys.
    ASSERT_TRUE(w.tab_to("endSessionSlot"));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", true));
    expect_tree_sound("end session dialog", text_of("endSessionDialog/dialogTitle"));
    expect_tab_stays_in("endSessionDialog", 4);
    ASSERT_TRUE(w.tab_to("endSessionDialog/confirm"));
    heard = focus_events(listener);
    keys_before = w.focus_path();
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("page", 0, 60s));
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", false));
    expect_keys_handed_on(listener, heard, keys_before, "the session's end");
    step("k08b-session-ended");
    // The outcomes were heard once, as they came: neither the dialogs over their page nor the
    // session's end said them again.
    w.settle();
    expect_not_announced_again(listener, leaving_from, {outcome, result}, "the dialogs and the session's end");

    // A deep scan started by keys; its page read while it runs (the sample disk is scanned in
    // seconds, so the stop button is pressed only while it is still there).
    ASSERT_TRUE(w.tab_to("ordinaryDiskRow0/diskItem"));
    w.key("space");
    ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    ASSERT_TRUE(choose_method(1));
    ASSERT_TRUE(w.tab_to("scanStart/startButton"));
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("page", 1, 60s)) << app_->output();
    ASSERT_TRUE(w.wait_visible("scanPage/progressBar"));
    // The scan's progress bar is read with its value (while the quick scan still runs: the bar
    // goes as it ends).
    {
        bool read = false;
        for (int i = 0; i < 3 && !read && w.main("page").toInt() == 1; ++i) {
            const auto nodes = accessible_tree();
            read = std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
                return n.role == QLatin1String("progress bar") && n.value.has_value() &&
                       !n.name.trimmed().isEmpty();
            });
        }
        EXPECT_TRUE(read || w.main("page").toInt() != 1) << "no named progress bar with a value";
    }
    expect_tree_sound("scan page");
    step("k09-scanning");
    for (int i = 0; i < 80 && w.main("page").toInt() == 1 && !w.focus_on("stopButton"); ++i)
        w.key("Tab", {}, true);
    heard = focus_events(listener);
    keys_before = w.focus_path();
    if (w.main("page").toInt() == 1 && w.focus_on("stopButton")) w.key("Return");
    ASSERT_TRUE(w.wait([&] { return w.main("page").toInt() != 1; }, 120s)) << app_->output();
    expect_keys_handed_on(listener, heard, keys_before, "the scan's end");

    // The window closed by keys.
    ASSERT_TRUE(w.tab_to("titleBar/close"));
    w.key("Return");
    if (w.wait_visible("closeWindowDialog/closeAnyway", 3s)) {
        expect_tree_sound("close question", text_of("closeWindowDialog/dialogTitle"));
        ASSERT_TRUE(w.tab_to("closeWindowDialog/closeAnyway"));
        w.key("Return");
    }
    auto ended = app_->wait_for(20s);
    ASSERT_TRUE(ended) << "the app still runs 20 s after its close button was pressed by keys";
    EXPECT_EQ(ended->exit_code, 0) << ended->output;
}

// The results as a screen reader reads them: the list view a table and the grid a list, each
// over all the rows of the folder (not only those in view), with column headers, each cell's
// place, names that say file or folder, the keys' row and the selection heard as they change,
// and many rows chosen through the table's own selection.
TEST_F(KeyboardRoad, TheResultsReadAsATableAndAList) {
    // More files than the window shows at once, and a folder.
    std::vector<std::pair<std::string, std::string>> files{{"Folder/inside.txt", "inside\n"}};
    for (int i = 0; i < 40; ++i) {
        const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
        files.push_back({"file-" + number + ".txt", "file " + number + "\n"});
    }
    plug(0, make_source("Many", files, 16));
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] { return lists("Folder"); }, 120s)) << engine_log() << app_->output();
    const int count = w.main("files").toInt();
    ASSERT_GE(count, 41);
    AccessibleReader reader(host_.path());

    // The rows the window shows: file name to row.
    auto shown_rows = [&](const QString& path) {
        std::map<QString, int> rows;
        for (const ItemBox& row : w.items(path, {"name", "index"}))
            if (const QString name = row.values.value("name").toString(); !name.isEmpty())
                rows[name] = row.values.value("index").toInt();
        return rows;
    };
    auto spoken = [](const QString& name) {
        return name + (name == QLatin1String("Folder") ? "，文件夹" : name.startsWith("file-") ? "，文件" : "");
    };
    // Each shown row is read at its own place among all rows, in the columns it has.
    auto expect_places = [&](const AccessibleTable& table, const QString& rows_path, const char* role) {
        const auto rows = shown_rows(rows_path);
        EXPECT_GE(rows.size(), 10u);
        for (const auto& [name, row] : rows) {
            if (!name.startsWith("file-") && name != QLatin1String("Folder")) continue;
            const AccessibleCell* cell = table.cell(spoken(name));
            if (cell == nullptr) {
                ADD_FAILURE() << "no cell \"" << spoken(name).toStdString() << "\"";
                continue;
            }
            EXPECT_EQ(cell->role, QLatin1String(role)) << name.toStdString();
            EXPECT_EQ(cell->row, row) << name.toStdString();
            EXPECT_EQ(cell->column, 0) << name.toStdString();
            EXPECT_TRUE(cell->has("selectable")) << name.toStdString();
        }
    };
    auto heard = [&](const char* type, const QString& name, const char* role) {
        for (const AccessibleEvent& e : listener.events())
            if (e.type == QLatin1String(type) && e.detail1 == 1 && e.name == name && e.role == QLatin1String(role))
                return true;
        return false;
    };

    // The list view: a table with its column headers, over every row.
    std::optional<AccessibleTable> table;
    ASSERT_TRUE(w.wait([&] { return (table = reader.table(app_->pid(), "table")).has_value(); }, 10s))
        << "no table: " << reader.error() << "\n" << tree_text(accessible_tree());
    EXPECT_EQ(table->name, "文件列表");
    EXPECT_EQ(table->rows, count);
    EXPECT_EQ(table->columns, 3);
    EXPECT_EQ(table->headers, (QStringList{"名称", "大小", "修改时间"}));
    EXPECT_EQ(table->titles, table->headers);
    expect_places(*table, "listing/list/*", "table cell");
    {
        const auto nodes = accessible_tree();
        EXPECT_NE(find_node(nodes, "文件夹", "image"), nullptr) << "the folder's icon is unnamed";
        EXPECT_NE(find_node(nodes, "文本文档", "image"), nullptr) << "a text file's icon is unnamed";
    }

    // A click on a row gives the list the keys: Shift+End stretches from it at once.
    auto current_index = [&](const QString& path) {
        for (const ItemBox& row : w.items(path, {"index", "current"}))
            if (row.values.value("current").toBool()) return row.values.value("index").toInt();
        return -1;
    };
    ASSERT_TRUE(w.click(row("file-02.txt")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    EXPECT_TRUE(w.wait([&] { return w.focus_on("fileTree/list"); }, 5s))
        << "a click on a row left the keys on \"" << w.focus_path().toStdString() << "\"";
    w.key("End", {"Shift"});
    EXPECT_TRUE(w.wait_main_is("selectedCount", count - 3, 10s))
        << "Shift+End after a click chose " << w.main("selectedCount").toInt();
    ASSERT_TRUE(w.tab_to("fileTree/list"));
    // Page Down and Page Up move the keys a page of rows; the first letters of a name go to it.
    w.key("Home");
    ASSERT_TRUE(w.wait([&] { return current_index("listing/list/*") == 0; }, 5s));
    w.key("Next");
    EXPECT_TRUE(w.wait([&] { return current_index("listing/list/*") >= 5; }, 5s))
        << "Page Down left the keys on row " << current_index("listing/list/*");
    EXPECT_TRUE(w.wait_main_is("selectedCount", 1, 5s));
    w.key("Prior");
    EXPECT_TRUE(w.wait([&] { return current_index("listing/list/*") == 0; }, 5s))
        << "Page Up left the keys on row " << current_index("listing/list/*");
    for (const char* letter : {"f", "i", "l", "e", "minus", "3"}) w.key(letter);
    EXPECT_TRUE(w.wait([&] { return current_row() == "file-30.txt"; }, 5s))
        << "typing \"file-3\" left the keys on \"" << current_row().toStdString() << "\"";
    EXPECT_TRUE(w.wait_main_is("selectedCount", 1, 5s));

    // The keys on the rows: the row they go to comes into view and is heard, also past the rows
    // first in view.
    w.key("End");
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    ASSERT_TRUE(w.wait([&] { return !current_row().isEmpty(); }, 5s));
    const QString last = current_row();
    EXPECT_TRUE(w.wait([&] { return heard("object:state-changed:focused", spoken(last), "table cell"); }, 5s))
        << "the keys' row \"" << last.toStdString() << "\" was not heard";
    table = reader.table(app_->pid(), "table");
    ASSERT_TRUE(table);
    const AccessibleCell* last_cell = table->cell(spoken(last));
    ASSERT_NE(last_cell, nullptr) << last.toStdString();
    EXPECT_EQ(last_cell->row, count - 1);
    EXPECT_TRUE(last_cell->has("selected"));
    EXPECT_EQ(table->selected, QList<int>{count - 1});
    // This Qt's bridge finds a column's header through the first row's cell; its title is read
    // wherever the rows stand.
    EXPECT_EQ(table->titles, (QStringList{"名称", "大小", "修改时间"})) << "with the first row out of view";
    EXPECT_EQ(table->headers, (QStringList{"名称", "大小", "修改时间"})) << "with the first row out of view";
    expect_places(*table, "listing/list/*", "table cell");
    step("k10-results-as-a-table");

    // Many rows chosen as a screen reader chooses them: each asked for stays chosen when asked
    // again, and is heard as it is chosen.
    const auto rows = shown_rows("listing/list/*");
    QString second, third;
    for (const auto& [name, row] : rows) {
        if (row == count - 2) second = name;
        if (row == count - 3) third = name;
    }
    ASSERT_FALSE(second.isEmpty() || third.isEmpty()) << [&] {
        std::string all;
        for (const auto& [name, row] : rows) all += " " + name.toStdString() + "@" + std::to_string(row);
        return all;
    }();
    for (int row : {count - 2, count - 3, count - 2})
        EXPECT_EQ(reader.select_row(app_->pid(), "table", row, true), true) << row;
    EXPECT_TRUE(w.wait_main_is("selectedCount", 3, 10s)) << w.main("selectedCount").toInt();
    EXPECT_TRUE(w.wait([&] { return heard("object:state-changed:selected", spoken(second), "table cell"); }, 5s))
        << "choosing \"" << second.toStdString() << "\" was not heard";
    EXPECT_EQ(reader.select_row(app_->pid(), "table", count - 1, false), true);
    EXPECT_TRUE(w.wait_main_is("selectedCount", 2, 10s)) << w.main("selectedCount").toInt();
    table = reader.table(app_->pid(), "table");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->selected, (QList<int>{count - 3, count - 2}));
    EXPECT_FALSE(table->cell(spoken(last))->has("selected"));
    EXPECT_TRUE(table->cell(spoken(third))->has("selected"));

    // The grid, by keys: a list over every row, the same selection, chosen the same way.
    ASSERT_TRUE(w.tab_to("viewSwitch", true, 6));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("gridView", true));
    ASSERT_TRUE(w.tab_to("resultsGrid/tile", false, 3));
    std::optional<AccessibleTable> list;
    ASSERT_TRUE(w.wait([&] { return (list = reader.table(app_->pid(), "list")).has_value() && !list->cells.empty(); }, 10s))
        << "no list: " << reader.error() << "\n" << tree_text(accessible_tree());
    EXPECT_EQ(list->name, "文件列表");
    EXPECT_EQ(list->rows, count);
    EXPECT_EQ(list->columns, 1);
    EXPECT_EQ(list->selected, (QList<int>{count - 3, count - 2}));
    expect_places(*list, "listing/tile", "list item");
    step("k11-results-as-a-list");
    const auto tiles = shown_rows("listing/tile");
    ASSERT_FALSE(tiles.empty());
    const auto [first_name, first_row] = *tiles.begin();
    EXPECT_EQ(reader.select_row(app_->pid(), "list", first_row, true), true);
    EXPECT_TRUE(w.wait_main_is("selectedCount", 3, 10s)) << w.main("selectedCount").toInt();
    EXPECT_TRUE(w.wait([&] { return heard("object:state-changed:selected", spoken(first_name), "list item"); }, 5s))
        << "choosing \"" << first_name.toStdString() << "\" was not heard";
    // The keys on the tiles: the tile they go to is heard; Page Down moves them a page of tiles.
    w.key("Right");
    EXPECT_TRUE(w.wait([&] { return heard("object:state-changed:focused", spoken("file-00.txt"), "list item"); }, 5s))
        << "the keys' tile was not heard";
    w.key("Next");
    EXPECT_TRUE(w.wait([&] { return current_index("listing/tile") > 1; }, 5s))
        << "Page Down left the keys on tile " << current_index("listing/tile");
}

// The disks are a list whose rows a screen reader hears with their place and the count. A disk
// that goes is told by its name, and, when it was the chosen one, by the disk chosen now; keys on
// its row stay in the list, on the chosen disk's row, heard taking them before the words come.
TEST_F(KeyboardRoad, ADiskThatGoesIsTold) {
    fs::create_directories(host_.path() / "disks");
    for (int i = 0; i < 3; ++i)
        fs::create_symlink(make_source("Disk" + std::to_string(i), {{"note.txt", "A note.\n"}}, 16),
                           host_.path() / "disks" / ("disk" + std::to_string(i)));
    save_setting_dword(kWelcomeShownSetting, true);
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    const AccessibleListener& listener = *listener_;
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.wait_visible("ordinaryDiskRow2/diskItem", 60s)) << app_->output();
    ASSERT_TRUE(w.wait_visible("details/volumesRow", 60s)) << app_->output();
    QStringList names;
    for (int i = 0; i < 3; ++i) names.push_back(text_of(QString("ordinaryDiskRow%1/diskItem/name").arg(i)));
    ASSERT_FALSE(names.contains(QString())) << names.join(", ").toStdString();
    auto row_heard = [&](std::size_t from, const QString& name) -> std::optional<AccessibleEvent> {
        const std::vector<AccessibleEvent> events = listener.events();
        std::optional<AccessibleEvent> last;
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].type == QLatin1String("object:state-changed:focused") && events[i].detail1 == 1 &&
                events[i].role == QLatin1String("list item") && events[i].name.startsWith(name + ","))
                last = events[i];
        return last;
    };

    // F6 to the list, Down to the third disk: heard as the third row of three of "磁盘".
    std::size_t from = listener.events().size();
    w.key("F6", {}, true);
    ASSERT_TRUE(w.wait([&] { return w.focus_on("ordinaryDiskRow0/diskItem"); }, 5s)) << w.focus_path().toStdString();
    w.key("Down", {}, true);
    w.key("Down", {}, true);
    ASSERT_TRUE(w.focus_on("ordinaryDiskRow2/diskItem")) << w.focus_path().toStdString();
    // The first words the listener hears of the app may come late on a busy machine.
    std::optional<AccessibleEvent> heard;
    ASSERT_TRUE(w.wait([&] { return (heard = row_heard(from, names[2])).has_value(); }, 30s))
        << heard_text(listener, from);
    EXPECT_EQ(std::make_tuple(heard->parent_role, heard->parent_name, heard->index, heard->parent_count),
              std::make_tuple(QStringLiteral("list"), QStringLiteral("磁盘"), 2, 3));
    w.key("space");
    ASSERT_TRUE(w.wait_main_is("selectedDisk", 2));

    // The chosen disk goes while its row has the keys.
    from = listener.events().size();
    fs::remove(host_.path() / "disks" / "disk2");
    ASSERT_TRUE(w.wait_gone("ordinaryDiskRow2/diskItem", 60s)) << app_->output();
    ASSERT_TRUE(w.wait_main_is("selectedDisk", 0));
    const QString told = QStringLiteral("磁盘“%1”已移除，现在选中“%2”。").arg(names[2], names[0]);
    auto told_at = [&](std::size_t after, const QString& text) -> std::optional<std::size_t> {
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = after; i < events.size(); ++i)
            if (says(events[i], text)) return i;
        return std::nullopt;
    };
    EXPECT_TRUE(w.wait([&] { return told_at(from, told).has_value(); }, 10s))
        << "the disk that went was not told as \"" << told.toStdString() << "\"\n" << heard_text(listener, from);
    EXPECT_TRUE(w.wait([&] { return w.focus_on("ordinaryDiskRow0/diskItem"); }, 10s))
        << "the keys went to \"" << w.focus_path().toStdString() << "\", not the chosen disk's row";
    EXPECT_TRUE(w.wait([&] { return (heard = row_heard(from, names[0])).has_value(); }, 10s))
        << "no screen reader heard the chosen disk's row take the keys\n" << heard_text(listener, from);
    if (heard) {
        EXPECT_EQ(std::make_tuple(heard->index, heard->parent_count), std::make_tuple(0, 2));
    }
    w.settle();
    if (const auto at = told_at(from, told)) {
        const std::vector<AccessibleEvent> events = listener.events();
        for (std::size_t i = *at + 1; i < events.size(); ++i)
            EXPECT_FALSE(events[i].type == QLatin1String("object:state-changed:focused") && events[i].detail1 == 1)
                << "the keys moved to \"" << events[i].name.toStdString() << "\" after the disk's going was told\n"
                << heard_text(listener, from);
    }
    step("k22-a-chosen-disk-goes");

    // A disk not chosen goes, the keys elsewhere in the list: told by its name alone; the keys
    // and the choice stay.
    from = listener.events().size();
    fs::remove(host_.path() / "disks" / "disk1");
    ASSERT_TRUE(w.wait_gone("ordinaryDiskRow1/diskItem", 60s)) << app_->output();
    const QString told_alone = QStringLiteral("磁盘“%1”已移除。").arg(names[1]);
    EXPECT_TRUE(w.wait([&] { return told_at(from, told_alone).has_value(); }, 10s))
        << "the disk that went was not told as \"" << told_alone.toStdString() << "\"\n"
        << heard_text(listener, from);
    EXPECT_TRUE(w.focus_on("ordinaryDiskRow0/diskItem")) << w.focus_path().toStdString();
    EXPECT_EQ(w.main("selectedDisk").toInt(), 0);
}

// The main road on a window of three disks: a disk picked, the results folder chosen, the
// read-only open, a folder of the results opened and its files recovered. By keys it passes from
// the sidebar to the page and back by F6, not through the window's bars; the method cards are one
// Tab stop whose arrows move the choice; the deep scan's file types take no Tab while another
// method is chosen. For the first disk and the third it takes at most twice the clicks the
// pointer needs on the same road (the pointer's road is run on the second).
TEST_F(KeyboardRoad, TheMainRoadTakesAtMostTwiceTheClicks) {
    for (int i = 0; i < 3; ++i)
        plug(static_cast<unsigned>(i),
             make_source("Disk" + std::to_string(i),
                         {{"Documents/letter.txt", "A letter from disk " + std::to_string(i) + ".\n"},
                          {"Documents/note.txt", "A note.\n"}},
                         16));
    ASSERT_NO_FATAL_FAILURE(start_with_a_listener());
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.wait_visible("welcomeDialog/start")) << app_->output();
    ASSERT_TRUE(w.wait([&] { return w.focus_on("welcomeDialog/start"); }, 10s)) << w.focus_path().toStdString();
    w.key("Return");
    ASSERT_TRUE(w.wait_main_is("welcomeOpen", false));
    ASSERT_TRUE(w.wait_visible("ordinaryDiskRow2/diskItem", 60s)) << app_->output();
    // The disks are a named list a screen reader counts and places its rows in: the rows are its
    // only children.
    {
        const auto nodes = accessible_tree();
        const auto list = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
            return n.role == QLatin1String("list") && n.name == QStringLiteral("磁盘");
        });
        ASSERT_NE(list, nodes.end()) << "no list named \"磁盘\"\n" << tree_text(nodes);
        QStringList rows;
        for (auto n = list + 1; n != nodes.end() && n->depth > list->depth; ++n)
            if (n->depth == list->depth + 1) rows.push_back(n->role);
        EXPECT_EQ(rows, QStringList(3, QStringLiteral("list item"))) << tree_text(nodes);
    }

    int keys = 0;
    auto press = [&](const char* key, const std::vector<std::string>& held = {}, bool moves = false) {
        ++keys;
        w.key(key, held, moves);
    };
    auto tab_on_to = [&](const QString& tail) {
        for (int i = 0; i < 40 && !w.focus_on(tail); ++i) press("Tab", {}, true);
        return w.focus_on(tail);
    };
    auto in_sidebar = [&] { return w.focus_path().contains("sidebar/"); };
    const QStringList& cards = kCards;
    auto on_a_card = [&] {
        return std::any_of(cards.begin(), cards.end(), [&](const QString& card) { return w.focus_on(card); });
    };
    // The clicks the pointer needs from the window as it is now: the disk's row, the question
    // over the results, the folder, the card, the start, the folder opened (two), the two files
    // (two) and the recovery.
    auto clicks_from_here = [&](int n) {
        const bool other_disk = w.main("selectedDisk").toInt() != n || w.main("page").toInt() != 0;
        return (other_disk ? 1 : 0) + (other_disk && w.main("page").toInt() == 2 ? 1 : 0) +
               (w.main("resultsFolder").toString().contains("results") ? 0 : 1) + 1 + 1 + 2 + 2 + 1;
    };
    auto results_shown = [&](const std::string& shot) {
        ASSERT_TRUE(w.wait([&] { return lists("Documents"); }, 120s)) << engine_log() << app_->output();
        step(shot);
    };

    // The road by keys to disk `n`'s Documents recovered: the keys it took, and the clicks.
    auto road_by_keys = [&](int n) -> std::pair<int, int> {
        keys = 0;
        const int clicks = clicks_from_here(n);
        const QString disk_row = QString("ordinaryDiskRow%1/diskItem").arg(n);
        if (w.main("selectedDisk").toInt() != n || w.main("page").toInt() != 0) {
            // F6 takes the keys into the sidebar's disk list, the arrows to the disk.
            if (!in_sidebar()) press("F6", {}, true);
            EXPECT_TRUE(w.wait([&] { return w.focus_path().contains("/diskItem"); }, 5s))
                << "F6 took the keys to \"" << w.focus_path().toStdString() << "\", not the disk list";
            for (int i = 0; i < 4 && !w.focus_on(disk_row); ++i) {
                const int at = w.focus_path().section("ordinaryDiskRow", 1).section('/', 0, 0).toInt();
                press(at < n ? "Down" : "Up", {}, true);
            }
            EXPECT_TRUE(w.focus_on(disk_row)) << w.focus_path().toStdString();
            press("space");
            w.wait([&] { return w.main("leaveResultsOpen").toBool() || w.main("selectedDisk").toInt() == n; }, 10s);
            if (w.main("leaveResultsOpen").toBool()) {
                EXPECT_TRUE(tab_on_to("leaveResultsDialog/leave"));
                press("Return");
            }
            EXPECT_TRUE(w.wait_main_is("selectedDisk", n));
            EXPECT_TRUE(w.wait_visible("details/volumesRow"));
        }
        // F6 from the sidebar: the page's first control, none of the bars between.
        if (in_sidebar()) {
            press("F6");
            EXPECT_TRUE(w.wait([&] { return w.focus_path().contains("/diskPage/"); }, 5s))
                << "F6 took the keys to \"" << w.focus_path().toStdString() << "\", not the page";
        }
        if (!w.main("resultsFolder").toString().contains("results")) {
            EXPECT_TRUE(tab_on_to("resultsFolderRow/valueArea/action"));
            press("Return");
            EXPECT_TRUE(w.wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); }));
        }
        // The cards: one Tab stop, the chosen card; the arrows move the choice and the keys with
        // it, Up from the first round to the read-only open.
        for (int i = 0; i < 20 && !on_a_card(); ++i) press("Tab", {}, true);
        EXPECT_TRUE(on_a_card()) << w.focus_path().toStdString();
        EXPECT_TRUE(w.focus_on(cards.at(w.main("scanMethod").toInt()))) << "the keys came to a card not chosen";
        for (int i = 0; i < 4 && w.main("scanMethod").toInt() != 3; ++i) {
            const int method = w.main("scanMethod").toInt();
            const int next = method == 0 ? 3 : method + 1;
            press(method == 0 ? "Up" : "Down", {}, true);
            EXPECT_TRUE(w.wait_main_is("scanMethod", next, 5s)) << "an arrow did not move the choice from " << method;
            EXPECT_TRUE(w.wait([&] { return w.focus_on(cards.at(next)); }, 5s))
                << "the keys stayed on \"" << w.focus_path().toStdString() << "\" as the choice moved";
        }
        // One Tab past the group and its file types, to the start.
        press("Tab", {}, true);
        EXPECT_TRUE(w.focus_on("scanStart/startButton")) << "Tab from the chosen card went to \""
                                                         << w.focus_path().toStdString() << "\"";
        EXPECT_TRUE(tab_on_to("scanStart/startButton"));
        press("Return");
        results_shown("k20-main-road-results-" + std::to_string(n));
        // Into Documents, its files chosen, recovered.
        EXPECT_TRUE(w.wait([&] { return w.focus_on("fileTree/list"); }, 10s)) << w.focus_path().toStdString();
        for (int i = 0; i < 5 && current_row() != "Documents"; ++i) {
            const QString before = current_row();
            press("Down");
            w.wait([&] { return current_row() != before; }, 5s);
        }
        press("Return");
        EXPECT_TRUE(w.wait([&] { return lists("letter.txt") && lists("note.txt"); }, 30s));
        EXPECT_TRUE(w.wait([&] { return !current_row().isEmpty(); }, 5s));
        press("End", {"Shift"});
        EXPECT_TRUE(w.wait_main_is("selectedCount", 2, 10s)) << w.main("selectedCount").toInt();
        const std::size_t reports = report_count();
        EXPECT_TRUE(tab_on_to("actionRow/recoverButton"));
        press("Return");
        EXPECT_TRUE(w.wait([&] { return report_count() > reports && !w.main("copying").toBool(); }, 180s))
            << app_->output();
        return {keys, clicks};
    };

    const auto [first_keys, first_clicks] = road_by_keys(0);
    EXPECT_TRUE(recovered("A letter from disk 0.\n"));

    // The pointer's road on the second disk, its clicks counted: as many as the rule above says.
    {
        int clicks = 0;
        const int expected = clicks_from_here(1);
        auto click = [&](const QString& path, bool control = false, bool twice = false) {
            clicks += twice ? 2 : 1;
            return w.click(path, control, twice);
        };
        ASSERT_TRUE(click("ordinaryDiskRow1/diskItem"));
        ASSERT_TRUE(w.wait_main_is("leaveResultsOpen", true));
        ASSERT_TRUE(click("leaveResultsDialog/leave"));
        ASSERT_TRUE(w.wait_main_is("selectedDisk", 1));
        ASSERT_TRUE(w.wait_visible("details/volumesRow"));
        ASSERT_TRUE(click("readOnlyCard"));
        ASSERT_TRUE(w.wait_main_is("scanMethod", 3));
        ASSERT_TRUE(click("scanStart/startButton"));
        ASSERT_NO_FATAL_FAILURE(results_shown("k21-main-road-by-pointer"));
        ASSERT_TRUE(click(row("Documents"), false, true));
        ASSERT_TRUE(w.wait([&] { return lists("letter.txt") && lists("note.txt"); }, 30s));
        ASSERT_TRUE(click(row("letter.txt")));
        ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
        ASSERT_TRUE(click(row("note.txt"), true));
        ASSERT_TRUE(w.wait_main_is("selectedCount", 2));
        const std::size_t reports = report_count();
        ASSERT_TRUE(click("actionRow/recoverButton"));
        ASSERT_TRUE(w.wait([&] { return report_count() > reports && !w.main("copying").toBool(); }, 180s));
        EXPECT_EQ(clicks, expected);
        std::printf("the main road by the pointer, second disk: %d clicks\n", clicks);
    }

    const auto [third_keys, third_clicks] = road_by_keys(2);
    EXPECT_TRUE(recovered("A letter from disk 2.\n"));
    std::printf("the main road by keys: first disk %d keys for %d clicks, third disk %d keys for %d clicks\n",
                first_keys, first_clicks, third_keys, third_clicks);
    EXPECT_LE(first_keys, 2 * first_clicks);
    EXPECT_LE(third_keys, 2 * third_clicks);

    // F6 from the page goes back to the chosen disk's row.
    press("F6", {}, true);
    EXPECT_TRUE(w.wait([&] { return w.focus_on("ordinaryDiskRow2/diskItem"); }, 5s))
        << "F6 from the page took the keys to \"" << w.focus_path().toStdString() << "\"";
}

}  // namespace
}  // namespace apps::testing
