// A disk that stops answering for a while in the middle of a session, on the real road (the
// worker's thread, the rescue engine, the hosted VM and its guest; the disk a FUSE file that
// holds its reads back): the session, its rescue and the window's answers outlive the stall.
#include <gtest/gtest.h>

#include <chrono>

#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "failing_disk_fs.hpp"
#include "qvproto/app_messages.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using update::ShowDiskList;

std::function<bool(const ShowDiskList&)> with_disks(std::size_t count) {
    return [count](const ShowDiskList& u) { return u.disks.size() == count; };
}

class StalledDisk : public WorkerOnEngine {
  protected:
    std::optional<std::size_t> row_named(const std::vector<FileRow>& rows, const char* name) const {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == QString::fromUtf8(name)) return i;
        return std::nullopt;
    }

    // The disk at `disk_path` in a listing asked of the engine on `conn`.
    std::optional<qvproto::DiskRecord> disk_in_listing(qvwin::PipeConnection& conn, const std::string& disk_path) {
        const auto answer = ask(conn, engine::testing::app_request("listDisks"));
        auto reply = qvproto::read_response_envelope(answer.value);
        if (!answer.ok || !reply) return std::nullopt;
        for (auto& disk : reply->disks)
            if (disk.disk_path == disk_path) return std::move(disk);
        return std::nullopt;
    }

    // Unmounted only after the engine that reads it has gone (TearDown).
    std::optional<vellumd::testing::FailingDiskFs> stalling_;
};

// A second disk plugged in while a rescue runs stops answering for 45 s: the engine probes it
// off the listing, so each listing answers at once with the disk and no partitions yet; the
// rescue and the clicks go on, and once the disk answers the listing shows what is on it.
TEST_F(StalledDisk, ADiskStallingAsItIsPluggedInHoldsNoListingNorClick) {
    SKIP_WITHOUT_RESCUES();
    plug_disk(1, make_source("source", {{"docs/a.txt", "alpha"}, {"b.txt", "beta"}}));
    stalling_.emplace(make_source("dying", {{"c.txt", "gamma"}}).string());
    if (!stalling_->ok()) GTEST_SKIP() << "needs FUSE";
    start_engine();
    start_worker();
    ASSERT_TRUE(updates_.wait_for<ShowDiskList>(0, with_disks(1)));
    auto opened = open_read_only(0);
    ASSERT_TRUE(opened) << updates_.names_text() << "\n" << engine_log();
    const auto docs = row_named(opened->files, "docs");
    ASSERT_TRUE(docs);

    const auto mark = updates_.mark();
    stalling_->stall_for_ms(45'000);
    const std::string dying = plug_disk(2, stalling_->file_path());
    auto other_app = connect();
    for (int round = 0; round < 3; ++round) {
        // The engine's answer to another app: the first one waits its second for the new probe;
        // the rest is the listing's own work, slow on a loaded machine. A wait on the disk is 45 s.
        auto began = std::chrono::steady_clock::now();
        const auto listed = disk_in_listing(other_app, dying);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "another app's listing, round " << round;
        ASSERT_TRUE(listed) << "round " << round;
        EXPECT_TRUE(listed->partitions.empty()) << "round " << round;

        // The window's refresh, which also waits up to half a second for its turn.
        const auto refreshed = updates_.mark();
        began = std::chrono::steady_clock::now();
        let_disks_refresh();
        EXPECT_TRUE(updates_.wait_for<ShowDiskList>(refreshed, with_disks(2), 10s))
            << "round " << round << ": " << updates_.names_text(refreshed);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the window's refresh, round " << round;
    }
    EXPECT_GT(stalling_->reads_held(), 0u) << "the engine did not probe the stalled disk";

    const auto clicked = updates_.mark();
    const auto began = std::chrono::steady_clock::now();
    send(command::OpenEntry{*docs});
    EXPECT_TRUE(updates_.wait_for<update::ShowListing>(
        clicked, [](const update::ShowListing& l) { return l.crumbs.size() == 3; }, 10s))
        << updates_.names_text(clicked) << "\n" << app_log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the click waited";

    // The disk answers: a listing soon shows its file system.
    stalling_->stall_for_ms(0);
    EXPECT_TRUE(engine::testing::wait_until([&] {
        const auto listed = disk_in_listing(other_app, dying);
        return listed && !listed->partitions.empty() && listed->partitions.front().label == "dying";
    }));
    const auto after = updates_.mark();
    let_disks_refresh();
    EXPECT_TRUE(updates_.wait_for<ShowDiskList>(after, with_disks(2), 10s)) << updates_.names_text(after);

    EXPECT_TRUE(updates_.all_of<update::EndSessionBehind>(mark).empty());
    EXPECT_TRUE(updates_.all_of<update::ShowEngineNotReady>(mark).empty());
    for (const auto& error : updates_.all_of<update::ShowError>(mark))
        ADD_FAILURE() << "shown: " << error.message.toStdString();
    EXPECT_EQ(engine_log().find("Stopping rescue"), std::string::npos) << engine_log();
}

}  // namespace
}  // namespace apps::testing
