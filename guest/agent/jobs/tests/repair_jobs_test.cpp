// Check-and-repair jobs and their undo: ext4 through e2fsck, NTFS through ntfsmend with an undo file
// on the host share that rolls the repair back byte for byte, and the refusals.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent_harness.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// The agent sees the test's loop device as /dev/sdy, a disk the engine passed through, in session r1.
struct RepairAgent {
    // The members initialise in the order they are declared: disk reads bytes, and jobs reads
    // disk.device and fakes. Moving one of them up would hand another an uninitialised value.
    long long bytes;
    LoopDevice disk{bytes};
    // The fake ntfsmend execs the real one with its arguments unchanged, so repairs really happen
    // while calls_of(fakes) can still show the command lines the agent used.
    std::string fakes = make_fake_bin({{"ntfsmend", std::string("exec '") + NTFSMEND_PATH + "' \"$@\""}});
    JobAgent jobs;
    RepairAgent(long long size, bool with_share)
        : bytes(size), jobs({.devices = {disk.device}, .fake_bin = fakes, .with_share = with_share}) {}
    // A destructor's body runs before the members are destroyed, so the folder of fakes goes while
    // jobs still exists; no job may need a fake by then.
    ~RepairAgent() { run_shell("rm -rf '" + fakes + "'"); }
    // Without a loop device the && stops before pass_through is tried. The tests skip on false, so
    // a failed pass_through skips them as well.
    bool ready() { return !disk.device.empty() && pass_through(jobs.agent(), disk, "sdy"); }
    // Sends only the session, the kind and the device besides what the caller adds. With kind fsck
    // and nothing more this is the plain check, which needs neither repair=1 nor the expected size
    // and serial.
    Reply start(const std::string& kind, const Pairs& more) {
        Pairs pairs = {{"session", "r1"}, {"kind", kind}, {"device", "/dev/sdy"}};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return jobs.start(pairs);
    }
    // A repair names the disk it expects: a 64 MiB disk sends expect_size=67108864, with an empty
    // serial. The caller's pairs come last.
    Reply repair(const Pairs& more) {
        Pairs pairs = {{"repair", "1"}, {"expect_size", std::to_string(bytes)}, {"expect_serial", ""}};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return start("fsck", pairs);
    }
    // Sends the same expected size and serial as repair, but no repair=1; the kind alone asks for
    // the rollback.
    Reply undo(const Pairs& more) {
        Pairs pairs = {{"expect_size", std::to_string(bytes)}, {"expect_serial", ""}};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return start("undo_repair", pairs);
    }
    Status wait() { return jobs.wait("r1", 120000); }
};

// A fresh NTFS volume with its backup boot sector (the sector after the volume) zeroed.
bool damaged_ntfs(const LoopDevice& disk) {
    if (run_shell("mkntfs -q -F -Q '" + disk.device + "' >/dev/null 2>&1") != 0) return false;
    std::string boot = disk.image_bytes().substr(0, 512);
    std::uint64_t sectors = 0;
    // The 64-bit sector count of an NTFS boot sector sits at byte 0x28 and leaves out the backup
    // sector. A 64 MiB disk has 131072 sectors, the field says 131071, and seek=131071 therefore
    // clears the last one. memcpy avoids an unaligned read.
    std::memcpy(&sectors, boot.data() + 0x28, sizeof sectors);
    // The fsync makes dd return only after the zeros are written out, so the image a test reads
    // next already holds the damage.
    return run_shell("dd if=/dev/zero of='" + disk.device + "' bs=512 seek=" + std::to_string(sectors) +
                     " count=1 conv=notrunc,fsync status=none") == 0;
}

TEST(RepairJob, Ext4CheckChangesNothingAndRepairMends) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    RepairAgent a(32 * kMiB, false);
    if (!a.ready()) GTEST_SKIP() << "no loop device available";
    // Inode 2 is the root directory. A fresh one has 3 links (its name, its own dot entry and the
    // parent entry of lost+found), so a count of 7 is an error e2fsck can mend without losing
    // data.
    ASSERT_EQ(run_shell("mkfs.ext4 -q -F '" + a.disk.device + "' && debugfs -w -R 'sif <2> links_count 7' '" +
                        a.disk.device + "' >/dev/null 2>&1"),
              0);
    // Taken after the damage and before the check, so any byte the check writes shows up as a
    // difference.
    std::string damaged = a.disk.image_bytes();

    // No fstype is sent, so the job has to find the type itself; the first line of its log names
    // what it found.
    Reply check = a.start("fsck", {});
    ASSERT_EQ(check.status, 0u) << check.message();
    EXPECT_EQ(check.form()["last_output"], "check started on /dev/sdy");
    // A check leaves the undoable key out altogether, while the ext4 repair below sends it as 0.
    EXPECT_EQ(check.form().count("undoable"), 0u);
    Status checked = a.wait();
    EXPECT_EQ(checked["state"], "failed");
    EXPECT_EQ(checked["exit_code"], "4");  // errors left uncorrected
    EXPECT_EQ(checked["log_tail"].rfind("filesystem: ext4\n", 0), 0u) << checked["log_tail"];
    EXPECT_NE(checked["log_tail"].find("Inode 2 ref count is 7, should be 3.  Fix? no"), std::string::npos);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 32 MiB images, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(a.disk.image_bytes() == damaged) << "the check wrote to the volume";

    Reply repair = a.repair({});
    ASSERT_EQ(repair.status, 0u) << repair.message();
    EXPECT_EQ(repair.form()["last_output"], "repair started on /dev/sdy (not undoable)");
    EXPECT_EQ(repair.form()["undoable"], "0");
    Status repaired = a.wait();
    EXPECT_EQ(repaired["state"], "finished") << repaired["log_tail"];  // e2fsck's 1, "corrected", is success
    EXPECT_EQ(repaired["exit_code"], "0");
    EXPECT_EQ(repaired["repair"], "1");

    // The second check must finish where the first failed, which shows that the link count was
    // mended on the disk. It also covers a type given by the caller.
    ASSERT_EQ(a.start("fsck", {{"fstype", "ext4"}}).status, 0u);
    Status clean = a.wait();
    EXPECT_EQ(clean["state"], "finished") << clean["log_tail"];
}

TEST(RepairJob, NtfsRepairWritesAnUndoFileThatRestoresTheVolume) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    RepairAgent a(64 * kMiB, true);
    if (!a.ready()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(damaged_ntfs(a.disk));
    std::string damaged = a.disk.image_bytes();

    ASSERT_EQ(a.start("fsck", {}).status, 0u);
    Status checked = a.wait();
    EXPECT_EQ(checked["log_tail"].rfind("filesystem: ntfs\n", 0), 0u) << checked["log_tail"];
    // The newline at the end of the pattern ties the match to the end of the command, so nothing
    // may follow the device. The check passes -n and has no undo file.
    EXPECT_NE(calls_of(a.fakes).find("ntfsmend -n --fix-mft --rebuild-index /dev/sdy\n"), std::string::npos)
        << calls_of(a.fakes);
    EXPECT_TRUE(a.disk.image_bytes() == damaged) << "the check wrote to the volume";

    // One name for each rule: no slash, no leading dot, and the .undo ending.
    struct Refused {
        std::string name;
        std::string message;
    } refused[] = {{"a/b.undo", "invalid undo_name a/b.undo"},
                   {".hidden.undo", "invalid undo_name .hidden.undo"},
                   {"repair.txt", "invalid undo_name repair.txt"}};
    for (const Refused& r : refused) {
        Reply reply = a.repair({{"confirm_windows_closed", "1"}, {"undo_name", r.name}});
        EXPECT_EQ(reply.status, EINVAL) << r.name;
        EXPECT_EQ(reply.message(), r.message);
    }

    // Six characters is the shortest name.
    Reply repair = a.repair({{"confirm_windows_closed", "1"}, {"undo_name", "a.undo"}});
    ASSERT_EQ(repair.status, 0u) << repair.message();
    EXPECT_EQ(repair.form()["last_output"], "repair started on /dev/sdy");
    // The reply gives the path relative to the share, in the very form the undo request below has
    // to send back.
    EXPECT_EQ(repair.form()["undo_file"], "ntfs-undo/a.undo");
    EXPECT_EQ(repair.form()["undoable"], "1");
    Status repaired = a.wait();
    EXPECT_EQ(repaired["state"], "finished") << repaired["log_tail"];
    EXPECT_EQ(repaired["undo_file"], "ntfs-undo/a.undo");
    // The tool gets the path under kShare, as the agent sees it, while the test reads the same
    // file through jobs.share().
    EXPECT_NE(calls_of(a.fakes).find("ntfsmend -y --fix-mft --rebuild-index --recover-orphans --undo-file " +
                                     std::string(kShare) + "/ntfs-undo/a.undo /dev/sdy\n"),
              std::string::npos)
        << calls_of(a.fakes);
    // Without this the last comparison would prove nothing, as a repair that wrote nothing would
    // pass it too.
    EXPECT_FALSE(a.disk.image_bytes() == damaged) << "the repair changed nothing";
    std::string undo_path = a.jobs.share() + "/ntfs-undo/a.undo";
    std::string journal = read_file(undo_path);
    EXPECT_FALSE(journal.empty());

    // An undo file that exists already is never reused or truncated.
    Reply again = a.repair({{"confirm_windows_closed", "1"}, {"undo_name", "a.undo"}});
    EXPECT_EQ(again.status, EEXIST);
    EXPECT_EQ(again.message(), "undo file ntfs-undo/a.undo: File exists");
    EXPECT_TRUE(read_file(undo_path) == journal);

    // The link sits in the right folder, has a valid name and leads to a good undo file, so being
    // a link is the only reason left to refuse it.
    ASSERT_EQ(::symlink(undo_path.c_str(), (a.jobs.share() + "/ntfs-undo/link.undo").c_str()), 0);
    struct BadUndo {
        std::string file;
        std::uint32_t status;
        std::string message;
    } bad[] = {{"a.undo", EINVAL, "undo_file must be ntfs-undo/<name>.undo"},
               {"ntfs-undo/../a.undo", EINVAL, "undo_file must be ntfs-undo/<name>.undo"},
               {"ntfs-undo/none.undo", ENOENT, "no undo file ntfs-undo/none.undo"},
               {"ntfs-undo/link.undo", ENOENT, "no undo file ntfs-undo/link.undo"}};
    // The first two fail on the form of the path with EINVAL. The last two have a valid form and
    // get ENOENT, one because nothing is there and one because it is a link.
    for (const BadUndo& b : bad) {
        Reply reply = a.undo({{"undo_file", b.file}});
        EXPECT_EQ(reply.status, b.status) << b.file;
        EXPECT_EQ(reply.message(), b.message);
    }

    Reply undo = a.undo({{"undo_file", "ntfs-undo/a.undo"}});
    ASSERT_EQ(undo.status, 0u) << undo.message();
    EXPECT_EQ(undo.form()["last_output"], "rolling back the repair of /dev/sdy from ntfs-undo/a.undo");
    Status undone = a.wait();
    EXPECT_EQ(undone["state"], "finished") << undone["log_tail"];
    EXPECT_EQ(undone["kind"], "undo_repair");
    // The state to return to is the damaged one, with the backup boot sector zeroed again, not a
    // healthy volume.
    EXPECT_TRUE(a.disk.image_bytes() == damaged) << "the volume differs from before the repair";
}

TEST(RepairJob, WithoutAHostShareOnlyAnAskedForRepairWithoutUndoRuns) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    RepairAgent a(64 * kMiB, false);
    if (!a.ready()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(damaged_ntfs(a.disk));

    // Neither an undo file nor no_undo=1 is possible or given here, so the repair is refused
    // rather than run without a way back.
    Reply refused = a.repair({{"confirm_windows_closed", "1"}});
    EXPECT_EQ(refused.status, ENOTCONN);
    EXPECT_EQ(refused.message(), "no_undo: host share not mounted: the repair could not be undone");
    Reply undo = a.undo({{"undo_file", "ntfs-undo/a.undo"}});
    EXPECT_EQ(undo.status, ENOTCONN);
    EXPECT_EQ(undo.message(), "host share not mounted: the undo file cannot be read");
    // Must come before the repair below: it shows that the two refused requests left no job behind
    // in the session.
    EXPECT_EQ(a.jobs.status("r1")["state"], "idle");

    Reply repair = a.repair({{"confirm_windows_closed", "1"}, {"no_undo", "1"}});
    ASSERT_EQ(repair.status, 0u) << repair.message();
    EXPECT_EQ(repair.form()["last_output"], "repair started on /dev/sdy (not undoable)");
    EXPECT_EQ(repair.form()["undoable"], "0");
    Status repaired = a.wait();
    EXPECT_EQ(repaired["state"], "finished") << repaired["log_tail"];
    EXPECT_EQ(calls_of(a.fakes).find("--undo-file"), std::string::npos);
}

}  // namespace
}  // namespace vellumd::testing
