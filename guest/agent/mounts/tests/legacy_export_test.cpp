// The legacy form of mountExport and unmountExport: the rescue road's read-only volume shown at
// its target, and every refusal before anything is mounted.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent_harness.hpp"
#include "mount_fixtures.hpp"
#include "nbd_test_server.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// Drives an agent process over its guest protocol against volumes made on the spot, sending
// mountExport and unmountExport with a target and then listing or reading through that target.
// Images are built and hashed first; an inner scope then holds the loop devices or the served
// disk, the agent and the client, and the images are hashed again once these are torn down. A
// differing hash therefore means that something in between wrote to the volume. ExportAgent
// supplies images and agent options and outlives that scope, because its destructor deletes the
// files the devices are backed by.
constexpr auto kMount = static_cast<std::uint16_t>(qvproto::GuestOp::mountExport);
constexpr auto kUnmount = static_cast<std::uint16_t>(qvproto::GuestOp::unmountExport);
constexpr auto kListDetailed = static_cast<std::uint16_t>(qvproto::GuestOp::listDirectoryDetailed);
constexpr auto kReadFile = static_cast<std::uint16_t>(qvproto::GuestOp::readFile);
constexpr const char* kRescuePrefix = "/run/kestrelvane/rescue/";
constexpr const char* kTarget = "/run/kestrelvane/rescue/case1";

struct ExportAgent {
    std::string dir = make_temp_dir("export");
    std::string fakes = make_fake_bin(storage_fakes());
    ~ExportAgent() { run_shell("rm -rf '" + dir + "' '" + fakes + "'"); }
    // Fills a directory with a known tree and has it packed into a volume image of the given type
    // and label. Returns the image path, or an empty string when the image could not be made;
    // callers assert on that, since a gtest ASSERT cannot be used in a function that returns a
    // value.
    std::string image(const std::string& name, const std::string& fstype, const std::string& label) {
        std::string content = dir + "/" + name + "-files";
        // The top level gets a directory, a regular file and a symbolic link, so a listing can be
        // checked for different kinds of entry. printf adds no newline, so note.txt holds exactly
        // the 12 bytes that the read checks compare with.
        run_shell("mkdir -p '" + content + "/docs' && printf 'hello rescue' > '" + content + "/docs/note.txt' && "
                  "printf 'top' > '" + content + "/top.txt' && ln -s docs/note.txt '" + content + "/link'");
        std::string path = dir + "/" + name + ".img";
        return make_volume_image(path, fstype, 32, label, content) ? path : "";
    }
    AgentOptions options(const std::vector<std::string>& devices) { return agent_with(fakes, devices); }
};

// Turns a detailed listing into a map from entry name to type. A record without a name is passed
// over, a repeated name keeps its last type, and a record without a type gets an empty one.
std::map<std::string, std::string> names_of(const Reply& listing) {
    std::map<std::string, std::string> out;
    for (auto& record : listing.records()) {
        if (record.count("name") != 0) out[record["name"]] = record["type"];
    }
    return out;
}

TEST(LegacyExport, ReadOnlyVolumeListsThroughItsTargetAndTheImageStaysUnchanged) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ExportAgent s;
    std::string image = s.image("vol", "ext4", "rescue_ext");
    ASSERT_FALSE(image.empty());
    std::string before = sha256_of(image);
    {
        TestLoop loop(image);
        ASSERT_TRUE(loop.ok());
        AgentProcess agent(s.options({loop.path()}));
        GuestClient c = agent.connect();

        // fstype is sent empty, yet the reply names ext4: the type then comes from the volume
        // itself.
        Reply mounted = c.call(kMount, {{"access", "ro"}, {"device", loop.path()}, {"exposure", "preview"},
                                        {"fstype", ""}, {"options", "ro"}, {"target", kTarget}});
        ASSERT_EQ(mounted.status, 0u) << mounted.message() << agent.log();
        auto form = mounted.form();
        EXPECT_EQ(form["message"], "export mounted");
        // The brackets at the end repeat the requested options and exposure. Here ro and preview
        // give (ro, preview); later requests that send neither get (defaults, preview).
        EXPECT_EQ(form["last_output"], "mounted " + loop.path() + " (ext4) read-only on " + kTarget +
                                           " via synthetic export root (ro, preview)");
        EXPECT_EQ(form["last_label"], "rescue_ext");
        EXPECT_EQ(form["last_fstype"], "ext4");
        EXPECT_EQ(form["last_target"], kTarget);
        EXPECT_EQ(form["export_readonly_fallback"], "0");
        EXPECT_TRUE(loop.read_only()) << "the device is marked read-only while mounted";

        Reply root = c.call(kListDetailed, {{"path", kTarget}});
        ASSERT_EQ(root.status, 0u) << root.message();
        auto names = names_of(root);
        EXPECT_EQ(names["docs"], "directory");
        EXPECT_EQ(names["top.txt"], "regular");
        EXPECT_EQ(names.count("link"), 1u);
        Reply inner = c.call(kListDetailed, {{"path", std::string(kTarget) + "/docs"}});
        EXPECT_EQ(names_of(inner).count("note.txt"), 1u) << inner.body;
        Reply data = c.call(kReadFile, {{"length", "4096"}, {"path", std::string(kTarget) + "/docs/note.txt"}});
        ASSERT_EQ(data.status, 0u) << data.message();
        EXPECT_EQ(data.body, "hello rescue");

        Reply unmounted = c.call(kUnmount, {{"target", kTarget}});
        ASSERT_EQ(unmounted.status, 0u) << unmounted.message();
        EXPECT_EQ(unmounted.form()["message"], "export unmounted");
        EXPECT_EQ(unmounted.form()["last_output"], std::string("unmounted ") + kTarget);
        EXPECT_EQ(unmounted.form()["last_target"], "");
        EXPECT_FALSE(loop.read_only()) << "the read-only mark goes with the mount";
        // Once the export is gone, its target is refused with EACCES instead of being listed as an
        // empty or missing directory.
        EXPECT_EQ(c.call(kListDetailed, {{"path", std::string(kTarget) + "/docs"}}).status, EACCES);
    }
    EXPECT_EQ(sha256_of(image), before) << "a read-only mount wrote to the volume";
}

// Mount points the agent holds below its run directory and /export.
std::string agent_mounts(const AgentProcess& agent) {
    std::string out;
    // The agent's own mountinfo is read, because the kernel shows there the mount namespace of
    // that process, which need not be the one this test runs in.
    std::string info = read_file("/proc/" + std::to_string(agent.agent_pid()) + "/mountinfo");
    std::size_t start = 0;
    while (start < info.size()) {
        std::size_t end = info.find('\n', start);
        if (end == std::string::npos) end = info.size();
        std::string line = info.substr(start, end - start);
        // The leading space ties each pattern to the start of a field, so a longer path that
        // merely contains it does not match. export-source must also end there, while the rescue
        // and /export patterns take in the mounts below them. Whole lines are kept, so an empty
        // result means that none matched.
        if (line.find(" /run/kestrelvane/export-source ") != std::string::npos ||
            line.find(" /run/kestrelvane/rescue/") != std::string::npos || line.find(" /export") != std::string::npos) {
            out += line + "\n";
        }
        start = end + 1;
    }
    return out;
}

TEST(LegacyExport, BadRequestsAreRefusedAndNothingIsMounted) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ExportAgent s;
    std::string fat = s.dir + "/fat.img";
    // -C creates the file itself, with 8192 blocks of 1024 bytes, that is 8 MiB.
    ASSERT_EQ(run_shell("mkfs.vfat -C '" + fat + "' 8192 >/dev/null"), 0);
    std::string before = sha256_of(fat);
    {
        TestLoop loop(fat);
        ASSERT_TRUE(loop.ok());
        AgentProcess agent(s.options({loop.path()}));
        GuestClient c = agent.connect();
        // 201 characters after the prefix is one more than the 200 an export name may have, so the
        // length alone gets this target refused.
        std::string long_name = std::string(kRescuePrefix) + std::string(201, 'n');
        struct Bad {
            std::vector<std::pair<std::string, std::string>> keys;
            std::uint32_t status;
            std::string message;
        };
        // /export/../etc starts like an allowed target but has a .. component; "ro, rw" fails on
        // its space and "ro,noload\nrw" on its newline. The vfat row names no type and has nothing
        // wrong in its keys, so it gets as far as the mount itself and comes back with ENODEV.
        const Bad bad[] = {
            {{{"device", loop.path()}}, EINVAL, "mount_export requires target"},
            {{{"device", loop.path()}, {"target", "/export/../etc"}}, EINVAL,
             "mount_export target /export/../etc is not allowed"},
            {{{"device", loop.path()}, {"target", std::string(kRescuePrefix) + "a/../../../etc"}}, EINVAL,
             "mount_export target /run/kestrelvane/rescue/a/../../../etc is not allowed"},
            {{{"device", loop.path()}, {"target", long_name}}, EINVAL, "mount_export target " + long_name + " is not allowed"},
            {{{"access", "rw"}, {"device", loop.path()}, {"target", kTarget}}, EROFS,
             "a drive is mounted read-write only through a session"},
            {{{"device", loop.path()}, {"exposure", "smb"}, {"target", kTarget}}, EINVAL, "unsupported exposure smb"},
            {{{"device", loop.path()}, {"options", "ro, rw"}, {"target", kTarget}}, EINVAL,
             "invalid mount options: Invalid argument"},
            {{{"device", loop.path()}, {"options", "ro,noload\nrw"}, {"target", kTarget}}, EINVAL,
             "invalid mount options: Invalid argument"},
            // No driver for the file system in this kernel.
            {{{"device", loop.path()}, {"target", kTarget}}, ENODEV,
             "mount " + loop.path() + " (vfat) failed: No such device"},
            {{{"device", loop.path()}, {"fstype", "zfs"}, {"target", kTarget}}, ENOENT,
             "no imported zfs dataset " + loop.path()},
        };
        for (const Bad& b : bad) {
            Reply r = c.call(kMount, b.keys);
            EXPECT_EQ(r.status, b.status) << b.message;
            EXPECT_EQ(r.message(), b.message);
        }
        // Checked once after the loop: anything that one of the rows left mounted would still be
        // listed.
        EXPECT_EQ(agent_mounts(agent), "");
        EXPECT_FALSE(loop.read_only()) << "a failed mount gives the device back writable";
        // With nothing exported, an unmount has to name its target; later tests leave the target
        // out while an export is up, and that succeeds.
        Reply none = c.call(kUnmount);
        EXPECT_EQ(none.status, EINVAL);
        EXPECT_EQ(none.message(), "unmount_export requires target");
        EXPECT_EQ(c.call(kUnmount, {{"target", "/etc"}}).message(), "unmount_export target /etc is not allowed");
    }
    {
        AgentProcess bare(s.options({}));
        GuestClient c = bare.connect();
        Reply unknown = c.call(kMount, {{"device", "/dev/nope"}, {"fstype", "ext4"}, {"target", kTarget}});
        EXPECT_EQ(unknown.status, ENOENT);
        EXPECT_EQ(unknown.message(), "unable to resolve export device from /dev/nope: No such file or directory");
        EXPECT_EQ(agent_mounts(bare), "");
    }
    EXPECT_EQ(sha256_of(fat), before);
}

TEST(LegacyExport, DirtyJournalOddEntriesAndASecondExport) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ExportAgent s;
    std::string first = s.image("dirty", "ext4", "dirty_ext");
    std::string second = s.image("clean", "ext4", "clean_ext");
    ASSERT_FALSE(first.empty() || second.empty());
    // A journal that needs replay, and a FIFO at the top level.
    ASSERT_EQ(run_shell("debugfs -w -R 'feature needs_recovery' '" + first + "' >/dev/null 2>&1 && "
                        "debugfs -w -R 'mknod pipe p' '" + first + "' >/dev/null 2>&1"),
              0);
    // Taken after the debugfs edits, which themselves change the first image.
    std::string hashes[2] = {sha256_of(first), sha256_of(second)};
    {
        TestLoop a(first);
        TestLoop b(second);
        ASSERT_TRUE(a.ok() && b.ok());
        AgentProcess agent(s.options({a.path(), b.path()}));
        GuestClient c = agent.connect();
        Reply dirty = c.call(kMount, {{"device", a.path()}, {"target", kTarget}});
        ASSERT_EQ(dirty.status, 0u) << dirty.message() << agent.log();
        auto form = dirty.form();
        // Notes are joined to the text with semicolons: first the skipped journal, then the count
        // of top-level entries that could not be shown, with name and error. The FIFO is such an
        // entry, and the mount still succeeds without it.
        EXPECT_EQ(form["last_output"], "mounted " + a.path() + " (ext4) read-only on " + kTarget +
                                           " via synthetic export root (defaults, preview); journal not replayed; "
                                           "1 unreadable top-level entries (pipe: Operation not supported)");
        EXPECT_EQ(form["journal_skipped"], "1");
        EXPECT_NE(agent.log().find("populate: skipping /run/kestrelvane/export-source/pipe: Operation not supported"),
                  std::string::npos);
        EXPECT_EQ(names_of(c.call(kListDetailed, {{"path", kTarget}})).count("top.txt"), 1u);

        // The second export takes the first one down, so nothing of it keeps its device busy.
        std::string other = std::string(kRescuePrefix) + "case2";
        Reply again = c.call(kMount, {{"device", b.path()}, {"target", other}});
        ASSERT_EQ(again.status, 0u) << again.message();
        EXPECT_EQ(again.form()["last_label"], "clean_ext");
        // count() tells a missing key from an empty one; a lookup with [] would give an empty
        // string for both.
        EXPECT_EQ(again.form().count("journal_skipped"), 0u);
        std::string mounts = agent_mounts(agent);
        EXPECT_EQ(mounts.find(kTarget), std::string::npos) << mounts;
        // docs has a mount line of its own, so a top-level directory is mounted separately below
        // the target. The search for kTarget above would also find such lines of the first export.
        EXPECT_NE(mounts.find(other + "/docs"), std::string::npos) << mounts;
        EXPECT_FALSE(a.read_only());
        // Without O_CREAT, O_EXCL on a block device fails with EBUSY while the device is mounted
        // or otherwise claimed, so a successful open shows that the first volume has been let go.
        int exclusive = ::open(a.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        EXPECT_GE(exclusive, 0) << "the first volume is still held";
        if (exclusive >= 0) ::close(exclusive);
        EXPECT_EQ(c.call(kListDetailed, {{"path", kTarget}}).status, EACCES);

        // No target is given: the export that is up is taken down, and the reply names it.
        Reply down = c.call(kUnmount);
        ASSERT_EQ(down.status, 0u) << down.message();
        EXPECT_EQ(down.form()["last_output"], "unmounted " + other);
        EXPECT_EQ(agent_mounts(agent), "");
    }
    EXPECT_EQ(sha256_of(first), hashes[0]);
    EXPECT_EQ(sha256_of(second), hashes[1]);
}

// An xfs whose log still needs recovery mounts only with the retry that skips it; a clean
// btrfs mounts on the first attempt, without its retry option.
TEST(LegacyExport, XfsLogSkippedBtrfsFirstAttempt) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ExportAgent s;
    std::string xfs = s.dir + "/xfs.img";
    std::string mnt = s.dir + "/mnt";
    // Current mkfs.xfs refuses to make a file system smaller than 300 MB, hence the sparse file of
    // that size.
    ASSERT_EQ(run_shell("truncate -s 300M '" + xfs + "' && mkfs.xfs -q -f -L logged '" + xfs + "' && mkdir '" + mnt + "'"),
              0);
    ASSERT_EQ(mount_image(xfs, mnt), 0);
    // sync -f puts the file on disk, then shutdown -f writes out the log and stops the file
    // system, so the umount that follows cannot mark the log clean. The semicolon makes umount run
    // even when an earlier command failed.
    ASSERT_EQ(run_shell("echo kept > '" + mnt + "/kept.txt' && sync -f '" + mnt + "' && "
                        "xfs_io -x -c 'shutdown -f' '" + mnt + "'; umount '" + mnt + "'"),
              0);
    std::string btrfs = s.image("tree", "btrfs", "tree");
    ASSERT_FALSE(btrfs.empty());
    std::string hashes[2] = {sha256_of(xfs), sha256_of(btrfs)};
    {
        TestLoop a(xfs);
        TestLoop b(btrfs);
        ASSERT_TRUE(a.ok() && b.ok());
        AgentProcess agent(s.options({a.path(), b.path()}));
        GuestClient c = agent.connect();
        Reply logged = c.call(kMount, {{"device", a.path()}, {"target", kTarget}});
        ASSERT_EQ(logged.status, 0u) << logged.message() << agent.log();
        EXPECT_EQ(logged.form()["last_output"], "mounted " + a.path() + " (xfs) read-only on " + kTarget +
                                                    " via synthetic export root (defaults, preview); journal not replayed");
        EXPECT_EQ(logged.form()["last_label"], "logged");
        // The target still shows the xfs volume; a new mount at the same place replaces it without
        // an unmount in between.
        Reply tree = c.call(kMount, {{"device", b.path()}, {"target", kTarget}});
        ASSERT_EQ(tree.status, 0u) << tree.message() << agent.log();
        EXPECT_EQ(tree.form()["last_fstype"], "btrfs");
        EXPECT_EQ(tree.form().count("journal_skipped"), 0u);
        // The xfs volume was given only kept.txt, so finding note.txt shows that the target now
        // leads to the btrfs volume.
        EXPECT_EQ(names_of(c.call(kListDetailed, {{"path", std::string(kTarget) + "/docs"}})).count("note.txt"), 1u);
        ASSERT_EQ(c.call(kUnmount).status, 0u);
    }
    EXPECT_EQ(sha256_of(xfs), hashes[0]);
    EXPECT_EQ(sha256_of(btrfs), hashes[1]);
}

// The rescue road as the engine drives it: a served disk attached as a network block device,
// storage prepared and assembled read-only, a partition mounted, listed and read.
TEST(LegacyExport, PartitionOfAServedDiskOnTheRescueRoad) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ExportAgent s;
    std::string volume = s.image("part", "ext4", "served_ext");
    std::string disk = s.dir + "/disk.img";
    ASSERT_FALSE(volume.empty());
    // size counts 512-byte sectors: 65536 of them are 32 MiB, the size that image() asks for.
    // Starting at sector 2048, or 1 MiB, the partition ends at 33 MiB, inside the 40 MiB disk.
    ASSERT_TRUE(build_disk(disk, 40, "label: dos\nstart=2048, size=65536, type=83\n", {{1, volume}}));
    std::string before = sha256_of(disk);
    {
        AgentProcess agent(s.options({}));
        // The agent has to come first because the server's socket lives in its vsock directory;
        // the file name 5001 is the port that the attach request names.
        NbdTestServer served(agent.vsock_dir() + "/5001", disk);
        ASSERT_TRUE(served.ok());
        GuestClient c = agent.connect();
        auto op = [](qvproto::GuestOp code) { return static_cast<std::uint16_t>(code); };
        Reply attached = c.call(op(qvproto::GuestOp::attachNBD), {{"port", "5001"}, {"read_only", "1"},
                                                                  {"size", std::to_string(40 << 20)}});
        ASSERT_EQ(attached.status, 0u) << attached.message() << agent.log();
        ASSERT_EQ(c.call(op(qvproto::GuestOp::prepareStorage), {{"policy", "readonly"}}).status, 0u);
        Reply assembled = c.call(op(qvproto::GuestOp::assembleStorage), {{"policy", "readonly"}});
        ASSERT_EQ(assembled.form()["access_policy"], "readonly");

        Reply mounted = c.call(kMount, {{"access", "ro"}, {"device", "/dev/nbd0p1"}, {"exposure", "preview"},
                                        {"fstype", "ext4"}, {"options", "ro"}, {"target", kTarget}});
        ASSERT_EQ(mounted.status, 0u) << mounted.message() << agent.log();
        EXPECT_EQ(mounted.form()["last_output"], std::string("mounted /dev/nbd0p1 (ext4) read-only on ") + kTarget +
                                                     " via synthetic export root (ro, preview)");
        EXPECT_EQ(mounted.form()["last_label"], "served_ext");
        Reply data = c.call(kReadFile, {{"length", "4096"}, {"path", std::string(kTarget) + "/docs/note.txt"}});
        EXPECT_EQ(data.body, "hello rescue");
        // Unmounted before the detach, so that the mount no longer uses the partition when its
        // device goes away.
        ASSERT_EQ(c.call(kUnmount, {{"target", kTarget}}).status, 0u);
        EXPECT_EQ(c.call(op(qvproto::GuestOp::attachNBD), {{"action", "detach"}, {"device", "/dev/nbd0"}}).status, 0u);
        // Stricter than the hash below, which would not show a write that put the same bytes back.
        EXPECT_EQ(served.writes(), 0);
    }
    EXPECT_EQ(sha256_of(disk), before);
}

}  // namespace
}  // namespace vellumd::testing
