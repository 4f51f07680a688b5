// The results lists of the real window, offscreen, over a folder of 100,000 entries, on the path
// a click really takes: the window's input raises its callback, the command goes over the
// channel to a worker thread that runs the worker's own handlers, their posts come back through
// the poster and are applied to the window, and the next frame is drawn by the window's own
// render loop. Each case times from the input to the first frame drawn after the answer was
// applied, and takes the longest stall of the UI thread on the way (the longest gap between the
// ticks of a 1 ms timer on it, less the millisecond). The folder's reading and the thumbnails'
// decoding need the engine; the bench hands the worker read entries and decoded pictures.
#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/recovery/shell/app_session.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "apps/recovery/worker/worker_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void(apps::Worker&)>;

constexpr std::size_t kEntries = 100000;
constexpr std::size_t kCachedThumbnails = 2000;
// Where the clicks happen, in the rows of the default order; the cached pictures lie around it.
constexpr int kClickedRegion = 50000;
constexpr const char* kTarget = "/run/kestrelvane/rescue/nbd0p1";

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A camera's folder: ten sub-folders, then pictures in pairs of a JPEG and a raw file.
std::vector<apps::DirEntry> folder_entries(const std::string& folder) {
    std::vector<apps::DirEntry> rows;
    rows.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
        apps::DirEntry e;
        e.is_dir = i % 10000 == 0;
        const std::string number = std::to_string(100000 + (i * 7919) % kEntries);
        e.name = e.is_dir ? "folder " + number : "DSC_" + number + (i % 2 ? ".NEF" : ".JPG");
        e.path = std::string(kTarget) + "/" + folder + "/" + e.name;
        e.mtime = std::to_string(1600000000 + (i * 104729) % 90000000);
        e.size = e.is_dir ? 0 : 1000 + (i * 31337) % 8000000;
        rows.push_back(std::move(e));
    }
    apps::sort_dir_entries(rows);
    return rows;
}

// A decoded list thumbnail as the worker makes them: 240 x 180 RGBA, its own pixels each.
// Shading with grain, so that it encodes to about what a photo's thumbnail takes (some 25 KB
// as JPEG; plain shading would take a fifth of that).
apps::RgbaImage picture_of(std::size_t seed) {
    apps::RgbaImage picture{240, 180, std::vector<std::uint8_t>(240 * 180 * 4)};
    unsigned grain = static_cast<unsigned>(seed) * 2654435761U + 1;
    auto shade = [](int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); };
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
        grain = grain * 1103515245U + 12345U;
        const int noise = static_cast<int>((grain >> 16) % 81) - 40;
        const int x = static_cast<int>(i / 4 % 240);
        const int y = static_cast<int>(i / 960);
        picture.pixels[i] = shade(static_cast<int>(seed % 128) + x / 3 + noise);
        picture.pixels[i + 1] = shade(60 + y + noise);
        picture.pixels[i + 2] = shade(static_cast<int>(seed * 13 % 200) + (x ^ y) % 32 + noise);
        picture.pixels[i + 3] = 255;
    }
    return picture;
}

// Thumbnails the worker's loop would have made: the queue's next ones, four at a time, kept and
// shown as the loop keeps and shows them.
void make_queued_thumbnails(apps::Worker& worker) {
    auto& state = worker.state;
    std::vector<std::pair<std::size_t, apps::CompactPicture>> made;
    for (int taken = 0; taken < 4 && !state.thumbnail_queue.empty(); ++taken) {
        apps::DirEntry item = std::move(state.thumbnail_queue.front());
        state.thumbnail_queue.pop_front();
        const auto& rows = state.listing->rows;
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const apps::DirEntry& r) { return r.path == item.path; });
        made.emplace_back(static_cast<std::size_t>(row - rows.begin()),
                          apps::cached_thumbnail(picture_of(item.size)));
    }
    apps::keep_thumbnails(worker, std::move(made));
}

// The UI thread's object that learns when the worker has answered: the worker posts to it
// after each command and task, behind the answer's own posts.
const QEvent::Type kAnswered = static_cast<QEvent::Type>(QEvent::registerEventType());

class AnswerProbe : public QObject {
  public:
    int answered = 0;
    std::function<void()> on_answer;
    bool event(QEvent* event) override {
        if (event->type() != kAnswered) return QObject::event(event);
        ++answered;
        if (on_answer) on_answer();
        return true;
    }
};

// The worker thread: the shell's commands through the worker's own dispatch, and between them
// the tasks the bench hands over.
class BenchWorker {
  public:
    explicit BenchWorker(AnswerProbe& probe) : probe_(probe) {}

    void run(apps::WorkerStart start) {
        apps::Worker worker = apps::new_worker(start, [] { return Clock::now(); });
        for (;;) {
            auto waited = start.commands.receive_for(std::chrono::milliseconds(1));
            if (waited.command) {
                if (auto error = apps::dispatch_command(worker, *waited.command))
                    apps::post_error(worker, *error);
                answered();
            } else if (waited.closed) {
                break;
            }
            for (Task task = next_task(); task; task = next_task()) {
                task(worker);
                answered();
            }
        }
    }
    void hand_over(Task task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }

  private:
    Task next_task() {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return {};
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }
    void answered() { QCoreApplication::postEvent(&probe_, new QEvent(kAnswered)); }

    AnswerProbe& probe_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
};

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
    double to_frame = 0;  // input to the first frame drawn after the answer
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

class Bench {
  public:
    Bench() {
        apps::SessionOptions options;
        options.instance_server = false;
        options.worker = [this](apps::WorkerStart start) { worker_.run(std::move(start)); };
        QString error;
        session_ = apps::AppSession::start(std::move(options), error);
        if (!session_) qFatal("%s", qPrintable(error));
        window_ = &session_->window();
        // The usual window, whatever the test platform's screen.
        window_->resize(1240, 780);
        QObject::connect(window_, &QQuickWindow::beforeSynchronizing, window_,
                         [this] { synced_after_answer_ |= ready_(); },
                         Qt::DirectConnection);
        QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [this] {
            ++frames_;
            if (!synced_after_answer_ || !waiting_) return;
            frame_at_ = Clock::now();
            waiting_->quit();
        });
        // An answer whose last posts change nothing in view needs no frame: the one drawn
        // before shows it whole.
        probe_.on_answer = [this] {
            if (probe_.answered != awaited_ || !waiting_ || !ready_()) return;
            const auto answered_at = Clock::now();
            QTimer::singleShot(100, waiting_, [this, answered_at] {
                if (synced_after_answer_ || !waiting_) return;
                frame_at_ = answered_at;
                waiting_->quit();
            });
        };
        contract().set_session_active(true);
        contract().set_welcome_open(false);  // a first start greets the user
        idle(300);
    }
    ~Bench() { session_->leave(); }

    apps::MainWindow& contract() { return session_->globals().main_window; }

    // Runs `input` (or hands `task` to the worker) and waits for the frame after the answer.
    Timing answer(const std::function<void()>& input) {
        awaited_ = probe_.answered + 1;
        ready_ = [this] { return probe_.answered >= awaited_; };
        return frame_after(input);
    }
    Timing task(Task task) {
        return answer([&] { worker_.hand_over(std::move(task)); });
    }
    // Hands over a task that lists a folder and waits for the frame with its first rows.
    Timing first_rows(Task task) {
        bool started = false;
        auto listed = QObject::connect(contract().files(), &apps::FileRowsModel::listingStarted,
                                       window_, [&started] { started = true; });
        awaited_ = probe_.answered + 1;
        ready_ = [&started] { return started; };
        Timing timing = frame_after([&] { worker_.hand_over(std::move(task)); });
        QObject::disconnect(listed);
        while (probe_.answered < awaited_) idle(5);
        idle(30);
        return timing;
    }

  private:
    Timing frame_after(const std::function<void()>& input) {
        synced_after_answer_ = false;
        stalls_.restart();
        const auto start = Clock::now();
        input();
        QEventLoop loop;
        waiting_ = &loop;
        QTimer::singleShot(5000, &loop, [&loop] { loop.quit(); });
        frame_at_ = {};
        loop.exec();
        waiting_ = nullptr;
        if (frame_at_ == Clock::time_point{})
            qFatal("no frame after the answer (%d of %d answers, synchronised %d, frames %d)",
                   probe_.answered, awaited_, synced_after_answer_ ? 1 : 0, frames_);
        Timing timing{ms_between(start, frame_at_), stalls_.longest()};
        idle(30);
        return timing;
    }

  public:
    // The longest gap of the stall meter while the UI thread has nothing to do: what the
    // machine's load alone gives.
    double idle_stall(int ms) {
        stalls_.restart();
        idle(ms);
        return stalls_.longest();
    }
    // A task whose answer shows nothing: only waited for.
    void prepare(Task task) {
        const int awaited = probe_.answered + 1;
        worker_.hand_over(std::move(task));
        while (probe_.answered < awaited) idle(5);
    }
    void idle(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, [&loop] { loop.quit(); });
        loop.exec();
    }

    QQuickItem* child(QObject* root, const char* name) {
        auto* item = root->findChild<QQuickItem*>(QString::fromLatin1(name));
        if (item == nullptr) qFatal("no item %s", name);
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
    QQuickItem* entry_item(int index) {
        QQuickItem* found = nullptr;
        QMetaObject::invokeMethod(flickable(), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found),
                                  Q_ARG(int, index));
        if (found == nullptr) qFatal("row %d not in view", index);
        return found;
    }
    // A press and release as the window system hands them over.
    void click_at(QQuickItem* item, QPointF local, Qt::KeyboardModifiers modifiers = {}) {
        const QPointF scene = item->mapToScene(local);
        const QPointF global = window_->mapToGlobal(scene);
        QMouseEvent press(QEvent::MouseButtonPress, scene, scene, global, Qt::LeftButton,
                          Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(window_, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, scene, scene, global, Qt::LeftButton,
                            Qt::NoButton, modifiers);
        QCoreApplication::sendEvent(window_, &release);
    }
    Timing click_row(int index, Qt::KeyboardModifiers modifiers = {}) {
        QQuickItem* item = entry_item(index);
        return answer([&] { click_at(item, {40, 15}, modifiers); });
    }
    // A click handed in while the worker is making a batch of thumbnails: timed to the frame
    // after both answers.
    Timing click_row_while(Task busy, int index, Qt::KeyboardModifiers modifiers = {}) {
        QQuickItem* item = entry_item(index);
        awaited_ = probe_.answered + 2;
        ready_ = [this] { return probe_.answered >= awaited_; };
        return frame_after([&] {
            worker_.hand_over(std::move(busy));
            click_at(item, {40, 15}, modifiers);
        });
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
    Timing switch_view(bool grid) {
        QQuickItem* button = view_button(grid);
        return answer([&] { click_at(button, {15, 13}); });
    }
    QQuickWindow& window() { return *window_; }
    BenchWorker& worker() { return worker_; }

  private:
    AnswerProbe probe_;
    BenchWorker worker_{probe_};
    std::unique_ptr<apps::AppSession> session_;
    QQuickWindow* window_ = nullptr;
    StallMeter stalls_;
    QEventLoop* waiting_ = nullptr;
    int awaited_ = 0;
    std::function<bool()> ready_ = [] { return false; };
    bool synced_after_answer_ = false;
    int frames_ = 0;
    Clock::time_point frame_at_;
};

// Entering a folder whose entries were read: what the worker does once the engine answered.
Task enter_folder(std::shared_ptr<std::vector<apps::DirEntry>> rows, std::string name) {
    return [rows, name](apps::Worker& worker) {
        auto& listing = worker.state.listing;
        if (!listing) {
            listing.emplace();
            listing->mount_target = kTarget;
        }
        listing->crumbs = {{"U 盘", ""}, {"DATA", kTarget}, {name, std::string(kTarget) + "/" + name}};
        listing->rows = std::move(*rows);
        listing->focus.reset();
        listing->selection.clear();
        apps::post_listing(worker, {});
    };
}

// The pictures of the first JPEG rows from the clicked region on, as the loop would have made
// them while the grid showed that region.
Task fill_thumbnail_cache() {
    return [](apps::Worker& worker) {
        auto& state = worker.state;
        std::size_t made = 0;
        for (std::size_t i = kClickedRegion - 200; made < kCachedThumbnails; ++i) {
            const apps::DirEntry& row = state.listing->rows[i];
            if (!apps::thumbnail_candidate(state, row)) continue;
            state.thumbnail_cache[apps::thumbnail_key(state, row.path)] =
                apps::cached_thumbnail(picture_of(made++));
        }
    };
}

std::size_t resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
    return 0;
}

// The stall has a goal where the case asks for one (clicks).
void print_line(const std::string& what, const Figures& figures, double goal, bool stall_goal) {
    std::printf("%-46s median %6.1f ms, 95th %6.1f ms, worst %6.1f ms (goal <= %.0f ms at the 95th);"
                " longest UI stall %5.1f ms%s\n",
                what.c_str(), figures.median(), figures.p95(), figures.worst(), goal, figures.stall,
                stall_goal ? " (goal <= 16 ms)" : "");
}

// Plain, Shift- and Ctrl-clicks on raw files in view (no preview to read), each moving the
// selection.
void click_cases(Bench& bench, const char* view) {
    bench.show_row(kClickedRegion);
    const int first = kClickedRegion + 1;  // the view starts at the region; keep off its edge
    auto raw_row = [&](int from) {
        for (int i = from;; ++i)
            if (bench.contract().files()->rows()[static_cast<std::size_t>(i)].name.endsWith(".NEF"))
                return i;
    };
    const int a = raw_row(first);
    const int b = raw_row(a + 1);
    const int c = raw_row(b + 1);
    const int d = raw_row(c + 1);
    Figures plain, shift, ctrl;
    for (int turn = 0; turn < 15; ++turn) plain.add(bench.click_row(turn % 2 ? a : b));
    bench.click_row(a);
    for (int turn = 0; turn < 15; ++turn)
        shift.add(bench.click_row(turn % 2 ? c : d, Qt::ShiftModifier));
    for (int turn = 0; turn < 15; ++turn) ctrl.add(bench.click_row(b, Qt::ControlModifier));
    print_line(std::string("click in the ") + view, plain, 16, true);
    print_line(std::string("Shift-click in the ") + view, shift, 16, true);
    print_line(std::string("Ctrl-click in the ") + view, ctrl, 16, true);
}

// Shift-select of all the folder's rows: the first row clicked, then Shift and the last.
void select_all_case(Bench& bench, const char* view) {
    const int last = static_cast<int>(bench.contract().files()->rows().size()) - 1;
    Figures all;
    for (int turn = 0; turn < 10; ++turn) {
        bench.show_row(0);
        bench.click_row(0);
        bench.show_row(last);
        all.add(bench.click_row(last, Qt::ShiftModifier));
    }
    print_line(std::string("Shift-select of all rows in the ") + view, all, 50, true);
}

// Clicks in the grid where no picture is made yet, each while the worker makes a batch.
void click_while_thumbnails_case(Bench& bench) {
    constexpr int kRegion = 80000;
    bench.show_row(kRegion);
    bench.idle(200);
    // Raw files: no preview to read, as in the other clicks.
    std::vector<int> raw;
    const auto& rows = bench.contract().files()->rows();
    for (int i = kRegion + 1; raw.size() < 2; ++i)
        if (rows[static_cast<std::size_t>(i)].name.endsWith(".NEF")) raw.push_back(i);
    Figures clicks;
    for (int turn = 0; turn < 20; ++turn)
        clicks.add(bench.click_row_while(make_queued_thumbnails, raw[static_cast<std::size_t>(turn % 2)]));
    print_line("click in the grid while thumbnails are made", clicks, 16, true);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // A private host root: no settings, log or results of the machine's own.
    std::filesystem::path host = std::filesystem::temp_directory_path() /
                                 ("bench-results-lists-" + std::to_string(::getpid()));
    std::filesystem::create_directories(host);
    ::setenv("KESTRELVANE_HOST_ROOT", host.c_str(), 1);
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    {
        Bench bench;
        std::printf("results lists, %zu entries in one folder, %zu thumbnails cached:\n", kEntries,
                    kCachedThumbnails);
        std::printf("%-46s longest UI stall %5.1f ms over 2 s (no goal: the machine's load alone)\n",
                    "idle window", bench.idle_stall(2000));
        auto first = std::make_shared<std::vector<apps::DirEntry>>(folder_entries("DCIM"));
        Figures open;
        open.add(bench.first_rows(enter_folder(first, "DCIM")));
        for (int turn = 0; turn < 4; ++turn) {
            auto rows = std::make_shared<std::vector<apps::DirEntry>>(
                folder_entries(turn % 2 ? "DCIM" : "100MEDIA"));
            open.add(bench.first_rows(enter_folder(rows, turn % 2 ? "DCIM" : "100MEDIA")));
        }
        print_line("opening a folder: first rows drawn", open, 100, false);

        click_cases(bench, "table");
        select_all_case(bench, "table");

        Figures sort;
        for (int turn = 0; turn < 6; ++turn) {
            QQuickItem* cell = bench.header_cell(turn % 3);
            sort.add(bench.answer([&] { bench.click_at(cell, {10, 15}); }));
        }
        print_line("sort by a column", sort, 100, false);

        bench.prepare(fill_thumbnail_cache());
        Figures switching;
        switching.add(bench.switch_view(true));
        click_cases(bench, "grid");
        click_while_thumbnails_case(bench);
        const std::size_t resident = resident_mib();
        double thumbnail_kib = 0;
        bench.prepare([&thumbnail_kib](apps::Worker& worker) {
            const auto& cache = worker.state.thumbnail_cache;
            for (const auto& [key, picture] : cache)
                thumbnail_kib += static_cast<double>(picture.bytes().size()) / 1024;
            if (!cache.empty()) thumbnail_kib /= static_cast<double>(cache.size());
        });
        for (int turn = 0; turn < 6; ++turn) switching.add(bench.switch_view(turn % 2 == 1));
        print_line("switching grid and table", switching, 50, false);

        // A new folder in the grid, in the order chosen above: its first rows, then its
        // thumbnails as the loop makes them.
        auto rows = std::make_shared<std::vector<apps::DirEntry>>(folder_entries("100MEDIA"));
        Figures grid_open;
        grid_open.add(bench.first_rows(enter_folder(rows, "100MEDIA")));
        bench.show_row(0);
        Figures arrive;
        for (int batch = 0; batch < 30; ++batch) {
            arrive.add(bench.task(make_queued_thumbnails));
            bench.idle(10);
        }
        print_line("opening a sorted folder in the grid: first rows", grid_open, 100, false);
        std::printf("%-46s longest UI stall %5.1f ms (goal <= 16 ms); batch to frame median %.1f ms\n",
                    "thumbnails arriving, 4 a batch", arrive.stall, arrive.median());
        std::printf("%-46s %zu MiB (goal < 400 MiB); a cached thumbnail %.1f KiB on average\n",
                    "resident memory, grid with thumbnails", resident, thumbnail_kib);
    }
    std::filesystem::remove_all(host);
    return 0;
}
