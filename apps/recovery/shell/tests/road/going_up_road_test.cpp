// Going up a folder through the real window, as a user does after sorting and scrolling: the
// parent's rows show from the top, with the folder just left as the keys' entry and in view.
#include <fmt/format.h>

#include <random>

#include "apps/recovery/shell/tests/road/road_fixture.hpp"

namespace apps::testing {
namespace {

constexpr int kPhotos = 700;      // more than the worker posts ahead of a folder's rest
constexpr int kBigFolders = 450;  // a parent whose folder left lies far below its first page

enum class Way { UpButton, BackButton, Backspace, Crumb };
enum class Scroll { None, EndKey, ScrollBar };
enum class Parent { Root, Big };

struct Case {
    bool grid = false;
    int sort_column = -1;  // -1: the order as first listed; else the title clicked
    bool descending = false;
    Scroll scroll = Scroll::None;
    Way way = Way::UpButton;
    Parent parent = Parent::Root;
};

std::string describe(const Case& c) {
    static const char* ways[] = {"up button", "back button", "Backspace", "crumb"};
    static const char* scrolls[] = {"not scrolled", "End", "scroll bar dragged down"};
    static const char* columns[] = {"name", "size", "time"};
    return fmt::format("{}, {}, {}, {}, {}", c.grid ? "grid" : "table",
                       c.sort_column < 0 ? std::string("as listed")
                                         : fmt::format("by {} {}", columns[c.sort_column],
                                                       c.descending ? "descending" : "ascending"),
                       scrolls[static_cast<int>(c.scroll)], ways[static_cast<int>(c.way)],
                       c.parent == Parent::Root ? "to the root from DCIM" : "to Big from F440");
}

// An entry of the view as it stands on the screen.
struct Entry {
    QString name;
    int index = -1;
    ItemBox box;
};

bool whole_in(const ItemBox& box, const ItemBox& area) {
    return box.y >= area.y && box.y + box.h <= area.y + area.h && box.x >= area.x && box.x + box.w <= area.x + area.w;
}

class GoingUpRoad : public WindowRoad {
  protected:
    fs::path going_up_disk() {
        std::vector<std::pair<std::string, std::string>> files;
        // Sizes and times in no order of the names.
        for (int i = 0; i < kPhotos; ++i)
            files.emplace_back(fmt::format("DCIM/IMG_{:04}.bin", i), std::string(1 + (i * 7919) % 3000, 'p'));
        for (int i = 0; i < kBigFolders; ++i)
            files.emplace_back(fmt::format("Big/F{:03}/note.txt", i), std::string(1 + i % 7, 'n'));
        files.emplace_back("notes.txt", "a note\n");
        return make_source("GoingUp", files, 32);
    }

    RoadWindow& w() { return *window_; }
    bool grid() { return w().main("gridView").toBool(); }
    QString view_path() { return grid() ? "listing/resultsGrid" : "listing/fileTree/list"; }
    std::optional<ItemBox> view_box() { return w().item(view_path()); }

    // The entries the view has made: tiles, or the table's name cells joined with their texts.
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        if (grid()) {
            for (const ItemBox& tile : w().items("listing/resultsGrid/tile", {"name", "index"}))
                out.push_back({tile.values.value("name").toString(), tile.values.value("index").toInt(), tile});
            return out;
        }
        const std::vector<ItemBox> names = w().items("listing/fileTree/list/name", {"text"});
        for (const ItemBox& cell : w().items("listing/fileTree/list/nameCell", {"cellRow"}))
            for (const ItemBox& name : names)
                if (name.y == cell.y)
                    out.push_back({name.values.value("text").toString(), cell.values.value("cellRow").toInt(), cell});
        return out;
    }
    // The entries whole in the view's area: what the user sees.
    std::vector<Entry> seen() {
        std::vector<Entry> out;
        const std::optional<ItemBox> area = view_box();
        if (!area) return out;
        for (const Entry& e : entries())
            if (whole_in(e.box, *area)) out.push_back(e);
        return out;
    }
    std::optional<Entry> seen_named(const QString& name) {
        for (const Entry& e : seen())
            if (e.name == name) return e;
        return std::nullopt;
    }
    int current_index() {
        auto view = w().item(view_path(), {"currentIndex"});
        return view ? view->values.value("currentIndex").toInt() : -2;
    }
    std::string seen_text() {
        std::vector<std::string> names;
        for (const Entry& e : seen()) names.push_back(fmt::format("{}:{}", e.index, e.name.toStdString()));
        return fmt::format("{} (current {}, {} rows, {} crumbs)", fmt::join(names, " "), current_index(),
                           w().main("files").toInt(), w().main("crumbs").toInt());
    }

    void click_at(const ItemBox& box, bool twice = false) {
        display_->move_to(box.centre_x(), box.centre_y());
        for (int i = 0; i < (twice ? 2 : 1); ++i) {
            display_->press();
            display_->release();
        }
    }

    void show_view(bool as_grid) {
        if (grid() == as_grid) return;
        std::optional<ItemBox> button;
        for (const ItemBox& box : w().items("viewSwitch/*", {"wantsGrid"}))
            if (box.values.value("wantsGrid").isBool() && box.values.value("wantsGrid").toBool() == as_grid) button = box;
        ASSERT_TRUE(button);
        click_at(*button);
        ASSERT_TRUE(w().wait([&] { return grid() == as_grid && view_box() && view_box()->visible; }));
    }

    // The folder `name` of the listing opened: double-clicked where it shows, else reached by
    // typing its name and opened with Return; waits for its `rows`.
    void open(const QString& name, int rows) {
        const int crumbs = w().main("crumbs").toInt();
        if (auto entry = seen_named(name)) {
            click_at(entry->box, true);
        } else {
        const std::vector<Entry> shown = seen();
            ASSERT_FALSE(shown.empty());
            click_at(shown.front().box);
            for (const QChar c : name.toLower()) w().key(std::string(1, c.toLatin1()));
            ASSERT_TRUE(w().wait([&] { return seen_named(name).has_value(); }, 10s)) << seen_text();
            w().key("Return");
        }
        ASSERT_TRUE(w().wait([&] { return w().main("crumbs").toInt() == crumbs + 1 && w().main("files").toInt() == rows; },
                             60s))
            << "did not open " << name.toStdString() << ": " << seen_text();
    }

    // The column's title clicked in the table until the order is the one asked for.
    void sort_by(int column, bool descending) {
        const bool was_grid = grid();
        ASSERT_NO_FATAL_FAILURE(show_view(false));
        static const char* titles[] = {"名称", "大小", "修改时间"};
        for (int click = 0; click < 3; ++click) {
            if (w().main("sortColumn").toInt() == column && w().main("sortDescending").toBool() == descending) break;
            std::optional<ItemBox> title;
            for (const ItemBox& label : w().items("listing/label", {"text"}))
                if (label.values.value("text").toString().startsWith(QString::fromUtf8(titles[column]))) title = label;
            ASSERT_TRUE(title);
            const int before_column = w().main("sortColumn").toInt();
            const bool before_descending = w().main("sortDescending").toBool();
            click_at(*title);
            ASSERT_TRUE(w().wait([&] {
                return w().main("sortColumn").toInt() != before_column ||
                       w().main("sortDescending").toBool() != before_descending;
            }));
        }
        ASSERT_EQ(w().main("sortColumn").toInt(), column);
        ASSERT_EQ(w().main("sortDescending").toBool(), descending);
        ASSERT_NO_FATAL_FAILURE(show_view(was_grid));
    }

    // The view brought to its last row, as the case says; the last row then in view.
    void scroll_to_end(Scroll how) {
        const int last = w().main("files").toInt() - 1;
        if (how == Scroll::EndKey) {
        const std::vector<Entry> shown = seen();
            ASSERT_FALSE(shown.empty());
            click_at(shown.front().box);  // the keys to the view
            w().key("End");
        } else {
            auto bar = w().item(view_path() + "/vbar");
            ASSERT_TRUE(bar && bar->visible);
            display_->move_to(bar->centre_x(), bar->y + 4);
            display_->press();
            for (int step = 1; step <= 8; ++step) display_->move_to(bar->centre_x(), bar->y + bar->h * step / 8 + 20);
            display_->release();
        }
        ASSERT_TRUE(w().wait([&] {
            for (const Entry& e : seen())
                if (e.index == last) return true;
            return false;
        }, 10s)) << "not at the end: " << seen_text();
    }

    void go_up(Way way) {
        switch (way) {
            case Way::UpButton:
                ASSERT_TRUE(w().click("navigationRow/upButton"));
                break;
            case Way::BackButton:
                ASSERT_TRUE(w().click("navigationRow/backButton"));
                break;
            case Way::Backspace:
                w().key("BackSpace");
                break;
            case Way::Crumb: {
                const std::vector<ItemBox> crumbs = w().items("navigationRow/crumbs/crumbText", {"text"});
                ASSERT_GE(crumbs.size(), 2u);
                std::vector<ItemBox> ordered = crumbs;
                std::sort(ordered.begin(), ordered.end(), [](const ItemBox& a, const ItemBox& b) { return a.x < b.x; });
                click_at(ordered[ordered.size() - 2]);
                break;
            }
        }
    }

    // One case from the parent's listing: into the child, sorted and scrolled, and up again.
    void walk(const Case& c, int case_number) {
        SCOPED_TRACE(describe(c));
        const QString child = c.parent == Parent::Root ? "DCIM" : "F440";
        const int child_rows = c.parent == Parent::Root ? kPhotos : 1;
        const int parent_rows = w().main("files").toInt();
        const int parent_crumbs = w().main("crumbs").toInt();
        ASSERT_NO_FATAL_FAILURE(show_view(c.grid));
        ASSERT_NO_FATAL_FAILURE(open(child, child_rows));
        if (c.sort_column >= 0) {
            ASSERT_NO_FATAL_FAILURE(sort_by(c.sort_column, c.descending));
        }
        if (c.scroll != Scroll::None && child_rows > 1) {
            ASSERT_NO_FATAL_FAILURE(scroll_to_end(c.scroll));
        } else if (c.way == Way::Backspace) {
            // The keys to the view, as a click on an entry gives them.
        const std::vector<Entry> shown = seen();
            ASSERT_FALSE(shown.empty());
            click_at(shown.back().box);
        }
        step(fmt::format("60-going-up-{:02}-before", case_number));
        ASSERT_NO_FATAL_FAILURE(go_up(c.way));

        // The parent back, the folder left whole in view and the keys' entry; the first rows
        // in view when it lies on the first page.
        std::optional<Entry> left_entry;
        const bool back = w().wait([&] {
            if (w().main("crumbs").toInt() != parent_crumbs || w().main("files").toInt() != parent_rows) return false;
            left_entry = seen_named(child);
            return left_entry.has_value();
        }, 20s);
        step(fmt::format("60-going-up-{:02}-after", case_number));
        ASSERT_TRUE(back) << "the parent did not show with " << child.toStdString() << " in view as the keys' entry: "
                          << seen_text();
        EXPECT_EQ(current_index(), left_entry->index) << "the keys are not on the folder left: " << seen_text();
        const std::vector<Entry> shown = seen();
        // Only the parent's rows are on the screen, none of the folder left.
        for (const Entry& e : shown) EXPECT_LT(e.index, parent_rows) << "seen: " << seen_text();
        const int first_shown = std::min_element(shown.begin(), shown.end(), [](const Entry& a, const Entry& b) {
                                    return a.index < b.index;
                                })->index;
        const int last_shown = std::max_element(shown.begin(), shown.end(), [](const Entry& a, const Entry& b) {
                                   return a.index < b.index;
                               })->index;
        if (left_entry->index <= last_shown - first_shown) {
            EXPECT_EQ(first_shown, 0) << "the parent did not show from the top: " << seen_text();
        }
    }

    void start() {
        plug(0, going_up_disk());
        ASSERT_NO_FATAL_FAILURE(start_all());
        ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
        ASSERT_NO_FATAL_FAILURE(pick_disk());
        ASSERT_NO_FATAL_FAILURE(start_read_only_open());
        ASSERT_TRUE(w().wait([&] { return lists("DCIM") && lists("Big"); }, 120s)) << engine_log() << app_->output();
    }
};

// Every way up, after each order and scroll, in both views; small and large parents.
TEST_F(GoingUpRoad, TheParentShowsFromTheTopWithTheFolderLeftInView) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<Case> cases = {
        // The window bench's road: a large folder sorted by size in the grid, scrolled, up.
        {true, 1, false, Scroll::EndKey, Way::UpButton, Parent::Root},
        {true, 1, true, Scroll::ScrollBar, Way::UpButton, Parent::Root},
        {true, 2, false, Scroll::EndKey, Way::Backspace, Parent::Root},
        {true, 0, true, Scroll::ScrollBar, Way::BackButton, Parent::Root},
        {false, 1, false, Scroll::EndKey, Way::UpButton, Parent::Root},
        {false, 2, true, Scroll::ScrollBar, Way::Crumb, Parent::Root},
        {false, 0, false, Scroll::EndKey, Way::Backspace, Parent::Root},
        {true, 2, true, Scroll::None, Way::Crumb, Parent::Root},
    };
    // Seeded random cases beside the aimed ones.
    std::mt19937 random(20261217);
    for (int i = 0; i < 4; ++i) {
        Case c;
        c.grid = random() % 2 == 0;
        c.sort_column = static_cast<int>(random() % 4) - 1;
        c.descending = c.sort_column >= 0 && random() % 2 == 0;
        c.scroll = static_cast<Scroll>(random() % 3);
        c.way = static_cast<Way>(random() % 4);
        cases.push_back(c);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(walk(cases[i], static_cast<int>(i))) << describe(cases[i]);
    }
}

// A large parent: the folder left lies far below the parent's first page.
TEST_F(GoingUpRoad, ALargeParentShowsTheFolderLeftInView) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open("Big", kBigFolders));
    const std::vector<Case> cases = {
        {false, -1, false, Scroll::None, Way::UpButton, Parent::Big},
        {true, -1, false, Scroll::None, Way::Backspace, Parent::Big},
        {true, 0, false, Scroll::None, Way::Crumb, Parent::Big},
        {false, 2, true, Scroll::None, Way::BackButton, Parent::Big},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(walk(cases[i], static_cast<int>(20 + i))) << describe(cases[i]);
    }
}

}  // namespace
}  // namespace apps::testing
