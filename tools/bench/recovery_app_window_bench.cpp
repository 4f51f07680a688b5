// The results lists timed through the real recovery app as a user starts it: the rescue engine
// with its hosted VM and the app's own program, both optimised and on two cores, the app's window
// on a virtual X display, pointer and keys sent through the X server, the camera disk of the
// in-process bench plugged as the host's disk and opened through the app's own pages (with
// `--larger N` its third folder of N entries, and the figures that grow with a folder's size timed
// at both sizes in turns). Each case
// times from the input sent to the first frame drawn after its effect, as the app's read-only
// window probe reports it (its steady clock is the bench's), and reads the probe's longest stall
// of the UI thread where a click has a goal.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/desktop/settings.hpp"
#include "apps/recovery/shell/ui_probe.hpp"
#include "apps/recovery/shell/tests/window_driver/window_driver.hpp"
#include "apps/recovery/worker/worker_outlets.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_exit_cleanup.hpp"
#include "tools/bench/camera_disk.hpp"
#include "tools/bench/bench_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apps::testing::ItemBox;
using apps::testing::ProbeClient;
using apps::testing::VirtualDisplay;
using apps::testing::WindowDriver;
using results_bench::folder_entries;

constexpr const char* kRescuePipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";
constexpr const char* kTaskset = "/usr/bin/taskset";
// The two cores measured: 0 and 1, or the one KESTRELVANE_BENCH_FIRST_CORE names and the next,
// where other programs of the machine keep 0 and 1 busy.
long first_measured_core() {
    const char* text = std::getenv("KESTRELVANE_BENCH_FIRST_CORE");
    const long core = text != nullptr ? std::atol(text) : 0;
    return core >= 0 && core + 2 <= ::sysconf(_SC_NPROCESSORS_ONLN) ? core : 0;
}
// The probe is polled this often while an effect is awaited; the figures come from its own
// clock, so the polling sets only how much of the UI thread the bench takes.
constexpr auto kPoll = 10ms;

double steady_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Figures {
    std::vector<double> ms;
    std::vector<double> to_change;  // the input to its effect's change in the window's values
    double stall = 0;   // the longest the UI thread came late to its 5 ms tick meanwhile
    int undrawn = 0;    // effects no frame followed: timed to the change itself
    double at(double share) const { return at(ms, share); }
    static double at(std::vector<double> sorted, double share) {
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) return 0;
        const std::size_t rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size()) + 0.999);
        return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
    }
};

// `anchor`: the reference timed beside the figure in the same run; `load` as bench::table_row takes it.
void print_line(const char* what, const Figures& f, double goal, bool stall, const std::string& anchor,
                const std::string& load = bench::load_now()) {
    std::printf("%-46s %3zu runs: median %7.1f ms, 95th %7.1f ms, worst %7.1f ms (goal <= %.0f ms at the 95th)",
                what, f.ms.size(), f.at(0.5), f.at(0.95), f.at(1.0), goal);
    if (stall) std::printf("; longest UI stall %5.1f ms (goal <= 16 ms)", f.stall);
    // Where the time went: before the window's values changed (input delivery, the UI's handling,
    // the worker's answer), and after (the frame drawn and shown).
    std::printf("; the change itself at a median %.1f ms", Figures::at(f.to_change, 0.5));
    // A slow effect whose change came late waited before the window (the worker, the engine);
    // one whose change came early waited for its frame.
    if (!f.ms.empty()) {
        const auto slowest = std::max_element(f.ms.begin(), f.ms.end()) - f.ms.begin();
        std::printf(", in the slowest at %.1f ms", f.to_change[static_cast<std::size_t>(slowest)]);
    }
    if (f.undrawn > 0) std::printf("; %d without a frame after", f.undrawn);
    std::printf("; beside it %s\n", anchor.c_str());
    // A 95th is taken of 20 samples or more; of fewer, the worst stands for it.
    const double value = f.at(f.ms.size() >= bench::kSamplesFor95th ? 0.95 : 1.0);
    bench::table_row(std::string("app: ") + what + bench::sampled(f.ms.size()),
                     bench::printed("%.1f ms", value), bench::printed("<= %.0f ms", goal), anchor, value <= goal, load);
    if (stall)
        bench::table_row(std::string("app: ") + what + " (longest UI stall)", bench::printed("%.1f ms", f.stall),
                         "<= 16 ms", anchor, f.stall <= 16, load);
}

// A figure at both sizes, taken in turns, with its growth: the larger folder's 95th over the
// smaller's, each size with its own goal, both within the loads over the turns. A folder opened
// again takes another road at each size (the smaller is shown from the rows the app kept, the
// larger is read again): its growth is shown without a goal, saying so.
void print_growth(const std::string& what, const Figures& small, const Figures& large, double small_goal,
                  double large_goal, const std::string& small_anchor, const std::string& large_anchor,
                  const std::string& load, bool kept_small = false) {
    using results_bench::entries_text;
    using results_bench::larger_entries;
    print_line((what + ", " + entries_text(folder_entries)).c_str(), small, small_goal, false, small_anchor, load);
    print_line((what + ", " + entries_text(larger_entries)).c_str(), large, large_goal, false, large_anchor, load);
    const double from = small.at(0.95), to = large.at(0.95);
    const double ratio = from > 0 ? to / from : 0;
    const double goal = 1.1 * static_cast<double>(larger_entries) / static_cast<double>(folder_entries);
    const char* roads = kept_small ? "; the smaller shown from the rows kept, the larger read again" : "";
    std::printf("%-46s %.2fx from %s to %s at the 95th (goal <= %.1fx where both take one road), the sizes in "
                "turns%s\n", "", ratio, entries_text(folder_entries).c_str(), entries_text(larger_entries).c_str(),
                goal, roads);
    bench::table_row(bench::printed("app: growth from %s to %s: ", entries_text(folder_entries).c_str(),
                                    entries_text(larger_entries).c_str()) + what + " (95th" + roads + ")",
                     bench::printed("%.2fx", ratio), kept_small ? "" : bench::printed("<= %.1fx", goal),
                     bench::printed("%.1f ms at %s, timed in turns with it", from, entries_text(folder_entries).c_str()),
                     ratio <= goal, load);
}

// Whole inside `area`: the views make items beyond their edges, clipped out of sight.
bool whole_in(const ItemBox& box, const ItemBox& area) {
    return box.y >= area.y && box.y + box.h <= area.y + area.h && box.x >= area.x && box.x + box.w <= area.x + area.w;
}

// The first raw file standing whole in `area`.
std::optional<ItemBox> raw_in_view(const std::vector<ItemBox>& shown, const ItemBox& area, const QString& besides = {}) {
    for (const ItemBox& box : shown) {
        const QString name = box.values.value("shownName").toString();
        if (name.endsWith(".NEF") && name != besides && whole_in(box, area)) return box;
    }
    return std::nullopt;
}

// The app's resident memory now and at its peak, from the kernel's account of its process (KiB;
// negative when it could not be read).
std::pair<long, long> resident_kib(pid_t app) {
    std::ifstream status("/proc/" + std::to_string(app) + "/status");
    long now_kib = -1, peak_kib = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) now_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("VmHWM:")) peak_kib = std::atol(line.c_str() + 6);
    }
    return {now_kib, peak_kib};
}

// Beside the app's memory at the end: its memory with its window shown, before a disk was opened.
void print_memory(pid_t app, long start_kib) {
    auto [now_kib, peak_kib] = resident_kib(app);
    if (now_kib < 0 || peak_kib < 0) {
        std::printf("the app's memory could not be read\n");
        return;
    }
    std::printf("%-46s %ld MiB at its peak, %ld MiB at the end (goal < 400 MiB at the peak)\n", "the app's resident memory",
                peak_kib / 1024, now_kib / 1024);
    bench::table_row("app: resident memory at its peak", bench::printed("%ld MiB", peak_kib / 1024), "< 400 MiB",
                     bench::printed("the app with its window alone %ld MiB", start_kib / 1024), peak_kib < 400 * 1024);
}

// The app's window through its probe and the display: the user's inputs and their effects.
class AppWindow {
  public:
    AppWindow(VirtualDisplay& display, ProbeClient& probe) : display_(display), probe_(probe), w_(display, probe) {}

    WindowDriver& driver() { return w_; }

    // A contract value's changes as the probe records them: the count, and the recent ones'
    // times (when it came, when first drawn after; negative while not drawn).
    struct Change {
        double at = 0;
        double drawn = -1;
    };
    std::pair<int, std::vector<Change>> changes(const QString& name) {
        auto answer = probe_.ask({{"changes", QJsonArray{name}}});
        if (!answer) qFatal("the app's probe went away");
        const QJsonObject of = answer->value(name).toObject();
        if (of.contains("error")) qFatal("the probe watches no %s", qPrintable(name));
        std::vector<Change> recent;
        for (const QJsonValue& one : of.value("recent").toArray()) {
            const QJsonObject o = one.toObject();
            recent.push_back({o.value("at").toDouble(), o.value("drawnAt").isNull() ? -1 : o.value("drawnAt").toDouble()});
        }
        return {of.value("count").toInt(), recent};
    }

    // Which change of the watched value an input is timed to.
    enum class Timed { FirstChange, LastChange };
    // Sends `input`, waits until `done` holds, and times from the input to the first frame drawn
    // after the change of `watched` that the input caused: its first change after the input, or
    // the last one before `done` held.
    void timed(Figures& into, const QString& watched, const std::function<void()>& input,
               const std::function<bool()>& done, Timed which, std::chrono::seconds limit = 30s) {
        changes(watched);  // watched from now on
        const double start = steady_ms();
        input();
        const auto changed_since_input = [&] {
            for (const Change& change : changes(watched).second)
                if (change.at >= start) return true;
            return false;
        };
        if (!w_.wait([&] { return done() && changed_since_input(); }, limit, kPoll)) {
            const fs::path shot = fs::temp_directory_path() / "bench_recovery_app_window-failed.png";
            w_.shoot(shot);
            qFatal("no effect of the input on %s within %lld s (the window: %s)", qPrintable(watched),
                   static_cast<long long>(limit.count()), shot.c_str());
        }
        const double seen = steady_ms();
        // The frame after the change follows within a few frames' time.
        for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
            std::optional<Change> chosen;
            for (const Change& change : changes(watched).second) {
                if (change.at < start || change.at > seen) continue;
                if (!chosen || which == Timed::LastChange) chosen = change;
            }
            if (!chosen) qFatal("%s did not change after the input", qPrintable(watched));
            if (chosen->drawn >= 0) {
                into.ms.push_back(chosen->drawn - start);
                into.to_change.push_back(chosen->at - start);
                return;
            }
            std::this_thread::sleep_for(kPoll);
            if (std::chrono::steady_clock::now() + kPoll >= until) {
                into.ms.push_back(chosen->at - start);
                into.to_change.push_back(chosen->at - start);
                ++into.undrawn;
                return;
            }
        }
    }

    int rows() { return w_.main("files").toInt(); }
    // The file rows (or tiles) in view, with their names.
    std::vector<ItemBox> shown(bool grid) {
        std::vector<ItemBox> out;
        for (ItemBox& box : w_.items(grid ? "listing/tile" : "listing/name", {grid ? "name" : "text", "hasThumbnail"})) {
            box.values.insert("shownName", box.values.value(grid ? "name" : "text"));
            out.push_back(box);
        }
        return out;
    }
    std::optional<ItemBox> shown_named(bool grid, const QString& name) {
        for (const ItemBox& box : shown(grid))
            if (box.values.value("shownName").toString() == name) return box;
        return std::nullopt;
    }
    void click_at(const ItemBox& box, bool twice = false) {
        display_.move_to(box.centre_x(), box.centre_y());
        for (int i = 0; i < (twice ? 2 : 1); ++i) {
            display_.press();
            display_.release();
        }
    }

    // A double-click on the folder `name` of the listing in view, timed to its first rows drawn;
    // then waited for until all its rows are there.
    void open_folder(Figures& into, bool grid, const QString& name) {
        std::optional<ItemBox> folder;
        if (!w_.wait([&] { return (folder = shown_named(grid, name)).has_value(); }, 60s))
            fail_showing_window(qPrintable(QString("no folder %1 in view").arg(name)));
        timed(into, "files.listingStarted", [&] { click_at(*folder, true); },
              [&] {
                  const std::size_t entries = name == results_bench::kLargerFolder ? results_bench::larger_entries
                                                                                    : folder_entries;
                  return !shown_named(grid, name) && rows() >= static_cast<int>(entries);
              },
              Timed::FirstChange, 60s);
    }
    // Up to the disk's root, through the navigation row's button: one level less, and the
    // root's folder DCIM whole in view, as the user sees it.
    void go_up(bool grid) {
        const int crumbs = w_.main("crumbs").toInt();
        if (!w_.click("navigationRow/upButton")) qFatal("no up button");
        if (!w_.wait([&] {
                const std::optional<ItemBox> area = w_.item("listing");
                const std::optional<ItemBox> dcim = shown_named(grid, "DCIM");
                return w_.main("crumbs").toInt() == crumbs - 1 && area && dcim && whole_in(*dcim, *area);
            }, 60s))
            fail_showing_window(qPrintable(QString("the root did not come back (%1 levels before the up button)").arg(crumbs)));
    }

    // Up from the volume's root to the disk's volume list, and into the volume again: it is
    // mounted anew, and nothing of its folders is kept from before.
    void reopen_volume(bool grid) {
        const int crumbs = w_.main("crumbs").toInt();
        if (!w_.click("navigationRow/upButton")) qFatal("no up button");
        std::optional<ItemBox> volume;
        if (!w_.wait([&] {
                const std::vector<ItemBox> rows = shown(grid);
                if (w_.main("crumbs").toInt() != crumbs - 1 || rows.size() != 1) return false;
                volume = rows.front();
                return true;
            }, 60s))
            fail_showing_window("the volume list did not show");
        click_at(*volume, true);
        if (!w_.wait([&] { return w_.main("crumbs").toInt() == crumbs && shown_named(grid, "DCIM").has_value(); }, 60s))
            fail_showing_window("the volume did not open again");
    }

    // The window's picture and what it shows, for the reader of a failed run.
    [[noreturn]] void fail_showing_window(const char* what) {
        if (!probe_.connected()) qFatal("%s: the app is gone", what);
        const fs::path shot = fs::temp_directory_path() / "bench_recovery_app_window-failed.png";
        w_.shoot(shot);
        QStringList names;
        const std::optional<ItemBox> area = w_.item("listing");
        for (const bool grid : {false, true})
            for (const ItemBox& box : shown(grid))
                names << box.values.value("shownName").toString() + (area && whole_in(box, *area) ? "" : " (cut)");
        qFatal("%s: page %d, %d levels, %d rows, grid %d, busy %d, in view: %s (the window: %s)", what,
               w_.main("page").toInt(), w_.main("crumbs").toInt(), rows(), w_.main("gridView").toBool() ? 1 : 0,
               w_.main("busy").toBool() ? 1 : 0, qPrintable(names.join(", ")), shot.c_str());
    }

    // A raw file's row whole in the table's view. Where the folders fill the top rows (one every
    // 10,000 entries), the user clicks the last row in view, which gives the table the keys, and
    // pages down with Ctrl+Page Down, which moves the keys and the view without selecting, until
    // one shows.
    std::optional<ItemBox> bring_raw_row(const ItemBox& table) {
        std::optional<ItemBox> raw = raw_in_view(shown(false), table);
        if (raw) return raw;
        const auto last_whole = [&]() -> std::optional<ItemBox> {
            std::optional<ItemBox> last;
            for (const ItemBox& box : shown(false))
                if (whole_in(box, table) && (!last || box.y > last->y)) last = box;
            return last;
        };
        const std::optional<ItemBox> last = last_whole();
        if (!last) return std::nullopt;
        click_at(*last);
        const QString clicked = last->values.value("shownName").toString();
        if (!w_.wait_main_is("previewName", clicked, 20s)) qFatal("the click on %s did not select it", qPrintable(clicked));
        // Bounded: a page moves the view by all but one row, and the folders are few.
        for (int page = 0; page < 100 && !raw; ++page) {
            const std::optional<ItemBox> bottom = last_whole();
            const QString before = bottom ? bottom->values.value("shownName").toString() : QString();
            w_.key("Page_Down", {"Control"});
            if (!w_.wait([&] {
                    const auto now = last_whole();
                    return now && now->values.value("shownName").toString() != before;
                }, 20s))
                return std::nullopt;
            raw = raw_in_view(shown(false), table);
        }
        return raw;
    }

    // The list / grid switch's button for `grid`.
    std::optional<ItemBox> view_button(bool grid) {
        for (const ItemBox& box : w_.items("viewSwitch/*", {"wantsGrid"}))
            if (box.values.value("wantsGrid").isBool() && box.values.value("wantsGrid").toBool() == grid) return box;
        return std::nullopt;
    }
    void switch_view(Figures& into, bool grid) {
        auto button = view_button(grid);
        if (!button) qFatal("no view switch");
        const QString shown_view = grid ? "resultsGrid" : "fileTree";
        timed(into, "gridView", [&] { click_at(*button); }, [&] {
            auto view = w_.item("listing", {"item"});
            return w_.main("gridView").toBool() == grid && view && view->values.value("item").toString() == shown_view;
        }, Timed::FirstChange);
    }

    QJsonObject stalls() { return probe_.ask({{"stalls", "restart"}}).value_or(QJsonObject()); }

  private:
    VirtualDisplay& display_;
    ProbeClient& probe_;
    WindowDriver w_;
};

// The disk picked in the sidebar, its results folder chosen, and the volume opened read-only
// through the method card; milliseconds from the start button to the root's rows in view
// (polled: coarse to a poll).
double open_disk(AppWindow& app) {
    WindowDriver& w = app.driver();
    if (!w.wait_visible("welcomeDialog/start", 60s) || !w.click("welcomeDialog/start") ||
        !w.wait_main_is("welcomeOpen", false))
        qFatal("the welcome window did not go");
    if (!w.click("ordinaryDiskRow0/diskItem") || !w.wait_main_is("page", 0) ||
        !w.wait_visible("details/volumesRow", 60s))
        qFatal("the disk did not show");
    if (!w.main("resultsFolder").toString().contains("results") &&
        (!w.click("details/resultsFolderRow/action") ||
         !w.wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); })))
        qFatal("no results folder");
    if (!w.click("readOnlyCard") || !w.wait_main_is("scanMethod", 3)) qFatal("no read-only opening");
    const double start = steady_ms();
    if (!w.click("scanStart/startButton")) qFatal("no start button");
    if (!w.wait([&] { return app.shown_named(false, "DCIM").has_value(); }, 240s)) qFatal("the disk's root never showed");
    return steady_ms() - start;
}

// The grid shown again after the table: the worker queues the next photos whose thumbnails are
// not made yet (the first 120 of the listing's order), and a tile in view whose click reads
// nothing (a folder or a raw file), other than the one selected, is clicked while they are made,
// timed to its details drawn. The rows' updates meanwhile (thumbnail batches and the click's
// selection) are counted into `updates`.
void click_while_thumbnails(AppWindow& app, Figures& clicks, const ItemBox& grid_box, int& updates) {
    WindowDriver& w = app.driver();
    Figures untimed;
    app.switch_view(untimed, false);
    app.switch_view(untimed, true);
    const int before = app.changes("files.dataChanged").first;
    std::this_thread::sleep_for(50ms);  // the maker is in the middle of its queue
    const QString selected = w.main("previewName").toString();
    std::optional<ItemBox> tile;
    for (const ItemBox& shown : app.shown(true)) {
        const QString name = shown.values.value("shownName").toString();
        if (!tile && !name.endsWith(".JPG") && name != selected && whole_in(shown, grid_box)) tile = shown;
    }
    if (!tile) {
        const fs::path shot = fs::temp_directory_path() / "bench_recovery_app_window-failed.png";
        w.shoot(shot);
        qFatal("no folder or raw file in view (the window: %s)", shot.c_str());
    }
    const QString name = tile->values.value("shownName").toString();
    app.stalls();  // measured anew from the click
    app.timed(clicks, "previewName", [&] { app.click_at(*tile); },
              [&] { return w.main("previewName").toString() == name; }, AppWindow::Timed::LastChange);
    clicks.stall = std::max(clicks.stall, app.stalls().value("longestTickLateMs").toDouble());
    std::this_thread::sleep_for(300ms);
    updates += app.changes("files.dataChanged").first - before;
}

// `--statuses FOLDER`: the folder's names read, then every entry's status on two threads, as the
// guest's agent reads a folder for an order by size; prints the milliseconds. Run by the bench on
// the measured cores as the floor beside a folder's first opening.
int read_statuses(const char* folder) {
    const auto start = std::chrono::steady_clock::now();
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return 1;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    const auto read = [&] {
        for (std::size_t i = next++; i < names.size(); i = next++) {
            struct statx status {};
            if (::statx(::dirfd(dir), names[i].c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0) ++failed;
        }
    };
    std::thread other(read);
    read();
    other.join();
    ::closedir(dir);
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--statuses") == 0) return read_statuses(argv[2]);
    // `--entries N` anywhere: the camera folders' size (100,000 when not given).
    if (!results_bench::take_entries_argument(argc, argv)) {
        std::printf("%s: --entries and --larger take a folder size of at least 1,000\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::printf("bench_recovery_app_window skipped: needs root (hosted VMs, FUSE and loop devices)\n");
        return 0;
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        std::printf("bench_recovery_app_window skipped: needs Xvfb (xvfb)\n");
        return 0;
    }
    if (!fs::exists(fs::path(KV_GUEST_IMAGE_DIR) / "initrd.cpio.gz") || ::access(kTaskset, X_OK) != 0) {
        std::printf("bench_recovery_app_window skipped: needs the hosted guest's image (%s) and taskset\n",
                    KV_GUEST_IMAGE_DIR);
        return 0;
    }
    // Every 95th is taken of at least 20 samples.
    const int runs = argc > 1 ? std::max(20, std::atoi(argv[1])) : 20;
    // "clicks" after the runs: only the grid's clicks while thumbnails are made; "keys": only the
    // table's Shift-selects and the view switches; for comparing builds in turns within minutes.
    const bool only_clicks = argc > 2 && std::string(argv[2]) == "clicks";
    const bool only_keys = argc > 2 && std::string(argv[2]) == "keys";
    // "sorted": only the folders opened in the grid ordered by size, likewise.
    const bool only_sorted = argc > 2 && std::string(argv[2]) == "sorted";
    // This process only makes the disk's photos; the app has the display.
    int qt_argc = 3;
    char platform_flag[] = "-platform", platform[] = "offscreen";
    char* qt_argv[] = {argv[0], platform_flag, platform, nullptr};
    QGuiApplication qt(qt_argc, qt_argv);

    engine::testing::TempHost host;
    results_bench::clean_up_on_any_exit(host.path());
    for (const char* sub : {"run", "local", "results", "disks"}) fs::create_directories(host.path() / sub);
    ::chmod((host.path() / "run").c_str(), 0700);
    ::setenv("LOCALAPPDATA", (host.path() / "local").c_str(), 1);
    apps::save_setting_dword(apps::kCheckUpdatesSetting, false);  // the app stays off the network

    const auto made_at = std::chrono::steady_clock::now();
    const fs::path image = results_bench::make_disk(host.path() / "disk");
    fs::create_symlink(image, host.path() / "disks" / "disk0");
    std::printf("disk with two folders of %zu entries and %zu in a larger one made in %.1f s\n", folder_entries,
                results_bench::larger_entries,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count());

    // The display server shares the two cores with the programs measured: a click and a frame
    // go through it. The bench itself keeps off them where the machine has more.
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long first_core = first_measured_core();
    const std::string measured = std::to_string(first_core) + "," + std::to_string(first_core + 1);
    const char* kCores = measured.c_str();
    const std::string statuses_reader = fs::read_symlink("/proc/self/exe").string() + " --statuses";
    // The bench's own side keeps to the cores it was given (taskset around it), less the measured.
    cpu_set_t given;
    CPU_ZERO(&given);
    if (::sched_getaffinity(0, sizeof given, &given) != 0)
        for (long core = 0; core < cores; ++core) CPU_SET(static_cast<int>(core), &given);
    const auto run_on = [&](bool measured_cores) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (long core = 0; core < cores; ++core) {
            const bool is_measured = core == first_core || core == first_core + 1;
            if (measured_cores ? is_measured : !is_measured && CPU_ISSET(static_cast<int>(core), &given))
                CPU_SET(static_cast<int>(core), &set);
        }
        if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
    };
    if (cores > 2) run_on(true);
    VirtualDisplay display(1280, 820);
    results_bench::kill_on_any_exit(display.server_pid());
    if (cores > 2) run_on(false);
    if (!display.ready()) qFatal("no virtual display: %s", display.output().c_str());
    engine::testing::Child engine(kTaskset, {"-c", kCores, KV_ENGINE_PROGRAM, "run", "--rescue", "--dev"},
                                  {std::string("KESTRELVANE_WINHOST_LIB_DIR=") + KV_COMPUTECORE_DIR,
                                   std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_GUEST_IMAGE_DIR});
    results_bench::end_engine_on_any_exit(engine.pid());
    if (!qvwin::connect_pipe(kRescuePipe, 10'000)) qFatal("no engine: %s", engine.output().c_str());

    const fs::path probe_path = host.path() / "run" / "probe";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::setenv("XDG_RUNTIME_DIR", (host.path() / "run").c_str(), 1);
    ::setenv(apps::kPickFolderVariable, (host.path() / "results").c_str(), 1);
    ::setenv(apps::kUiProbeVariable, probe_path.c_str(), 1);
    engine::testing::Child app_program(kTaskset, {"-c", kCores, KV_RECOVERY_APP});
    results_bench::kill_on_any_exit(app_program.pid());
    ProbeClient probe;
    const auto probe_limit = std::chrono::steady_clock::now() + 60s;
    while (!probe.connect_to(probe_path) && std::chrono::steady_clock::now() < probe_limit)
        std::this_thread::sleep_for(50ms);
    if (!probe.connected())
        qFatal("the app's probe did not open: %s", app_program.output().c_str());
    AppWindow app(display, probe);
    WindowDriver& w = app.driver();
    if (!w.wait_visible("sidebar", 60s)) qFatal("no window: %s", app_program.output().c_str());
    const long start_kib = resident_kib(app_program.pid()).first;

    std::printf("the real app on the real road: the rescue engine with its hosted VM and the recovery app, both "
                "optimised, and the display server on cores %s (the bench on the others), the window on Xvfb, pointer and keys through XTest; an ext4 disk "
                "with folders of %zu entries and %d different 4000 x 3000 JPEG photos; load average %s:\n",
                kCores, folder_entries, results_bench::kPictureFiles, load_average().c_str());
    std::printf("%-46s %.0f ms (disk picked, read-only card, start button: to the root's rows; polled)\n",
                "the disk's opening", open_disk(app));
    std::printf("%-46s %s\n", "the window drawn by the scene graph's back end", qPrintable(w.graphics_api()));

    // The probe's own cost: one poll's round trip, answered on the app's UI thread.
    std::vector<double> polls;
    for (int i = 0; i < 50; ++i) {
        const double start = steady_ms();
        app.changes("files.listingStarted");
        polls.push_back(steady_ms() - start);
    }
    std::sort(polls.begin(), polls.end());
    std::printf("%-46s median %.2f ms a round trip, asked every %lld ms while an effect is awaited (the UI "
                "thread answers it: at most that share of its time)\n",
                "the window probe's polling", polls[polls.size() / 2], static_cast<long long>(kPoll.count()));
    // The anchors: an input's answer beside a bare round trip through the app's UI thread (its
    // probe's socket), a folder's beside ls reading the same folder on the volume, timed now.
    const std::string ui_anchor = bench::printed("probe round trip %.2f ms", polls[polls.size() / 2]);
    const auto ls_anchor = [&](const char* options, const char* folder = "DCIM") {
        return bench::printed("ls %s of the folder %.1f ms", options,
                              results_bench::ls_ms(image, folder, options, measured));
    };
    // A sort beside the same folder's rows put in order of size by std::sort in this process.
    const auto sort_anchor = [&](const char* folder) {
        return bench::printed("std::sort of the folder's rows by size %.1f ms",
                              results_bench::std_sort_by_size_ms(image, folder));
    };

    const auto stop = [&] {
        print_memory(app_program.pid(), start_kib);
        results_bench::forget_others();
        app_program.signal(SIGTERM);
        if (!app_program.wait_for(10s)) std::printf("the app did not end within 10 s\n");
        results_bench::forget_engine();
        engine.signal(SIGTERM);
        if (!engine.wait_for(30s)) std::printf("the engine did not stop within 30 s\n");
        return 0;
    };
    // Item 3: clicks in the grid while the photos' thumbnails are made.
    const auto time_grid_clicks = [&] {
        auto grid_box = w.item("listing");
        if (!grid_box) qFatal("no grid");
        Figures clicks;
        int updates = 0;
        for (int turn = 0; turn < runs; ++turn) click_while_thumbnails(app, clicks, *grid_box, updates);
        print_line("click in the grid while thumbnails are made", clicks, 16, true, ui_anchor);
        std::printf("%-46s %d updates of the rows (thumbnail batches, the clicks' selection) from each grid's "
                    "showing to 300 ms after its click\n", "", updates);
    };
    // The two large folders opened in turns, each timed, and left again (all but the last where
    // `stay_in_last`).
    const auto open_in_turns = [&](Figures& figures, bool grid, int turns, bool stay_in_last = false) {
        for (int turn = 0; turn < turns; ++turn) {
            app.open_folder(figures, grid, turn % 2 ? "DCIM" : "100MEDIA");
            if (!stay_in_last || turn + 1 < turns) app.go_up(grid);
        }
    };
    // The folder in view ordered by size through its column title in the table (each click turns
    // the order around), then shown in the grid; then folders opened in the grid in that order,
    // whose first rows wait for the brief records (sizes and times) of the whole folder: first on
    // a volume mounted anew, then opened again, shown from what the app already read.
    Figures untimed;
    const auto time_sorted_grid = [&](int turns) {
        app.switch_view(untimed, false);
        std::optional<ItemBox> size_title;
        for (const ItemBox& label : w.items("listing/label", {"text"}))
            if (label.values.value("text").toString().startsWith(QString::fromUtf8("大小"))) size_title = label;
        if (!size_title) qFatal("no size column title");
        Figures sorted_table;
        // An odd count leaves the order one click gives (the smallest entries first), as always.
        for (int turn = 0; turn < (turns | 1); ++turn)
            app.timed(sorted_table, "files.listingStarted", [&] { app.click_at(*size_title); },
                      [&] { return w.main("sortColumn").toInt() == 1; }, AppWindow::Timed::FirstChange, 60s);
        print_line("sort a folder's rows by size in the table", sorted_table, 100, false, sort_anchor("DCIM"));
        app.switch_view(untimed, true);
        app.go_up(true);
        Figures first_open;
        for (int turn = 0; turn < turns; ++turn) {
            app.reopen_volume(true);
            app.open_folder(first_open, true, turn % 2 ? "DCIM" : "100MEDIA");
            app.go_up(true);
        }
        // Its floor: the statuses of the folder's entries read on the disk mounted anew.
        print_line("first double-click to a folder sorted by size, grid", first_open,
                   results_bench::sorted_first_rows_goal_ms(), false,
                   bench::printed("every status read on two threads on the disk mounted anew %.1f ms, %s",
                                  results_bench::cold_statuses_ms(image, "DCIM", statuses_reader, measured),
                                  ls_anchor("-lS").c_str()));
        // Both folders read once on the volume as it is mounted now.
        for (const char* folder : {"100MEDIA", "DCIM"}) {
            app.open_folder(untimed, true, folder);
            app.go_up(true);
        }
        Figures again;
        open_in_turns(again, true, turns);
        // A folder too large for what the app keeps is read again.
        const double again_goal = folder_entries > 100000 ? results_bench::sorted_first_rows_goal_ms() : 150;
        print_line("a folder sorted by size opened again, grid", again, again_goal, false, ls_anchor("-lS"));
    };
    // The figures that grow with a folder's size, at the camera folders' size and at the larger
    // folder's, in turns (which size goes first changes each turn), from the root: in the grid
    // ordered by size the first rows; then in the table in name order the first rows and a sort
    // by size through its column title. The smaller folder was read before and is shown from what
    // the app kept; the larger is too large to keep and is read again each time, as in use.
    const auto time_growth = [&] {
        if (results_bench::larger_entries == 0) return;
        const char* folders[2] = {"DCIM", results_bench::kLargerFolder};
        const int turns = static_cast<int>(bench::kSamplesFor95th);
        const auto title = [&](const char* starts) {
            for (const ItemBox& label : w.items("listing/label", {"text"}))
                if (label.values.value("text").toString().startsWith(QString::fromUtf8(starts))) return label;
            qFatal("no column title %s", starts);
        };
        const auto sorted_by = [&](const char* starts, int column) {
            if (w.main("sortColumn").toInt() == column) return;
            app.timed(untimed, "files.listingStarted", [&] { app.click_at(title(starts)); },
                      [&] { return w.main("sortColumn").toInt() == column; }, AppWindow::Timed::FirstChange, 60s);
        };
        Figures grid_open[2], open[2], sort[2];
        // From the root in the grid, where time_sorted_grid leaves the window; the order is set
        // in a folder's table.
        if (w.main("sortColumn").toInt() != 1) {
            app.open_folder(untimed, true, folders[0]);
            app.switch_view(untimed, false);
            sorted_by("大小", 1);
            app.switch_view(untimed, true);
            app.go_up(true);
        }
        std::string load = bench::load_now();
        for (int turn = 0; turn < turns; ++turn) {
            for (int at = 0; at < 2; ++at) {
                const int size = (turn + at) % 2;
                app.open_folder(grid_open[size], true, folders[size]);
                app.go_up(true);
            }
        }
        load += "-" + bench::load_now();
        print_growth("a folder sorted by size opened, grid", grid_open[0], grid_open[1],
                     results_bench::sorted_first_rows_goal_ms(folder_entries),
                     results_bench::sorted_first_rows_goal_ms(results_bench::larger_entries),
                     ls_anchor("-lS", folders[0]), ls_anchor("-lS", folders[1]), load, true);
        app.open_folder(untimed, true, folders[0]);
        app.switch_view(untimed, false);
        sorted_by("名称", 0);
        app.go_up(false);
        load = bench::load_now();
        for (int turn = 0; turn < turns; ++turn) {
            for (int at = 0; at < 2; ++at) {
                const int size = (turn + at) % 2;
                app.open_folder(open[size], false, folders[size]);
                app.timed(sort[size], "files.listingStarted", [&] { app.click_at(title("大小")); },
                          [&] { return w.main("sortColumn").toInt() == 1; }, AppWindow::Timed::FirstChange, 60s);
                sorted_by("名称", 0);
                app.go_up(false);
            }
        }
        load += "-" + bench::load_now();
        print_growth("double-click to a folder's first rows", open[0], open[1], 300, 300, ls_anchor("-l", folders[0]),
                     ls_anchor("-l", folders[1]), load, true);
        print_growth("sort a folder's rows by size in the table", sort[0], sort[1], 100, 100, sort_anchor(folders[0]),
                     sort_anchor(folders[1]), load);
    };
    if (only_sorted) {
        // Both folders listed once first, as the runs before these have in a whole run: the
        // guest reads a folder from the disk only the first time.
        app.open_folder(untimed, false, "100MEDIA");
        app.go_up(false);
        app.open_folder(untimed, false, "DCIM");
        app.switch_view(untimed, true);
        time_sorted_grid(runs);
        std::printf("load average at the end %s\n", load_average().c_str());
        return stop();
    }
    if (only_clicks) {
        app.open_folder(untimed, false, "DCIM");
        app.switch_view(untimed, true);
        time_grid_clicks();
        std::printf("load average at the end %s\n", load_average().c_str());
        return stop();
    }

    // Item 2: the large folders' first rows, in the table in name order.
    if (!only_keys) {
        Figures first;
        app.open_folder(first, false, "DCIM");
        print_line("first double-click after the disk opened", first, 1000, false, ls_anchor("-l"));
        app.go_up(false);
        Figures open;
        open_in_turns(open, false, runs);
        print_line("double-click to a folder's first rows", open, 300, false, ls_anchor("-l"));
    }

    // Item 3: Shift-select of all rows in the table, by keys from the first row (Home): Shift+End
    // (the view jumps to the last row as it is selected), and Shift+Space on the last row
    // already in view (Ctrl+End moves the keys there without selecting), which leaves the jump
    // out as a Shift-click on the last row does.
    app.open_folder(untimed, false, "DCIM");
    const auto table_box = w.item("listing");
    if (!table_box) qFatal("no table");
    const std::optional<ItemBox> raw_row = app.bring_raw_row(*table_box);
    if (!raw_row) {
        const fs::path shot = fs::temp_directory_path() / "bench_recovery_app_window-failed.png";
        w.shoot(shot);
        qFatal("no raw file in view (the window: %s)", shot.c_str());
    }
    app.click_at(*raw_row);  // the keys go to the table
    const auto all_selected = [&] { return w.main("selectedCount").toInt() == static_cast<int>(folder_entries); };
    Figures select_end, select_space;
    for (int turn = 0; turn < runs; ++turn) {
        w.key("Home");
        if (!w.wait_main_is("selectedCount", 1, 20s)) qFatal("Home did not select the first row");
        app.stalls();
        app.timed(select_end, "selectedCount", [&] { w.key("End", {"Shift"}); }, all_selected,
                  AppWindow::Timed::LastChange);
        select_end.stall = std::max(select_end.stall, app.stalls().value("longestTickLateMs").toDouble());
        w.key("Home");
        if (!w.wait_main_is("selectedCount", 1, 20s)) qFatal("Home did not select the first row");
        w.key("End", {"Control"});
        w.settle();
        app.stalls();
        app.timed(select_space, "selectedCount", [&] { w.key("space", {"Shift"}); }, all_selected,
                  AppWindow::Timed::LastChange);
        select_space.stall = std::max(select_space.stall, app.stalls().value("longestTickLateMs").toDouble());
    }
    print_line("Shift+End from the first row, table", select_end, 50, true, ui_anchor);
    print_line("Shift+Space on the last row in view, table", select_space, 50, true, ui_anchor);

    // The grid and the table in turns.
    Figures to_grid, to_table;
    for (int turn = 0; turn < runs; ++turn) {
        app.switch_view(to_grid, true);
        std::this_thread::sleep_for(300ms);
        app.switch_view(to_table, false);
        std::this_thread::sleep_for(300ms);
    }
    app.switch_view(to_grid, true);
    print_line("switch from the table to the grid", to_grid, 50, false, ui_anchor);
    print_line("switch from the grid to the table", to_table, 50, false, ui_anchor);
    if (only_keys) {
        std::printf("load average at the end %s\n", load_average().c_str());
        return stop();
    }

    time_grid_clicks();

    // Item 2: folders opened in the grid in name order, whose first rows need only the names.
    app.go_up(true);
    Figures grid_named;
    open_in_turns(grid_named, true, runs, true);
    print_line("double-click to a folder in name order, grid", grid_named, 300, false, ls_anchor("-l"));

    time_sorted_grid(runs);
    time_growth();
    std::printf("load average at the end %s\n", load_average().c_str());
    return stop();
}
