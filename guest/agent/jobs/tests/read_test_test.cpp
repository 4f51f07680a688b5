// The disk read test on a loop device given to the agent.
#include <cerrno>
#include <gtest/gtest.h>

#include <string>

#include "agent_harness.hpp"
#include "failing_disk_fs.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr auto kReadTest = static_cast<std::uint16_t>(qvproto::GuestOp::readTest);

TEST(ReadTest, SamplesThenASequentialStretch) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(8 << 20), tiny(3000);
    if (disk.device.empty() || tiny.device.empty()) GTEST_SKIP() << "no loop device available";
    AgentOptions options;
    options.devices = {disk.device, tiny.device};
    AgentProcess agent(options);
    GuestClient c = agent.connect();

    Reply r = c.call(kReadTest, {{"device", disk.device}});
    ASSERT_EQ(r.status, 0u) << r.message();
    auto records = r.records();
    ASSERT_EQ(records.size(), 65u);
    EXPECT_EQ(records[0]["offset"], "0");
    EXPECT_EQ(records[63]["offset"], std::to_string((8 << 20) - (1 << 20)));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(std::stoll(records[i]["offset"]) % 4096, 0);
        EXPECT_EQ(records[i]["result"], "ok");
    }
    auto summary = records.back();
    EXPECT_EQ(summary["kind"], "summary");
    EXPECT_EQ(summary["samples"], "64");
    EXPECT_EQ(summary["sequential_bytes"], std::to_string(4 << 20));  // from the middle to the end
    EXPECT_EQ(summary["aborted"], "0");
    EXPECT_EQ(summary["stuck_reads"], "0");
    EXPECT_EQ(summary.count("prepared"), 0u);

    auto one = c.call(kReadTest, {{"device", disk.device}, {"samples", "1"}, {"sample_bytes", "1000"},
                                  {"sequential_mib", "0"}})
                   .records();
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0]["offset"], "0");
    EXPECT_EQ(one[0]["bytes"], "4096");
    EXPECT_EQ(one[1]["sequential_bytes"], "0");

    Reply small = c.call(kReadTest, {{"device", tiny.device}});
    EXPECT_EQ(small.status, EIO);
    EXPECT_EQ(small.message(), tiny.device + " reports no usable size");
    Reply not_block = c.call(kReadTest, {{"device", "/dev/null"}});
    EXPECT_EQ(not_block.status, EINVAL);
    EXPECT_EQ(not_block.message(), "read_test requires a block device");
    // Only the devices given to this agent exist for it.
    EXPECT_EQ(c.call(kReadTest, {{"device", "/dev/sda"}}).status, EINVAL);
}

// A sample that stops short at an unreadable area, before the device's end, is a failed read;
// the sequential stretch ends at its first short read likewise.
TEST(ReadTest, AReadCutShortByABadAreaIsAnError) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    constexpr long long kMiB = 1 << 20;
    std::string dir = make_temp_dir("short-read");
    write_file(dir + "/source.img", std::string(8 * kMiB, 'k'));
    {
        FailingDiskFs fs(dir + "/source.img");
        if (!fs.ok()) GTEST_SKIP() << "needs FUSE";
        LoopDevice disk(fs.file_path(), true);
        if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
        fs.fail_range(2 * kMiB + kMiB / 2, 64 * 1024);
        AgentOptions options;
        options.devices = {disk.device};
        AgentProcess agent(options);
        GuestClient c = agent.connect();

        // Eight samples of 1 MiB, one at each MiB: the third runs into the first bad area.
        auto samples = c.call(kReadTest, {{"device", disk.device}, {"samples", "8"}, {"sequential_mib", "0"}}).records();
        ASSERT_EQ(samples.size(), 9u);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(samples[i]["offset"], std::to_string(i * kMiB));
            EXPECT_EQ(samples[i]["result"], i == 2 ? "error" : "ok") << i;
        }
        EXPECT_EQ(samples.back()["errors"], "1");

        // From the middle: the second MiB of the stretch stops at a bad area.
        fs.clear_failures();
        fs.fail_range(5 * kMiB + kMiB / 2, 64 * 1024);
        auto stretch = c.call(kReadTest, {{"device", disk.device}, {"samples", "1"}, {"sequential_mib", "4"}}).records();
        ASSERT_EQ(stretch.size(), 2u);
        EXPECT_EQ(stretch[1]["errors"], "0");
        EXPECT_EQ(stretch[1]["sequential_bytes"], std::to_string(kMiB));
        EXPECT_EQ(stretch[1]["sequential_error"], "Input/output error");
    }
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vellumd::testing
