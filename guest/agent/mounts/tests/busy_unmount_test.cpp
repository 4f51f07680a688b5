// A session whose volume a process keeps busy: the unmount names the holder, detaches lazily,
// reports the device busy while the holder stays, and completes once it has left.
#include <cerrno>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "agent_harness.hpp"
#include "guest_holder.hpp"
#include "mount_fixtures.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr auto kMount = static_cast<std::uint16_t>(qvproto::GuestOp::mountExport);
constexpr auto kUnmount = static_cast<std::uint16_t>(qvproto::GuestOp::unmountExport);

// Whether the device opens exclusively within 30 s.
bool released(const std::string& device) {
    for (int i = 0; i < 1500; ++i) {
        int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::usleep(20000);
    }
    return false;
}

TEST(BusyUnmount, HolderNamedDeviceReportedBusyThenReleased) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("busy");
    std::string fakes = make_fake_bin(storage_fakes());
    std::string image = dir + "/vol.img";
    ASSERT_EQ(run_shell("mkdir '" + dir + "/files'"), 0);
    ASSERT_TRUE(make_volume_image(image, "ext4", 32, "busy", dir + "/files"));
    std::string hash = sha256_of(image);
    {
        TestLoop loop(image);
        ASSERT_TRUE(loop.ok());
        // Every try on the busy volume still runs, with short pauses between them.
        AgentOptions options = agent_with(fakes, {loop.path()});
        options.env.push_back("KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS=10");
        AgentProcess agent(options);
        GuestClient c = agent.connect();
        ASSERT_EQ(c.call(kMount, {{"device", loop.path()}, {"session", "s1"}}).status, 0u);
        Holder holder(agent.agent_pid(), "/run/kestrelvane/vol/s1");

        Reply busy = c.call(kUnmount, {{"session", "s1"}});
        EXPECT_EQ(busy.status, EBUSY);
        EXPECT_EQ(busy.message().rfind(loop.path() + " is still busy after unmount (unmount ", 0), 0u) << busy.message();
        std::string log = agent.log();
        EXPECT_NE(log.find("session s1 busy at unmount: pid "), std::string::npos) << log;
        EXPECT_NE(log.find(" (sleep)"), std::string::npos) << log;
        EXPECT_NE(log.find(loop.path() + " still busy 5 s after unmount, restarting nfsd"), std::string::npos);
        EXPECT_TRUE(loop.read_only()) << "the read-only mark stays until the device is free";

        holder.leave();
        // The kernel lets go of the lazily detached volume once its last holder is gone.
        ASSERT_TRUE(released(loop.path())) << "the device stays busy after the holder left";
        Reply done = c.call(kUnmount, {{"session", "s1"}});
        EXPECT_EQ(done.status, 0u) << done.message();
        EXPECT_FALSE(loop.read_only());
    }
    EXPECT_EQ(sha256_of(image), hash);
    run_shell("rm -rf '" + dir + "' '" + fakes + "'");
}

}  // namespace
}  // namespace vellumd::testing
