#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "agent_harness.hpp"
#include "guest/agent/devices/loop_devices.hpp"

namespace vellumd::testing {
namespace {

int set_read_only(const char* device, int value) {
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::ioctl(fd, BLKROSET, &value);
    ::close(fd);
    return rc;
}

bool is_read_only(const char* device) {
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int state = 0;
    ::ioctl(fd, BLKROGET, &state);
    ::close(fd);
    return state != 0;
}

// An owner killed after marking its loop device read-only never clears the mark, and the kernel
// keeps it through the detach. Whoever attaches that device next for writing must still write.
TEST(LoopDevices, AWritableAttachDoesNotInheritAReadOnlyMarkLeftByAKilledOwner) {
    if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) {
        GTEST_SKIP() << "needs root and loop devices";
    }
    std::string dir = make_temp_dir("loopmark");
    std::string image = dir + "/disk.img";
    ASSERT_EQ(run_shell("truncate -s 8M '" + image + "'"), 0);
    char first[kPathSize];
    ASSERT_EQ(attach_loop_device(image.c_str(), false, false, 0, 0, first), 0);
    bool landed = false;
    // The freed number is the lowest free one and comes straight back, unless another process on
    // the machine takes it in between: then the next round marks the device it got.
    for (int round = 0; round < 10 && !landed; ++round) {
        ASSERT_EQ(set_read_only(first, 1), 0);
        int fd = ::open(first, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ioctl(fd, LOOP_CLR_FD, 0), 0);  // the killed owner's detach: the mark stays
        ::close(fd);
        char next[kPathSize];
        ASSERT_EQ(attach_loop_device(image.c_str(), false, false, 0, 0, next), 0);
        landed = std::string(next) == first;
        if (landed) {
            EXPECT_FALSE(is_read_only(next)) << next << " kept the last owner's read-only mark";
        }
        std::snprintf(first, sizeof first, "%s", next);
    }
    detach_loop_device(first);
    run_shell("rm -rf '" + dir + "'");
    if (!landed) {
        GTEST_SKIP() << "other processes kept taking the freed loop number";
    }
}

}  // namespace
}  // namespace vellumd::testing
