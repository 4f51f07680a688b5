// The scan page's and the results page's properties on the real road: the worker thread on the
// rescue engine with its hosted VM, its updates applied to the window's contract object in
// order, as the UI thread applies them, on a sample disk like the one `make run` serves.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>

#include <algorithm>
#include <fstream>
#include <future>

#include "apps/common/qt/tests/qt_app.hpp"
#include "apps/common/qt/ui_text.hpp"
#include "apps/recovery/shell/command_link.hpp"
#include "apps/recovery/shell/command_wiring.hpp"
#include "apps/recovery/shell/ui_updates.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "apps/recovery/shell/tests/sample_files.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;

// The whole percent of a status such as "已读 1.2 GB / 2.4 GB（50%）", -1 without one.
int percent_of(const QString& status) {
    auto match = QRegularExpression(QStringLiteral("(\\d+)%")).match(status);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The first number of a text such as "已找到 12 个文件（1.2 MB）".
int first_number(const QString& text) {
    auto match = QRegularExpression(QStringLiteral("(\\d+)")).match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

class PageUpdates : public WorkerOnEngine {
  protected:
    void SetUp() override {
        WorkerOnEngine::SetUp();
        qt_app();
        // The stop handler of the window, as the application installs it.
        connect_worker_commands(window_, std::make_shared<CommandLink>(CommandChannel::open().first),
                                copy_stop_);
    }
    void TearDown() override {
        // A worker still held by the copy gate goes on, so it can end.
        try {
            gate_released_.set_value();
        } catch (const std::future_error&) {
        }
        WorkerOnEngine::TearDown();
    }

    // The sample disk of `make run`: live and deleted files on ext4, pictures real JPEGs; a
    // large file beside them when a copy must last long enough to be stopped.
    fs::path sample_disk(bool with_large_file) {
        std::vector<std::pair<std::string, std::string>> files = {
            {"Documents/letter.txt", "A letter that stays.\n"},
            {"Documents/numbers.txt", [] {
                 std::string text;
                 for (int i = 1; i <= 2000; ++i) text += std::to_string(i) + "\n";
                 return text;
             }()},
            {"Photos/holiday.jpg", jpeg_bytes(1)},
            {"Documents/deleted-note.txt", "This file will be deleted.\n"},
            {"Photos/deleted-photo.jpg", jpeg_bytes(2)}};
        if (with_large_file) files.push_back({"Documents/large.bin", random_bytes(kLargeFileBytes)});
        const fs::path image = make_source("Sample", files, with_large_file ? 128 : 256);
        for (const char* gone : {"/Documents/deleted-note.txt", "/Photos/deleted-photo.jpg"}) {
            const std::string command =
                "debugfs -w -R 'rm " + std::string(gone) + "' '" + image.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return image;
    }

    // The disk plugged, the engine and the worker started, results going to the host root.
    void start_on(const fs::path& image, std::function<void(Worker&)> prepare = {}) {
        plug_disk(1, image);
        start_engine();
        start_worker({}, std::move(prepare));
        ASSERT_TRUE(updates_.wait_for<update::ShowDiskList>(
            0, [](const update::ShowDiskList& u) { return u.disks.size() == 1; }))
            << updates_.names_text();
    }

    // Applies the updates from `mark` on, in order, calling `after` with each once applied.
    std::size_t apply_from(std::size_t mark, const std::function<void(const UiUpdateKind&)>& after = {}) {
        auto updates = updates_.since(mark);
        for (const auto& update : updates) {
            apply_update(window_, feedback_, update);
            if (after) after(update);
        }
        return mark + updates.size();
    }

    std::optional<std::size_t> row_named(const char* name) {
        const auto rows = window_.files()->rows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == QString::fromUtf8(name)) return i;
        return std::nullopt;
    }

    // The copy's first report of copied bytes holds the worker until the test has pressed stop,
    // so the stop lands in the middle of the copy whatever the machine's speed. Runs on the
    // worker thread before it serves; the copy reads the window's stop flag.
    void hold_first_copy_report(Worker& worker) {
        worker.state.export_cancel = copy_stop_;
        PostUpdate inner = worker.post;
        worker.post = [this, inner](UiUpdateKind update) {
            const auto* report = std::get_if<update::CopyProgress>(&update);
            const bool hold = report && report->fraction && *report->fraction > 0 && *report->fraction < 1 &&
                              gate_armed_.exchange(false);
            inner(std::move(update));
            if (hold) {
                gate_reached_.set_value();
                (void)released_.wait_for(60s);
            }
        };
    }

    static constexpr std::size_t kLargeFileBytes = 48u << 20;
    std::atomic<bool> gate_armed_{true};
    std::promise<void> gate_reached_;
    std::promise<void> gate_released_;
    std::shared_future<void> released_ = gate_released_.get_future().share();
    MainWindow window_;
    Feedback feedback_;
    std::shared_ptr<std::atomic<bool>> copy_stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PageUpdates, DeepScanMovesTheScanPageAndEndsOnTheResults) {
    SKIP_WITHOUT_RESCUES();
    start_on(sample_disk(false));
    answers_.folder = (host_.path() / "results").string();
    fs::create_directories(*answers_.folder);
    std::size_t applied = apply_from(0);
    send(command::ChooseWorkspace{});
    send(command::SelectDisk{0});
    send(command::Start{1, {true, false, false, false, false}});
    ASSERT_TRUE(updates_.wait_for<update::ShowListing>(applied, {}, 240s))
        << updates_.names_text(applied) << "\n" << engine_log();

    std::vector<int> pages{window_.page()};
    std::vector<double> progress;
    std::vector<int> read_percent;
    std::vector<int> found;
    bool started = false, finishing = false;
    apply_from(applied, [&](const UiUpdateKind& update) {
        if (pages.back() != window_.page()) pages.push_back(window_.page());
        if (std::holds_alternative<update::StartScanPage>(update)) {
            started = true;
            EXPECT_EQ(window_.page(), 1);
            EXPECT_TRUE(window_.scan_indeterminate());
            EXPECT_EQ(window_.scan_status(), ui_text("正在启动…"));
            EXPECT_TRUE(window_.scan_found_text().isEmpty());
            EXPECT_FALSE(window_.scan_finishing());
            EXPECT_TRUE(window_.scan_title().startsWith(ui_text("正在深度扫描 ")))
                << window_.scan_title().toStdString();
        } else if (const auto* poll = std::get_if<update::UpdateScanProgress>(&update)) {
            EXPECT_FALSE(window_.scan_finishing()) << "the stop button stays while the scan runs";
            EXPECT_TRUE(window_.scan_progress_text().startsWith(ui_text("已用 ")));
            if (poll->fraction) progress.push_back(window_.scan_progress());
            if (poll->status_text) read_percent.push_back(percent_of(window_.scan_status()));

            if (poll->found_text) found.push_back(first_number(window_.scan_found_text()));
        } else if (std::holds_alternative<update::ShowScanFinishing>(update)) {
            finishing = true;
            EXPECT_EQ(window_.page(), 1);
            EXPECT_TRUE(window_.scan_finishing());
            EXPECT_EQ(window_.scan_status(), ui_text("扫描完成，正在打开结果…"));
        }
    });
    EXPECT_TRUE(started && finishing);
    EXPECT_EQ(pages, (std::vector<int>{0, 1, 2})) << "disk page, scan page, results";
    // The bar, the status line's share read and the found count only ever rise; the status
    // reaches the whole disk (its last poll may carry no fraction, so the bar keeps its value).
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(read_percent.empty()) << updates_.names_text();
    EXPECT_TRUE(std::is_sorted(read_percent.begin(), read_percent.end()));
    EXPECT_EQ(read_percent.back(), 100);
    ASSERT_FALSE(found.empty()) << updates_.names_text();
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    EXPECT_GE(found.back(), 1);
    // The results page: its header names the deep scan and where its results are.
    EXPECT_TRUE(window_.result_title().endsWith(ui_text("深度扫描找到的文件"))) << window_.result_title().toStdString();
    EXPECT_FALSE(window_.result_file_count().isEmpty());
    EXPECT_FALSE(window_.result_folder().isEmpty());
}

TEST_F(PageUpdates, RecoverSelectedFollowsTheCopyPanelsThroughAStopAndAResume) {
    SKIP_WITHOUT_RESCUES();
    ASSERT_NO_FATAL_FAILURE(start_on(sample_disk(true), [this](Worker& worker) { hold_first_copy_report(worker); }));
    std::size_t applied = apply_from(0);
    ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();
    applied = apply_from(applied);
    ASSERT_EQ(window_.page(), 2);
    auto documents = row_named("Documents");
    ASSERT_TRUE(documents);
    send(command::OpenEntry{*documents});
    ASSERT_TRUE(updates_.wait_for<update::ShowListing>(
        applied, [](const update::ShowListing& l) { return l.crumbs.size() == 3; }));
    applied = apply_from(applied);
    auto large = row_named("large.bin");
    auto letter = row_named("letter.txt");
    ASSERT_TRUE(large && letter);
    send(command::ClickEntry{*large, false, false});
    send(command::ClickEntry{*letter, true, false});
    ASSERT_TRUE(updates_.wait_for<update::RefreshListing>(
        applied, [](const update::RefreshListing& r) { return r.selected_count == 2; }));
    applied = apply_from(applied);
    EXPECT_EQ(window_.selected_count(), 2);

    // The copy starts: the progress panel lists first, then follows the copied bytes.
    const fs::path destination = host_.path() / "copies";
    fs::create_directories(destination);
    answers_.folder = destination.string();
    send(command::RecoverSelected{});
    ASSERT_EQ(gate_reached_.get_future().wait_for(120s), std::future_status::ready)
        << updates_.names_text(applied) << "\n" << engine_log();
    bool listed = false;
    applied = apply_from(applied, [&](const UiUpdateKind& update) {
        if (std::holds_alternative<update::StartCopy>(update)) {
            listed = true;
            EXPECT_TRUE(window_.copying());
            EXPECT_TRUE(window_.copy_result().isEmpty());
            EXPECT_TRUE(window_.copy_indeterminate());
            EXPECT_EQ(window_.copy_progress(), 0.0);
            EXPECT_EQ(window_.copy_status(), ui_text("正在列出要恢复的文件…"));
        }
    });
    EXPECT_TRUE(listed);
    EXPECT_TRUE(window_.copying());
    EXPECT_FALSE(window_.copy_indeterminate());
    EXPECT_GT(window_.copy_progress(), 0.0);
    EXPECT_LT(window_.copy_progress(), 1.0);
    EXPECT_TRUE(window_.copy_status().contains(ui_text(" / 2 个文件 · "))) << window_.copy_status().toStdString();

    // "停止", pressed twice: the flag the copy reads, no worker command.
    emit window_.cancelCopy();
    emit window_.cancelCopy();
    EXPECT_TRUE(copy_stop_->load());
    gate_released_.set_value();
    ASSERT_TRUE(updates_.wait_for<update::EndCopy>(applied, {}, 120s)) << updates_.names_text(applied);
    applied = apply_from(applied);
    EXPECT_FALSE(window_.copying());
    EXPECT_TRUE(window_.copy_result().startsWith(ui_text("恢复已停止："))) << window_.copy_result().toStdString();
    EXPECT_FALSE(window_.copy_clean()) << "a stopped copy takes the warning look";

    // The same folder again: the journal resumes the copy and it ends clean, with each file once.
    send(command::RecoverSelected{});
    ASSERT_TRUE(updates_.wait_for<update::EndCopy>(applied, {}, 180s)) << updates_.names_text(applied);
    bool restarted = false;
    applied = apply_from(applied, [&](const UiUpdateKind& update) {
        restarted = restarted || std::holds_alternative<update::StartCopy>(update);
        if (std::holds_alternative<update::StartCopy>(update)) {
            EXPECT_TRUE(window_.copy_result().isEmpty());
        }
    });
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(window_.copying());
    EXPECT_TRUE(window_.copy_result().startsWith(ui_text("恢复完成："))) << window_.copy_result().toStdString();
    EXPECT_TRUE(window_.copy_clean());
    std::vector<std::string> copied;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (entry.is_regular_file()) copied.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count(copied.begin(), copied.end(), "large.bin"), 1);
    EXPECT_EQ(std::count(copied.begin(), copied.end(), "letter.txt"), 1);
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (entry.path().filename() == "large.bin") {
            EXPECT_EQ(engine::testing::file_text(entry.path()), random_bytes(kLargeFileBytes));
        }
    }

    // A copy that cannot write at all: the warning look, no report to open.
    std::ofstream(host_.path() / "a-file") << "not a folder";
    answers_.folder = (host_.path() / "a-file" / "inside").string();
    send(command::RecoverSelected{});
    ASSERT_TRUE(updates_.wait_for<update::EndCopy>(applied, {}, 60s)) << updates_.names_text(applied);
    apply_from(applied);
    EXPECT_FALSE(window_.copying());
    EXPECT_FALSE(window_.copy_result().isEmpty());
    EXPECT_FALSE(window_.copy_clean());
    EXPECT_FALSE(window_.copy_report_ready());
}

}  // namespace
}  // namespace apps::testing
