// A failure nobody expected inside an open or a rescue start (thrown on the test's request, once
// the disk is taken) unwinds as a refused request does: the engine answers, no drive or rescue
// is left half-made, the disk's volumes are back and only then its claim goes.
#include <gtest/gtest.h>

#include <future>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvwin/disks/disk_claims.hpp"

namespace engine::testing {
namespace {

constexpr const char* kThrownReply = "the engine failed while handling this request (see its log)";

// Whether the volume was mounted again when the claim on disk 0 went (false: still claimed).
std::future<bool> volume_back_when_released(const fs::path& mount_point) {
    return std::async(std::launch::async, [mount_point] {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until && qvwin::read_claim("disk0").empty())
            std::this_thread::yield();
        while (std::chrono::steady_clock::now() < until && !qvwin::read_claim("disk0").empty())
            std::this_thread::yield();
        return qvwin::read_claim("disk0").empty() && mounted_at(mount_point);
    });
}

class ThrowInOpen : public RescueEngine {
protected:
    ThrowInOpen() : RescueEngine(false) {}
};
class ThrowInStart : public RescueEngine {};

TEST_F(ThrowInOpen, LeavesNoDriveTheVolumesBackAndTheClaimReleased) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("thrown", {{"a.txt", "a"}}, 8);
    MountedTestDisk disk(host_.path(), image);
    ASSERT_TRUE(disk.mounted) << disk.loop;
    start_engine({"KESTRELVANE_TEST_THROW_IN=open"});
    auto app = connect();
    auto back = volume_back_when_released(disk.mount_point);
    auto opened = ask(app, app_request("openDrive", {"com.kestrelvane.disks", "Disks", "disk"}, "\\\\.\\PhysicalDrive0"));
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, kThrownReply);
    EXPECT_TRUE(back.get()) << "the claim went before the volume was back, or never";
    EXPECT_NE(engine_log().find("a failure thrown in the open step"), std::string::npos) << engine_log();
    const auto drives = ask(app, app_request("listDrives", {"com.kestrelvane.disks", "Disks", "disk"}));
    ASSERT_TRUE(drives.ok) << drives.error;
    EXPECT_EQ(listed(drives, "drives"), std::vector<std::string>{});
    EXPECT_TRUE(mounted_at(disk.mount_point));
}

TEST_F(ThrowInStart, LeavesNoRescueTheVolumesBackAndTheClaimReleased) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("thrown", {{"a.txt", "a"}}, 8);
    MountedTestDisk disk(host_.path(), image);
    ASSERT_TRUE(disk.mounted) << disk.loop;
    start_engine({"KESTRELVANE_TEST_THROW_IN=start"});
    auto app = connect();
    auto back = volume_back_when_released(disk.mount_point);
    auto started = start_rescue(app, "\\\\.\\PhysicalDrive0");
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.error, kThrownReply);
    EXPECT_TRUE(back.get()) << "the claim went before the volume was back, or never";
    EXPECT_NE(engine_log().find("a failure thrown in the start step"), std::string::npos) << engine_log();
    const auto rescues = ask(app, app_request("listDrives"));
    ASSERT_TRUE(rescues.ok) << rescues.error;
    EXPECT_EQ(listed(rescues, "rescues"), std::vector<std::string>{});
    EXPECT_TRUE(mounted_at(disk.mount_point));
    EXPECT_TRUE(no_vm_left());
}

}  // namespace
}  // namespace engine::testing
