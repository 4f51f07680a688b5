// The results lists of the real window, offscreen, over folders of 100,000 entries (or the size
// the bench was given, and a larger one timed in turns with them where asked): the window
// driven as a user's input drives it, the worker's own loop on its thread, and the figures of each
// case. The programs that include it give the worker its engine and volume.
#pragma once

#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "apps/recovery/shell/app_session.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "apps/recovery/worker/worker_loop.hpp"
#include "qvproto/byte_stream.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/streams/unix_socket.hpp"
#include "tools/bench/camera_disk.hpp"
#include "tools/bench/bench_table.hpp"

namespace results_bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The processor time of this whole process so far: the window, the worker and the threads it
// reads the engine's replies on.
inline double process_cpu_ms() {
    timespec at{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

// The UI thread's object that learns of each of the worker's posts, right behind it.
inline const QEvent::Type kPosted = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedEvent : public QEvent {
  public:
    PostedEvent(std::size_t posted, bool answer) : QEvent(kPosted), kind(posted), answers_switch(answer) {}
    std::size_t kind;
    bool answers_switch;  // the worker's answer to a switch of the view
};

template <typename Kind>
inline std::size_t kind_index() {
    return apps::UiUpdateKind(Kind{}).index();
}

class PostProbe : public QObject {
  public:
    std::vector<int> posted = std::vector<int>(std::variant_size_v<apps::UiUpdateKind>);
    int switch_answers = 0;
    std::function<void()> on_post;
    template <typename Kind>
    int count() const {
        return posted[kind_index<Kind>()];
    }
    bool event(QEvent* event) override {
        if (event->type() != kPosted) return QObject::event(event);
        ++posted[static_cast<PostedEvent*>(event)->kind];
        if (static_cast<PostedEvent*>(event)->answers_switch) ++switch_answers;
        if (on_post) on_post();
        return true;
    }
};

// Opens the volume on a rescue and leaves its root as the worker's listing.
using VolumeOpener = std::function<void(apps::Worker&)>;

// The worker thread as the shell starts it, with its posts seen by the probe: the volume's root
// opened on a rescue, then the worker's own loop.
inline void run_worker(apps::WorkerStart start, PostProbe& probe, const VolumeOpener& open_volume) {
    // The first rows' post after the worker took another view is its answer to the switch.
    struct Seen {
        const apps::Worker* worker = nullptr;
        bool grid = false;
    };
    auto seen = std::make_shared<Seen>();
    start.post = [post = std::move(start.post), &probe, seen](apps::UiUpdateKind update) {
        const std::size_t kind = update.index();
        bool answer = false;
        if (seen->worker && std::holds_alternative<apps::update::RefreshListing>(update)) {
            answer = seen->worker->state.grid_view != seen->grid;
            seen->grid = seen->worker->state.grid_view;
        }
        post(std::move(update));
        QCoreApplication::postEvent(&probe, new PostedEvent(kind, answer));
    };
    apps::Worker worker = apps::new_worker(start, [] { return Clock::now(); });
    seen->worker = &worker;
    open_volume(worker);
    apps::post_listing(worker, {});
    apps::serve_commands(worker, start.commands);
}

// The longest gap between the ticks of a 1 ms timer on the UI thread.
class StallMeter {
  public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, ms_between(last_, now) - 1.0);
            last_ = now;
        });
        timer_.start();
    }
    void restart() {
        last_ = Clock::now();
        longest_ = 0;
    }
    double longest() const { return std::max(longest_, ms_between(last_, Clock::now()) - 1.0); }

  private:
    QTimer timer_;
    Clock::time_point last_ = Clock::now();
    double longest_ = 0;
};

struct Timing {
    double to_frame = 0;  // input to the first frame drawn after the effect was applied
    double stall = 0;     // the longest stall of the UI thread meanwhile
};

struct Figures {
    std::vector<double> to_frame;
    double stall = 0;
    void add(Timing t) {
        to_frame.push_back(t.to_frame);
        stall = std::max(stall, t.stall);
    }
    double median() const {
        std::vector<double> sorted = to_frame;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    // The 95th percentile: the goals hold for it, not only for the median.
    double p95() const {
        std::vector<double> sorted = to_frame;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) return 0;
        const std::size_t rank = (sorted.size() * 95 + 99) / 100;
        return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
    }
    double worst() const {
        return to_frame.empty() ? 0 : *std::max_element(to_frame.begin(), to_frame.end());
    }
};

inline std::size_t resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
    return 0;
}

class Bench {
  public:
    explicit Bench(VolumeOpener open_volume) : open_volume_(std::move(open_volume)), resident_at_start_(resident_mib()) {
        apps::SessionOptions options;
        options.instance_server = false;
        options.worker = [this](apps::WorkerStart start) { run_worker(std::move(start), probe_, open_volume_); };
        QString error;
        session_ = apps::AppSession::start(std::move(options), error);
        if (!session_) qFatal("%s", qPrintable(error));
        window_ = &session_->window();
        // The usual window, whatever the test platform's screen.
        window_->resize(1240, 780);
        QObject::connect(window_, &QQuickWindow::beforeSynchronizing, window_,
                         [this] { synced_after_effect_ |= ready_(); }, Qt::DirectConnection);
        QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [this] {
            ++frames_;
            if (!synced_after_effect_ || !waiting_) return;
            frame_at_ = Clock::now();
            waiting_->quit();
        });
        // An effect that changes nothing in view needs no frame: the one drawn before shows it.
        probe_.on_post = [this] {
            if (!waiting_ || synced_after_effect_ || !ready_()) return;
            const auto applied_at = Clock::now();
            QTimer::singleShot(100, waiting_, [this, applied_at] {
                if (synced_after_effect_ || !waiting_) return;
                frame_at_ = applied_at;
                waiting_->quit();
            });
        };
        QObject::connect(contract().files(), &apps::FileRowsModel::listingStarted, window_,
                         [this] { ++listings_; });
        contract().set_session_active(true);
        contract().set_welcome_open(false);  // a first start greets the user
        // A real rescue starts its VM and opens the volume first.
        wait_until([this] { return listings_ > 0; }, std::chrono::seconds(180));
        idle(300);
    }
    ~Bench() { session_->leave(); }

    apps::MainWindow& contract() { return session_->globals().main_window; }
    // The process's memory before its window was made.
    std::size_t resident_at_start() const { return resident_at_start_; }
    const PostProbe& probe() const { return probe_; }

    // Runs `input` and waits for the frame drawn after `effect` holds.
    Timing effect(const std::function<void()>& input, std::function<bool()> effect) {
        ready_ = std::move(effect);
        synced_after_effect_ = false;
        stalls_.restart();
        const auto start = Clock::now();
        input();
        QEventLoop loop;
        waiting_ = &loop;
        QTimer::singleShot(10000, &loop, [&loop] { loop.quit(); });
        frame_at_ = {};
        if (!(ready_() && synced_after_effect_)) loop.exec();
        waiting_ = nullptr;
        if (frame_at_ == Clock::time_point{})
            qFatal("no frame after the effect (holds %d, synchronised %d, frames %d; log in %s)",
                   ready_() ? 1 : 0, synced_after_effect_ ? 1 : 0, frames_, std::getenv("LOCALAPPDATA"));
        Timing timing{ms_between(start, frame_at_), stalls_.longest()};
        ready_ = [] { return false; };
        idle(30);
        return timing;
    }
    // The least an input can take to be seen: a frame asked for with nothing changed.
    Timing bare_frame() {
        return effect([this] { window_->update(); }, [] { return true; });
    }
    // The worker's answer to a click ends with the clicked file's details.
    Timing clicked(const std::function<void()>& input) {
        const int before = probe_.count<apps::update::ShowPreviewInfo>();
        return effect(input, [this, before] {
            return probe_.count<apps::update::ShowPreviewInfo>() > before;
        });
    }
    template <typename Kind>
    Timing posted(const std::function<void()>& input) {
        const int before = probe_.count<Kind>();
        return effect(input, [this, before] { return probe_.count<Kind>() > before; });
    }
    // Input that opens another folder: timed to the frame with its first rows, then waited
    // for until its `entries` rows came too (a large folder's rest comes behind its first rows).
    Timing first_rows(const std::function<void()>& input, std::size_t entries) {
        const int listings = listings_;
        Timing timing = effect(input, [this, listings] { return listings_ > listings; });
        wait_until([this, entries] { return static_cast<std::size_t>(contract().files()->rowCount()) >= entries; },
                   std::chrono::seconds(60));
        idle(30);
        return timing;
    }
    void wait_until(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(20)) {
        const auto limit = Clock::now() + within;
        while (!done()) {
            if (Clock::now() > limit)
                qFatal("the worker did not answer (page %d, %zu rows, status %s, %d listings)", contract().page(),
                       contract().files()->rows().size(), qPrintable(contract().listing_status()), listings_);
            idle(5);
        }
    }

    // The longest gap of the stall meter while the UI thread has nothing to do: what the
    // machine's load alone gives.
    double idle_stall(int ms) {
        stalls_.restart();
        idle(ms);
        return stalls_.longest();
    }
    // The longest stall while the worker goes on by itself, and how many of its posts came.
    std::pair<double, int> stall_meanwhile(int ms) {
        const int before = probe_.count<apps::update::RefreshListing>();
        return {idle_stall(ms), probe_.count<apps::update::RefreshListing>() - before};
    }
    void idle(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, [&loop] { loop.quit(); });
        loop.exec();
    }

    QQuickItem* child(QObject* root, const char* name) {
        auto* item = root->findChild<QQuickItem*>(QString::fromLatin1(name));
        if (item == nullptr)
            qFatal("no item %s (page %d, %zu rows, %d listings)", name, contract().page(),
                   contract().files()->rows().size(), listings_);
        return item;
    }
    QQuickItem* view() {
        return child(window_, "listing")->property("item").value<QQuickItem*>();
    }
    QQuickItem* flickable() {
        QQuickItem* v = view();
        return contract().grid_view() ? v : child(v, "list");
    }
    void show_row(int row) {
        QMetaObject::invokeMethod(flickable(), "positionViewAtIndex", Q_ARG(int, row),
                                  Q_ARG(int, 0));  // the view's Beginning
        idle(50);
    }
    QQuickItem* item_at(int index) {
        QQuickItem* found = nullptr;
        QMetaObject::invokeMethod(flickable(), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found),
                                  Q_ARG(int, index));
        return found;
    }
    // The row's item, the view brought to it when it went elsewhere.
    QQuickItem* entry_item(int index) {
        if (QQuickItem* found = item_at(index)) return found;
        ++moved_views_;
        show_row(std::max(0, index - 1));
        if (QQuickItem* found = item_at(index)) return found;
        qFatal("row %d not in view", index);
    }
    int moved_views() const { return moved_views_; }
    // A press and release (twice with the double-click between) as the window system hands
    // them over.
    void click_at(QQuickItem* item, QPointF local, Qt::KeyboardModifiers modifiers = {},
                  bool twice = false) {
        const QPointF scene = item->mapToScene(local);
        const QPointF global = window_->mapToGlobal(scene);
        auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent event(type, scene, scene, global, Qt::LeftButton, buttons, modifiers);
            QCoreApplication::sendEvent(window_, &event);
        };
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        if (!twice) return;
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        send(QEvent::MouseButtonDblClick, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
    }
    Timing click_row(int index, Qt::KeyboardModifiers modifiers = {}) {
        QQuickItem* item = entry_item(index);
        return clicked([&] { click_at(item, {40, 15}, modifiers); });
    }
    // The folder named `name` of the root, double-clicked.
    Timing open_folder(const QString& name) {
        const auto& rows = contract().files()->rows();
        // The root's rows may still be on their way to the window.
        wait_until([&] {
            return std::any_of(rows.begin(), rows.end(), [&](const apps::FileRow& row) { return row.name == name; });
        });
        auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const apps::FileRow& row) { return row.name == name; });
        if (found == rows.end()) {
            QStringList shown;
            for (const apps::FileRow& row : rows) shown << row.name;
            qFatal("no folder %s among %s", qPrintable(name), qPrintable(shown.join(", ")));
        }
        QQuickItem* item = entry_item(static_cast<int>(found - rows.begin()));
        return first_rows([&] { click_at(item, {40, 15}, {}, true); },
                          name == kLargerFolder ? larger_entries : folder_entries);
    }
    void go_up() {
        first_rows([this] { emit contract().goUp(); }, 0);
    }
    QQuickItem* header_cell(int column) {
        for (QQuickItem* cell : view()->childItems().front()->childItems())
            if (cell->property("column").isValid() && cell->property("column").toInt() == column)
                return cell;
        qFatal("no header cell %d", column);
    }
    QQuickItem* view_button(bool grid) {
        return child(window_, "viewSwitch")->childItems().at(grid ? 1 : 0);
    }
    // Timed to the frame that shows the chosen view once the worker answered the switch.
    Timing switch_view(bool grid) {
        QQuickItem* button = view_button(grid);
        const int before = probe_.switch_answers;
        const QString shown = grid ? "resultsGrid" : "fileTree";
        return effect([&] { click_at(button, {15, 13}); }, [this, before, shown] {
            return probe_.switch_answers > before && view()->objectName() == shown;
        });
    }
    // A sort the user asked for elsewhere: only waited for.
    void sort_by(int column) {
        posted<apps::update::ShowListing>([&] { emit contract().sortBy(column); });
    }

  private:
    VolumeOpener open_volume_;
    std::size_t resident_at_start_ = 0;
    PostProbe probe_;
    std::unique_ptr<apps::AppSession> session_;
    QQuickWindow* window_ = nullptr;
    StallMeter stalls_;
    QEventLoop* waiting_ = nullptr;
    std::function<bool()> ready_ = [] { return false; };
    bool synced_after_effect_ = false;
    int frames_ = 0;
    int listings_ = 0;
    int moved_views_ = 0;
    Clock::time_point frame_at_;
};

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

using bench::kSamplesFor95th;
using bench::sampled;

// The stall has a goal where the case asks for one (clicks). `anchor`: the reference timed beside
// the figure in the same run; `load` as bench::table_row takes it.
inline void print_line(const std::string& what, const Figures& figures, double goal, bool stall_goal,
                       const std::string& anchor, const std::string& load = bench::load_now()) {
    std::printf("%-46s %3zu runs: median %6.1f ms, 95th %6.1f ms, worst %6.1f ms (goal <= %.0f ms"
                " at the 95th); longest UI stall %5.1f ms%s; beside it %s\n",
                what.c_str(), figures.to_frame.size(), figures.median(), figures.p95(),
                figures.worst(), goal, figures.stall, stall_goal ? " (goal <= 16 ms)" : "", anchor.c_str());
    const double value = figures.to_frame.size() >= kSamplesFor95th ? figures.p95() : figures.worst();
    bench::table_row(what + sampled(figures.to_frame.size()), bench::printed("%.1f ms", value),
                     bench::printed("<= %.0f ms", goal), anchor, value <= goal, load);
    if (stall_goal)
        bench::table_row(what + " (longest UI stall)", bench::printed("%.1f ms", figures.stall), "<= 16 ms", anchor,
                         figures.stall <= 16, load);
}

// The references the figures are given beside: a bare frame for an input's answer, for a
// folder's what `folder` times (ls with the options given over the same folder on the volume,
// where there is one), and for a sort what `sort` times (the same folder's rows put in order by
// std::sort in this process, where there is a volume).
struct Anchors {
    std::string frame;
    std::function<std::string(const char* ls_options, const char* folder)> folder;
    std::function<std::string(const char* folder)> sort;
};

inline Anchors anchors_of(Bench& bench, std::function<std::string(const char*, const char*)> folder_anchor,
                          std::function<std::string(const char*)> sort_anchor) {
    Figures frames;
    for (std::size_t turn = 0; turn < kSamplesFor95th; ++turn) frames.add(bench.bare_frame());
    Anchors anchors{bench::printed("bare frame %.1f ms", frames.median()), std::move(folder_anchor),
                    std::move(sort_anchor)};
    if (!anchors.folder) anchors.folder = [frame = anchors.frame](const char*, const char*) { return frame; };
    if (!anchors.sort) anchors.sort = [frame = anchors.frame](const char*) { return frame; };
    return anchors;
}

// The next raw file (no preview to read) from `from` on.
inline int raw_row(Bench& bench, int from) {
    const apps::FileRowsModel& rows = *bench.contract().files();
    for (int i = from; i < rows.rowCount(); ++i)
        if (rows.row_at(i)->name.endsWith(".NEF")) return i;
    qFatal("no raw file after row %d", from);
}

// Plain, Shift- and Ctrl-clicks on raw files in view, each moving the selection.
inline void click_cases(Bench& bench, const char* view, int runs, const Anchors& anchors) {
    const int kRegion = static_cast<int>(folder_entries / 2);
    bench.show_row(kRegion);
    const int a = raw_row(bench, kRegion + 1);  // the view starts at the region; keep off its edge
    const int b = raw_row(bench, a + 1);
    const int c = raw_row(bench, b + 1);
    const int d = raw_row(bench, c + 1);
    Figures plain, shift, ctrl;
    for (int turn = 0; turn < runs; ++turn) plain.add(bench.click_row(turn % 2 ? a : b));
    if (runs % 2 == 0) bench.click_row(b);  // a click on the only selected row asks nothing
    bench.click_row(a);
    for (int turn = 0; turn < runs; ++turn)
        shift.add(bench.click_row(turn % 2 ? c : d, Qt::ShiftModifier));
    for (int turn = 0; turn < runs; ++turn) ctrl.add(bench.click_row(b, Qt::ControlModifier));
    print_line(std::string("click in the ") + view, plain, 16, true, anchors.frame);
    print_line(std::string("Shift-click in the ") + view, shift, 16, true, anchors.frame);
    print_line(std::string("Ctrl-click in the ") + view, ctrl, 16, true, anchors.frame);
}

// Shift-select of all the folder's rows: the first row clicked, then Shift and the last.
inline void select_all_case(Bench& bench, const char* view, int runs, const Anchors& anchors) {
    const int last = bench.contract().files()->rowCount() - 1;
    Figures all;
    for (int turn = 0; turn < runs; ++turn) {
        bench.show_row(0);
        bench.click_row(0);
        bench.show_row(last);
        all.add(bench.click_row(last, Qt::ShiftModifier));
    }
    print_line(std::string("Shift-select of all rows in the ") + view, all, 50, true, anchors.frame);
}

// Clicks in the grid while the worker's loop makes thumbnails: each turn a new order gives the
// loop a queue of pictures not made yet, then a raw file in view is clicked.
inline void click_while_thumbnails_case(Bench& bench, int runs, const Anchors& anchors) {
    const int kRegion = static_cast<int>(folder_entries * 4 / 5);
    Figures clicks;
    int batches = 0;
    for (int turn = 0; turn < runs; ++turn) {
        bench.sort_by(turn % 3);
        bench.show_row(kRegion);
        const int before = bench.probe().count<apps::update::RefreshListing>();
        bench.idle(20);  // the loop is in the middle of its queue
        clicks.add(bench.click_row(raw_row(bench, kRegion + 1 + turn % 4)));
        bench.idle(40);
        batches += bench.probe().count<apps::update::RefreshListing>() - before - 1;
    }
    print_line("click in the grid while thumbnails are made", clicks, 16, true, anchors.frame);
    std::printf("%-46s %d thumbnail batches arrived around those clicks\n", "", batches);
}

// Every case in turn, from the root's listing in the table.
inline void run_cases(Bench& bench, int runs, const Anchors& anchors) {
    // From the double-click on a folder of the root to the frame with its first rows.
    Figures open;
    const double cpu_before = process_cpu_ms();
    const int open_turns = std::max<int>(runs / 2, kSamplesFor95th - 1);
    for (int turn = 0; turn < open_turns; ++turn) {
        open.add(bench.open_folder(turn % 2 ? "DCIM" : "100MEDIA"));
        bench.go_up();
    }
    open.add(bench.open_folder("DCIM"));
    print_line("double-click to a folder's first rows", open, 300, false, anchors.folder("-l", "DCIM"));
    // Each open waits for the folder's every row in the window: the app's whole part.
    std::printf("%-46s processor time of the app's process, %.1f ms a folder on average (its first rows, "
                "the whole listing in the window and the way up)\n",
                "", (process_cpu_ms() - cpu_before) / (open_turns + 1));

    click_cases(bench, "table", runs, anchors);
    select_all_case(bench, "table", std::max<int>(runs / 2, kSamplesFor95th), anchors);

    Figures sort;
    for (int turn = 0; turn < runs; ++turn) {
        QQuickItem* cell = bench.header_cell(turn % 3);
        sort.add(bench.posted<apps::update::ShowListing>([&] { bench.click_at(cell, {10, 15}); }));
    }
    print_line("sort by a column", sort, 100, false, anchors.sort("DCIM"));

    Figures switching;
    switching.add(bench.switch_view(true));
    click_cases(bench, "grid", runs, anchors);
    click_while_thumbnails_case(bench, runs, anchors);
    for (int turn = 0; turn < std::max<int>(runs / 2, kSamplesFor95th); ++turn)
        switching.add(bench.switch_view(turn % 2 == 1));
    print_line("switching grid and table", switching, 50, false, anchors.frame);
    if (!bench.contract().grid_view()) bench.switch_view(true);
    const std::size_t resident = resident_mib();
    double thumbnail_kib = 0;
    int thumbnails = 0;
    for (const apps::FileRow& row : bench.contract().files()->rows()) {
        if (!row.has_thumbnail) continue;
        thumbnail_kib += static_cast<double>(row.thumbnail.bytes().size()) / 1024;
        ++thumbnails;
    }

    // A folder opened in the grid ordered by size (the clicks above leave whichever order their
    // count ends on; by name the first rows need no sizes): its first rows, then its thumbnails
    // as the loop makes them.
    if (bench.contract().sort_column() != 1) bench.sort_by(1);
    bench.go_up();
    Figures grid_open;
    const int grid_turns = static_cast<int>(kSamplesFor95th);
    for (int turn = 0; turn < grid_turns; ++turn) {
        grid_open.add(bench.open_folder(turn % 2 ? "DCIM" : "100MEDIA"));
        if (turn + 1 < grid_turns) bench.go_up();
    }
    print_line("double-click to a folder sorted by size, grid", grid_open, sorted_first_rows_goal_ms(), false,
               anchors.folder("-lS", "DCIM"));
    bench.show_row(0);
    auto [stall, batches] = bench.stall_meanwhile(3000);
    std::printf("%-46s longest UI stall %5.1f ms over 3 s (goal <= 16 ms); %d batches arrived\n",
                "thumbnails arriving from the worker's loop", stall, batches);
    std::printf("%-46s %zu MiB (goal < 400 MiB); %d thumbnails shown, %.1f KiB on average\n",
                "resident memory, grid with thumbnails", resident, thumbnails,
                thumbnails ? thumbnail_kib / thumbnails : 0.0);
    bench::table_row("resident memory, grid with thumbnails", bench::printed("%zu MiB", resident), "< 400 MiB",
                     bench::printed("the process before its window %zu MiB", bench.resident_at_start()), resident < 400);
}

// The loads over a while: "1.2-1.8" from its start and its end.
inline std::string load_between(const std::string& start) { return start + "-" + bench::load_now(); }

// A figure at both sizes, taken in turns, with its growth: the larger folder's 95th over the
// smaller's, each size with its own goal, both within the loads over the turns.
inline void print_growth(const std::string& what, const Figures& small, const Figures& large, double small_goal,
                         double large_goal, bool stall_goal, const std::string& small_anchor,
                         const std::string& large_anchor, const std::string& load) {
    print_line(what + ", " + entries_text(folder_entries), small, small_goal, stall_goal, small_anchor, load);
    print_line(what + ", " + entries_text(larger_entries), large, large_goal, stall_goal, large_anchor, load);
    const double from = small.p95(), to = large.p95();
    const double ratio = from > 0 ? to / from : 0;
    const double goal = 1.1 * static_cast<double>(larger_entries) / static_cast<double>(folder_entries);
    std::printf("%-46s %.2fx from %s to %s at the 95th (goal <= %.1fx), the sizes in turns\n", "", ratio,
                entries_text(folder_entries).c_str(), entries_text(larger_entries).c_str(), goal);
    bench::table_row(bench::printed("growth from %s to %s: ", entries_text(folder_entries).c_str(),
                                    entries_text(larger_entries).c_str()) + what + " (95th)",
                     bench::printed("%.2fx", ratio), bench::printed("<= %.1fx", goal),
                     bench::printed("%.1f ms at %s, timed in turns with it", from, entries_text(folder_entries).c_str()),
                     ratio <= goal, load);
}

// The figures that grow with a folder's size, at the camera folders' size and at the larger
// folder's, in turns within one run (which size goes first changes each turn): in the table in
// name order, the first rows, a Shift-select of all rows and a sort by size; then in the grid
// ordered by size, the first rows. The programs that include this mount the volume themselves, not
// through the worker's opening, so the worker keeps no folder's rows: both sizes are read again
// each time, one road for their growth (the app's window bench times the smaller shown from
// what the app kept). Starts in a folder of the root, where run_cases leaves the window.
inline void growth_cases(Bench& bench, const Anchors& anchors) {
    if (larger_entries == 0) return;
    bench.go_up();
    const int turns = static_cast<int>(kSamplesFor95th);
    const char* folders[2] = {"DCIM", kLargerFolder};
    if (bench.contract().grid_view()) bench.switch_view(false);
    if (bench.contract().sort_column() != 0) bench.sort_by(0);
    Figures open[2], select[2], sort[2], grid_open[2];
    std::string load = bench::load_now();
    for (int turn = 0; turn < turns; ++turn) {
        for (int at = 0; at < 2; ++at) {
            const int size = (turn + at) % 2;
            open[size].add(bench.open_folder(folders[size]));
            const int last = bench.contract().files()->rowCount() - 1;
            bench.show_row(0);
            bench.click_row(0);
            bench.show_row(last);
            select[size].add(bench.click_row(last, Qt::ShiftModifier));
            QQuickItem* size_title = bench.header_cell(1);
            sort[size].add(bench.posted<apps::update::ShowListing>([&] { bench.click_at(size_title, {10, 15}); }));
            bench.sort_by(0);
            bench.go_up();
        }
    }
    load = load_between(load);
    print_growth("double-click to a folder's first rows", open[0], open[1], 300, 300, false,
                 anchors.folder("-l", folders[0]), anchors.folder("-l", folders[1]), load);
    print_growth("Shift-select of all rows in the table", select[0], select[1], 50, 50, true, anchors.frame,
                 anchors.frame, load);
    print_growth("sort by size", sort[0], sort[1], 100, 100, false, anchors.sort(folders[0]), anchors.sort(folders[1]),
                 load);

    bench.switch_view(true);
    bench.sort_by(1);
    load = bench::load_now();
    for (int turn = 0; turn < turns; ++turn) {
        for (int at = 0; at < 2; ++at) {
            const int size = (turn + at) % 2;
            grid_open[size].add(bench.open_folder(folders[size]));
            bench.go_up();
        }
    }
    load = load_between(load);
    print_growth("double-click to a folder sorted by size, grid", grid_open[0], grid_open[1],
                 sorted_first_rows_goal_ms(folder_entries), sorted_first_rows_goal_ms(larger_entries), false,
                 anchors.folder("-lS", folders[0]), anchors.folder("-lS", folders[1]), load);
}

}  // namespace results_bench
