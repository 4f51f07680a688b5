// In-process checks of the mount option rules, failure classes, export and mapping names, and
// the key decoder; and the classification against the errors this kernel really gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/mounts/export_names.hpp"
#include "guest/agent/mounts/mount_attempts.hpp"
#include "guest/agent/mounts/mount_call.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/storage/unlock_volumes.hpp"
#include "mount_fixtures.hpp"

namespace vellumd {
namespace {

using testing::make_temp_dir;
using testing::run_shell;

// Calls the agent's mount helpers directly, largely through tables of input and expected result.
// The steps are first checked on their own: option text to flags and data, an error to its class,
// kernel log records to those that concern one mount, and names and keys. The last test joins
// them: the kernel messages are opened, a mount is tried, the messages are filtered by disk and
// type, and the class is derived from errno and text. Tests that really mount are skipped when the
// harness gives a reason. The helpers share agent_status and reply_text with the tests, so a
// changed policy has to be put back.
TEST(MountOptions, WordsBecomeFlagsAndData) {
    struct Case {
        const char* text;
        unsigned long flags;
        const char* data;
    };
    // Words act from left to right and a later one undoes an earlier one: ro,rw ends with no flag,
    // and nosuid,,suid,nodev leaves MS_NODEV. Empty words and defaults add nothing, and a word
    // that is no flag, such as user_xattr, goes to data. errors=remount-ro is taken whole, so the
    // ro in it sets nothing.
    const Case cases[] = {
        {"ro,noatime,defaults,user_xattr", MS_RDONLY | MS_NOATIME, "user_xattr"},
        {"ro,rw", 0, ""},
        {",,nosuid,,suid,nodev,errors=remount-ro", MS_NODEV, "errors=remount-ro"},
        {"lazytime,loud,silent,norelatime", MS_LAZYTIME | MS_SILENT, ""},
    };
    for (const Case& c : cases) {
        // Starts at a value that no row expects, so the parser has to set the flags itself, also
        // when the result is 0.
        unsigned long flags = 99;
        char data[kMountDataSize];
        ASSERT_EQ(parse_mount_options(c.text, flags, data), 0) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
        EXPECT_STREQ(data, c.data) << c.text;
    }
}

TEST(MountOptions, NormalisedUnderThePolicy) {
    struct Case {
        int read_only_policy;
        const char* text;
        int rc;
        const char* out;
    };
    // Under the read-only policy rw turns into ro, and empty or null text becomes ro; without it
    // the words stay and doubled commas are reduced to one. White space is refused under both
    // settings.
    const Case cases[] = {
        {1, "rw,noatime", 0, "ro,noatime"},
        {1, "", 0, "ro"},
        {1, nullptr, 0, "ro"},
        {0, "", 0, ""},
        {0, "rw,,noatime", 0, "rw,noatime"},
        // White space or control bytes would hide an option from these checks.
        {0, "noatime, rw", EINVAL, ""},
        {1, "ro\trw", EINVAL, ""},
    };
    for (const Case& c : cases) {
        // normalize_mount_options takes the policy from this global and not as an argument, so it
        // is set for each row and put back to 0 after the loop.
        agent_status.access_policy_readonly = c.read_only_policy;
        // Filled beforehand, so the row that expects an empty result shows that out was really
        // written.
        char out[kMountDataSize] = "x";
        EXPECT_EQ(normalize_mount_options(c.text, out), c.rc) << (c.text != nullptr ? c.text : "(none)");
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.out);
        }
    }
    agent_status.access_policy_readonly = 0;
    char out[kMountDataSize];
    EXPECT_EQ(normalize_mount_options(std::string(4096, 'a').c_str(), out), ENAMETOOLONG);
}

// No volume needs device nodes, and one could hold a node of any disk the guest sees.
TEST(MountOptions, EveryMountIsNodevEvenWhenAskedForDev) {
    std::string reason = testing::agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("nodev");
    ASSERT_EQ(mount_with_options("tmpfs", dir.c_str(), "tmpfs", "dev,size=64k"), 0);
    struct statvfs info {};
    // Kept in a variable so that the mount is gone before the check is made. A failing statvfs
    // counts as not nodev.
    bool nodev = ::statvfs(dir.c_str(), &info) == 0 && (info.f_flag & ST_NODEV) != 0;
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
    EXPECT_TRUE(nodev);
}

TEST(MountFailures, Classes) {
    struct Case {
        const char* type;
        int error;
        const char* messages;
        int ntfs_state;
        int read_only;
        const char* expected;
    };
    // Shows which sign wins. EACCES, EROFS or a read-only device give policy, in the EACCES row
    // even beside a logged I/O error. An I/O error beats dirty, as EUCLEAN with a
    // blk_update_request line shows. Journal words or EUCLEAN otherwise give dirty, and EINVAL
    // with nothing more to go on is unsupported. For the ntfs types with EINVAL and no messages,
    // ntfs_state 2 gives dirty and 0 unsupported.
    const Case cases[] = {
        {"ext4", EACCES, "Buffer I/O error on dev loop0", -1, 0, "policy"},
        {"ext4", 0, "", -1, 1, "policy"},
        {"ext4", EROFS, "EXT4-fs (loop0): write access unavailable, cannot proceed", -1, 0, "policy"},
        {"xfs", EIO, "", -1, 0, "io_error"},
        {"ext4", EUCLEAN, "", -1, 0, "dirty"},
        {"ext4", EINVAL, "EXT4-fs (loop1): error loading journal", -1, 0, "dirty"},
        {"ext4", EINVAL, "EXT4-fs (loop1): Could not load journal inode", -1, 0, "dirty"},
        {"ext4", EUCLEAN, "blk_update_request: I/O error, dev loop0, sector 8", -1, 0, "io_error"},
        {"ntfs3", EINVAL, "", 2, 0, "dirty"},
        {"ntfs3", EINVAL, "ntfs3: volume is dirty and \"force\" flag is not set", -1, 0, "dirty"},
        {"ntfs3", EINVAL, "", 0, 0, "unsupported"},
        // ntfs-3g's own words where the kernel has no ntfs3.
        {"ntfs-3g", EPERM,
         "The disk contains an unclean file system (0, 0).\nWrite access is denied because the disk wasn't safely "
         "powered\noff and the 'norecover' mount option was specified.",
         -1, 0, "dirty"},
        {"ntfs-3g", EINVAL, "", 2, 0, "dirty"},
        {"ntfs-3g", EINVAL, "", 0, 0, "unsupported"},
        {"exfat", EINVAL, "", -1, 0, "unsupported"},
        {"hfsplus", EINVAL, "hfsplus: Filesystem was not cleanly unmounted", -1, 0, "dirty"},
        {"vfat", EIO, "", -1, 0, "io_error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(classify_mount_failure(c.type, c.error, c.messages, c.ntfs_state, c.read_only), c.expected)
            << c.type << " " << c.error << " " << c.messages;
    }
}

// In a hosted VM the kernel log is the machine's: what other VMs' mounts logged meanwhile does
// not decide the class of this mount's failure, nor stand in its words.
TEST(MountFailures, KernelMessagesOfOtherLoopDevicesAreLeftOut) {
    // Feeds records to read_kernel_messages through a socket pair. SOCK_SEQPACKET keeps each
    // record a separate read, the way /dev/kmsg hands them out, and closing the writing end lets
    // the reader find the end. The records are queued before anything reads them, so they have to
    // fit the socket's buffer.
    auto collect = [](const std::vector<std::string>& records, const char* disk, const char* type) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        for (const std::string& record : records)
            EXPECT_EQ(::write(pair[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
        ::close(pair[1]);
        char out[kKernelMessagesSize];
        read_kernel_messages(pair[0], out, disk, type);
        return std::string(out);
    };
    struct Case {
        const char* record;
        const char* disk;
        const char* type;
        bool kept;
    };
    // A loop name has to match up to its end or a partition suffix: loop3 takes loop3p1 but not
    // loop31. A record that names no disk is kept when its prefix belongs to the type's own
    // driver, as hfsplus does for hfsplus but not for hfs. JBD2 lines are dropped on a loop device
    // even for ext4.
    const Case cases[] = {
        {"EXT4-fs (loop3): error loading journal", "loop3", "ext4", true},
        {"EXT4-fs (loop3p1): mounted filesystem", "loop3", "ext4", true},
        {"I/O error, dev loop3, sector 16 op 0x0:(READ)", "loop3", "vfat", true},
        {"BTRFS: device fsid 1 devid 1 transid 7 /dev/loop3 scanned by mount (12)", "loop3", "btrfs", true},
        {"Buffer I/O error on dev loop31, logical block 8", "loop3", "ext4", false},
        {"blk_update_request: I/O error, dev loop30, sector 8", "loop3", "ext4", false},
        {"EXT4-fs (loop7p2): error loading journal", "loop3", "ext4", false},
        // Records that name no disk: only this type's own driver's are this mount's.
        {"JBD2: no valid journal superblock found", "loop3", "vfat", false},
        {"JBD2: no valid journal superblock found", "loop3", "ext4", false},
        {"hfsplus: Filesystem was not cleanly unmounted", "loop3", "hfsplus", true},
        {"hfsplus: Filesystem was not cleanly unmounted", "loop3", "hfs", false},
        {"Buffer I/O error on dev loop31, logical block 8", "loop3", "hfsplus", false},
        {"hfsplus: Filesystem was not cleanly unmounted", "loop3", "ext4", false},
        {"ntfs3: volume is dirty and \"force\" flag is not set", "loop3", "ntfs3", true},
        {"FAT-fs: codepage cp437 not found", "loop3", "vfat", true},
        {"FAT-fs: codepage cp437 not found", "loop3", "exfat", false},
        {"audit: type=1400 apparmor=\"DENIED\"", "loop3", "ext4", false},
        // A disk that is no loop device (a VM's own kernel) keeps every record.
        {"Buffer I/O error on dev loop31, logical block 8", "vdb", "ext4", true},
        {"JBD2: no valid journal superblock found", "vdb", "vfat", true},
        {"JBD2: no valid journal superblock found", "", "", true},
    };
    for (const Case& c : cases) {
        // The part up to the semicolon is the record header; it and the newline are cut off, so
        // the kept text equals the record alone.
        EXPECT_EQ(collect({std::string("3,100,1,-;") + c.record + "\n"}, c.disk, c.type), c.kept ? c.record : "")
            << c.record << " / " << c.disk << " " << c.type;
    }
    // Seeded mixes of one disk's and type's cases keep their own records, in order.
    std::mt19937 random(96);
    for (const char* type : {"ext4", "vfat", "hfsplus"}) {
        // Each of the three types has rows for loop3 that are kept and rows that are dropped, so a
        // mix can hold both.
        std::vector<const Case*> mine;
        for (const Case& c : cases) {
            if (std::strcmp(c.disk, "loop3") == 0 && std::strcmp(c.type, type) == 0) mine.push_back(&c);
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<std::string> records;
            std::string expected;
            for (int i = 0; i < 12; ++i) {
                const Case& c = *mine[random() % mine.size()];
                records.push_back("4," + std::to_string(200 + i) + ",1,-;" + c.record + "\n");
                // Kept records are joined by newlines with none at the end, and a record drawn
                // twice is expected twice.
                if (c.kept) expected += (expected.empty() ? "" : "\n") + std::string(c.record);
            }
            EXPECT_EQ(collect(records, "loop3", type), expected) << type << " round " << round;
        }
    }
    // Another disk's I/O errors no longer turn a damaged journal into a read error, nor another
    // mount's journal words a missing driver into a dirty volume.
    EXPECT_STREQ(classify_mount_failure("ext4", EBADMSG,
                                        collect({"3,1,1,-;Buffer I/O error on dev loop31, logical block 8\n",
                                                 "3,2,1,-;EXT4-fs (loop7p2): error loading journal\n"},
                                                "loop7", "ext4")
                                            .c_str(),
                                        -1, 0),
                 "dirty");
    EXPECT_STREQ(classify_mount_failure(
                     "ext4", EBUSY, collect({"4,1,1,-;JBD2: no valid journal superblock found\n"}, "loop7", "ext4").c_str(),
                     -1, 0),
                 "unsupported");
}

TEST(ExportNames, TargetsAndLinkNames) {
    EXPECT_FALSE(valid_export_name(""));
    EXPECT_FALSE(valid_export_name("."));
    EXPECT_FALSE(valid_export_name(".."));
    EXPECT_FALSE(valid_export_name("a/b"));
    EXPECT_FALSE(valid_export_name("tab\there"));
    EXPECT_FALSE(valid_export_name(std::string(201, 'n').c_str()));
    EXPECT_TRUE(valid_export_name(std::string(200, 'n').c_str()));
    EXPECT_TRUE(valid_export_name("..."));
    EXPECT_TRUE(valid_export_name(".hidden"));
    EXPECT_TRUE(allowed_export_target("/export"));
    EXPECT_TRUE(allowed_export_target("/run/kestrelvane/rescue/case1"));
    EXPECT_FALSE(allowed_export_target("/export/../etc"));
    EXPECT_FALSE(allowed_export_target("/run/kestrelvane/rescue/../../../etc"));
    // The rescue prefix needs a name after its slash, and a longer word such as rescuex does not
    // count as the prefix.
    EXPECT_FALSE(allowed_export_target("/run/kestrelvane/rescue/"));
    EXPECT_FALSE(allowed_export_target("/run/kestrelvane/rescuex"));
}

// A request whose form holds one pair, with the name key and the given text as its value. calloc
// zeroes the rest of the context, and memory from calloc has to go back through free, hence the
// deleter.
struct FormRequest {
    std::unique_ptr<RequestContext, FreeDeleter> context{static_cast<RequestContext*>(std::calloc(1, sizeof(RequestContext)))};
    explicit FormRequest(const char* key) {
        context->form.count = 1;
        std::snprintf(context->form.pairs[0].key, kFormKeySize, "key");
        std::snprintf(context->form.pairs[0].value, kFormValueSize, "%s", key);
    }
};

TEST(UnlockKeys, Base64AndMappingNames) {
    unsigned char key[kMaxKeyBytes];
    std::size_t length = 0;
    // The line break inside the text is skipped: c2Vj gives sec and cmV0 gives ret. The temporary
    // FormRequest lives until the statement ends, so the context it owns is valid during the call.
    ASSERT_EQ(decode_base64_key(*FormRequest("c2Vj\ncmV0").context, key, length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length), "secret");
    // The URL-safe alphabet is taken too. The minus is 62, the underscore 63 and the 8 is 60, so
    // the bits 111110 111111 111100 give the bytes fb and ff, with the last two bits left over.
    ASSERT_EQ(decode_base64_key(*FormRequest("-_8=").context, key, length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(key[0], 0xfb);
    EXPECT_EQ(key[1], 0xff);
    for (const char* bad : {"c2Vj*", "", "===="}) {
        EXPECT_EQ(decode_base64_key(*FormRequest(bad).context, key, length), EINVAL) << bad;
        EXPECT_STREQ(reply_text, "unlock requires a base64 key");
    }
    EXPECT_TRUE(valid_mapping_name("data-1_x.y"));
    // Unlike an export name, a mapping name may not start with a dot, and its limit is 48
    // characters instead of 200.
    EXPECT_FALSE(valid_mapping_name(".hidden"));
    EXPECT_FALSE(valid_mapping_name("a/b"));
    EXPECT_FALSE(valid_mapping_name(std::string(49, 'a').c_str()));
    EXPECT_TRUE(valid_mapping_name(std::string(48, 'a').c_str()));
}

// The classes of what this kernel answers: a missing driver, a bad superblock, a dirty journal
// on a read-only device, a busy device.
TEST(MountFailures, RealKernelErrors) {
    std::string reason = testing::agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("classes");
    std::string target = dir + "/mnt";
    ASSERT_EQ(run_shell("mkdir -p '" + target + "' '" + dir + "/files' && mkfs.vfat -C '" + dir +
                        "/fat.img' 8192 >/dev/null && truncate -s 16M '" + dir + "/ext4.img' '" + dir +
                        "/dirty.img' && mkfs.ext4 -q -F '" + dir + "/ext4.img' && mkfs.ext4 -q -F '" + dir +
                        "/dirty.img' && debugfs -w -R 'feature needs_recovery' '" + dir + "/dirty.img' >/dev/null 2>&1"),
              0);
    // A superblock whose checksum no longer matches.
    ASSERT_EQ(run_shell("printf 'XXXX' | dd of='" + dir + "/ext4.img' bs=1 seek=1128 conv=notrunc status=none"), 0);
    // Taken after the damage, so that they cover the images as the mounts find them. seek=1128
    // overwrote four bytes that lie 104 bytes into the superblock, which starts at byte 1024.
    std::string hashes[3] = {testing::sha256_of(dir + "/fat.img"), testing::sha256_of(dir + "/ext4.img"),
                             testing::sha256_of(dir + "/dirty.img")};
    {
        testing::TestLoop fat(dir + "/fat.img");
        testing::TestLoop bad(dir + "/ext4.img");
        testing::TestLoop dirty(dir + "/dirty.img");
        ASSERT_TRUE(fat.ok() && bad.ok() && dirty.ok());
        auto attempt = [&](const std::string& device, const char* type, const char* options, int device_ro) {
            char disk[kDiskNameSize];
            disk_kernel_name(device.c_str(), disk);
            // Opened before the mount, so that what the kernel logs during the attempt can be read
            // afterwards.
            int kmsg = open_kernel_messages();
            int rc = mount_with_options(device.c_str(), target.c_str(), type, options);
            char messages[kKernelMessagesSize];
            read_kernel_messages(kmsg, messages, disk, type);
            if (rc == 0) ::umount2(target.c_str(), 0);
            return std::make_pair(rc, std::string(classify_mount_failure(type, rc, messages, -1, device_ro)));
        };
        EXPECT_EQ(attempt(fat.path(), "vfat", "ro", 0), std::make_pair(ENODEV, std::string("unsupported")));
        auto corrupt = attempt(bad.path(), "ext4", "ro", 0);
        EXPECT_EQ(corrupt.first, EBADMSG);
        EXPECT_EQ(corrupt.second, "dirty");
        // On a read-only device the journal cannot be replayed. The first attempt passes device_ro
        // as 1, which is enough for policy; the second passes 0, so there EROFS has to lead to the
        // same class.
        ASSERT_EQ(run_shell("blockdev --setro " + dirty.path()), 0);
        EXPECT_EQ(attempt(dirty.path(), "ext4", "rw", 1).second, "policy");
        auto ro_replay = attempt(dirty.path(), "ext4", "ro", 0);
        EXPECT_EQ(ro_replay.first, EROFS);
        EXPECT_EQ(ro_replay.second, "policy");
        // The journal fallback mounts it without replay.
        ReadOnlyMount mounted;
        ASSERT_EQ(mount_read_only_with_fallbacks(target.c_str(), "ext4", dirty.path().c_str(), "", mounted), 0);
        EXPECT_EQ(mounted.journal_skipped, 1);
        EXPECT_STREQ(mounted.readonly_marked_device, "") << "it was read-only before";
        ::umount2(target.c_str(), 0);
        // Held open exclusively by someone else.
        int holder = ::open(bad.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        // Mounting needs an exclusive claim on the device, so the holder makes it fail with EBUSY
        // before the bad superblock matters; the same image gave EBADMSG above.
        auto busy = attempt(bad.path(), "ext4", "ro", 0);
        EXPECT_EQ(busy.first, EBUSY);
        EXPECT_EQ(busy.second, "unsupported");
        ::close(holder);
        // A failed attempt leaves a device that was writable writable again.
        EXPECT_NE(mount_read_only_with_fallbacks(target.c_str(), "vfat", fat.path().c_str(), "", mounted), 0);
        EXPECT_FALSE(fat.read_only());
    }
    EXPECT_EQ(testing::sha256_of(dir + "/fat.img"), hashes[0]);
    EXPECT_EQ(testing::sha256_of(dir + "/ext4.img"), hashes[1]);
    EXPECT_EQ(testing::sha256_of(dir + "/dirty.img"), hashes[2]);
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vellumd
