// In-process checks of the server folder: the agent log's cap and the shutdown teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_harness.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/server/shutdown.hpp"

namespace vellumd {
namespace {

using testing::make_temp_dir;
using testing::run_shell;

// The input is 8 MiB plus one byte, so it passes the limit by the smallest possible amount. The
// file is read back by path after the cap worked on the descriptor, so the result has to land in
// that same file.
TEST(AgentLog, CappedToItsLastMebibyteBehindAMarker) {
    std::string dir = make_temp_dir("log");
    std::string path = dir + "/agent.log";
    std::string data(8 * 1024 * 1024 + 1, 'a');
    // The last mebibyte is 'z' and the rest 'a', so a tail cut one byte too early or too late
    // shows up in the comparison.
    data.replace(data.size() - 1024 * 1024, 1024 * 1024, std::string(1024 * 1024, 'z'));
    testing::write_file(path, data);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    cap_agent_log(fd, 8 * 1024 * 1024, 1024 * 1024);
    ::close(fd);
    std::string after = testing::read_file(path);
    EXPECT_EQ(after, "[log truncated: older lines dropped]\n" + std::string(1024 * 1024, 'z'));
    run_shell("rm -rf '" + dir + "'");
}

// Each session gives back what it took from the guest: its ZFS pool is exported and the device it
// marked read-only is writable again.
TEST(ShutdownTeardown, ExportsSessionPoolsAndResetsReadOnlyMarks) {
    if (!testing::have_root()) GTEST_SKIP() << "needs root for a loop device";
    std::string dir = make_temp_dir("teardown");
    std::string fakes = testing::make_fake_bin({{"zpool", "[ \"$1\" = list ] && exit 1; exit 0"}});
    std::string device;
    if (run_shell("truncate -s 1M '" + dir + "/disk'") == 0) {
        FILE* p = ::popen(("losetup -f --show '" + dir + "/disk' 2>/dev/null").c_str(), "r");
        char line[128] = "";
        if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) device = line;
        if (p != nullptr) ::pclose(p);
        while (!device.empty() && device.back() == '\n') device.pop_back();
    }
    if (device.empty()) {
        run_shell("rm -rf '" + dir + "' '" + fakes + "'");
        GTEST_SKIP() << "no loop device available";
    }
    run_shell("blockdev --setro " + device);
    // The value is copied into a string because setenv can invalidate the pointer getenv returned.
    std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (fakes + ":" + old_path).c_str(), 1);
    // The table is global, so slot 0 is saved here and put back at the end. The reference s lets
    // the checks below see what the teardown wrote.
    DriveSession saved = session_table[0];
    DriveSession& s = session_table[0];
    std::memset(&s, 0, sizeof s);
    s.in_use = 1;
    std::snprintf(s.id, sizeof s.id, "t1");
    std::snprintf(s.zfs_pool, sizeof s.zfs_pool, "kvtank");
    std::snprintf(s.readonly_marked_device, sizeof s.readonly_marked_device, "%s", device.c_str());

    shutdown_teardown(true);

    EXPECT_NE(testing::read_file(fakes + "/calls.log").find("zpool export kvtank"), std::string::npos);
    EXPECT_STREQ(s.zfs_pool, "");
    EXPECT_STREQ(s.readonly_marked_device, "");
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    // Starting at -1 makes a failed open or ioctl fail the check, since just a real answer can
    // give 0.
    int read_only = -1;
    if (fd >= 0) ::ioctl(fd, BLKROGET, &read_only);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(read_only, 0);

    session_table[0] = saved;
    ::setenv("PATH", old_path.c_str(), 1);
    // The device is made writable again here as well, so a failed teardown leaves no read-only
    // mark behind.
    run_shell("blockdev --setrw " + device + "; losetup -d " + device + "; rm -rf '" + dir + "' '" + fakes + "'");
}

}  // namespace
}  // namespace vellumd
