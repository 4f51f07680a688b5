// Ending a session while a disk imaging pass runs: the pass stops, its map stays behind so a
// later pass resumes, and the rescue lets go of the disk. The disk is a slow FUSE file.
#include <gtest/gtest.h>

#include "apps/recovery/worker/imaging_map.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "failing_disk_fs.hpp"
#include "qvwin/disks/disk_claims.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> only_map_in(const fs::path& folder) {
    std::error_code ec;
    std::optional<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".map") found = entry.path();
    return found;
}

class SessionImaging : public WorkerOnEngine {};

TEST_F(SessionImaging, EndSessionStopsThePassAndKeepsItsMap) {
    SKIP_WITHOUT_RESCUES();
    const fs::path source = host_.path() / "slow-source.img";
    ASSERT_EQ(std::system(("truncate -s 8M '" + source.string() + "' && mkfs.ext4 -q -F -L slow '" +
                           source.string() + "' >/dev/null 2>&1").c_str()),
              0);
    vellumd::testing::FailingDiskFs slow(source.string());
    if (!slow.ok()) GTEST_SKIP() << "needs FUSE";
    plug_disk(1, slow.file_path());
    // The results folder on a file system of its own, so the worker sees how much room it has.
    engine::testing::MountedTestDisk results(host_.path(), make_source("results", {}, 64), 2,
                                             host_.path() / "results");
    ASSERT_TRUE(results.mounted) << results.loop;
    start_engine();
    start_worker();
    ASSERT_TRUE(updates_.wait_for<update::ShowDiskList>(
        0, [](const update::ShowDiskList& u) { return u.disks.size() == 2; }));
    ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();

    slow.set_read_delay_ms(25);
    const auto served = slow.bytes_served();
    auto mark = updates_.mark();
    send(command::StartImaging{});
    ASSERT_TRUE(updates_.wait_for<update::ShowImaging>(mark, [](const update::ShowImaging& u) { return u.running; }))
        << updates_.names_text(mark) << " "
        << updates_.wait_for<update::ShowError>(mark, {}, 0ms).value_or(update::ShowError{}).message.toStdString();
    ASSERT_TRUE(engine::testing::wait_until([&] { return slow.bytes_served() > served + 1'048'576; }, 60s));

    mark = updates_.mark();
    send(command::EndSession{});
    ASSERT_TRUE(updates_.wait_for<update::EndSessionDone>(mark, {}, 60s)) << updates_.names_text(mark);
    auto page = updates_.wait_for<update::ShowDiskList>(mark);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->session_active);
    EXPECT_TRUE(no_vm_left());
    EXPECT_TRUE(engine::testing::wait_until([] { return qvwin::read_claim("disk1").empty(); }));
    EXPECT_TRUE(updates_.all_of<update::ShowError>(mark).empty()) << updates_.names_text(mark);

    const auto map = only_map_in(host_.path() / "results" / "Kestrelvane Recovery");
    ASSERT_TRUE(map) << "the pass's map stays";
    auto read = read_imaging_map_file(*map);
    ASSERT_TRUE(read);
    EXPECT_EQ(next_imaging_preset(read), "fast") << "the pass resumes where it stopped";
    worker_->close();
    slow.set_read_delay_ms(0);
    engine_.reset();
}

}  // namespace
}  // namespace apps::testing
