// The running application in one process, with a worker of the test's own: what the worker is
// handed, closing the window during a task, and leaving with a worker that does not come back.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <QJsonArray>

#include <condition_variable>
#include <future>
#include <mutex>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/qt/window_helpers.hpp"
#include "apps/recovery/shell/app_session.hpp"
#include "apps/recovery/shell/ui_probe.hpp"
#include "apps/recovery/shell/tests/window_driver/probe_client.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "test_app.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace apps {
namespace {

using testing::settle;
using Clock = std::chrono::steady_clock;

// A call the worker is stuck in until the test lets it go.
struct Stuck {
    std::mutex mutex;
    std::condition_variable released;
    bool entered = false;
    bool free = false;
    void enter() {
        std::unique_lock lock(mutex);
        entered = true;
        released.wait(lock, [this] { return free; });
    }
    void release() {
        std::lock_guard lock(mutex);
        free = true;
        released.notify_all();
    }
};

class Session : public ::testing::Test {
  protected:
    Session() {
#if defined(__SANITIZE_ADDRESS__)
        // The scene graph of a shown window keeps a few allocations past its end, and a worker
        // let go at leaving keeps its own: none of that is a leak of the shell's.
        __lsan_disable();
#endif
        testing::test_app();
        ::setenv("LOCALAPPDATA", (host_.path() / "local").c_str(), 1);
        // No update check reaches out of the test.
        save_setting_dword(kCheckUpdatesSetting, false);
    }
    ~Session() override {
        ::unsetenv("LOCALAPPDATA");
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    std::unique_ptr<AppSession> start(
        std::function<void(WorkerStart)> worker,
        std::chrono::milliseconds leave_bound = std::chrono::milliseconds(500)) {
        SessionOptions options;
        options.start_files = {"/images/disk.img"};
        options.worker = std::move(worker);
        options.instance_server = false;
        options.leave_bound = leave_bound;
        QString error;
        auto session = AppSession::start(std::move(options), error);
        EXPECT_TRUE(session) << error.toStdString();
        return session;
    }
    // Runs the event loop with `steps` queued, until something quits it.
    static void run_loop(std::function<void()> steps) {
        QTimer::singleShot(0, steps);
        QTimer::singleShot(10'000, [] { QCoreApplication::exit(3); });
        EXPECT_EQ(QCoreApplication::exec(), 0);
    }
    qvwin::testing::TempHostRoot host_;
};

TEST_F(Session, TheWorkerGetsItsStartAndLeavingEndsItsLoop) {
    std::vector<std::string> files;
    std::optional<std::string> folder;
    int commands = 0;
    std::shared_ptr<std::atomic<bool>> copy_stop;
    ::setenv(kPickFolderVariable, "/media/results", 1);
    auto session = start([&](WorkerStart start) {
        files = start.image_paths;
        copy_stop = start.export_cancel;
        start.post(update::BeginBusy{});
        folder = start.pickers.choose_folder("结果文件夹");
        start.post(update::ShowStatusLine{QString::fromStdString(folder.value_or("?"))});
        while (start.commands.receive()) ++commands;
        // Too late: the window no longer takes updates.
        start.post(update::ShowStatusLine{QStringLiteral("late")});
    });
    ASSERT_TRUE(session);
    MainWindow& window = session->globals().main_window;
    ASSERT_TRUE(settle([&] { return window.status_line() == QStringLiteral("/media/results"); }));
    EXPECT_TRUE(window.busy());
    emit window.goUp();
    emit window.selectDisk(-1);
    emit window.help();

    EXPECT_TRUE(session->leave());
    ::unsetenv(kPickFolderVariable);
    EXPECT_EQ(files, std::vector<std::string>{"/images/disk.img"});
    EXPECT_EQ(commands, 2);
    EXPECT_TRUE(copy_stop->load());
    QCoreApplication::processEvents();
    EXPECT_EQ(window.status_line(), QStringLiteral("/media/results"));
    EXPECT_FALSE(session->window().isVisible());
}

// The probe answers on the UI thread: the test asks from another while this one runs events.
QJsonObject ask_probe(testing::ProbeClient& probe, const QJsonObject& request) {
    auto answer = std::async(std::launch::async, [&] { return probe.ask(request); });
    EXPECT_TRUE(settle([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get().value_or(QJsonObject{{"error", "no answer"}});
}

double steady_ms() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

TEST_F(Session, TheProbeSaysWhenAChangeWasFirstDrawn) {
    const std::string path = (host_.path() / "probe").string();
    ::setenv(kUiProbeVariable, path.c_str(), 1);
    auto session = start([](WorkerStart) {});
    ::unsetenv(kUiProbeVariable);
    ASSERT_TRUE(session);
    testing::ProbeClient probe;
    ASSERT_TRUE(probe.connect_to(path));
    MainWindow& contract = session->globals().main_window;
    ASSERT_TRUE(settle([&] { return session->window().isExposed(); }));

    const QJsonArray watched{"page", "files.listingStarted", "noSuchValue", "files.noSuchSignal"};
    QJsonObject answer = ask_probe(probe, {{"changes", watched}});
    EXPECT_EQ(answer.value("page").toObject().value("count").toInt(-1), 0);
    EXPECT_EQ(answer.value("files.listingStarted").toObject().value("count").toInt(-1), 0);
    EXPECT_TRUE(answer.value("noSuchValue").toObject().contains("error"));
    EXPECT_TRUE(answer.value("files.noSuchSignal").toObject().contains("error"));

    // A change the picture shows: it comes, then a frame drawn after it.
    const double before = steady_ms();
    contract.set_page(contract.page() == 2 ? 0 : 2);
    QJsonObject page;
    ASSERT_TRUE(settle([&] {
        page = ask_probe(probe, {{"changes", QJsonArray{"page"}}}).value("page").toObject();
        const QJsonArray recent = page.value("recent").toArray();
        return !recent.isEmpty() && !recent.last().toObject().value("drawnAt").isNull();
    }, std::chrono::seconds(10)));
    EXPECT_EQ(page.value("count").toInt(), 1);
    const QJsonObject change = page.value("recent").toArray().last().toObject();
    EXPECT_GE(change.value("at").toDouble(), before);
    EXPECT_GE(change.value("drawnAt").toDouble(), change.value("at").toDouble());
    EXPECT_LE(change.value("drawnAt").toDouble(), steady_ms());
    EXPECT_TRUE(session->leave());
}

// A worker waiting for a large folder's first rows to be drawn is told once the window drew a
// frame with them.
TEST_F(Session, FirstRowsAreToldDrawnOnceAFrameShowedThem) {
    std::promise<bool> told;
    auto session = start([&](WorkerStart start) {
        update::ShowListing first;
        first.files.resize(400);
        for (int i = 0; i < 400; ++i) first.files[static_cast<std::size_t>(i)].name = QString("IMG_%1.JPG").arg(i);
        first.count_text = QStringLiteral("100000 个项目");
        auto drawn = std::make_shared<DrawnNotice>();
        first.drawn = drawn;
        start.post(std::move(first));
        told.set_value(drawn->wait_for(std::chrono::seconds(10)));
        while (start.commands.receive()) {
        }
    });
    ASSERT_TRUE(session);
    auto answer = told.get_future();
    ASSERT_TRUE(settle([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                       std::chrono::seconds(15)));
    EXPECT_TRUE(answer.get()) << "no frame told the worker";
    EXPECT_EQ(session->globals().main_window.files()->rowCount(), 400);
    EXPECT_TRUE(session->leave());
}

TEST_F(Session, ResizeStartsOnlyFromAnEdgeCode) {
    auto session = start([](WorkerStart) {});
    ASSERT_TRUE(session);
    MainWindow& contract = session->globals().main_window;
    QQuickWindow& window = session->window();
    (void)drag_release_point(&window);
    for (int code : {-1, 0, kHitCaption, 9, 18, 99}) {
        emit contract.beginResize(code);
        EXPECT_EQ(drag_release_point(&window), std::nullopt) << code;
    }
    emit contract.beginResize(kHitBottomRight);
    EXPECT_TRUE(drag_release_point(&window));
    EXPECT_TRUE(session->leave());
}

TEST_F(Session, AQuestionOpenWhenLeavingCountsAsCancelled) {
    std::optional<std::optional<std::string>> answer;
    // The UI thread runs no events here, so the question stays open until the application leaves.
    auto session = start([&](WorkerStart start) {
        answer = start.pickers.choose_file("磁盘镜像", {{"镜像", {"*.img"}}});
    });
    ASSERT_TRUE(session);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(session->leave());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
}

TEST_F(Session, ClosingDuringACopyAsksAndCloseAnywayLeavesWithinTheBound) {
    auto stuck = std::make_shared<Stuck>();
    auto session = start([stuck](WorkerStart) { stuck->enter(); });
    ASSERT_TRUE(session);
    MainWindow& window = session->globals().main_window;
    QQuickWindow& native = session->window();

    // Nothing running: a close request would close at once; with a copy running it asks.
    window.set_copying(true);
    run_loop([&] {
        native.close();
        EXPECT_TRUE(window.close_confirm_open());
        EXPECT_TRUE(native.isVisible());
        emit window.closeAnyway();
    });
    EXPECT_FALSE(native.isVisible());
    ASSERT_TRUE(settle([&] {
        std::lock_guard lock(stuck->mutex);
        return stuck->entered;
    }));

    Clock::time_point began = Clock::now();
    EXPECT_FALSE(session->leave());
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
    session.reset();
    stuck->release();
}

TEST_F(Session, ASecondCloseRequestWhileAskingCloses) {
    auto session = start([](WorkerStart start) {
        while (start.commands.receive()) {
        }
    });
    ASSERT_TRUE(session);
    MainWindow& window = session->globals().main_window;
    window.set_page(1);
    run_loop([&] {
        session->window().close();
        EXPECT_TRUE(session->window().isVisible());
        session->window().close();
    });
    EXPECT_FALSE(session->window().isVisible());
    EXPECT_TRUE(session->leave());
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

// The toolkit's own dialog answers the worker: cancelled, then a folder chosen.
TEST_F(Session, APickerDialogAnswersTheWorker) {
    std::vector<std::optional<std::string>> answers;
    std::atomic<bool> asked_twice = false;
    auto session = start([&](WorkerStart start) {
        answers.push_back(start.pickers.choose_folder("选择结果文件夹"));
        asked_twice = true;
        answers.push_back(start.pickers.choose_folder("选择结果文件夹"));
    });
    ASSERT_TRUE(session);
    auto open_dialog = [&]() -> QObject* {
        QObject* found = nullptr;
        EXPECT_TRUE(settle([&] {
            for (QObject* child : session->window().findChildren<QObject*>())
                if (child->property("selectedFolder").isValid()) found = child;
            return found != nullptr;
        }));
        return found;
    };
    QObject* dialog = open_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("选择结果文件夹"));
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(settle([&] { return asked_twice.load(); }));
    dialog = open_dialog();
    ASSERT_TRUE(dialog);
    dialog->setProperty("selectedFolder", QUrl::fromLocalFile(QStringLiteral("/media/结果")));
    QMetaObject::invokeMethod(dialog, "accept");
    EXPECT_TRUE(session->leave());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::nullopt);
    EXPECT_EQ(answers[1], "/media/结果");
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

// The program's own worker, with no engine to talk to, ends within the program's bound.
TEST_F(Session, TheRealWorkerEndsWhenTheApplicationLeaves) {
    ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
    auto session = start(run_worker, SessionOptions{}.leave_bound);
    ASSERT_TRUE(session);
    settle([] { return false; }, std::chrono::milliseconds(300));
    emit session->globals().main_window.selectDisk(0);
    EXPECT_TRUE(session->leave());
    ::unsetenv("KESTRELVANE_LISTED_DISKS_ONLY");
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

// The item of the shown window with that object name, once it exists.
QQuickItem* find_item(QQuickWindow& window, const QString& name) {
    QQuickItem* found = nullptr;
    settle([&] {
        found = window.findChild<QQuickItem*>(name);
        return found != nullptr;
    });
    return found;
}

// A click on a dialog button, as its pointer area gives it.
void click(QQuickItem* button) { QMetaObject::invokeMethod(button, "clicked"); }

class RealWorkerSession : public Session {
  protected:
    RealWorkerSession() { ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1); }
    ~RealWorkerSession() override { ::unsetenv("KESTRELVANE_LISTED_DISKS_ONLY"); }
};

// "仍然关闭" in the dialog a close request brought up during a copy ends the event loop, and the
// program's own worker ends within the bound.
TEST_F(RealWorkerSession, CloseAnywayInTheDialogEndsTheLoopAndTheWorker) {
    auto session = start(run_worker, SessionOptions{}.leave_bound);
    ASSERT_TRUE(session);
    MainWindow& window = session->globals().main_window;
    QQuickWindow& native = session->window();
    window.set_copying(true);
    run_loop([&] {
        native.close();
        ASSERT_TRUE(window.close_confirm_open());
        QQuickItem* anyway = find_item(native, QStringLiteral("closeAnyway"));
        ASSERT_TRUE(anyway);
        click(anyway);
    });
    EXPECT_FALSE(native.isVisible());
    Clock::time_point began = Clock::now();
    EXPECT_TRUE(session->leave());
    EXPECT_LT(Clock::now() - began, SessionOptions{}.leave_bound);
}

// "不关闭" keeps the window and the task; a later close request asks again.
TEST_F(RealWorkerSession, KeepOpenInTheDialogKeepsTheWindow) {
    auto session = start(run_worker, SessionOptions{}.leave_bound);
    ASSERT_TRUE(session);
    MainWindow& window = session->globals().main_window;
    QQuickWindow& native = session->window();
    window.set_imaging_running(true);
    native.close();
    ASSERT_TRUE(window.close_confirm_open());
    QQuickItem* keep = find_item(native, QStringLiteral("keepOpen"));
    ASSERT_TRUE(keep);
    click(keep);
    EXPECT_FALSE(window.close_confirm_open());
    EXPECT_TRUE(native.isVisible());
    native.close();
    EXPECT_TRUE(window.close_confirm_open());
    EXPECT_TRUE(native.isVisible());
    EXPECT_TRUE(session->leave());
}

// "结束会话" closes the dialog and the worker's answer takes the window back to the disk page.
TEST_F(RealWorkerSession, EndSessionInTheDialogReachesTheWorker) {
    auto session = start(run_worker, SessionOptions{}.leave_bound);
    ASSERT_TRUE(session);
    MainWindow& window = session->globals().main_window;
    window.set_page(2);
    window.set_browse_title(QStringLiteral("从 相机 SD 卡 找回的删除文件"));
    window.set_end_session_open(true);
    QQuickItem* confirm = find_item(session->window(), QStringLiteral("confirm"));
    ASSERT_TRUE(confirm);
    click(confirm);
    EXPECT_FALSE(window.end_session_open());
    EXPECT_TRUE(settle([&] { return window.page() == 0 && window.browse_title().isEmpty(); }));
    EXPECT_TRUE(session->leave());
}

}  // namespace
}  // namespace apps
