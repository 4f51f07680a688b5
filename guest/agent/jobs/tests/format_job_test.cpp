// Format jobs: refusals, head and tail copies on the host share, and each file system this machine
// can make, labelled as asked.
#include <cerrno>
#include <gtest/gtest.h>

#include <string>

#include "agent_harness.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// Not a whole number of MiB: the last 4 MiB are zeroed to the true end.
constexpr long long kSmallDisk = 40 * kMiB + 3072;
// XFS needs 300 MiB.
constexpr long long kLargeDisk = 320 * kMiB;

// Returns what the command prints to standard output, with the trailing newlines cut. The exit
// status is dropped and a failed popen gives an empty string, so a blkid that finds nothing shows
// up as an empty value in the comparison.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Formats /dev/sdy, the test's loop device passed through to the agent, in session f1.
struct FormatAgent {
    // Must stay declared before disk, and disk before jobs: members are initialised in this order,
    // disk is sized from bytes, and jobs is handed disk.device. Teardown runs the other way, so
    // the agent goes before its loop device.
    long long bytes;
    LoopDevice disk{bytes};
    JobAgent jobs;
    FormatAgent(bool with_share, long long size)
        : bytes(size), jobs({.devices = {disk.device}, .with_share = with_share}) {}
    // Puts the fixed fields first and the case's own after them, and returns the reply to the
    // start request without waiting for the job.
    Reply format(const Pairs& more) {
        Pairs pairs = {{"session", "f1"}, {"kind", "mkfs"}, {"device", "/dev/sdy"},
                       {"expect_size", std::to_string(bytes)}, {"expect_serial", ""}};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return jobs.start(pairs);
    }
    // Waits on f1, the session that format() names in its requests.
    Status wait() { return jobs.wait("f1", 60000); }
};

TEST(FormatJob, RefusesBadTypesLabelsAndSchemes) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FormatAgent f(false, kSmallDisk);
    if (f.disk.device.empty()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(pass_through(f.jobs.agent(), f.disk, "sdy"));
    // The labels sit one past their limits: 13 characters for XFS's 12, 34 for exFAT's 33. The
    // ext4 label is only three characters long and is refused for its backslash, with the same
    // message as a wrong length. The ZFS names are plain letters and digits, yet still refused as
    // pool names.
    struct Case {
        Pairs pairs;
        std::string message;
    } cases[] = {
        {{{"label", "x"}}, "unsupported format type (none)"},
        {{{"fstype", "vfat"}, {"label", "x"}}, "unsupported format type vfat"},
        {{{"fstype", "xfs"}, {"label", "ABCDEFGHIJKLM"}}, "invalid volume label (1-12 characters)"},
        {{{"fstype", "exfat"}, {"label", std::string(34, 'e')}}, "invalid volume label (1-33 characters)"},
        {{{"fstype", "ext4"}, {"label", "a\\b"}}, "invalid volume label (1-16 characters)"},
        {{{"fstype", "zfs"}, {"label", "logs"}}, "invalid ZFS pool name logs"},
        {{{"fstype", "zfs"}, {"label", "mirror2"}}, "invalid ZFS pool name mirror2"},
        {{{"fstype", "zfs"}, {"label", "c0pool"}}, "invalid ZFS pool name c0pool"},
        {{{"fstype", "ext4"}, {"label", "x"}, {"scheme", "apm"}}, "unsupported partition scheme apm"},
    };
    for (const Case& c : cases) {
        Reply r = f.format(c.pairs);
        EXPECT_EQ(r.status, EINVAL) << c.message;
        EXPECT_EQ(r.message(), c.message);
    }
    // None of the refusals may leave a job behind in the session.
    EXPECT_EQ(f.jobs.status("f1")["state"], "idle");
    // Built by hand because format() would send the true size. The 4096 here disagrees with the
    // disk's 41946112 bytes, which must be reported as a changed device and not as a bad argument.
    Reply changed = f.jobs.start({{"session", "f1"}, {"kind", "mkfs"}, {"device", "/dev/sdy"},
                                               {"expect_size", "4096"}, {"expect_serial", ""}, {"fstype", "ext4"},
                                               {"label", "x"}});
    EXPECT_EQ(changed.status, ESTALE);

    // Without a host share there are no copies; a UTF-8 label counts in bytes.
    Reply started = f.format({{"fstype", "ext4"}, {"label", "Fotos \xE2\x9C\x93 2024"}});
    ASSERT_EQ(started.status, 0u) << started.message();
    EXPECT_EQ(started.form()["backup"], "0");
    EXPECT_EQ(started.form()["last_output"], "formatting /dev/sdy as ext4");
    auto done = f.wait();
    EXPECT_EQ(done["state"], "finished") << done["log_tail"];
    EXPECT_EQ(done["backup"], "0");
    // Read back on the loop device itself, not through the agent. The label is 12 characters but
    // 14 bytes, as the check mark takes three, and so fits ext4's 16.
    EXPECT_EQ(output_of("blkid -p -o value -s LABEL '" + f.disk.device + "'"), "Fotos \xE2\x9C\x93 2024");
}

TEST(FormatJob, CopiesHeadAndTailAndZeroesTheTrueEnd) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FormatAgent f(true, kSmallDisk);
    if (f.disk.device.empty()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(pass_through(f.jobs.agent(), f.disk, "sdy"));
    // Random content makes a misplaced copy, or a tail that was not zeroed, show up in the
    // comparisons below. The byte count equals the disk's size, so the image keeps its length.
    ASSERT_EQ(run_shell("head -c " + std::to_string(kSmallDisk) + " /dev/urandom > '" + f.disk.image + "'"), 0);
    std::string before = f.disk.image_bytes();
    ASSERT_EQ(static_cast<long long>(before.size()), kSmallDisk);
    Reply started = f.format({{"fstype", "ext4"}, {"label", "DATA"}});
    ASSERT_EQ(started.status, 0u) << started.message();
    auto form = started.form();
    EXPECT_EQ(form["backup"], "1");
    // Rounded down to a whole sector. Here 41946112 - 4194304 = 37751808, which is already 73734
    // sectors, so the tail copy ends exactly at the end of the disk.
    long long tail_offset = (kSmallDisk - 4 * kMiB) / 512 * 512;
    EXPECT_EQ(form["backup_tail_offset"], std::to_string(tail_offset));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(form["backup_head"].rfind("format-backup/sdy-", 0), 0u) << form["backup_head"];
    EXPECT_EQ(form["backup_head"].substr(form["backup_head"].size() - 9), "-head.bin");
    auto done = f.wait();
    ASSERT_EQ(done["state"], "finished") << done["log_tail"];
    EXPECT_NE(done["log_tail"].find("saving the first 4 MiB and the last 4 MiB of /dev/sdy"), std::string::npos);
    EXPECT_EQ(done["backup_tail"], form["backup_tail"]);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_file(f.jobs.share() + "/" + form["backup_head"]) == before.substr(0, 4 * kMiB));
    EXPECT_TRUE(read_file(f.jobs.share() + "/" + form["backup_tail"]) == before.substr(tail_offset, 4 * kMiB));
    std::string after = f.disk.image_bytes();
    EXPECT_TRUE(after.substr(after.size() - 4 * kMiB) == std::string(4 * kMiB, '\0'));
}

class FormatEach : public ::testing::TestWithParam<std::string> {};

TEST_P(FormatEach, MakesTheFileSystemWithItsLabel) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string& fstype = GetParam();
    FormatAgent f(false, kLargeDisk);
    if (f.disk.device.empty()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(pass_through(f.jobs.agent(), f.disk, "sdy"));
    // Eleven characters is the longest label exFAT itself can store; the others get a short name
    // that differs by type.
    std::string label = fstype == "exfat" ? std::string(11, 'X') : "Vol-" + fstype;
    Reply started = f.format({{"fstype", fstype}, {"label", label}});
    ASSERT_EQ(started.status, 0u) << started.message();
    auto done = f.wait();
    ASSERT_EQ(done["state"], "finished") << done["log_tail"];
    EXPECT_EQ(output_of("blkid -p -o value -s TYPE '" + f.disk.device + "'"), fstype);
    EXPECT_EQ(output_of("blkid -p -o value -s LABEL '" + f.disk.device + "'"), label);
    // This kernel mounts ext4, xfs and btrfs itself and NTFS through ntfs-3g.
    std::string mount_type = fstype == "ntfs" ? "ntfs-3g" : fstype;
    // These two are checked by type and label alone.
    if (fstype == "exfat" || fstype == "f2fs") return;
    std::string dir = make_temp_dir("formatted");
    // A read-only mount shows that the file system is usable, beyond having a signature that blkid
    // knows.
    ASSERT_EQ(run_shell("mount -t " + mount_type + " -o ro '" + f.disk.device + "' '" + dir + "'"), 0);
    run_shell("umount '" + dir + "'; rm -rf '" + dir + "'");
}

// The lambda makes the file system's name the test's suffix. GoogleTest accepts only letters,
// digits and underscores there, so a new type with a dash would need another name.
INSTANTIATE_TEST_SUITE_P(FileSystems, FormatEach, ::testing::Values("ext4", "xfs", "btrfs", "ntfs", "exfat", "f2fs"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace vellumd::testing
