// The disk listing with a disk that stops answering (a FUSE file that holds its reads back): the
// listing answers at once with what is known of it, and shows the disk's probe once it answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "engine/core/disk_list.hpp"
#include "engine/core/engine_state.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"
#include "qvproto/app_messages.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace engine::testing {
namespace {

namespace fs = std::filesystem;

fs::path ext4_image(const fs::path& folder, const std::string& label) {
    const fs::path image = folder / (label + ".img");
    const std::string command = "truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F -L " + label + " '" +
                                image.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return image;
}

// Each disk's partition labels, one text per disk ("" for a disk without partitions yet).
struct Listed {
    std::vector<std::string> labels;
    std::chrono::milliseconds took;
};

Listed list(EngineState& engine) {
    const auto began = std::chrono::steady_clock::now();
    Listed listed;
    for (const auto& disk : handle_list_disks(engine))
        listed.labels.push_back(disk.partitions.empty() ? "" : disk.partitions.front().label);
    listed.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return listed;
}

TEST(DiskListing, AStalledDiskHoldsNoListingAndShowsItsProbeOnceItAnswers) {
    TempHost host;
    fs::create_directories(host.path() / "disks");
    vellumd::testing::FailingDiskFs known(ext4_image(host.path(), "known").string());
    vellumd::testing::FailingDiskFs fresh(ext4_image(host.path(), "fresh").string());
    if (!known.ok() || !fresh.ok()) GTEST_SKIP() << "needs FUSE";
    fs::create_symlink(known.file_path(), host.path() / "disks" / "disk0");
    auto engine = engine_core_new(false, qvwin::open_engine_log(host.path() / "data", false), host.path() / "data",
                                  host.path() / "data", false);
    ASSERT_EQ(list(*engine).labels, std::vector<std::string>{"known"});

    // Both stall: the first disk's probe is a minute old, the second was never probed.
    known.stall_for_ms(45'000);
    fresh.stall_for_ms(45'000);
    {
        std::lock_guard g(engine->probe_cache_lock);
        for (auto& [key, entry] : engine->probe_cache) entry.stamp -= std::chrono::seconds(120);
    }
    fs::create_symlink(fresh.file_path(), host.path() / "disks" / "disk1");
    for (int round = 0; round < 3; ++round) {
        const auto listed = list(*engine);
        EXPECT_EQ(listed.labels, (std::vector<std::string>{"known", ""})) << "round " << round;
        EXPECT_LT(listed.took, std::chrono::milliseconds(2000)) << "round " << round;
    }
    EXPECT_GT(known.reads_held(), 0u) << "the old probe was not looked at again";
    EXPECT_GT(fresh.reads_held(), 0u);
    EXPECT_EQ(engine->probe_runs->running(), 2u) << "one probe at a time per disk";

    known.stall_for_ms(0);
    fresh.stall_for_ms(0);
    EXPECT_TRUE(wait_until([&] { return list(*engine).labels == std::vector<std::string>{"known", "fresh"}; }));
    EXPECT_EQ(engine->probe_runs->running(), 0u);
}


class MountedDisk : public RescueEngine {
  protected:
    // Disk 0 as the engine lists it to an app, and how long the answer took.
    std::optional<qvproto::DiskRecord> listed_disk(qvwin::PipeConnection& conn, std::chrono::milliseconds& took) {
        const auto began = std::chrono::steady_clock::now();
        const auto answer = ask(conn, app_request("listDisks"));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        auto reply = qvproto::read_response_envelope(answer.value);
        if (!answer.ok || !reply || reply->disks.empty()) return std::nullopt;
        return reply->disks.front();
    }
};

// A disk the host has mounted stops answering: its volume's label and sizes come from reading it,
// and the engine's listing answers at once with those its last answer gave.
TEST_F(MountedDisk, AMountedVolumeWhoseDiskStallsHoldsNoListing) {
    SKIP_WITHOUT_RESCUES();
    if (!qvwin::testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs a mount namespace of its own";
    vellumd::testing::FailingDiskFs disk(make_source("mounted", {{"a.txt", "a"}}).string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    qvwin::testing::LoopDevice loop(disk.file_path(), true);
    ASSERT_TRUE(loop.ok()) << "losetup failed";
    qvwin::testing::Mount mounted(loop.device(), host_.path() / "mnt", "ro");
    ASSERT_TRUE(mounted.ok());
    fs::create_directories(host_.path() / "disks");
    fs::create_symlink(loop.device(), host_.path() / "disks" / "disk0");
    start_engine();
    auto other_app = connect();

    std::chrono::milliseconds took{};
    auto listed = listed_disk(other_app, took);
    ASSERT_TRUE(listed) << engine_log();
    ASSERT_EQ(listed->volumes.size(), 1u);
    EXPECT_EQ(listed->volumes[0].label, "mounted");
    EXPECT_GT(listed->volumes[0].size_bytes, 0u);
    EXPECT_EQ(listed->holder, "windows");

    // The volume's first bytes are read from the disk again, not from the host's cache.
    disk.stall_for_ms(45'000);
    {
        qvwin::Fd device(::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(device);
        ASSERT_EQ(::posix_fadvise(device.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    for (int round = 0; round < 3; ++round) {
        // Its reads' short waits and the listing's own work, slow on a loaded machine; a wait on
        // the disk is 45 s.
        listed = listed_disk(other_app, took);
        std::cout << "[ listing  ] round " << round << ": " << took.count() << " ms" << std::endl;
        EXPECT_LT(took, 3s) << "round " << round;
        ASSERT_TRUE(listed) << "round " << round;
        ASSERT_EQ(listed->volumes.size(), 1u);
        EXPECT_EQ(listed->volumes[0].label, "mounted") << "round " << round;
        EXPECT_EQ(listed->name, "mounted") << "round " << round;
        EXPECT_EQ(listed->holder, "windows") << "round " << round;
    }
    EXPECT_GT(disk.reads_held(), 0u) << "the listing did not read the stalled disk";
    disk.stall_for_ms(0);
}

}  // namespace
}  // namespace engine::testing
