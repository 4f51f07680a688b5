// A disk that stops answering for a while in the middle of a session, on the real road (the
// worker's thread, the rescue engine, the hosted VM and its guest; the disk a FUSE file that
// holds its reads back): the session and its rescue outlive the stall.
#include <gtest/gtest.h>

#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "failing_disk_fs.hpp"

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

    // Unmounted only after the engine that reads it has gone (TearDown).
    std::optional<vellumd::testing::FailingDiskFs> stalling_;
};

// A second disk plugged in while a rescue runs stops answering: the engine's look at it holds
// the disk listing past the app's deadline. The slow answer is a wait in the window's words; the
// session's link and rescue stay, and once the disk answers the listing and the session go on.
TEST_F(StalledDisk, ASlowDiskListingKeepsTheSessionAndItsRescue) {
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
    stalling_->stall_for_ms(20'000);
    plug_disk(2, stalling_->file_path());
    let_disks_refresh();
    const QString waiting = ui_text("Kestrelvane 后台服务没有及时回答，可能正在等磁盘响应。请稍后再试。");
    auto line = updates_.wait_for<update::ShowEngineNotReady>(mark, {}, 40s);
    ASSERT_TRUE(line) << updates_.names_text(mark);
    EXPECT_EQ(line->text, waiting);
    EXPECT_GT(stalling_->reads_held(), 0u) << "the listing did not wait on the stalled disk";

    // Once the disk answers: the listing shows it, and the folder opens in the same rescue.
    ASSERT_TRUE(engine::testing::wait_until([&] { return stalling_->reads_held() == 0; }, 40s));
    const auto after = updates_.mark();
    let_disks_refresh();
    EXPECT_TRUE(updates_.wait_for<ShowDiskList>(after, with_disks(2), 30s)) << updates_.names_text(after);
    EXPECT_TRUE(updates_.wait_for<update::ShowEngineReady>(after, {}, 30s));
    send(command::OpenEntry{*docs});
    auto listing = updates_.wait_for<update::ShowListing>(
        after, [](const update::ShowListing& l) { return l.crumbs.size() == 3; }, 30s);
    EXPECT_TRUE(listing) << updates_.names_text(after) << "\n" << app_log();
    EXPECT_TRUE(updates_.all_of<update::EndSessionBehind>(mark).empty());
    for (const auto& error : updates_.all_of<update::ShowError>(mark))
        ADD_FAILURE() << "shown: " << error.message.toStdString();
    EXPECT_EQ(engine_log().find("Stopping rescue"), std::string::npos) << engine_log();
}

}  // namespace
}  // namespace apps::testing
