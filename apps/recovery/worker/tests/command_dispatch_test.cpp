// Which commands apply when, what the dispatch changes itself, the leave question, the dialogs
// and the end of a session behind the app, without an engine.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/tests/worker_harness.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps::testing {
namespace {

// Sends commands to a worker without an engine and checks two things after each: the fields of
// worker.state and the names of the updates that were posted. A test builds its worker with
// make_worker or browsing(), sets by hand the state a command depends on, and then calls
// dispatch_command or check_engine_loss. The fixture's updates_ gathers everything posted during a
// test, so a step that must be judged alone first takes a mark and reads only what came after it.
// The file and folder dialogs are answered from answers_, which has to be set before the command
// that opens them.
DirEntry browsed_folder(std::string name, std::string path) {
    DirEntry entry;
    entry.name = std::move(name);
    entry.path = std::move(path);
    entry.is_dir = true;
    return entry;
}

class Dispatch : public BareWorker {
  protected:
    // The folder is set before a test body makes its worker, so the log that app_log() reads back
    // belongs to this test and not to the user's own app data.
    void SetUp() override { env_.set("LOCALAPPDATA", (std::filesystem::path(host_.path()) / "local").string()); }
    std::string app_log() const {
        auto dir = app_data_dir();
        return dir ? text_of(*dir / "app.log") : "";
    }
    // A file that cannot be opened gives empty text, not an error, because the stream iterator is
    // then at its end from the start. A search that finds nothing therefore also passes when no
    // log was written.
    static std::string text_of(const std::filesystem::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A worker with two image rows and an open listing.
    Worker browsing() {
        Worker worker = make_worker({"/images/a.img", "/images/b.img"});
        // The open listing is what makes leaving a question: with it set, moving to another disk
        // or back to the disks has something to lose. Its two crumbs also leave GoUp a place to
        // go.
        worker.state.listing = listing_with({{"a.img", ""}, {"docs", "/run/x/docs"}},
                                            {browsed_folder("sub", "/run/x/docs/sub")});
        return worker;
    }

    EnvGuard env_;
};

TEST_F(Dispatch, LeavingAnOpenListingWaitsForTheAnswer) {
    Worker worker = browsing();
    // Index 1 is the second image row. The question goes out as an update and not as a returned
    // text, so the result is empty and the selection stays on the first image until the user
    // answers.
    EXPECT_EQ(dispatch_command(worker, command::SelectDisk{1}), std::nullopt);
    EXPECT_EQ(worker.state.selected_disk, "/images/a.img");
    ASSERT_TRUE(worker.state.pending_leave);
    EXPECT_EQ(updates_.names_since(), (std::vector<std::string>{"open_leave_results"}));

    // A second ask replaces the first; cancelling keeps the listing.
    (void)dispatch_command(worker, command::BackToDisks{});
    // Only one move is kept at a time, so the earlier SelectDisk{1} is gone and a confirm now
    // would go back to the disks.
    EXPECT_TRUE(std::holds_alternative<leave::BackToDisks>(*worker.state.pending_leave));
    auto mark = updates_.mark();
    (void)dispatch_command(worker, command::LeaveCancel{});
    EXPECT_FALSE(worker.state.pending_leave);
    EXPECT_TRUE(worker.state.listing);
    EXPECT_EQ(updates_.names_since(mark), (std::vector<std::string>{"close_leave_results"}));

    (void)dispatch_command(worker, command::SelectDisk{1});
    mark = updates_.mark();
    // The confirm carries no target of its own. It performs the kept SelectDisk{1}, which is why
    // the selection becomes b.img and the listing is dropped.
    EXPECT_EQ(dispatch_command(worker, command::LeaveConfirm{}), std::nullopt);
    EXPECT_EQ(worker.state.selected_disk, "/images/b.img");
    EXPECT_FALSE(worker.state.listing);
    EXPECT_FALSE(worker.state.pending_leave);
    // Only the first name is compared: the question must close before the updates of the move
    // itself, whatever those are.
    EXPECT_EQ(updates_.names_since(mark).front(), "close_leave_results");

    // Without a question open, a confirm only closes it.
    mark = updates_.mark();
    (void)dispatch_command(worker, command::LeaveConfirm{});
    EXPECT_EQ(updates_.names_since(mark), (std::vector<std::string>{"close_leave_results"}));
}

// A start makes the kept move out of date. If pending_leave outlived it, a confirm arriving late
// would still carry out SelectDisk{1} and take the user to b.img in the middle of the new work.
TEST_F(Dispatch, AStartAnswersAPendingLeaveQuestion) {
    Worker worker = browsing();
    (void)dispatch_command(worker, command::SelectDisk{1});
    ASSERT_TRUE(worker.state.pending_leave);
    auto mark = updates_.mark();
    (void)dispatch_command(worker, command::Start{3, {}});
    EXPECT_FALSE(worker.state.pending_leave);
    EXPECT_EQ(updates_.names_since(mark).front(), "close_leave_results");
    // A late confirm of the old question moves nothing.
    (void)dispatch_command(worker, command::LeaveConfirm{});
    EXPECT_EQ(worker.state.selected_disk, "/images/a.img");
}

// A running scan is checked before the leave question. The listing is open here too, so without
// that order SelectDisk and BackToDisks would post open_leave_results; instead nothing is posted
// and no move is kept for later.
TEST_F(Dispatch, NavigationAndSessionEndWaitWhileAScanRuns) {
    Worker worker = browsing();
    // An empty job is enough, since it is the presence of scan_job that holds these commands back.
    worker.state.scan_job = ScanJob{};
    for (WorkerCommand c : {WorkerCommand{command::SelectDisk{1}}, WorkerCommand{command::SelectResult{0}},
                            WorkerCommand{command::BackToDisks{}}, WorkerCommand{command::EndSession{}}}) {
        EXPECT_EQ(dispatch_command(worker, c), std::nullopt);
    }
    EXPECT_TRUE(updates_.since().empty());
    EXPECT_FALSE(worker.state.pending_leave);
    EXPECT_TRUE(worker.state.listing);
    EXPECT_EQ(worker.state.selected_disk, "/images/a.img");
}

TEST_F(Dispatch, TheVolumeInUseQuestionNeedsAKeptStart) {
    Worker worker = make_worker();
    // Force and Retry both act on the start kept in pending_start. With none kept they only close
    // the question and must not begin a scan.
    for (WorkerCommand c : {WorkerCommand{command::Force{}}, WorkerCommand{command::Retry{}}}) {
        const auto mark = updates_.mark();
        EXPECT_EQ(dispatch_command(worker, c), std::nullopt);
        EXPECT_EQ(updates_.names_since(mark), (std::vector<std::string>{"close_release_disk"}));
    }
    worker.state.pending_start = PendingStart{1, {true, false, false, false, false}};
    const auto mark = updates_.mark();
    (void)dispatch_command(worker, command::CancelForce{});
    // Cancelling drops the kept start, so a later Force or Retry finds nothing to run. It posts
    // its own update, cancel_release_disk, and not the close_release_disk seen above.
    EXPECT_FALSE(worker.state.pending_start);
    EXPECT_EQ(updates_.names_since(mark), (std::vector<std::string>{"cancel_release_disk"}));
}

TEST_F(Dispatch, AddImageListsAFileOnceAndSelectsIt) {
    Worker worker = make_worker({"/images/a.img"});
    answers_.file = "/images/b.img";
    (void)dispatch_command(worker, command::AddImage{});
    // Picking a file that is already listed adds no second row but still selects it: the selection
    // goes to b.img with the first dialog and back to a.img with this one.
    answers_.file = "/images/a.img";
    (void)dispatch_command(worker, command::AddImage{});
    EXPECT_EQ(worker.state.image_files, (std::vector<std::string>{"/images/a.img", "/images/b.img"}));
    EXPECT_EQ(worker.state.selected_disk, "/images/a.img");
    ASSERT_EQ(answers_.titles.size(), 2u);
    EXPECT_EQ(answers_.titles[0], tr("添加磁盘镜像"));
    ASSERT_EQ(answers_.last_filters.size(), 2u);
    EXPECT_EQ(answers_.last_filters[0].patterns,
              (std::vector<std::string>{"*.img", "*.dd", "*.raw", "*.bin", "*.iso", "*.dmg"}));
    // The second filter lets the user pick an image whose extension is not among the six above.
    EXPECT_EQ(answers_.last_filters[1].patterns, std::vector<std::string>{"*"});

    // An empty optional stands for a dialog the user cancelled, which differs from a dialog that
    // answered with an unusable path.
    answers_.file.reset();
    const auto mark = updates_.mark();
    (void)dispatch_command(worker, command::AddImage{});
    EXPECT_TRUE(updates_.since(mark).empty()) << "a cancelled dialog changes nothing";
}

TEST_F(Dispatch, EveryPickerAnswerIsCheckedBeforeUse) {
    Worker worker = make_worker({"/images/a.img"});
    // Each answer goes through both dialogs, the image picker and the results folder picker. A
    // relative path such as relative.img must not reach image_files, selected_disk or
    // results_choice, where it would depend on the current folder.
    for (std::string answer : {"", "relative.img"}) {
        answers_.file = answer;
        (void)dispatch_command(worker, command::AddImage{});
        answers_.folder = answer;
        (void)dispatch_command(worker, command::ChooseWorkspace{});
    }
    EXPECT_EQ(worker.state.image_files, std::vector<std::string>{"/images/a.img"});
    EXPECT_EQ(worker.state.selected_disk, "/images/a.img");
    EXPECT_FALSE(worker.state.results_choice);

    // Without a folder picker a recovery asks nothing and starts nothing.
    Worker recovering = browsing();
    recovering.pickers.choose_folder = nullptr;
    const auto mark = updates_.mark();
    EXPECT_EQ(dispatch_command(recovering, command::RecoverAll{}), std::nullopt);
    EXPECT_TRUE(updates_.names_since(mark).empty());
}

TEST_F(Dispatch, GoUpNeedsTwoCrumbsAndLikeCrumbsAreOne) {
    Worker worker = make_worker();
    // One crumb is the top of the listing, so there is no parent to open and the rows stay as they
    // are.
    worker.state.listing = listing_with({{"disk", ""}}, {browsed_folder("a", "/a")});
    EXPECT_EQ(dispatch_command(worker, command::GoUp{}), std::nullopt);
    EXPECT_EQ(worker.state.listing->rows.size(), 1u);
    EXPECT_TRUE(updates_.since().empty());

    struct Case {
        std::vector<Crumb> crumbs;
        bool alike;
    };
    // The crumbs' paths are compared, not their names: "a" and "b" both at /r are alike, while /r
    // and /r/x are not. A single crumb has no second one to be like.
    for (const auto& c : {Case{{{"a", "/r"}, {"b", "/r"}}, true}, Case{{{"a", ""}, {"b", ""}}, false},
                          Case{{{"a", "/r"}, {"b", "/r/x"}}, false}, Case{{{"a", "/r"}}, false}})
        EXPECT_EQ(first_crumbs_alike(listing_with(c.crumbs)), c.alike);
}

TEST_F(Dispatch, ReadTestOfAnImageNeedsNoGuest) {
    // The shown source is an image, with or without a session on it.
    Worker worker = make_worker({"/images/a.img"});
    (void)dispatch_command(worker, command::Diagnose{});
    pretend_rescue(worker, {"/images/a.img"});
    (void)dispatch_command(worker, command::Diagnose{});
    auto shown = updates_.all_of<update::ShowHealth>();
    // One answer for each of the two commands. Both must be the same, so a session on the image
    // does not turn the request into a real read test.
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& health : shown) {
        EXPECT_EQ(health.disk, ui_tr("磁盘镜像"));
        EXPECT_EQ(health.verdict, ui_tr("磁盘镜像文件，无需检测"));
        EXPECT_TRUE(health.report.isEmpty());
        EXPECT_FALSE(health.testing);
    }
}

TEST_F(Dispatch, ACopysBannerGoesWithTheSession) {
    Worker worker = make_worker({"/images/a.img"});
    pretend_rescue(worker, {"/images/a.img"});
    worker.state.last_destination = "/home/u/out";
    worker.state.last_report = "/home/u/out/report.txt";
    (void)dispatch_command(worker, command::EndSession{});
    auto cleared = updates_.all_of<update::EndCopy>();
    // The banner is cleared by an EndCopy with no result text and no report. last_destination and
    // last_report go with it, so ending the session a second time finds no copy to clear.
    ASSERT_EQ(cleared.size(), 1u) << updates_.names_text();
    EXPECT_TRUE(cleared[0].result.isEmpty());
    EXPECT_FALSE(cleared[0].report_ready);
    EXPECT_FALSE(worker.state.last_destination);
    EXPECT_FALSE(worker.state.last_report);

    // Without a copy there is no banner to take away.
    const auto mark = updates_.mark();
    (void)dispatch_command(worker, command::EndSession{});
    EXPECT_TRUE(updates_.all_of<update::EndCopy>(mark).empty());
}

TEST_F(Dispatch, DismissingTheErrorClearsItsLine) {
    Worker worker = make_worker();
    (void)dispatch_command(worker, command::DismissError{});
    EXPECT_EQ(updates_.names_since(), (std::vector<std::string>{"clear_error"}));
}

TEST_F(Dispatch, EngineLossIsQuietWithoutDependentWork) {
    Worker worker = make_worker({"/images/a.img"});
    // The engine holds no rescue here either, but engine_loss_pending also asks for dependent
    // work: a scan or imaging job, a listing, preview mounts or an unopened result. With none of
    // these, repeated checks post and log nothing.
    for (int i = 0; i < 3; ++i) check_engine_loss(worker);
    EXPECT_TRUE(updates_.since().empty());
    EXPECT_EQ(app_log().find("the rescue ended behind the app"), std::string::npos);

    // With a listing open and the rescue gone, the session ends; an image source always gets
    // the engine text, and the disk page keeps its rows while the engine cannot be reached.
    worker.state.listing = listing_with({{"a.img", ""}});
    worker.state.preview_mounts.add("/run/kestrelvane/rescue/nbd0");
    // A kept start or leave question is not dependent work and would not trigger the loss by
    // itself. Both are set to show that they are dropped with the session, so no late answer can
    // act on it.
    worker.state.pending_start = PendingStart{};
    worker.state.pending_leave = leave::BackToDisks{};
    check_engine_loss(worker);
    EXPECT_FALSE(worker.state.listing);
    EXPECT_TRUE(worker.state.preview_mounts.empty());
    EXPECT_FALSE(worker.state.pending_start);
    EXPECT_FALSE(worker.state.pending_leave);
    EXPECT_EQ(worker.state.selected_disk, "/images/a.img");
    const auto names = updates_.names_since();
    ASSERT_GE(names.size(), 3u);
    // The order follows check_engine_loss: the error, then the end of the session, then the
    // refreshed disk list. No imaging status comes between them because no imaging job was set.
    EXPECT_EQ(names[0], "show_error");
    EXPECT_EQ(names[1], "end_session_behind");
    EXPECT_EQ(names[2], "show_engine_not_ready");
    // The selected source is an image path and not a physical drive, so source_unplugged returns
    // false before it asks the engine for its disks.
    EXPECT_EQ(updates_.all_of<update::ShowError>()[0].message,
              ui_tr("后台服务已停止，这次恢复已结束。请重新扫描磁盘。"));
    EXPECT_TRUE(updates_.all_of<update::ShowDiskList>().empty());
    EXPECT_NE(app_log().find("the rescue ended behind the app"), std::string::npos);
}

}  // namespace
}  // namespace apps::testing
