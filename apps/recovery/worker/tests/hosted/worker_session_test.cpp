// The worker's own road against the real rescue engine: the disk list while disks come and
// go, the engine lost in the middle of a session, the end of a session, and the worker's end.
#include <gtest/gtest.h>

#include <csignal>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/qt/tests/test_pictures.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvwin/disks/disk_claims.hpp"

namespace apps::testing {
namespace {

using update::ShowDiskList;

// Gives a predicate for wait_for that accepts only a list of exactly `count` disks. The count is
// captured by value, so the predicate stays valid after this call has returned.
std::function<bool(const ShowDiskList&)> with_disks(std::size_t count) {
    return [count](const ShowDiskList& u) { return u.disks.size() == count; };
}

// Tests of one worker on one engine. open_session keeps the first listing in opened_, and
// row_named turns a file name into the row number that OpenEntry takes, so the name lookup works
// only after a session has been opened. If an ASSERT in open_session fails, only that helper
// returns, and opened_ may still be empty.
class WorkerSession : public WorkerOnEngine {
  protected:
    // The disk plugged and opened read-only through the worker's commands.
    void open_session(const std::filesystem::path& image) {
        // The disk is plugged in before the engine and the worker start, and the list with one
        // disk is awaited before row 0 is opened: SelectDisk goes by row, so the row has to exist
        // first.
        plug_disk(1, image);
        start_engine();
        start_worker();
        ASSERT_TRUE(updates_.wait_for<ShowDiskList>(0, with_disks(1)));
        opened_ = open_read_only(0);
        ASSERT_TRUE(opened_) << updates_.names_text() << "\n" << engine_log();
        // Searched from the start of the log, because the list that marks the session active may
        // have come before or after the listing that open_read_only waited for.
        ASSERT_TRUE(updates_.wait_for<ShowDiskList>(0, [](const ShowDiskList& u) { return u.session_active; }));
    }
    std::optional<std::size_t> row_named(const char* name) const {
        // The test of opened_ comes first in the condition, so with no listing the loop ends
        // before it reads any row and the answer is nullopt, the same as for a name that is not
        // there.
        for (std::size_t i = 0; opened_ && i < opened_->files.size(); ++i)
            if (opened_->files[i].name == QString::fromUtf8(name)) return i;
        return std::nullopt;
    }
    std::optional<update::ShowListing> opened_;
};

// The worker's clock is a fake one, so each change of disks is followed by let_disks_refresh,
// which moves it 4 s on, past the 3 s after which the idle listing runs. The mark taken just
// before keeps older lists from satisfying the wait.
TEST_F(WorkerSession, DiskListFollowsDisksPluggedAndUnpluggedBetweenPolls) {
    SKIP_WITHOUT_RESCUES();
    const auto first = make_source("first", {{"a.txt", "a"}});
    const auto second = make_source("second", {{"b.txt", "b"}});
    const std::string first_path = plug_disk(1, first);
    start_engine();
    start_worker();

    auto shown = updates_.wait_for<ShowDiskList>(0, with_disks(1));
    ASSERT_TRUE(shown) << updates_.names_text();
    EXPECT_EQ(shown->selected_disk, 0) << "the only free disk is selected";
    ASSERT_TRUE(shown->disk_details);
    EXPECT_TRUE(shown->disk_details->connection.contains(ui_text("磁盘 1")));
    EXPECT_FALSE(shown->session_active);
    EXPECT_TRUE(updates_.wait_for<update::ShowEngineReady>(0));

    plug_disk(2, second);
    auto mark = updates_.mark();
    let_disks_refresh();
    shown = updates_.wait_for<ShowDiskList>(mark, with_disks(2));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->selected_disk, 0) << "the selection stays on the first disk";

    unplug_disk(1);
    mark = updates_.mark();
    let_disks_refresh();
    shown = updates_.wait_for<ShowDiskList>(mark, with_disks(1));
    ASSERT_TRUE(shown);
    // selected_disk is a row, not a disk number: with disk 1 gone, disk 2 becomes row 0. The index
    // therefore reads 0 before and after, and only the connection text checked next shows that the
    // selection really moved to the other disk.
    EXPECT_EQ(shown->selected_disk, 0) << "the vanished selection moves to the free disk";
    EXPECT_TRUE(shown->disk_details->connection.contains(ui_text("磁盘 2")));
    (void)first_path;
}

TEST_F(WorkerSession, EngineKilledMidSessionEndsItAndARestartedEngineServesAgain) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("lost", {{"a.txt", "a"}});
    const std::string before = engine::testing::sha256_of_file(image);
    open_session(image);

    // SIGKILL leaves the engine no chance to end the rescue or say goodbye. The process is waited
    // for before the clock moves, so the next disk listing is sure to find no engine.
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    const auto mark = updates_.mark();
    let_disks_refresh();
    auto error = updates_.wait_for<update::ShowError>(mark);
    ASSERT_TRUE(error) << updates_.names_text(mark);
    EXPECT_EQ(error->message, ui_text("后台服务已停止，这次恢复已结束。请重新扫描磁盘。"));
    ASSERT_TRUE(updates_.wait_for<update::EndSessionBehind>(mark));
    // Taken once EndSessionBehind has arrived, so both names are in the snapshot. The checks on
    // `at` come before `at + 1` is read; an error that was the last update would otherwise mean
    // reading past the end.
    auto names = updates_.names_since(mark);
    auto at = std::find(names.begin(), names.end(), "show_error");
    ASSERT_NE(at, names.end());
    ASSERT_LT(at + 1, names.end());
    EXPECT_EQ(*(at + 1), "end_session_behind") << "the session view resets right after the text";
    EXPECT_TRUE(updates_.wait_for<update::ShowEngineNotReady>(mark));
    EXPECT_NE(app_log().find("the rescue ended behind the app"), std::string::npos);

    // The disk's link was never removed, so the new engine finds the same disk. The mark comes
    // after the loss was told; any ShowError found from here on would be a second telling.
    start_engine();
    const auto back = updates_.mark();
    let_disks_refresh();
    EXPECT_TRUE(updates_.wait_for<update::ShowEngineReady>(back));
    auto shown = updates_.wait_for<ShowDiskList>(back, with_disks(1));
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->session_active);
    EXPECT_EQ(shown->selected_disk, 0) << "the selection survives the end of the session";
    EXPECT_EQ(updates_.all_of<update::ShowError>(back).size(), 0u) << "the loss is told once";
    auto again = open_read_only(0);
    ASSERT_TRUE(again) << updates_.names_text(back) << "\n" << engine_log();
    // The volume carries the name given to make_source, so finding it in the message shows that
    // the second session opened the same image.
    EXPECT_TRUE(again->message.contains(ui_text("lost"))) << again->message.toStdString();
    worker_->close();
    // The hash is compared after the worker has closed, so it covers both sessions and the kill
    // between them: none of it may change a byte of the source.
    EXPECT_EQ(engine::testing::sha256_of_file(image), before);
}

// The engine lost in a Chinese window, then German chosen: the notice of the ended session is
// made again in German, and the engine line is German throughout, with no Chinese and no
// system text in another language.
TEST_F(WorkerSession, TheEngineLossIsToldInTheLanguageChosenAfterIt) {
    SKIP_WITHOUT_RESCUES();
    LanguageGuard guard;
    current_language = 0;
    open_session(make_source("lost", {{"a.txt", "a"}}));
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    auto mark = updates_.mark();
    let_disks_refresh();
    const std::string ended = "后台服务已停止，这次恢复已结束。请重新扫描磁盘。";
    auto error = updates_.wait_for<update::ShowError>(mark);
    ASSERT_TRUE(error) << updates_.names_text(mark);
    EXPECT_EQ(error->message, ui_text(ended));

    // The index is looked up by language code, so the test does not depend on the order of the
    // languages. From here tr() yields German, which is why the expected text below goes through
    // tr() while the Chinese one above did not.
    current_language = static_cast<unsigned>(*language_index_for_code("de"));
    mark = updates_.mark();
    send(command::RefreshLanguage{});
    error = updates_.wait_for<update::ShowError>(mark);
    EXPECT_TRUE(error && error->message == ui_text(tr(ended))) << updates_.names_text(mark);
    mark = updates_.mark();
    // The engine is still dead, so another listing makes the worker report it as not ready again,
    // this time with the text built in German.
    let_disks_refresh();
    auto line = updates_.wait_for<update::ShowEngineNotReady>(mark);
    ASSERT_TRUE(line) << updates_.names_text(mark);
    const QString text = line->text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Der Hintergrunddienst ist nicht bereit: "))) << text.toStdString();
    // The first range takes in CJK punctuation, kana and ideographs, the second the full-width
    // forms. So a leftover "。" (U+3002) or "：" (U+FF1A) is caught even where no Chinese word
    // remains, while German umlauts lie far below both.
    const bool chinese = std::any_of(text.begin(), text.end(), [](QChar c) {
        return (c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF);
    });
    EXPECT_FALSE(chinese) << text.toStdString();
    // Catches an English system message passed on inside the German line. The expected opening has
    // "dienst", not "service", so the correct text does not trip the check.
    EXPECT_FALSE(text.contains("os error") || text.contains("service")) << text.toStdString();
}

TEST_F(WorkerSession, UnpluggedSourceEndsTheSessionWithItsOwnText) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("unplugged", {{"docs/a.txt", "a"}});
    open_session(image);
    const auto docs = row_named("docs");
    ASSERT_TRUE(docs);

    // The engine ends the rescue; the session learns it at its next guest call, or sooner from the
    // idle disk listing: the window hears it once either way.
    const auto mark = updates_.mark();
    // The mark is set before the disk goes, since the idle listing may tell the loss before the
    // click does. The click is sent only once the engine's log shows the rescue stopped, so it
    // cannot succeed on a rescue that is still alive.
    unplug_disk(1);
    ASSERT_TRUE(engine::testing::wait_until(
        [&] { return engine_log().find("Stopping rescue r1 (unplugged)") != std::string::npos; }, 30s));
    send(command::OpenEntry{*docs});
    const QString unplugged = ui_text("要恢复的盘被拔掉了，这次恢复已结束。已经写到结果文件夹里的结果还在（左边“找回的文件”）；接回去后重新扫描。");
    auto error = updates_.wait_for<update::ShowError>(
        mark, [&](const update::ShowError& e) { return e.message == unplugged; });
    ASSERT_TRUE(error) << updates_.names_text(mark) << "\n" << engine_log();
    EXPECT_TRUE(updates_.wait_for<update::EndSessionBehind>(mark));
    for (const auto& shown : updates_.all_of<update::ShowError>(mark))
        EXPECT_EQ(shown.message, unplugged) << "the loss is told once, in its own words";
    // A command that reached the session before its end is logged with its own error.
    const std::string log = app_log();
    // Whether the click reached the session depends on timing, so its error is required only if
    // the log has the command before the session's end. With the command at 900 and the end at
    // 1200 an error must follow 900; with the end at 700 nothing is asked. An end not found gives
    // npos, the largest value, and so counts as later.
    const auto command_at = log.find("command OpenEntry(" + std::to_string(*docs) + ")");
    if (command_at != std::string::npos && log.find("the rescue ended behind the app") > command_at) {
        EXPECT_NE(log.find("error: ", command_at), std::string::npos) << log;
    }
    EXPECT_TRUE(no_vm_left());
}

// With nothing asked of the session, the idle disk listing sees the rescue gone and the window
// says so then, not at the user's next click.
TEST_F(WorkerSession, AnIdleUnplugEndsTheSessionAtTheNextDiskListing) {
    SKIP_WITHOUT_RESCUES();
    open_session(make_source("idle", {{"a.txt", "a"}}));
    const auto mark = updates_.mark();
    unplug_disk(1);
    ASSERT_TRUE(engine::testing::wait_until(
        [&] { return engine_log().find("Stopping rescue r1 (unplugged)") != std::string::npos; }, 30s));
    // The clock moves only after the engine has logged the stop, so this one listing already sees
    // the rescue gone. No command is sent to the session in this test, which leaves the listing as
    // the only thing that can reveal the loss.
    let_disks_refresh();
    const QString unplugged = ui_text("要恢复的盘被拔掉了，这次恢复已结束。已经写到结果文件夹里的结果还在（左边“找回的文件”）；接回去后重新扫描。");
    auto error = updates_.wait_for<update::ShowError>(
        mark, [&](const update::ShowError& e) { return e.message == unplugged; });
    ASSERT_TRUE(error) << updates_.names_text(mark) << "\n" << app_log();
    EXPECT_TRUE(updates_.wait_for<update::EndSessionBehind>(mark));
    EXPECT_TRUE(updates_.wait_for<ShowDiskList>(mark, [](const ShowDiskList& u) { return !u.session_active; }));
}

TEST_F(WorkerSession, EndSessionStopsTheRescueAndReleasesTheDisk) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("ended", {{"a.txt", "a"}});
    // Made before the session opens, so its reference is the image as it was before the engine
    // read it. It is checked at the very end, after the worker has closed.
    engine::testing::SourceUnchanged unchanged(image);
    open_session(image);
    EXPECT_FALSE(qvwin::read_claim("disk1").empty());

    // The read test of the served disk, in the panel and the log.
    auto mark = updates_.mark();
    send(command::Diagnose{});
    // A ShowHealth with `testing` set comes while the test is still running; the predicate skips
    // it and waits for the one that carries the verdict.
    auto tested = updates_.wait_for<update::ShowHealth>(mark, [](const update::ShowHealth& u) { return !u.testing; }, 90s);
    ASSERT_TRUE(tested) << updates_.names_text(mark);
    EXPECT_EQ(tested->state, "ok") << tested->verdict.toStdString() << " " << tested->report.toStdString();
    EXPECT_NE(app_log().find("read test: Healthy ReadTest { device: \"/dev/nbd0\", size: "), std::string::npos)
        << app_log();

    mark = updates_.mark();
    send(command::EndSession{});
    ASSERT_TRUE(updates_.wait_for<update::EndSessionDone>(mark));
    auto shown = updates_.wait_for<ShowDiskList>(mark);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->session_active);
    EXPECT_EQ(shown->selected_disk, 0);
    EXPECT_TRUE(no_vm_left());
    // Polled rather than read once, because the claim on the disk may be let go a little after the
    // worker has said the session is done.
    EXPECT_TRUE(engine::testing::wait_until([] { return qvwin::read_claim("disk1").empty(); }));
    EXPECT_EQ(updates_.all_of<update::ShowError>(mark).size(), 0u) << "an ended session is no loss";
    worker_->close();
    unchanged.expect_held(engine_log());
}

// With a session left on one disk and another disk on the page, the disk tools act on the disk
// shown and name it: imaging is offered for it without opening it first, and the read test
// reads it (its size is the shown disk's).
TEST_F(WorkerSession, DiskToolsActOnTheDiskShownNotTheSessionsDisk) {
    // The two images differ in size on purpose, 16 and 24 MiB, so the size in the log tells which
    // disk was read: 24 << 20 is 25165824, while the session's disk would give 16777216.
    SKIP_WITHOUT_RESCUES();
    plug_disk(1, make_source("first", {{"a.txt", "a"}}, 16));
    plug_disk(2, make_source("shown", {{"b.txt", "b"}}, 24));
    start_engine();
    start_worker();
    auto listed = updates_.wait_for<ShowDiskList>(0, with_disks(2));
    ASSERT_TRUE(listed);
    const QString shown_name = listed->disks[1].display_name;
    // If both disks had the same name, the name checks on the imaging and health panels below
    // would pass for either disk.
    ASSERT_NE(shown_name, listed->disks[0].display_name);
    ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();
    auto mark = updates_.mark();
    // Going back from a live session raises a question, which LeaveConfirm answers. The session is
    // not ended by this: no EndSession is sent, so it stays on row 0 while row 1 is shown.
    send(command::BackToDisks{});
    send(command::LeaveConfirm{});
    send(command::SelectDisk{1});
    ASSERT_TRUE(updates_.wait_for<ShowDiskList>(
        mark, [](const ShowDiskList& u) { return u.selected_disk == 1; }));

    mark = updates_.mark();
    send(command::OpenImaging{});
    ASSERT_TRUE(updates_.wait_for<update::OpenImaging>(mark, {}, 90s)) << updates_.names_text(mark);
    // all_of does not wait, so this relies on the panel's contents being sent before OpenImaging.
    // The last one counts, as it is what the window ends up showing.
    auto panel = updates_.all_of<update::ShowImaging>(mark);
    ASSERT_FALSE(panel.empty());
    EXPECT_EQ(panel.back().disk, shown_name);
    EXPECT_TRUE(panel.back().can_start);

    mark = updates_.mark();
    send(command::Diagnose{});
    auto tested = updates_.wait_for<update::ShowHealth>(
        mark, [](const update::ShowHealth& u) { return !u.testing; }, 90s);
    ASSERT_TRUE(tested) << updates_.names_text(mark);
    EXPECT_EQ(tested->disk, shown_name);
    EXPECT_EQ(tested->state, "ok")
        << tested->verdict.toStdString() << " " << tested->report.toStdString();
    EXPECT_NE(app_log().find("ReadTest { device: \"/dev/nbd0\", size: " + std::to_string(24 << 20)),
              std::string::npos)
        << app_log();
    worker_->close();
}

// A result kept from an earlier session, reopened while another disk is selected: the header
// names the disk the result came from at every level, and leaving it asks nothing, since it
// reopens from the results folder without a new scan.
TEST_F(WorkerSession, AReopenedResultNamesItsOwnSourceAndLeavesWithoutAQuestion) {
    // The kept image is laid in the results folder before the worker starts, and its file name
    // begins with the source's name, OldStick. That is the name the headers must show, though the
    // plugged disk is the selected one.
    SKIP_WITHOUT_RESCUES();
    plug_disk(1, make_source("first", {{"a.txt", "a"}}));
    const auto kept = host_.path() / "results" / "Kestrelvane Recovery";
    std::filesystem::create_directories(kept);
    std::filesystem::copy_file(make_source("kept", {{"jpg/f1.jpg", "x"}}),
                               kept / "OldStick-carve-20261201T101500.img");
    answers_.folder = (host_.path() / "results").string();
    start_engine();
    start_worker();
    send(command::ChooseWorkspace{});
    // One disk and one result: the kept image must be listed among the results without also being
    // counted as a disk.
    auto listed = updates_.wait_for<ShowDiskList>(0, [](const ShowDiskList& u) {
        return u.disks.size() == 1 && u.found_results.size() == 1;
    });
    ASSERT_TRUE(listed) << updates_.names_text();
    const QString selected_name = listed->disks[0].display_name;

    auto mark = updates_.mark();
    send(command::SelectResult{0});
    // It opens as a result, the first time too: titled as a deep scan's finds, not as the volume
    // inside its image.
    ASSERT_TRUE(updates_.wait_for<update::ShowListing>(
        mark,
        [](const update::ShowListing& l) {
            return !l.crumbs.isEmpty() && l.crumbs.back() == ui_text("从 OldStick 深度扫描找到的文件");
        },
        90s))
        << updates_.names_text(mark) << "\n"
        << engine_log();
    const auto headers = updates_.all_of<update::ShowResultHeader>(mark);
    ASSERT_FALSE(headers.empty()) << updates_.names_text(mark);
    // Every header since the click is checked, not just the last, so even a brief header naming
    // the selected disk would fail the test.
    for (const auto& header : headers) {
        EXPECT_EQ(header.source, QStringLiteral("OldStick")) << selected_name.toStdString();
        EXPECT_FALSE(header.title.isEmpty());
    }
    // With the count of its finds and their categories.
    const auto& last = headers.back();
    EXPECT_EQ(last.title.toStdString(), "从 OldStick 深度扫描找到的文件");
    EXPECT_FALSE(last.file_count.isEmpty());
    EXPECT_FALSE(updates_.all_of<update::ShowFoundItems>(mark).empty())
        << updates_.names_text(mark);

    mark = updates_.mark();
    send(command::BackToDisks{});
    // The disks page arrives without a LeaveConfirm having been sent, so nothing was waiting for
    // an answer. Once it is there, the log can be searched for a question that should not have
    // been asked.
    ASSERT_TRUE(updates_.wait_for<update::ShowDisksPage>(mark)) << updates_.names_text(mark);
    EXPECT_TRUE(updates_.all_of<update::OpenLeaveResults>(mark).empty())
        << updates_.names_text(mark);
    worker_->close();
}

// The path is the same on both disks and only the colour differs, so a thumbnail remembered by
// path alone would show up as red on the second disk.
TEST_F(WorkerSession, ThumbnailsBelongToTheDiskTheyCameFrom) {
    SKIP_WITHOUT_RESCUES();
    auto picture_of = [](Qt::GlobalColor colour) {
        QImage image(16, 16, QImage::Format_RGBA8888);
        image.fill(colour);
        return png_of(image).toStdString();
    };
    // Both disks hold a picture under the same path.
    plug_disk(1, make_source("reds", {{"photo.png", picture_of(Qt::red)}}));
    plug_disk(2, make_source("blues", {{"photo.png", picture_of(Qt::blue)}}));
    start_engine();
    start_worker();
    ASSERT_TRUE(updates_.wait_for<ShowDiskList>(0, with_disks(2)));
    // Opens the disk of that row, switches to the grid and returns the centre pixel of the first
    // thumbnail to arrive. The mark is set after opening, so a thumbnail of the earlier session
    // cannot be taken for this one. Nullopt means the disk did not open or no thumbnail came
    // within 60 s.
    auto thumbnail_colour = [&](std::size_t row) -> std::optional<QColor> {
        auto opened = open_read_only(row);
        if (!opened) return std::nullopt;
        const auto mark = updates_.mark();
        send(command::Grid{true});
        auto shown = updates_.wait_for<update::RefreshListing>(mark, [](const update::RefreshListing& u) {
            return u.changes && !u.changes->thumbnails.empty();
        }, 60s);
        if (!shown) return std::nullopt;
        const QImage picture = shown->changes->thumbnails.front().second.decoded();
        return picture.pixelColor(picture.width() / 2, picture.height() / 2);
    };
    auto first = thumbnail_colour(0);
    ASSERT_TRUE(first) << updates_.names_text() << "\n" << engine_log();
    // Kept as JPEG: a plain colour comes back within a step or two.
    auto near = [](const QColor& a, const QColor& b) {
        // Sums the differences of the three channels. A red that comes back as (254, 0, 0) is 1
        // apart and passes; blue against red is 255 + 0 + 255 = 510, so the limit of 6 cannot
        // confuse the two pictures.
        const int apart = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                          std::abs(a.blue() - b.blue());
        return apart <= 6;
    };
    EXPECT_TRUE(near(*first, Qt::red)) << first->name().toStdString();

    auto mark = updates_.mark();
    send(command::EndSession{});
    ASSERT_TRUE(updates_.wait_for<update::EndSessionDone>(mark));
    // Leaves the grid again, so that the Grid{true} sent for the second disk is a real switch, as
    // it was for the first.
    send(command::Grid{false});
    auto second = thumbnail_colour(1);
    ASSERT_TRUE(second) << updates_.names_text(mark) << "\n" << engine_log();
    EXPECT_TRUE(near(*second, Qt::blue))
        << second->name().toStdString() << ": the other disk's picture at the same path";
}

// SIGSTOP, unlike SIGKILL, keeps the engine's process and its connections in place: a call to it
// neither fails nor returns. Closing the worker must therefore break off the wait by itself.
TEST_F(WorkerSession, ClosingTheChannelEndsTheWorkerInTheMiddleOfAGuestCall) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("closing", {{"a.txt", "a"}});
    open_session(image);

    // The engine stops answering; the read test's guest call waits for it.
    engine_->signal(SIGSTOP);
    const auto mark = updates_.mark();
    send(command::Diagnose{});
    ASSERT_TRUE(updates_.wait_for<update::ShowHealth>(mark, [](const update::ShowHealth& u) { return u.testing; }));
    // ShowHealth says only that the test has begun; no update tells when the guest call is under
    // way. This short real pause gives the worker time to get into it.
    std::this_thread::sleep_for(200ms);
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker_->close(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s);
    // The engine has to run again before the last check: while it is stopped it cannot notice that
    // the app has gone, nor end the rescue and its VM.
    engine_->signal(SIGCONT);
    EXPECT_EQ(app_log().find("the rescue ended behind the app"), std::string::npos)
        << "a worker told to stop is no engine loss";
    EXPECT_TRUE(no_vm_left()) << "the engine ends the rescue of an app that went away\n" << engine_log();
}

}  // namespace
}  // namespace apps::testing
