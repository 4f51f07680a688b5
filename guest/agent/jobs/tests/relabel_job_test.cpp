// Relabel jobs with hostile labels: on every file system this machine can make, no label ever reaches a
// shell or a tool's options, a label the tool accepts is written as given, and a job that reports
// "finished" wrote it.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent_harness.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

std::string probe(const std::string& device, const char* tag) {
    std::string out;
    if (FILE* p = ::popen(("blkid -p -o value -s " + std::string(tag) + " '" + device + "'").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string label_of(const std::string& device) { return probe(device, "LABEL"); }

// Each would run "id" into the file Q of the job's folder if a shell evaluated it (12 bytes at most,
// the xfs limit; no slash, backslash or double quote, which every label refuses).
const char* const kHostileLabels[] = {"';id>Q;'", "$(id>Q)", "`id>Q`", "x;id>Q", "'|id>Q|'", "a' ;id>Q'"};

// Words the label tools know as options; "--new-serial" gave an NTFS volume a new serial number.
const char* const kOptionLabels[] = {"--new-serial", "-n", "-v", "-f", "-V", "-h", "--"};

// A volume of the test's file system on a loop device the engine passed through as sdy.
class RelabelEach : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string reason = agent_skip_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const std::string& fstype = GetParam();
        bytes_ = fstype == "xfs" || fstype == "btrfs" ? 320 * kMiB : 64 * kMiB;
        disk_ = std::make_unique<LoopDevice>(bytes_);
        if (disk_->device.empty()) GTEST_SKIP() << "no loop device available";
        std::string mkfs =
            fstype == "ntfs" ? "mkntfs -Q -F" : fstype == "exfat" ? "mkfs.exfat" : "mkfs." + fstype + " -q";
        if (fstype == "xfs" || fstype == "btrfs") mkfs += " -f";
        if (fstype == "ext4") mkfs += " -F";
        if (fstype == "f2fs") mkfs = "mkfs.f2fs -q -f";
        ASSERT_EQ(run_shell(mkfs + " '" + disk_->device + "' >/dev/null 2>&1"), 0) << mkfs;
        jobs_ = std::make_unique<JobAgent>(JobAgentOptions{.devices = {disk_->device}, .with_share = false});
        ASSERT_TRUE(pass_through(jobs_->agent(), *disk_, "sdy"));
    }

    Reply start(const std::string& fstype, const std::string& label) {
        return jobs_->start({{"session", "r1"}, {"kind", "relabel"}, {"device", "/dev/sdy"},
                             {"expect_size", std::to_string(bytes_)}, {"expect_serial", ""}, {"fstype", fstype},
                             {"label", label}});
    }

    long long bytes_ = 0;
    std::unique_ptr<LoopDevice> disk_;
    std::unique_ptr<JobAgent> jobs_;
};

TEST_P(RelabelEach, HostileLabelsNeverReachAShell) {
    const std::string& fstype = GetParam();
    std::string marker = "/proc/" + std::to_string(jobs_->agent().agent_pid()) + "/cwd/Q";

    for (const char* label : kHostileLabels) {
        Reply started = start(fstype, label);
        ASSERT_EQ(started.status, 0u) << label << ": " << started.message();
        Status done = jobs_->wait("r1", 60000);
        struct stat st {};
        EXPECT_NE(::stat(marker.c_str(), &st), 0) << fstype << " ran a shell on the label " << label;
        ::unlink(marker.c_str());
        if (done["state"] == "finished") {
            EXPECT_EQ(label_of(disk_->device), label) << fstype << ": " << done["log_tail"];
        }
        // Labels without white space are plain text to every tool here (xfs_db splits its command at blanks).
        if (std::string(label).find(' ') == std::string::npos) {
            EXPECT_EQ(done["state"], "finished") << fstype << " " << label << ": " << done["log_tail"];
        }
    }
}

// Where the tool can take it as data the label is written; where it cannot (ntfslabel) the label is
// refused, and a job whose type is found on the disk fails with the volume untouched.
TEST_P(RelabelEach, OptionLikeLabelsAreDataOrRefused) {
    const std::string& fstype = GetParam();
    for (const char* label : kOptionLabels) {
        // ntfslabel takes every one as an option; xfs_db's label command takes "--" as "clear".
        bool refused = fstype == "ntfs" || (fstype == "xfs" && std::string(label) == "--");
        for (const std::string& given : {fstype, std::string("auto")}) {
            std::string before = label_of(disk_->device);
            std::string serial = probe(disk_->device, "UUID");
            Reply started = start(given, label);
            if (refused && given != "auto") {
                EXPECT_EQ(started.status, EINVAL) << label;
                EXPECT_EQ(started.message(), fstype == "xfs" ? "invalid volume label (1-12 characters)"
                                                             : "invalid volume label (1-32 characters)")
                    << label;
                continue;
            }
            ASSERT_EQ(started.status, 0u) << label << ": " << started.message();
            Status done = jobs_->wait("r1", 60000);
            // exFAT labels hold at most 11 characters; exfatlabel refuses a longer one.
            bool fits = fstype != "exfat" || std::string(label).size() <= 11;
            if (refused || !fits) {
                EXPECT_EQ(done["state"], "failed") << given << " " << label << ": " << done["log_tail"];
                EXPECT_EQ(label_of(disk_->device), before) << given << " " << label;
            } else {
                EXPECT_EQ(done["state"], "finished") << given << " " << label << ": " << done["log_tail"];
                EXPECT_EQ(label_of(disk_->device), label) << given << ": " << done["log_tail"];
            }
            EXPECT_EQ(probe(disk_->device, "UUID"), serial) << given << " " << label;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RelabelEach, ::testing::Values("ext4", "xfs", "btrfs", "ntfs", "exfat", "f2fs"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace vellumd::testing
