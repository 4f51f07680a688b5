// Relabel jobs with hostile labels: on every file system this machine can make, no label ever reaches a
// shell, and a label the tool accepts is written as given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "agent_harness.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

std::string label_of(const std::string& device) {
    std::string out;
    if (FILE* p = ::popen(("blkid -p -o value -s LABEL '" + device + "'").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Each would run "id" into the file Q of the job's folder if a shell evaluated it (12 bytes at most,
// the xfs limit; no slash, backslash or double quote, which every label refuses).
const char* const kHostileLabels[] = {"';id>Q;'", "$(id>Q)", "`id>Q`", "x;id>Q", "'|id>Q|'", "a' ;id>Q'"};

class RelabelEach : public ::testing::TestWithParam<std::string> {};

TEST_P(RelabelEach, HostileLabelsNeverReachAShell) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string& fstype = GetParam();
    long long bytes = fstype == "xfs" || fstype == "btrfs" ? 320 * kMiB : 64 * kMiB;
    LoopDevice disk(bytes);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    std::string mkfs = fstype == "ntfs" ? "mkntfs -Q -F" : fstype == "exfat" ? "mkfs.exfat" : "mkfs." + fstype + " -q";
    if (fstype == "xfs" || fstype == "btrfs") mkfs += " -f";
    if (fstype == "ext4") mkfs += " -F";
    if (fstype == "f2fs") mkfs = "mkfs.f2fs -q -f";
    ASSERT_EQ(run_shell(mkfs + " '" + disk.device + "' >/dev/null 2>&1"), 0) << mkfs;
    JobAgent jobs({.devices = {disk.device}, .with_share = false});
    ASSERT_TRUE(pass_through(jobs.agent(), disk, "sdy"));
    std::string marker = "/proc/" + std::to_string(jobs.agent().agent_pid()) + "/cwd/Q";

    for (const char* label : kHostileLabels) {
        Reply started = jobs.start({{"session", "r1"}, {"kind", "relabel"}, {"device", "/dev/sdy"},
                                    {"expect_size", std::to_string(bytes)}, {"expect_serial", ""},
                                    {"fstype", fstype}, {"label", label}});
        ASSERT_EQ(started.status, 0u) << label << ": " << started.message();
        Status done = jobs.wait("r1", 60000);
        struct stat st {};
        EXPECT_NE(::stat(marker.c_str(), &st), 0) << fstype << " ran a shell on the label " << label;
        ::unlink(marker.c_str());
        if (done["state"] == "finished") {
            EXPECT_EQ(label_of(disk.device), label) << fstype << ": " << done["log_tail"];
        }
        // Labels without white space are plain text to every tool here but exFAT's character rules.
        bool plain = std::string(label).find(' ') == std::string::npos;
        if (plain && fstype != "exfat") {
            EXPECT_EQ(done["state"], "finished") << label << ": " << done["log_tail"];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RelabelEach, ::testing::Values("ext4", "xfs", "btrfs", "ntfs", "exfat", "f2fs"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace vellumd::testing
