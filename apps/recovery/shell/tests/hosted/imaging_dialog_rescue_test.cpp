// The imaging dialog's properties on the real road: the window's imaging handlers send to the
// worker thread on the rescue engine, and its updates are applied to the window's contract
// object in order, as the UI thread applies them. The disk is a slow FUSE file with an
// unreadable range.
#include <gtest/gtest.h>

#include <future>

#include "apps/common/qt/tests/qt_app.hpp"
#include "apps/common/qt/ui_text.hpp"
#include "apps/recovery/shell/command_link.hpp"
#include "apps/recovery/shell/command_wiring.hpp"
#include "apps/recovery/shell/ui_updates.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "failing_disk_fs.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;

constexpr long long kMiB = 1'048'576;

// The fixed words of a translated template before its first placeholder.
QString lead_of(std::string_view templ) { return ui_tr(templ).section('{', 0, 0); }
// ... and after its last one.
QString tail_of(std::string_view templ) { return ui_tr(templ).section('}', -1); }

class ImagingDialog : public WorkerOnEngine {
  protected:
    void SetUp() override {
        WorkerOnEngine::SetUp();
        qt_app();
    }
    void TearDown() override {
        if (link_) link_->close();
        if (disk_ && disk_->ok()) disk_->set_read_delay_ms(0);
        WorkerOnEngine::TearDown();
    }

    // A 32 MiB ext4 disk that cannot read 64 KiB at 5 MiB, plugged as disk 1; the engine and
    // the worker started, the window's handlers sending to it, the disk open read-only.
    void start_on_failing_disk() {
        const fs::path source = host_.path() / "failing-source.img";
        ASSERT_EQ(std::system(("truncate -s 32M '" + source.string() + "' && mkfs.ext4 -q -F -L failing '" +
                               source.string() + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        disk_.emplace(source.string());
        if (!disk_->ok()) GTEST_SKIP() << "needs FUSE";
        disk_->fail_range(5 * kMiB, 64 * 1024);
        plug_disk(1, disk_->file_path());
        start_engine();
        start_worker();
        link_ = std::make_shared<CommandLink>(worker_->sender());
        connect_worker_commands(window_, link_, copy_stop_);
        ASSERT_TRUE(updates_.wait_for<update::ShowDiskList>(
            0, [](const update::ShowDiskList& u) { return u.disks.size() == 1; }))
            << updates_.names_text();
        ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();
        apply_all();
    }

    // Applies every update that arrived and not yet applied, in order.
    void apply_all() {
        for (const auto& update : updates_.since(applied_)) {
            apply_update(window_, feedback_, update);
            ++applied_;
        }
    }

    // The first imaging post from `mark` on that passes `test`. While none comes, the worker's
    // clock is moved on by a poll interval now and then, so a running pass is polled at the
    // worker's next idle turn rather than 2 s after its last poll.
    std::optional<update::ShowImaging> wait_for_imaging(std::size_t mark,
                                                        const std::function<bool(const update::ShowImaging&)>& test,
                                                        std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto found = updates_.wait_for<update::ShowImaging>(mark, test, 250ms)) return found;
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            clock_.advance(2s);
        }
    }
    // Applies the updates up to the first imaging post from `mark` on that passes `test`.
    void wait_and_apply(std::size_t mark, const std::function<bool(const update::ShowImaging&)>& test) {
        ASSERT_TRUE(wait_for_imaging(mark, test, 120s)) << updates_.names_text(mark) << "\n" << engine_log();
        apply_all();
    }
    // Raises `callback` as the dialog's button does, then waits as above.
    void raise_and_apply(void (MainWindow::*callback)(), const std::function<bool(const update::ShowImaging&)>& test) {
        const auto mark = updates_.mark();
        emit(window_.*callback)();
        wait_and_apply(mark, test);
    }
    void open_the_dialog() {
        const auto mark = updates_.mark();
        emit window_.openImaging();
        ASSERT_TRUE(updates_.wait_for<update::OpenImaging>(mark)) << updates_.names_text(mark);
        apply_all();
    }

    // Runs the next pass to its end.
    void run_a_whole_pass() {
        const auto mark = updates_.mark();
        raise_and_apply(&MainWindow::startImaging, [](const update::ShowImaging& u) { return u.running; });
        std::size_t started = mark;
        for (const auto& update : updates_.since(mark)) {
            ++started;
            if (const auto* u = std::get_if<update::ShowImaging>(&update); u && u->running) break;
        }
        wait_and_apply(started, [](const update::ShowImaging& u) { return !u.running; });
    }

    // The panel of a paused or ended pass: no pause, no extra line, the bar.
    void expect_at_rest() {
        EXPECT_FALSE(window_.imaging_running());
        EXPECT_TRUE(window_.imaging_running_text().isEmpty());
        EXPECT_TRUE(window_.imaging_has_image());
        EXPECT_TRUE(window_.imaging_status().startsWith(lead_of("已复制 {0} / {1}（{2}%）")))
            << window_.imaging_status().toStdString();
    }

    std::optional<vellumd::testing::FailingDiskFs> disk_;
    std::shared_ptr<CommandLink> link_;
    std::size_t applied_ = 0;
    MainWindow window_;
    Feedback feedback_;
    std::shared_ptr<std::atomic<bool>> copy_stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ImagingDialog, FollowsPassesPausesAndTheFinePassOnAFailingDisk) {
    SKIP_WITHOUT_RESCUES();
    ASSERT_NO_FATAL_FAILURE(start_on_failing_disk());
    if (IsSkipped()) return;

    // Opened before any imaging: no map, so no bar; only the start can be pressed.
    ASSERT_NO_FATAL_FAILURE(open_the_dialog());
    EXPECT_TRUE(window_.imaging_open());
    EXPECT_FALSE(window_.imaging_disk().isEmpty());
    EXPECT_TRUE(window_.imaging_status().endsWith(tail_of("{0} · 还没有镜像"))) << window_.imaging_status().toStdString();
    EXPECT_FALSE(window_.imaging_has_image());
    EXPECT_FALSE(window_.imaging_running());
    EXPECT_TRUE(window_.imaging_running_text().isEmpty());
    EXPECT_EQ(window_.imaging_action(), ui_tr("开始镜像（快速复制）"));
    EXPECT_TRUE(window_.imaging_can_start());
    EXPECT_FALSE(window_.imaging_can_use());

    // A slow pass: pause instead of the start, the extra line, and the bar once the map exists.
    disk_->set_read_delay_ms(200);
    raise_and_apply(&MainWindow::startImaging,
                    [](const update::ShowImaging& u) { return u.running && u.has_image && u.fraction > 0; });
    ASSERT_TRUE(window_.imaging_running());
    EXPECT_TRUE(window_.imaging_has_image());
    EXPECT_TRUE(window_.imaging_running_text().startsWith(lead_of("正在镜像 {0} · 已用 {1}") +
                                                          window_.imaging_disk()))
        << window_.imaging_running_text().toStdString();
    EXPECT_TRUE(window_.imaging_status().startsWith(lead_of("已复制 {0} / {1}（{2}%）"))) << window_.imaging_status().toStdString();
    EXPECT_FALSE(window_.imaging_can_use());
    const double first_fraction = window_.imaging_progress();
    EXPECT_GT(first_fraction, 0.0);
    EXPECT_LT(first_fraction, 1.0);

    // "关闭" clears the flag only: the pass goes on, and opening again shows where it is.
    window_.set_imaging_open(false);
    ASSERT_TRUE(wait_for_imaging(
        applied_, [&](const update::ShowImaging& u) { return u.running && u.fraction > first_fraction; }, 60s))
        << "the pass went on while the dialog was closed";
    ASSERT_NO_FATAL_FAILURE(open_the_dialog());
    EXPECT_TRUE(window_.imaging_open());
    EXPECT_TRUE(window_.imaging_running());
    EXPECT_TRUE(window_.imaging_has_image());
    EXPECT_FALSE(window_.imaging_running_text().isEmpty());
    EXPECT_GT(window_.imaging_progress(), first_fraction);

    // Paused mid-way: the fast pass continues next time; the image cannot be used yet.
    raise_and_apply(&MainWindow::pauseImaging, [](const update::ShowImaging& u) { return !u.running; });
    expect_at_rest();
    EXPECT_EQ(window_.imaging_action(), ui_tr("继续镜像（快速复制）"));
    EXPECT_TRUE(window_.imaging_can_start());
    EXPECT_FALSE(window_.imaging_can_use());
    EXPECT_LT(window_.imaging_progress(), 1.0);

    // Continued at full speed until only the unreadable range is left: the fine pass is next,
    // and the image stands in for the disk only once that range was tried sector by sector.
    disk_->set_read_delay_ms(0);
    for (int pass = 0; pass < 3 && window_.imaging_action() == ui_tr("继续镜像（快速复制）"); ++pass)
        ASSERT_NO_FATAL_FAILURE(run_a_whole_pass());
    expect_at_rest();
    EXPECT_EQ(window_.imaging_action(), ui_tr("精细复制（重试读不出的区域）"));
    EXPECT_TRUE(window_.imaging_can_start());
    EXPECT_FALSE(window_.imaging_can_use());
    EXPECT_LT(window_.imaging_progress(), 1.0);

    // The fine pass on a range that stays unreadable: the status says how much, and the fine
    // pass is offered again.
    ASSERT_NO_FATAL_FAILURE(run_a_whole_pass());
    expect_at_rest();
    EXPECT_TRUE(window_.imaging_status().contains(tail_of(" · {0} 读不出")))
        << window_.imaging_status().toStdString();
    EXPECT_EQ(window_.imaging_action(), ui_tr("精细复制（重试读不出的区域）"));
    EXPECT_TRUE(window_.imaging_can_use());

    // The range reads again: the fine pass completes the image.
    disk_->clear_failures();
    ASSERT_NO_FATAL_FAILURE(run_a_whole_pass());
    expect_at_rest();
    EXPECT_TRUE(window_.imaging_status().endsWith(ui_tr(" · 已完成"))) << window_.imaging_status().toStdString();
    EXPECT_FALSE(window_.imaging_status().contains(tail_of(" · {0} 读不出")));
    EXPECT_EQ(window_.imaging_action(), ui_tr("镜像已完成"));
    EXPECT_FALSE(window_.imaging_can_start());
    EXPECT_TRUE(window_.imaging_can_use());
    EXPECT_DOUBLE_EQ(window_.imaging_progress(), 1.0);

    // "改用镜像": the dialog closes and the window returns to the disk page.
    {
        const auto mark = updates_.mark();
        emit window_.useImage();
        ASSERT_TRUE(updates_.wait_for<update::UseImageDone>(mark, {}, 60s)) << updates_.names_text(mark);
        apply_all();
    }
    EXPECT_FALSE(window_.imaging_open());
    EXPECT_EQ(window_.page(), 0);
}

}  // namespace
}  // namespace apps::testing
