// The session form of mountExport and unmountExport: read-write and read-only mounts of a
// drive, the read-only fallback of a volume whose journal cannot be replayed, partition choice,
// and the refusals.
#include <cerrno>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <string>
#include <future>

#include "agent_harness.hpp"
#include "held_reads_fs.hpp"
#include "mount_fixtures.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// The client's call takes the opcode as a 16-bit number, so the operations used over and over are
// cast once here; readFile, prepareStorage and exportControl are cast where they are called.
constexpr auto kMount = static_cast<std::uint16_t>(qvproto::GuestOp::mountExport);
constexpr auto kUnmount = static_cast<std::uint16_t>(qvproto::GuestOp::unmountExport);
constexpr auto kStatus = static_cast<std::uint16_t>(qvproto::GuestOp::status);
constexpr auto kCreateDirectory = static_cast<std::uint16_t>(qvproto::GuestOp::createDirectory);
// Where session s1 gets mounted: the session's name is the last part of the path, so s2 lands on
// /run/kestrelvane/vol/s2. The path is looked up in the agent's mount namespace, not in the test's
// own.
constexpr const char* kRoot = "/run/kestrelvane/vol/s1";

// Owns the scratch folder for images and the folder of fake tools, and deletes both at the end of
// a test. Tests declare it before the agent and before the loops over its images, so those are
// destroyed first and nothing still uses the folders when they go.
struct SessionAgent {
    std::string dir = make_temp_dir("session");
    std::string fakes = make_fake_bin(storage_fakes());
    ~SessionAgent() { run_shell("rm -rf '" + dir + "' '" + fakes + "'"); }
    // Builds an image from a folder that holds file.txt. The name also becomes the volume's label,
    // which the mount reply gives back as last_label. An empty path means the image could not be
    // made.
    std::string ext4(const std::string& name) {
        std::string content = dir + "/" + name + "-files";
        run_shell("mkdir -p '" + content + "' && printf 'data' > '" + content + "/file.txt'");
        std::string path = dir + "/" + name + ".img";
        return make_volume_image(path, "ext4", 32, name, content) ? path : "";
    }
    AgentOptions options(const std::vector<std::string>& devices) { return agent_with(fakes, devices); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The superblock's first option ("ro" or "rw") of the agent's mount at path, from its mount table.
std::string superblock_options(const AgentProcess& agent, const std::string& path) {
    // The table under the agent's own pid shows the mounts of its namespace; the test's own
    // /proc/self would show another set.
    std::string table = read_file("/proc/" + std::to_string(agent.agent_pid()) + "/mountinfo");
    std::string options;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(start, end - start);
        start = end + 1;
        std::size_t separator = line.find(" - ");
        // The path is matched with a space on both sides, so /run/kestrelvane/vol/s1 does not
        // match a line for /run/kestrelvane/vol/s10.
        if (separator == std::string::npos || line.find(" " + path + " ") == std::string::npos) continue;
        // The last field of a mountinfo line holds the superblock's options; the options of the
        // single mount point stand before " - ". For "... /run/kestrelvane/vol/s1 ro - ext4
        // /dev/loop0 rw,errors=continue" this keeps "rw,errors=continue". A later line for the
        // same path overwrites an earlier one, so the topmost of stacked mounts counts.
        options = line.substr(line.rfind(' ') + 1);
    }
    // With no mount at the path this is an empty string, which equals neither "ro" nor "rw" and so
    // fails a comparison with either.
    return options.substr(0, options.find(','));
}

// The steps build on each other: s1 takes the first drive and keeps it through the read-only
// rounds, which is why s2 is refused it, and s2 then takes the damaged drive while s1 is still up.
TEST(SessionMount, ReadWriteReadOnlyAndTheDirtyFallback) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SessionAgent s;
    std::string plain = s.ext4("plain");
    // Inode 8 is ext4's journal, so "bmap <8> 0" prints the block where the journal's superblock
    // lies and dd zeroes just that block. The seek counts in units of 1024 bytes, so it hits the
    // right place only in an image with 1 KiB blocks.
    std::string dirty = s.ext4("dirty");
    ASSERT_FALSE(plain.empty() || dirty.empty());
    // A journal that needs replay but whose superblock is gone: only a mount without replay works.
    ASSERT_EQ(run_shell("debugfs -w -R 'feature needs_recovery' '" + dirty + "' >/dev/null 2>&1 && "
                        "dd if=/dev/zero of='" + dirty + "' bs=1024 seek=$(debugfs -R 'bmap <8> 0' '" + dirty +
                        "' 2>/dev/null) count=1 conv=notrunc status=none"),
              0);
    // Taken after the damage is done and before the agent sees the drive, so the comparison at the
    // end covers what the mounts did.
    std::string dirty_hash = sha256_of(dirty);
    TestLoop a(plain);
    TestLoop b(dirty);
    ASSERT_TRUE(a.ok() && b.ok());
    AgentProcess agent(s.options({a.path(), b.path()}));
    GuestClient c = agent.connect();

    Reply rw = c.call(kMount, {{"access", "rw"}, {"device", a.path()}, {"session", "s1"}});
    ASSERT_EQ(rw.status, 0u) << rw.message() << agent.log();
    auto form = rw.form();
    EXPECT_EQ(form["message"], "export mounted");
    EXPECT_EQ(form["last_output"], "mounted " + a.path() + " (ext4) on " + kRoot + " (defaults)");
    EXPECT_EQ(form["session_path"], kRoot);
    EXPECT_EQ(form["session_readonly"], "0");
    EXPECT_EQ(form["export_readonly_fallback"], "0");
    EXPECT_EQ(form["last_fstype"], "ext4");
    EXPECT_EQ(form["last_label"], "plain");
    // Asked with count, because form["readonly_reason"] would give an empty string both for a
    // missing key and for an empty value.
    EXPECT_EQ(form.count("readonly_reason"), 0u);
    // A real write backs up the reply's claim of read-write. The first image is never compared
    // with a checksum, so it may change.
    Reply wrote = c.call(kCreateDirectory, {{"path", std::string(kRoot) + "/new"}, {"session", "s1"}});
    EXPECT_EQ(wrote.status, 0u) << wrote.message();

    // Only "rw" asks for read-write; mounting again replaces the earlier mount.
    for (const char* access : {"RW", "readwrite", "ro"}) {
        Reply ro = c.call(kMount, {{"access", access}, {"device", a.path()}, {"session", "s1"}});
        ASSERT_EQ(ro.status, 0u) << access << ": " << ro.message();
        EXPECT_EQ(ro.form()["session_readonly"], "1") << access;
        // A read-only mount names its reason even when it was asked for. The fallback flag stays 0
        // here, since it marks a read-write request that ended read-only.
        EXPECT_EQ(ro.form()["readonly_reason"], "requested") << access;
        EXPECT_EQ(ro.form()["export_readonly_fallback"], "0") << access;
        EXPECT_EQ(ro.form()["last_output"], "mounted " + a.path() + " (ext4) on " + kRoot + " (ro)");
    }
    // The drive is still mounted for s1. Mounting again replaces a mount of the same session only;
    // another session gets EBUSY.
    Reply taken = c.call(kMount, {{"device", a.path()}, {"session", "s2"}});
    EXPECT_EQ(taken.status, EBUSY);
    EXPECT_EQ(taken.message(), a.path() + " is already mounted");

    Reply fallback = c.call(kMount, {{"access", "rw"}, {"device", b.path()}, {"session", "s2"}});
    ASSERT_EQ(fallback.status, 0u) << fallback.message() << agent.log();
    form = fallback.form();
    EXPECT_EQ(form["readonly_reason"], "dirty");
    EXPECT_EQ(form["export_readonly_fallback"], "1");
    EXPECT_EQ(form["journal_skipped"], "1");
    // session_readonly follows what was asked, here "rw", and stays 0 although the volume is
    // mounted read-only. The fallback flag beside it carries that news, so a reader of the form
    // needs both; "(defaults)" in last_output likewise shows the options asked for.
    EXPECT_EQ(form["session_readonly"], "0");
    EXPECT_EQ(form["last_output"], "mounted " + b.path() + " (ext4) on /run/kestrelvane/vol/s2 (defaults); mounted "
                                   "read-only (dirty); journal not replayed");
    // The block device itself is to be read-only while the fallback is mounted, and writable again
    // once s2 is unmounted, as checked below.
    EXPECT_TRUE(b.read_only());
    // The read-write mount is tried first and its failure logged with the kernel's error and the
    // class the agent gave it; that class is the "dirty" of the reply.
    EXPECT_NE(agent.log().find("read-write mount of " + b.path() + " failed (Invalid argument, dirty)"),
              std::string::npos)
        << agent.log();

    Reply down = c.call(kUnmount, {{"session", "s2"}});
    ASSERT_EQ(down.status, 0u) << down.message();
    // rfind with position 0 tests for a prefix; what follows "(unmount " is left open.
    EXPECT_EQ(down.form()["last_output"].rfind("unmounted session s2 (unmount ", 0), 0u) << down.form()["last_output"];
    EXPECT_FALSE(b.read_only());
    EXPECT_EQ(c.call(kStatus).form()["sessions"], "s1");
    // Unmounting is idempotent: a session without a mount gets status 0, and the list of sessions
    // must come out unchanged.
    Reply never = c.call(kUnmount, {{"session", "s3"}});
    EXPECT_EQ(never.status, 0u) << "a session never mounted unmounts at once";
    EXPECT_EQ(c.call(kStatus).form()["sessions"], "s1");
    ASSERT_EQ(c.call(kUnmount, {{"session", "s1"}}).status, 0u);
    EXPECT_EQ(sha256_of(dirty), dirty_hash) << "the read-only fallback wrote to the volume";
}

// This kernel reads no partition tables on loop devices: a fake lsblk names loop devices over
// the partition images as the partitions of a disk.
TEST(SessionMount, PartitionChoiceAndRefusals) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SessionAgent s;
    std::string ext4 = s.ext4("inner");
    std::string fat = s.dir + "/fat.img";
    std::string blank = s.dir + "/blank.img";
    ASSERT_EQ(run_shell("mkfs.vfat -C '" + fat + "' 8192 >/dev/null && truncate -s 8M '" + blank + "'"), 0);
    // The fake answers only a call whose first argument is -nPpo and takes the third as the
    // device. It prints the file beside it named after the device, so /dev/loop5 is answered from
    // lsblk-loop5, and a test changes the partitions by rewriting that file. Without such a file
    // cat fails, and the script with it.
    write_file(s.fakes + "/lsblk", "#!/bin/sh\n[ \"$1\" = -nPpo ] || exit 1\ncat \"$(dirname $0)/lsblk-$(basename $3)\"\n");
    ASSERT_EQ(run_shell("chmod 755 '" + s.fakes + "/lsblk'"), 0);
    // The block below ends the agent and detaches the loops before the sum is taken again, so late
    // writes would be counted too.
    std::string hash = sha256_of(ext4);
    {
        // One blank image serves as both whole disks. Their contents hardly matter while the fake
        // lsblk lists partitions for them.
        TestLoop disk(blank);
        TestLoop esp(fat);
        TestLoop part(ext4);
        TestLoop esp_disk(blank);
        ASSERT_TRUE(disk.ok() && esp.ok() && part.ok() && esp_disk.ok());
        // The GPT type of an EFI system partition. The other type below, 0fc63daf, is that of a
        // Linux file system.
        const std::string kEsp = "PARTTYPE=\"c12a7328-f81f-11d2-ba4b-00a0c93ec93b\"";
        // Cuts a device path to its last part, "/dev/loop5" to "loop5", as basename does in the
        // fake.
        auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
        write_file(s.fakes + "/lsblk-" + base(disk.path()),
                   "NAME=\"" + disk.path() + "\" FSTYPE=\"\" PARTTYPE=\"\"\n"
                   "NAME=\"" + esp.path() + "\" FSTYPE=\"vfat\" " + kEsp + "\n"
                   "NAME=\"" + part.path() + "\" FSTYPE=\"ext4\" PARTTYPE=\"0fc63daf-8483-4772-8e79-3d69d8477de4\"\n");
        write_file(s.fakes + "/lsblk-" + base(esp_disk.path()),
                   "NAME=\"" + esp_disk.path() + "\" FSTYPE=\"\" PARTTYPE=\"\"\n"
                   "NAME=\"" + esp.path() + "\" FSTYPE=\"vfat\" " + kEsp + "\n");
        AgentProcess agent(s.options({disk.path(), esp.path(), part.path(), esp_disk.path()}));
        GuestClient c = agent.connect();

        // No access is given, which must mean read-only: the checksum at the end of the test
        // relies on it.
        Reply chosen = c.call(kMount, {{"device", disk.path()}, {"session", "s1"}});
        ASSERT_EQ(chosen.status, 0u) << chosen.message() << agent.log();
        // The EFI partition is listed first and has a file system too, so picking the first
        // mountable entry would give esp here. It has to be passed over by its type.
        EXPECT_EQ(chosen.form()["last_device"], part.path());
        EXPECT_EQ(chosen.form()["last_label"], "inner");
        // Only the EFI system partition: that one is chosen (and this kernel has no vfat driver).
        Reply efi = c.call(kMount, {{"device", esp_disk.path()}, {"session", "s2"}});
        // ENODEV is the kernel's answer to an unknown file system type. The message names esp and
        // not esp_disk, which shows that the choice was made and the mount really tried.
        EXPECT_EQ(efi.status, ENODEV);
        EXPECT_EQ(efi.message(), "mount " + esp.path() + " (vfat) failed: No such device");

        // One refused request: the keys sent, the errno expected as status, and the start of the
        // message, since more text may follow it.
        struct Bad {
            Pairs keys;
            std::uint32_t status;
            std::string message;
        };
        // Rows below name esp itself as the device. An empty file makes lsblk succeed and list
        // nothing for it; with no file the fake would fail instead.
        write_file(s.fakes + "/lsblk-" + base(esp.path()), "");
        // Rows that test another key name a real device, so the refusal can come from that key
        // alone. With an explicit fstype the named device itself is mounted and no partition is
        // chosen: the ext4 row on esp_disk fails under esp_disk's own name. A session name of 32
        // characters is already too long, and the options row with a space is refused although
        // each word in it looks ordinary.
        const Bad bad[] = {
            {{{"session", "s3"}}, EINVAL, "session s3 needs its drive's device (got none)"},
            {{{"device", "/etc/passwd"}, {"session", "s3"}}, EINVAL, "session s3 needs its drive's device (got /etc/passwd)"},
            {{{"device", "/dev/nope"}, {"session", "s3"}}, EINVAL, "session s3 needs its drive's device (got /dev/nope)"},
            {{{"device", esp.path()}, {"exposure", "web"}, {"session", "s3"}}, EINVAL, "unsupported exposure web"},
            {{{"device", esp.path()}, {"fstype", "zfs"}, {"session", "s3"}}, EINVAL,
             "a session mounts its drive, not a dataset: use fstype auto"},
            {{{"device", esp_disk.path()}, {"fstype", "ext4"}, {"session", "s3"}}, EINVAL,
             "mount " + esp_disk.path() + " (ext4) failed: Invalid argument"},
            {{{"device", esp.path()}, {"session", "../s3"}}, EINVAL, "invalid session ../s3"},
            {{{"device", esp.path()}, {"session", std::string(32, 's')}}, EINVAL, "invalid session " + std::string(32, 's')},
            {{{"device", esp.path()}, {"options", "noatime,rw errors=continue"}, {"session", "s3"}}, EINVAL,
             "invalid mount options: Invalid argument"},
            // Kernel flag words with a value would reach the superblock through the data text.
            {{{"device", esp.path()}, {"options", "rw=1"}, {"session", "s3"}}, EINVAL, "invalid mount options: Invalid argument"},
            {{{"device", esp.path()}, {"options", "noatime,ro=0"}, {"session", "s3"}}, EINVAL,
             "invalid mount options: Invalid argument"},
            {{{"device", esp.path()}, {"options", "sync=yes"}, {"session", "s3"}}, EINVAL, "invalid mount options: Invalid argument"},
            {{{"device", esp.path()}, {"options", "dirsync="}, {"session", "s3"}}, EINVAL, "invalid mount options: Invalid argument"},
            {{{"device", esp.path()}, {"options", "lazytime=1"}, {"session", "s3"}}, EINVAL,
             "invalid mount options: Invalid argument"},
            {{{"device", esp.path()}, {"options", "mand"}, {"session", "s3"}}, EINVAL, "invalid mount options: Invalid argument"},
            {{{"device", esp.path()}, {"options", "mand=1"}, {"session", "s3"}}, EINVAL, "invalid mount options: Invalid argument"},
        };
        for (const Bad& b : bad) {
            // All rows use s3, or a name that is refused, so no earlier mount can change the
            // outcome.
            Reply r = c.call(kMount, b.keys);
            EXPECT_EQ(r.status, b.status) << b.message;
            EXPECT_EQ(r.message().substr(0, b.message.size()), b.message);
        }
        // A blank disk holds nothing to mount.
        write_file(s.fakes + "/lsblk-" + base(disk.path()), "NAME=\"" + disk.path() + "\" FSTYPE=\"\" PARTTYPE=\"\"\n");
        // s1 still holds the partition chosen at the start, so it is released before the same
        // session asks for the now empty disk.
        ASSERT_EQ(c.call(kUnmount, {{"session", "s1"}}).status, 0u);
        Reply nothing = c.call(kMount, {{"device", disk.path()}, {"session", "s1"}});
        EXPECT_EQ(nothing.status, EMEDIUMTYPE);
        EXPECT_EQ(nothing.message(), "no mountable filesystem found on " + disk.path() + " (type: none)");
        EXPECT_EQ(nothing.form()["reason"], "noFileSystem");
        // The reason belongs to that one reply: the next refusal on the connection carries none.
        Reply after = c.call(kMount, bad[0].keys);
        EXPECT_EQ(after.status, bad[0].status);
        EXPECT_EQ(after.form().count("reason"), 0u);
    }
    EXPECT_EQ(sha256_of(ext4), hash) << "a read-only session mount wrote to the volume";
}

// On a hosted VM's kernel other mounts log at the same time. Their records that name no disk
// (jbd2's, as another VM's damaged ext4 leaves them) are neither a failed mount's words nor its
// class: here one is written to the kernel's log while each read of the mount is held.
TEST(SessionMount, AFailedMountsWordsHoldNoOtherMountsKernelRecords) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // The drive's backing file lies on a file system whose reads the test can stop. It is declared
    // first and so outlives the loop device and the agent, whose reads pass through it.
    HeldReadsFs fs;
    if (!fs.ok()) GTEST_SKIP() << "needs /dev/fuse to mount a FUSE file system";
    LoopOnHeldFile disk(fs);
    ASSERT_FALSE(disk.device.empty()) << "no loop device available";
    SessionAgent s;
    // The disk has no partitions.
    write_file(s.fakes + "/lsblk",
               "#!/bin/sh\n[ \"$1\" = -nPpo ] || exit 1\necho 'NAME=\"'$3'\" FSTYPE=\"\" PARTTYPE=\"\"'\n");
    ASSERT_EQ(run_shell("chmod 755 '" + s.fakes + "/lsblk'"), 0);
    AgentProcess agent(s.options({disk.device}));
    GuestClient c = agent.connect();
    // The disk holds zeros: no ext4 there, which ext4 may say of it.
    const std::string expected = "mount " + disk.device + " (ext4) failed: Invalid argument";
    // "<3>" gives the record the level of a kernel error, so it looks like the complaint of a
    // failing mount. It names no device, so nothing in the text itself tells whose it is.
    const std::string record = "<3>JBD2: no valid journal superblock found\n";
    const int log = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (log < 0) GTEST_SKIP() << "the kernel's log cannot be written here";
    for (int round = 0; round < 3; ++round) {
        // Drops the device's cached blocks. Otherwise a later round could be served from memory,
        // and no read would reach the file system to be held.
        ASSERT_EQ(run_shell("blockdev --flushbufs '" + disk.device + "'"), 0);
        // Switched on before the request starts, so that the mount's first read is already caught.
        fs.hold_reads(true);
        // The call blocks for as long as its reads are held, so it runs on a thread of its own
        // while this one writes records and lets the reads go. This thread leaves the client alone
        // until the result is in.
        auto mounted = std::async(std::launch::async, [&] {
            return c.call(kMount, {{"device", disk.device}, {"fstype", "ext4"}, {"session", "s1"}});
        });
        const int before = fs.held_count();
        int held = before;
        while (mounted.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // The wait is bounded because no further read comes after the mount's last one; on a
            // timeout the loop goes back to see whether the reply has arrived.
            if (!fs.wait_held(held + 1, 100)) continue;
            held = fs.held_count();
            // The mount stands still on the held read, so the record falls between its start and
            // its end. One write to /dev/kmsg makes one record, hence the single call.
            EXPECT_EQ(::write(log, record.data(), record.size()), static_cast<ssize_t>(record.size()));
            fs.release_all();
            // Arms the hold again for the next read. One that slips through in between does no
            // harm, since a single held read is enough for the round.
            fs.hold_reads(true);
        }
        // The last pass may have left the hold on; letting go here keeps the next flush and the
        // teardown from waiting on a held read.
        fs.release_all();
        Reply r = mounted.get();
        // Guards against an empty success: with no read held no record was written, and the search
        // for "JBD2" below would prove nothing.
        EXPECT_GT(held, before) << "the mount read nothing of the disk";
        EXPECT_EQ(r.message().substr(0, expected.size()), expected) << "round " << round;
        EXPECT_EQ(r.message().find("JBD2"), std::string::npos) << r.message() << " (round " << round << ")";
    }
    ::close(log);
}

// An NTFS image of 16 MiB holding note.txt, written through ntfs-3g on this machine.
std::string make_ntfs_image(const std::string& path, const std::string& note) {
    // Gives an empty string on success and otherwise the step that failed, so that the caller's
    // comparison with "" prints the reason. The label winvol is looked for later in the mount
    // reply.
    std::string folder = path + ".mnt";
    std::string made = run_shell("truncate -s 16M '" + path + "' && mkntfs -q -F -Q -L winvol '" + path +
                                 "' >/dev/null 2>&1 && mkdir -p '" + folder + "'") == 0
                           ? ""
                           : "mkntfs failed";
    if (!made.empty()) return made;
    // The loop is local, so it is detached on return and the caller can copy and hash the plain
    // file.
    TestLoop loop(path);
    if (!loop.ok()) return "no loop device";
    if (run_shell("ntfs-3g '" + loop.path() + "' '" + folder + "'") != 0) return "ntfs-3g could not mount the image";
    // The result is kept and judged at the end, so the volume is unmounted and the folder removed
    // even when the write failed.
    int wrote = run_shell("printf '%s' '" + note + "' > '" + folder + "/note.txt'");
    int unmounted = run_shell("umount '" + folder + "'");
    run_shell("rmdir '" + folder + "'");
    return wrote == 0 && unmounted == 0 ? "" : "writing through ntfs-3g failed";
}

// Sets the dirty flag in $Volume's volume information, in the record and its mirror, as Windows
// leaves it for a scheduled check.
bool mark_ntfs_dirty(const std::string& path) {
    std::string image = read_file(path);
    // The boot sector is read below, so it has to be there whole.
    if (image.size() < 512) return false;
    // NTFS stores numbers little-endian: bytes 00 02 give 0x0200, or 512. The casts to unsigned
    // char keep bytes from 0x80 up from turning negative.
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(image[at])) |
                                             static_cast<unsigned>(static_cast<unsigned char>(image[at + 1])) << 8; };
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(image[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // Bytes per sector times sectors per cluster, for example 512 * 8 = 4096.
    const std::uint64_t cluster = u16(11) * static_cast<unsigned char>(image[13]);
    // The boot sector holds the first cluster of the file table at 0x30 and that of its mirror at
    // 0x38.
    for (std::uint64_t lcn : {u64(0x30), u64(0x38)}) {
        // $Volume is record 3 of the table, and records are taken as 1024 bytes. With clusters of
        // 4096 bytes and a table at cluster 4 that is 4 * 4096 + 3 * 1024 = 19456.
        const std::size_t record = lcn * cluster + 3 * 1024;
        if (record + 1024 > image.size()) return false;
        // The flags lie in the record's first sector, before its fixup slot at 510.
        std::size_t attribute = record + u16(record + 0x14);
        while (attribute + 8 < record + 510 && u16(attribute) != 0x70) attribute += u16(attribute + 4);
        // The walk starts at the offset stored at 0x14 of the record and steps on by each
        // attribute's length, until it meets type 0x70, the volume information, or the end of the
        // sector. Only the first outcome is usable.
        if (u16(attribute) != 0x70) return false;
        // The attribute gives the offset of its value at 0x14, and the flags lie 10 bytes into the
        // value, after 8 reserved bytes and the two version bytes.
        std::size_t flags = attribute + u16(attribute + 0x14) + 0x0a;
        if (flags >= record + 510) return false;
        // Bit 0 is the dirty flag; the OR keeps the other flags as they are.
        image[flags] = static_cast<char>(image[flags] | 1);
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    // fclose stands first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may fail only then.
    return std::fclose(file) == 0 && ok;
}

// Types that need a block device are listed as a tab and the name, so the tab and the newline make
// this a match of the whole name. A driver built as a module is listed only once it is loaded.
bool kernel_has_ntfs3() { return read_file("/proc/filesystems").find("\tntfs3\n") != std::string::npos; }

// Processes whose command line names the device (the FUSE driver serving it).
bool process_serves(const std::string& device) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        // Entries of /proc that begin with a digit are processes; a pid never starts with 0.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::string command = read_file(std::string("/proc/") + entry->d_name + "/cmdline");
        // Arguments in cmdline each end in a NUL. As spaces they put one after the last argument
        // too, so " /dev/loop1 " is found at the end of the line and does not match /dev/loop10.
        for (char& c : command) c = c == 0 ? ' ' : c;
        found = found || (command.starts_with("ntfs-3g ") && command.find(" " + device + " ") != std::string::npos);
    }
    ::closedir(proc);
    return found;
}

// The hibernation probe runs on a scratch snapshot of the drive (fake device-mapper and probe
// tool), and the volume is mounted with the kernel's ntfs3 or, where the kernel has none, with
// ntfs-3g: read-only for a hibernated or dirty volume, read-write once the probe finds it clean.
TEST(SessionMount, NtfsProbeRunsOnAScratchSnapshotAndTheVolumeMounts) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (!kernel_has_ntfs3() && (run_shell("command -v ntfs-3g >/dev/null && test -c /dev/fuse") != 0))
        GTEST_SKIP() << "neither ntfs3 nor ntfs-3g with FUSE";
    SessionAgent s;
    // The name under which the reply reports the file system depends on the driver that mounts it.
    const std::string type = kernel_has_ntfs3() ? "ntfs3" : "ntfs-3g";
    std::string ntfs = s.dir + "/ntfs.img";
    ASSERT_EQ(make_ntfs_image(ntfs, "written on windows"), "");
    std::string dirty = s.dir + "/dirty.img";
    ASSERT_EQ(run_shell("cp '" + ntfs + "' '" + dirty + "'"), 0);
    ASSERT_TRUE(mark_ntfs_dirty(dirty));
    write_file(s.fakes + "/ntfs-3g.probe",
               "#!/bin/sh\necho \"$0 $*\" >> $(dirname $0)/calls.log\n"
               "if [ -e $(dirname $0)/clean ]; then exit 0; fi\n"
               "echo 'Windows is hibernated, refused to mount.'\nexit 14\n");
    ASSERT_EQ(run_shell("chmod 755 '" + s.fakes + "/ntfs-3g.probe'"), 0);
    std::string hash = sha256_of(ntfs);
    std::string dirty_hash = sha256_of(dirty);
    {
        TestLoop loop(ntfs);
        TestLoop marked(dirty);
        ASSERT_TRUE(loop.ok() && marked.ok());
        AgentProcess agent(s.options({loop.path(), marked.path()}));
        GuestClient c = agent.connect();
        // confirm_windows_closed does not overrule the probe: the volume is still expected
        // read-only as hibernated.
        Reply r = c.call(kMount, {{"access", "rw"}, {"confirm_windows_closed", "1"}, {"device", loop.path()},
                                  {"session", "s1"}});
        ASSERT_EQ(r.status, 0u) << r.message() << agent.log();
        auto form = r.form();
        EXPECT_EQ(form["last_output"], "mounted " + loop.path() + " (" + type + ") on " + kRoot +
                                           " (defaults); mounted read-only (hibernated)");
        EXPECT_EQ(form["readonly_reason"], "hibernated");
        EXPECT_EQ(form["last_label"], "winvol");
        // The reply's text says "(defaults)", so the mount table is asked whether the superblock
        // is really read-only.
        EXPECT_EQ(superblock_options(agent, kRoot), "ro");
        EXPECT_EQ(c.call(static_cast<std::uint16_t>(qvproto::GuestOp::readFile),
                         {{"length", "100"}, {"path", std::string(kRoot) + "/note.txt"}, {"session", "s1"}})
                      .body,
                  "written on windows");
        // The snapshot spans the whole drive in sectors of 512 bytes: 16 MiB / 512 = 32768. The
        // probe asks for read-write but is pointed at the snapshot in /dev/mapper, so its writes
        // stay off the drive.
        std::string calls = calls_of(s.fakes);
        EXPECT_NE(calls.find("dmsetup create qvprobe_s1 --table 0 32768 snapshot " + loop.path() + " /dev/loop"),
                  std::string::npos)
            << calls;
        EXPECT_NE(calls.find("ntfs-3g.probe --readwrite /dev/mapper/qvprobe_s1\n"), std::string::npos) << calls;
        EXPECT_NE(calls.find("dmsetup remove --retry qvprobe_s1"), std::string::npos);
        std::string log = agent.log();
        EXPECT_NE(log.find("ntfs-3g.probe " + loop.path() + ": exit 14 Windows is hibernated"), std::string::npos) << log;
        // The agent's files are reached through its root under /proc, as its mounts may not show
        // in the test's own view. The overlays folder has to exist, which shows that this is the
        // right place to look; the snapshot's scratch file and its node must be gone.
        std::string root = "/proc/" + std::to_string(agent.agent_pid()) + "/root";
        EXPECT_NE(::access((root + "/run/kestrelvane/overlays").c_str(), F_OK), -1);
        EXPECT_EQ(::access((root + "/run/kestrelvane/overlays/qvprobe_s1.cow").c_str(), F_OK), -1);
        EXPECT_EQ(::access((root + "/dev/mapper/qvprobe_s1").c_str(), F_OK), -1);
        EXPECT_TRUE(loop.read_only());
        ASSERT_EQ(c.call(kUnmount, {{"session", "s1"}}).status, 0u);
        EXPECT_FALSE(loop.read_only());
        // ntfs-3g serves the volume from a process of its own, so the unmount is complete only
        // when that process has ended too.
        EXPECT_FALSE(process_serves(loop.path())) << "the driver outlived its mount";
        EXPECT_EQ(sha256_of(ntfs), hash) << "the probe or the read-only mount wrote to the drive";

        // Windows marked the volume for a check: read-only, whatever the probe says.
        run_shell("touch '" + s.fakes + "/clean'");
        // The probe now finds every volume clean, so "dirty" can only come from the flag set in
        // the image.
        Reply checked = c.call(kMount, {{"access", "rw"}, {"device", marked.path()}, {"session", "s2"}});
        ASSERT_EQ(checked.status, 0u) << checked.message() << agent.log();
        EXPECT_EQ(checked.form()["readonly_reason"], "dirty") << checked.form()["last_output"];
        ASSERT_EQ(c.call(kUnmount, {{"session", "s2"}}).status, 0u);
        EXPECT_EQ(sha256_of(dirty), dirty_hash) << "the dirty volume was written";

        // Found clean, the volume mounts read-write.
        Reply clean = c.call(kMount, {{"access", "rw"}, {"device", loop.path()}, {"session", "s1"}});
        ASSERT_EQ(clean.status, 0u) << clean.message() << agent.log();
        EXPECT_EQ(clean.form()["session_readonly"], "0");
        EXPECT_EQ(clean.form().count("readonly_reason"), 0u) << clean.form()["readonly_reason"];
        // From here on the first image changes, which is why its checksum was compared before.
        EXPECT_EQ(c.call(kCreateDirectory, {{"path", std::string(kRoot) + "/new"}, {"session", "s1"}}).status, 0u);
        ASSERT_EQ(c.call(kUnmount, {{"session", "s1"}}).status, 0u);

        // Under the read-only policy the probe is skipped and the volume mounts read-only.
        run_shell("rm -f '" + s.fakes + "/calls.log'");
        // The policy stays in force for this agent, so this step comes last. The call log was
        // deleted just before, and a probe found in it below could only belong to the coming
        // mount.
        ASSERT_EQ(c.call(static_cast<std::uint16_t>(qvproto::GuestOp::prepareStorage),
                         {{"lvm", "0"}, {"md", "0"}, {"policy", "readonly"}, {"zfs", "0"}})
                      .status,
                  0u);
        // Read-write is asked for on a volume that just mounted read-write. The policy does not
        // refuse the request; it turns it into a read-only mount.
        Reply policy = c.call(kMount, {{"access", "rw"}, {"device", loop.path()}, {"session", "s1"}});
        EXPECT_EQ(policy.status, 0u) << policy.message();
        EXPECT_EQ(superblock_options(agent, kRoot), "ro");
        EXPECT_EQ(calls_of(s.fakes).find("ntfs-3g.probe"), std::string::npos);
        ASSERT_EQ(c.call(kUnmount, {{"session", "s1"}}).status, 0u);
    }
}

// A mount point marked read-only over a writable superblock is not read-only yet: the request remounts it.
TEST(SessionMount, ReadOnlyIsJudgedByTheSuperblock) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SessionAgent s;
    std::string plain = s.ext4("plain");
    ASSERT_FALSE(plain.empty());
    TestLoop a(plain);
    ASSERT_TRUE(a.ok());
    AgentProcess agent(s.options({a.path()}));
    GuestClient c = agent.connect();
    Reply rw = c.call(kMount, {{"access", "rw"}, {"device", a.path()}, {"session", "s1"}});
    ASSERT_EQ(rw.status, 0u) << rw.message() << agent.log();
    // Entered through nsenter, because the mount exists in the agent's namespace. With "bind" the
    // remount changes only the flag of this mount point and leaves the superblock writable.
    ASSERT_EQ(run_shell("nsenter -t " + std::to_string(agent.agent_pid()) + " -m mount -o remount,bind,ro " + kRoot),
              0);
    // Checks the premise: were the superblock already read-only, the request below would have
    // nothing to do and the test would prove nothing.
    ASSERT_EQ(superblock_options(agent, kRoot), "rw");

    Reply ro = c.call(static_cast<std::uint16_t>(qvproto::GuestOp::exportControl),
                      {{"action", "readonly"}, {"session", "s1"}});
    ASSERT_EQ(ro.status, 0u) << ro.message();
    EXPECT_EQ(ro.form()["session_readonly"], "1");
    // session_readonly could be answered from the mount point's flag alone; only the superblock
    // shows that the remount took place.
    EXPECT_EQ(superblock_options(agent, kRoot), "ro");
}

}  // namespace
}  // namespace vellumd::testing
