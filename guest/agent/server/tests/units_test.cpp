// In-process checks of the agent's codecs and utilities.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent_harness.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/files/listings.hpp"
#include "guest/agent/files/served_paths.hpp"
#include "guest/agent/jobs/imaging_maps.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "guest/agent/server/shutdown.hpp"

namespace vellumd {
namespace {

using testing::make_temp_dir;
using testing::run_shell;

TEST(RequestForm, DecodesPairsSkippingEmptyAndKeylessPieces) {
    RequestForm form;
    ASSERT_EQ(parse_request_form("a=1&&b=2&c&d=x%2", form), 3);
    EXPECT_STREQ(form.pairs[0].key, "a");
    EXPECT_STREQ(form.pairs[1].value, "2");
    EXPECT_STREQ(form.pairs[2].key, "d");
    EXPECT_STREQ(form.pairs[2].value, "x%2");
    ASSERT_EQ(parse_request_form("k=a+b%2Fc%2fd", form), 1);
    EXPECT_STREQ(form.pairs[0].value, "a b/c/d");
}

TEST(RequestForm, KeepsThirtyTwoPairsAndCutsLongValues) {
    std::string body;
    for (int i = 0; i < 33; ++i) body += "k" + std::to_string(i) + "=v&";
    RequestForm form;
    EXPECT_EQ(parse_request_form(body.c_str(), form), 32);
    std::string long_value = "v=" + std::string(5000, 'x');
    ASSERT_EQ(parse_request_form(long_value.c_str(), form), 1);
    EXPECT_EQ(std::strlen(form.pairs[0].value), 4095u);
}

TEST(ReplyText, EscapesWithUpperCaseHex) {
    ReplyBuffer buffer;
    ASSERT_TRUE(form_encode(buffer, "a b&c=\xC3\xA9"));
    EXPECT_STREQ(buffer.data, "a%20b%26c%3D%C3%A9");
}

TEST(ReplyText, FourMebibytesIsTheLimit) {
    for (std::size_t size : {kMaxTextReply, kMaxTextReply + 1}) {
        ReplyBuffer buffer;
        std::string text(size, 'x');
        ASSERT_TRUE(reply_buffer_append(buffer, text.data(), text.size()));
        GuestReply reply;
        EXPECT_EQ(take_reply_body(reply, buffer, true), size == kMaxTextReply ? 0 : EOVERFLOW);
    }
}

TEST(ParseIntClamped, Cases) {
    struct Case {
        const char* text;
        long long want;
    } cases[] = {{nullptr, 200}, {"", 200}, {"12a", 200}, {"0", 1}, {"99999", 4096}, {"-5", 1}, {"300", 300}};
    for (const auto& c : cases) EXPECT_EQ(parse_int_clamped(c.text, 200, 1, 4096), c.want) << (c.text ? c.text : "null");
}

// Long digit strings stop at 2^62 - 1 instead of overflowing.
TEST(ParseByteNumber, CapsLongDigitStrings) {
    constexpr long long kCap = (1LL << 62) - 1;
    struct Case {
        const char* text;
        bool ok;
        long long want;
    } cases[] = {{"0", true, 0},
                 {"4096", true, 4096},
                 {"4611686018427387903", true, kCap},
                 {"4611686018427387904", true, kCap},
                 {"9223372036854775807", true, kCap},
                 {"18446744073709551615", true, kCap},
                 {"999999999999999999999999999999", true, kCap},
                 {"", false, 0},
                 {"-1", false, 0},
                 {"12abc", false, 0}};
    for (const auto& c : cases) {
        long long value = 0;
        EXPECT_EQ(parse_byte_number(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.want) << c.text;
        }
    }
}

TEST(Validators, LabelsSizesSessionsShares) {
    EXPECT_TRUE(valid_volume_label("Data \xC3\xA9", 32));
    EXPECT_FALSE(valid_volume_label("a/b", 32));
    EXPECT_FALSE(valid_volume_label("", 32));
    EXPECT_TRUE(valid_size_suffix("64KiB"));
    EXPECT_FALSE(valid_size_suffix("KiB"));
    EXPECT_FALSE(valid_size_suffix("64KiBs"));
    EXPECT_TRUE(valid_session_id(std::string(31, 'a').c_str()));
    EXPECT_FALSE(valid_session_id(std::string(32, 'a').c_str()));
    EXPECT_FALSE(valid_session_id("d.1"));
    EXPECT_TRUE(valid_share_name(std::string(64, 's').c_str()));
    EXPECT_FALSE(valid_share_name(std::string(65, 's').c_str()));
    EXPECT_FALSE(valid_share_name(".hidden"));
}

TEST(PartitionRelation, FollowsTheDigitRule) {
    EXPECT_TRUE(device_belongs_to("/dev/sdb1", "/dev/sdb"));
    EXPECT_TRUE(device_belongs_to("/dev/nbd1p2", "/dev/nbd1"));
    EXPECT_FALSE(device_belongs_to("/dev/nbd10", "/dev/nbd1"));
    EXPECT_FALSE(device_belongs_to("/dev/sdc", "/dev/sdb"));
    EXPECT_FALSE(device_belongs_to("/dev/sdba", "/dev/sdb"));
}

// Connection threads block the stop signals; a tool started from one must still hear a cancel.
TEST(CommandRunner, ToolsStartWithNoSignalBlocked) {
    sigset_t stop;
    sigset_t saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &saved), 0);
    const char* blocked[] = {"grep", "^SigBlk", "/proc/self/status", nullptr};
    char out[128];
    int rc = run_command(blocked, nullptr, 0, 0, out, sizeof out);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(out, "SigBlk:\t0000000000000000");
}

TEST(CommandRunner, ResultsOfToolsThatFailDieOrHang) {
    char out[64];
    const char* missing[] = {"no-such-tool-kv", nullptr};
    EXPECT_EQ(run_command(missing, nullptr, 0, 0, out, sizeof out), 127);
    EXPECT_STREQ(out, "execvp(no-such-tool-kv) failed: No such file or directory");

    const char* segv[] = {"sh", "-c", "kill -SEGV $$", nullptr};
    EXPECT_EQ(run_command(segv, nullptr, 0, 0, out, sizeof out), 139);
    EXPECT_STREQ(out, "terminated by signal 11");

    const char* chatty[] = {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; printf '\\n\\n\\n'", nullptr};
    EXPECT_EQ(run_command(chatty, nullptr, 0, 0, out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), sizeof out - 1);

    const char* blank[] = {"printf", "done\\n\\n\\n", nullptr};
    EXPECT_EQ(run_command(blank, nullptr, 0, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "done");

    const char* echo_input[] = {"cat", nullptr};
    EXPECT_EQ(run_command(echo_input, "key", 3, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "key");

    const char* sleeper[] = {"sleep", "10", nullptr};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command(sleeper, nullptr, 0, 100, out, sizeof out), 110);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_STREQ(out, "sleep: no answer within 100 ms, killed");
    // The killed tool is reaped, not left as a zombie.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(ImagingMapWhole, ParsesTheStatusLineAndTheBlocksCoverTheDevice) {
    // The tool's own map of a 4 MiB device, in the form it writes.
    const std::string written =
        "# Mapfile. Created by the imaging tool\n# current_pos  current_status  current_pass\n"
        "0x00200000     ?               1\n#      pos        size  status\n"
        "0x00000000  0x00200000  +\n0x00200000  0x00010000  -\n0x00210000  0x001F0000  ?\n";
    const long long device = 4 << 20;
    struct Case {
        const char* what;
        std::string text;
        bool whole;
    } cases[] = {
        {"as written", written, true},
        {"decimal, blank lines, comments and CRLF",
         "\r\n# c\r\n  2097152 * 2\r\n\r\n0 2097152 +\r\n2097152 2097152 /\r\n", true},
        {"without the last newline", written.substr(0, written.size() - 1), true},
        {"cut inside the last block line", written.substr(0, written.size() - 3), false},
        {"cut after a whole block line", written.substr(0, written.find("0x00210000")), false},
        {"cut inside the status line", written.substr(0, written.find("     ?")), false},
        {"empty", "", false},
        {"only comments", "# Mapfile\n", false},
        {"no blocks", "0x0 ? 1\n", false},
        {"a gap", "0 + 1\n0 1048576 +\n2097152 2097152 ?\n", false},
        {"an overlap", "0 + 1\n0 3145728 +\n2097152 2097152 ?\n", false},
        {"beyond the device", "0 + 1\n0 4194304 +\n4194304 512 ?\n", false},
        {"a state outside the five", "0 + 1\n0 4194304 x\n", false},
        {"a block size of zero", "0 + 1\n0 0 ?\n0 4194304 +\n", false},
        {"a negative size", "0 + 1\n0 -1 ?\n", false},
        {"a number with junk after it", "0 + 1\n0 4194304q +\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imaging_map_is_whole(c.text, device), c.whole) << c.what;
    }
    EXPECT_FALSE(imaging_map_is_whole(written, device + 512));
}

TEST(RunDirUtilities, Cases) {
    std::string dir = make_temp_dir("rundir");
    EXPECT_EQ(make_dirs((dir + "/a/b").c_str()), 0);
    EXPECT_EQ(make_dirs((dir + "/a/b").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(make_dirs((dir + "/" + std::string(1030, 'x')).c_str()), ENAMETOOLONG);
    EXPECT_EQ(make_dirs(""), EINVAL);
    char joined[kPathSize], joined2[kPathSize];
    EXPECT_EQ(join_path(joined, "/run/x", "y"), 0);
    EXPECT_EQ(join_path(joined2, "/run/x/", "y"), 0);
    EXPECT_STREQ(joined, joined2);
    char name[kPathSize];
    base_name("plain", name);
    EXPECT_STREQ(name, "plain");
    base_name("", name);
    EXPECT_STREQ(name, "");
    char attr[64];
    EXPECT_EQ(read_block_attr("no-such-device-kv", "serial", attr, sizeof attr), ENOENT);
    EXPECT_STREQ(attr, "");
    ASSERT_EQ(::symlink("/etc", (dir + "/a/link").c_str()), 0);
    EXPECT_EQ(remove_path_tree((dir + "/a").c_str()), 0);
    EXPECT_EQ(::stat("/etc/hostname", &st) == 0 || ::stat("/etc", &st) == 0, true);
    run_shell("rm -rf '" + dir + "'");
}

// The Windows attribute is read per name below the listed directory; a volume mounted on an entry
// is not entered, so its root's attribute is not reported for the mount point.
TEST(EntryRecords, AttributeOfItemsButNotOfMountPoints) {
    std::string reason = testing::agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("xattr");
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::string inner = dir + "/m";
    ::mkdir((dir + "/d").c_str(), 0755);
    ::mkdir(inner.c_str(), 0755);
    ::close(::open((dir + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(::open((dir + "/plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    bool mounted = ::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") == 0;
    auto set = [](const std::string& path, const std::string& text) {
        return ::setxattr(path.c_str(), "user.kestrelvane.dos", text.data(), text.size(), 0) == 0;
    };
    bool ok = set(dir + "/f", "attrs=33&btime=1700000000") && set(dir + "/d", "attrs=16") && set(inner, "attrs=2");
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto record = [&](const char* name) {
        EntryStatus status;
        ReplyBuffer buffer;
        if (entry_status_at(dirfd, name, status) != 0 || !append_entry_fields(buffer, name, name, status, dirfd, name)) {
            return std::string("failed");
        }
        return std::string(buffer.data, buffer.length);
    };
    std::string f = record("f"), d = record("d"), plain = record("plain"), m = record("m");
    ::close(dirfd);
    if (mounted) ::umount2(inner.c_str(), MNT_DETACH);
    ::umount2(dir.c_str(), MNT_DETACH);
    run_shell("rm -rf '" + dir + "'");
    ASSERT_TRUE(mounted && ok) << "tmpfs with user attributes is needed";
    EXPECT_NE(f.find("&btime=1700000000&dos_attrs=33\n"), std::string::npos) << f;
    EXPECT_NE(d.find("&dos_attrs=16\n"), std::string::npos) << d;
    EXPECT_EQ(plain.find("dos_attrs"), std::string::npos) << plain;
    EXPECT_EQ(m.find("dos_attrs"), std::string::npos) << m;
}

TEST(RealpathAllowMissing, ResolvesTheExistingPrefix) {
    std::string dir = make_temp_dir("realpath");
    char out[kPathSize];
    ASSERT_EQ(realpath_allow_missing((dir + "/new/dir").c_str(), out), 0);
    EXPECT_EQ(std::string(out), dir + "/new/dir");
    EXPECT_EQ(realpath_allow_missing((dir + "/new/../x").c_str(), out), EACCES);
    ASSERT_EQ(::symlink("/", (dir + "/up").c_str()), 0);
    ASSERT_EQ(realpath_allow_missing((dir + "/up/missing-kv").c_str(), out), 0);
    EXPECT_STREQ(out, "/missing-kv");
    run_shell("rm -rf '" + dir + "'");
}

TEST(AgentLog, CappedToItsLastMebibyteBehindAMarker) {
    std::string dir = make_temp_dir("log");
    std::string path = dir + "/agent.log";
    std::string data(8 * 1024 * 1024 + 1, 'a');
    data.replace(data.size() - 1024 * 1024, 1024 * 1024, std::string(1024 * 1024, 'z'));
    testing::write_file(path, data);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    cap_agent_log(fd, 8 * 1024 * 1024, 1024 * 1024);
    ::close(fd);
    std::string after = testing::read_file(path);
    EXPECT_EQ(after, "[log truncated: older lines dropped]\n" + std::string(1024 * 1024, 'z'));
    run_shell("rm -rf '" + dir + "'");
}

TEST(JobBusy, ARunningJobClaimsItsDiskAndPartitions) {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    SessionJob saved = session_less_job;
    session_less_job.pid = child;
    session_less_job.finished = 0;
    std::snprintf(session_less_job.device, sizeof session_less_job.device, "/dev/sdb1");
    EXPECT_TRUE(path_used_by_job("/dev/sdb"));
    EXPECT_TRUE(path_used_by_job("/dev/sdb1"));
    EXPECT_FALSE(path_used_by_job("/dev/sdb2"));
    EXPECT_FALSE(path_used_by_job(""));
    std::snprintf(session_less_job.device, sizeof session_less_job.device, "/dev/nbd1");
    EXPECT_TRUE(path_used_by_job("/dev/nbd1p2"));
    EXPECT_FALSE(path_used_by_job("/dev/nbd10"));
    ::kill(child, SIGKILL);
    for (int i = 0; i < 100 && job_running(session_less_job); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        job_reaper(session_less_job);
    }
    EXPECT_EQ(session_less_job.exit_code, 137);
    EXPECT_FALSE(path_used_by_job("/dev/nbd1"));
    session_less_job = saved;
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
    std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (fakes + ":" + old_path).c_str(), 1);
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
    int read_only = -1;
    if (fd >= 0) ::ioctl(fd, BLKROGET, &read_only);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(read_only, 0);

    session_table[0] = saved;
    ::setenv("PATH", old_path.c_str(), 1);
    run_shell("blockdev --setrw " + device + "; losetup -d " + device + "; rm -rf '" + dir + "' '" + fakes + "'");
}

}  // namespace
}  // namespace vellumd
