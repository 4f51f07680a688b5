/*
 * Checks the disk layer end to end: image files and numbered disks are opened and served,
 * partition tables and file systems are probed, and mounted volumes are taken from the system and
 * given back. Numbered disks come from links named diskN in the "disks" folder of a temporary host
 * root, which the code under test reaches as \\.\PhysicalDriveN. The volume tests work on loop
 * devices and enter a private mount namespace before they mount anything, and they skip where
 * either cannot be had. Declaration order matters throughout: host root first, then loop device,
 * then mount, so that the destructors undo them from the top down.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "qvwin/disks/block_devices.hpp"
#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/disks/disk_probe.hpp"
#include "qvwin/blockserver/nbd_io.hpp"
#include "qvwin/disks/raw_disk.hpp"
#include "qvwin/disks/taken_mounts.hpp"
#include "qvwin/disks/virtual_disks.hpp"
#include "qvwin/base/tests/test_support.hpp"
#include "qvwin/service/engine_log.hpp"

namespace qvwin {
namespace {

namespace fs = std::filesystem;
using testing::output_of;
using testing::run;

// Whether `at` is a mount of `source` with that file system, whose mount options hold
// `option` and whose file-system options hold `fs_option` (either may be empty).
bool mounted_as(const fs::path& at, const std::string& source, const std::string& fs_type,
                const std::string& option, const std::string& fs_option) {
    // Goes through the whole mount table, since one mount point can be listed more than once when
    // mounts are stacked; a lower one counts as a match too.
    for (const auto& m : current_mounts()) {
        if (m.mount_point != at.string() || m.source != source || m.fs_type != fs_type) continue;
        // The commas on both sides make this a match of whole options: in ",rw,noatime," a search
        // for ",noatime," succeeds while ",atime," does not. An empty option searches for a single
        // comma, which the wrapping guarantees, so it accepts whatever is there.
        if (("," + m.mount_options + ",").find("," + option + (option.empty() ? "" : ",")) == std::string::npos)
            continue;
        // Options such as ext4's commit=7 belong to the file system and not to the single mount,
        // so they are looked up in their own field with the same comma wrapping.
        if (("," + m.super_options + ",").find("," + fs_option + (fs_option.empty() ? "" : ",")) == std::string::npos)
            continue;
        return true;
    }
    return false;
}

// Takes the disk's volumes in a child that is then killed, so the take stays on record as a
// crashed engine leaves it; whether the take succeeded.
// An ext4 file system on a loop device, listed as disk 3 under the host root; null when mkfs or
// losetup fails.
std::unique_ptr<testing::LoopDevice> ext4_listed_as_disk3(const fs::path& root) {
    // The image has no partition table: the file system starts at byte 0, so the loop device
    // itself is the volume, with no partition node involved.
    auto image = root / "vol.img";
    testing::make_sparse(image, 32 << 20);
    if (run("mkfs.ext4 -q -F " + image.string()) != 0) return nullptr;
    // Held by pointer because the caller has to keep the device attached for as long as the volume
    // is in use; dropping the result ends the set-up.
    auto loop = std::make_unique<testing::LoopDevice>(image);
    if (!loop->ok()) return nullptr;
    fs::create_directories(root / "disks");
    // The number comes from the link's name, so this device is \\.\PhysicalDrive3 to the code
    // under test.
    fs::create_symlink(loop->device(), root / "disks" / "disk3");
    return loop;
}

// The child reports through a pipe once its open has returned, so the parent does not kill it
// halfway through the take. SIGKILL lets no destructor run in the child, and that is what leaves
// the volumes taken.
bool take_in_a_child_that_is_killed(const char* disk) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_t holder = ::fork();
    if (holder == 0) {
        // The flags after the path ask, in order, for write access, for taking the disk's mounted
        // volumes, and for force. The result stays in scope during the pause below, so the disk is
        // still held when the kill arrives.
        auto taken = open_raw_disk(disk, false, true, false);
        char done = taken ? '1' : '0';
        (void)!::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    // Blocks until the child has answered. The parent's write end is closed by now, so a child
    // that dies without answering gives end of file, and the zero-byte read counts as a failed
    // take.
    const bool answered = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return answered && done == '1';
}

// The prefix is matched without regard to case, and the number has to fit 32 bits.
TEST(RawDisk, PhysicalDrivePaths) {
    EXPECT_EQ(parse_physical_drive_path("\\\\.\\PhysicalDrive7"), 7u);
    EXPECT_EQ(parse_physical_drive_path("\\\\.\\PHYSICALDRIVE12"), 12u);
    // 4294967295 is the largest 32-bit number and is still accepted; one more, in the list below,
    // is refused and does not wrap round to disk 0.
    EXPECT_EQ(parse_physical_drive_path("\\\\.\\physicaldrive4294967295"), 4294967295u);
    // One input for each way to fail: no digits, a letter for the number, a number too large,
    // something after the digits, and a plain file path.
    for (const char* no : {"\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDriveX", "\\\\.\\PhysicalDrive4294967296",
                           "\\\\.\\PhysicalDrive1a", "C:\\disk.img"})
        EXPECT_FALSE(parse_physical_drive_path(no)) << no;
}

// Builds a request as if it had come off the wire. Type 1 is a write and 0 a read; in_range is
// passed in and not worked out from the offset, so a test can present a request as out of range
// without regard to the disk's size.
NbdJob job(std::uint16_t type, std::uint64_t offset, std::uint32_t length, bool in_range) {
    NbdJob j;
    j.type = type;
    j.offset = offset;
    j.length = length;
    j.in_range = in_range;
    // Eight different bytes, so that a reply can be checked for carrying the request's own handle
    // back.
    j.handle = {1, 2, 3, 4, 5, 6, 7, 8};
    // The returned index is where the 16-byte reply header goes; the data follows directly after
    // it in the same buffer.
    j.header_index = prepare_request_buffer(j.buffer, length);
    return j;
}

// Takes one image through a write, a read back, a request past the end, a failing write and a
// refused write, with one set of counters running through all but the last.
TEST(RawDisk, ImageFileServesJobs) {
    testing::TempDir dir;
    auto image = dir.path() / "disk.img";
    testing::make_sparse(image, 1'000'000);
    auto disk = open_raw_disk(image.string(), true, false, false);
    ASSERT_TRUE(disk);
    // The size is cut down to whole sectors: 1,000,000 / 512 is 1953 and a bit, and 1953 * 512 =
    // 999,936.
    EXPECT_EQ((*disk)->size, 999'936u);
    EXPECT_EQ((*disk)->sector_size, 512u);
    EXPECT_FALSE((*disk)->physical);

    LockedStats stats;
    auto w = job(1, 4096, 512, true);
    // The data, not the header, sits on the 4096-byte boundary; the header index is chosen to make
    // that so.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.buffer.data() + w.header_index + 16) % 4096, 0u);
    std::memset(w.buffer.data() + w.header_index + 16, 0x5A, 512);
    // The two numbers returned are the start and end of the reply inside the job's own buffer, so
    // the span is what would be sent to the client.
    auto [ws, we] = serve_disk_request(w, **disk, std::nullopt, stats);
    EXPECT_EQ(we - ws, 16u);
    // The error is a big-endian 32-bit field at bytes 4 to 7 of the reply, so a small code shows
    // in byte 7.
    EXPECT_EQ(w.buffer[ws + 7], 0);  // error 0
    auto r = job(0, 4096, 512, true);
    auto [rs, re] = serve_disk_request(r, **disk, std::nullopt, stats);
    // A successful read answers with header and data in one piece: 16 + 512 = 528 bytes. A write,
    // or a request that failed, answers with the 16 bytes alone.
    EXPECT_EQ(re - rs, 16u + 512);
    // 0x67 is the first byte of the NBD simple reply magic, and the 1 at byte 8 is the first byte
    // of the handle that job() put in.
    EXPECT_EQ(r.buffer[rs], 0x67);
    EXPECT_EQ(r.buffer[rs + 8], 1);
    EXPECT_EQ(r.buffer[rs + 16 + 100], 0x5A);

    // The offset equals the disk's size, so the first byte asked for is already one past the last.
    auto beyond = job(0, 999'936, 512, false);
    auto [bs, be] = serve_disk_request(beyond, **disk, std::nullopt, stats);
    EXPECT_EQ(be - bs, 16u);
    EXPECT_EQ(beyond.buffer[bs + 7], 5);
    EXPECT_EQ(stats.stats.first_error, "read 999936 +512: beyond the end of the disk");

    (*disk)->fail_writes = true;
    // Emptied so that the check below sees the failing write's text and not that of the read past
    // the end.
    stats.stats.first_error.clear();
    auto failing = job(1, 0, 512, true);
    serve_disk_request(failing, **disk, std::nullopt, stats);
    EXPECT_EQ(failing.buffer[failing.header_index + 7], 5);
    // The failure is kept in two forms: the client gets NBD error 5, while the disk and the
    // statistics keep the Windows number.
    EXPECT_EQ((*disk)->last_error, 1117u);
    EXPECT_EQ(stats.stats.first_error, "write 0 +512: Windows error 1117");
    EXPECT_EQ((*disk)->write_failures, 1u);
    // Failed requests count as well: two reads are the good one and the one past the end, two
    // writes the good one and the failed one. Bytes are counted on success, so 512 and not 1024.
    EXPECT_EQ(stats.stats.reads, 2u);
    EXPECT_EQ(stats.stats.writes, 2u);
    EXPECT_EQ(stats.stats.bytes_written, 512u);

    auto readonly = open_raw_disk(image.string(), false, false, false);
    ASSERT_TRUE(readonly);
    LockedStats ro_stats;
    auto refused = job(1, 0, 512, true);
    serve_disk_request(refused, **readonly, std::nullopt, ro_stats);
    // A write to a disk opened for reading is answered with error 1, not 5, so the client can tell
    // a refusal from a failing disk.
    EXPECT_EQ(refused.buffer[refused.header_index + 7], 1);
    // The refusal counts as an error but leaves no error text and no write failure, because
    // nothing went wrong with the disk itself.
    EXPECT_EQ(ro_stats.stats.errors, 1u);
    EXPECT_EQ(ro_stats.stats.first_error, "");
    EXPECT_EQ((*readonly)->write_failures, 0u);

    auto missing = open_raw_disk((dir.path() / "none.img").string(), false, false, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::get<Failed>(missing.error()).text,
              "cannot open " + (dir.path() / "none.img").string() + " (error 2)");
}

// An image path that names anything but a regular file (a device node, a link to one, a pipe,
// a folder) is refused without being opened for reading or writing.
TEST(RawDisk, AnImageIsARegularFileNeverADevice) {
    // Making a loop device needs root, and a real block device is needed here to show that it is
    // turned away.
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    testing::TempDir dir;
    auto backing = dir.path() / "backing.img";
    testing::make_sparse(backing, 1 << 20);
    testing::LoopDevice loop(backing);
    ASSERT_TRUE(loop.ok()) << "losetup failed";
    fs::create_symlink(loop.device(), dir.path() / "looks-like.img");
    // A pipe is the case where order matters: a plain read-only open of one without a writer
    // blocks, so an open that came before the check on the file type would hang the test here.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.img").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.img");
    for (const auto& path : {fs::path(loop.device()), dir.path() / "looks-like.img", dir.path() / "pipe.img",
                             dir.path() / "folder.img", fs::path("/dev/null")}) {
        // The refusal is the same for reading and for writing, down to the text.
        for (bool writable : {false, true}) {
            auto refused = open_raw_disk(path.string(), writable, false, false);
            ASSERT_FALSE(refused) << path;
            ASSERT_TRUE(std::holds_alternative<Failed>(refused.error())) << path;
            EXPECT_EQ(std::get<Failed>(refused.error()).text, path.string() + " is not a disk image file");
        }
    }
    // A regular file behind a link is an image; its block-server handles follow the opened file,
    // not the name, which may lead elsewhere by now.
    fs::create_symlink(backing, dir.path() / "link.img");
    auto image = open_raw_disk((dir.path() / "link.img").string(), true, false, false);
    ASSERT_TRUE(image);
    fs::remove(dir.path() / "link.img");
    // The name that was opened now leads to a block device. A handle made by opening the name
    // again would fail the regular-file check below.
    fs::create_symlink(loop.device(), dir.path() / "link.img");
    auto again = open_disk_handle(**image);
    ASSERT_TRUE(again);
    struct stat st {};
    ASSERT_EQ(::fstat(again->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Follows two numbered disks: one whose image disappears while it is open, and one with nothing in
// it.
TEST(RawDisk, ListedDiskPresenceAndNotReady) {
    testing::TempHostRoot root;
    fs::create_directories(root.path() / "disks");
    auto image = root.path() / "one.img";
    testing::make_sparse(image, 1 << 20);
    fs::create_symlink(image, root.path() / "disks" / "disk1");
    auto disk = open_raw_disk("\\\\.\\PhysicalDrive1", false, true, false);
    ASSERT_TRUE(disk);
    EXPECT_TRUE((*disk)->physical);
    EXPECT_EQ((*disk)->size, 1u << 20);
    EXPECT_TRUE(disk_still_present(**disk));
    // Removing the file leaves the open handle working, so presence has to be judged by what the
    // listed link still leads to.
    fs::remove(image);
    EXPECT_FALSE(disk_still_present(**disk));
    // The presence check also leaves its finding on the disk, so later code can read the flag
    // without asking again.
    EXPECT_TRUE((*disk)->gone);

    auto empty = root.path() / "empty.img";
    // An image of zero bytes acts as a drive without a medium: it is listed, but opening it gives
    // NotReady, a different kind of error from Failed.
    testing::make_sparse(empty, 0);
    fs::create_symlink(empty, root.path() / "disks" / "disk2");
    auto nr = open_raw_disk("\\\\.\\PhysicalDrive2", false, false, false);
    ASSERT_FALSE(nr);
    auto& not_ready = std::get<NotReady>(nr.error());
    EXPECT_EQ(not_ready.detail,
              "cannot read the size of \\\\.\\PhysicalDrive2 (error 21; attrs=0x0, "
              "load_media=error 1, read_capacity=error 21)");
    // A number without a link gives an empty result, not an error to be unpacked.
    EXPECT_FALSE(query_physical_disk(9));
    EXPECT_EQ(list_physical_disks().size(), 1u);  // disk2 only; disk1's image is gone
}

// Two operations are begun before the thread starts, so the count cannot touch zero until both are
// done.
TEST(RawDisk, InFlightCounterWakesWaiters) {
    InFlightCounter c;
    c.io_begin();
    c.io_begin();
    std::thread t([&] {
        c.io_done();
        c.io_done();
    });
    // Returns when the count reaches zero, whether the thread finishes before or after the wait
    // begins. A lost wake-up would show as a hang, not as a failed check.
    c.wait_io_idle();
    t.join();
    EXPECT_EQ(c.count(), 0u);
}

// ---- probing real file systems ----

struct FsImage {
    // The name the probe is expected to report, which need not be the name in the tool that makes
    // it.
    const char* fs;
    const char* make;  // shell command; {} is the image
    std::uint64_t size;
    // Empty where the label is not to be compared, even though the command may set one.
    const char* label;
};

// The files are sparse, so even the 320 MiB for xfs takes little real space. vfat is listed twice
// because FAT32 keeps its label and serial number at other offsets in the boot sector than the
// smaller FAT kinds do.
const FsImage kImages[] = {
    {"ext2", "mkfs.ext2 -q -F -L kvlabel {}", 4 << 20, "kvlabel"},
    {"ext3", "mkfs.ext3 -q -F -L kvlabel {}", 8 << 20, "kvlabel"},
    {"ext4", "mkfs.ext4 -q -F -L kvlabel {}", 8 << 20, "kvlabel"},
    {"xfs", "mkfs.xfs -q -f -L kvlabel {}", 320 << 20, "kvlabel"},
    {"btrfs", "mkfs.btrfs -q -f -L kvlabel {}", 128 << 20, "kvlabel"},
    {"vfat", "mkfs.vfat -n KVLABEL {}", 8 << 20, "KVLABEL"},
    {"vfat", "mkfs.vfat -F 32 -n KVLABEL {}", 40 << 20, "KVLABEL"},
    {"exfat", "mkfs.exfat -L kvlabel {}", 8 << 20, ""},
    {"ntfs", "mkntfs -q -F -f -L kvlabel {}", 8 << 20, ""},
    {"f2fs", "mkfs.f2fs -q -f -l kvlabel {}", 64 << 20, ""},
    {"swap", "mkswap -L kvlabel {}", 4 << 20, ""},
    {"crypto_LUKS", "echo -n pw | cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 {} -", 20 << 20, ""},
};

// Replaces the first {} and no other, so a command may name its image once. A command without one
// makes replace throw, as the search then gives no valid position.
std::string with_image(std::string cmd, const fs::path& image) {
    return cmd.replace(cmd.find("{}"), 2, image.string());
}

// The temporary folder is made once for the whole suite and shared by its tests through a static
// pointer, so a test must use file names of its own or clean up behind it.
class ProbeImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new testing::TempDir; }
    static void TearDownTestSuite() { delete dir_; }
    static testing::TempDir* dir_;
};
testing::TempDir* ProbeImages::dir_ = nullptr;

TEST_F(ProbeImages, RealFileSystemsAndTheirIds) {
    int index = 0;
    for (const auto& img : kImages) {
        auto image = dir_->path() / ("fs" + std::to_string(index++) + ".img");
        testing::make_sparse(image, img.size);
        // The tool is the command's first word: "mkfs.ext2 -q -F ..." gives "mkfs.ext2".
        std::string tool = std::string(img.make).substr(0, std::string(img.make).find(' '));
        // The LUKS command pipes its passphrase in, so its first word is echo; the tool that may
        // be missing is cryptsetup.
        if (tool == "echo") tool = "cryptsetup";
        if (!testing::have_tool(tool)) {
            std::cout << "skipping " << img.fs << ": " << tool << " is not installed\n";
            continue;
        }
        ASSERT_EQ(run(with_image(img.make, image)), 0) << img.make;
        Fd fd(::open(image.c_str(), O_RDONLY));
        auto parts = probe_open_disk(fd.get());
        // A bare file system without a partition table is reported as a single entry with
        // partition number 0.
        ASSERT_EQ(parts.size(), 1u) << img.make;
        EXPECT_EQ(parts[0].file_system, img.fs) << img.make;
        EXPECT_EQ(parts[0].number, 0u);
        if (*img.label) {
            EXPECT_EQ(parts[0].label, img.label) << img.make;
        }
        // With -p blkid reads the image itself and leaves its cache alone, which gives an
        // independent value to compare the probe's identifier with.
        std::string blkid_uuid = output_of("blkid -p -o value -s UUID " + image.string());
        // For NTFS the length alone is checked: a 64-bit serial number written as 16 hexadecimal
        // digits.
        if (std::string(img.fs) == "ntfs") {
            EXPECT_EQ(parts[0].uuid.size(), 16u);
        } else if (!blkid_uuid.empty() && std::string(img.fs) != "swap" &&
                   std::string(img.fs) != "f2fs") {  // no identifier is read for these
            EXPECT_EQ(parts[0].uuid, blkid_uuid) << img.make;
        }
        // Removed at once, so that the images written so far do not pile up in the shared folder.
        fs::remove(image);
    }
}

// Each disk is partitioned by the real tool and file systems are then written at the partitions'
// offsets inside the image, so no partition devices are needed.
TEST_F(ProbeImages, GptAndMbrDisksFromSfdisk) {
    if (!testing::have_tool("sfdisk") || !testing::have_tool("mkfs.vfat") ||
        !testing::have_tool("mkfs.ext4"))
        GTEST_SKIP() << "sfdisk, mkfs.vfat or mkfs.ext4 missing";
    testing::TempHostRoot root;
    fs::create_directories(root.path() / "disks");
    auto gpt = root.path() / "gpt.img";
    testing::make_sparse(gpt, 96 << 20);
    // Starts and sizes are in 512-byte sectors. The first partition ends where the second begins:
    // 2048 + 81920 = 83968. They are 40 MiB and 32 MiB long.
    ASSERT_EQ(run("printf 'label: gpt\\nstart=2048, size=81920, type=U\\nstart=83968, size=65536, type=L\\n' | sfdisk -q " +
                  gpt.string()), 0);
    // The units differ from those above: the offset is in sectors but the length in KiB, so 40960
    // is the same 40 MiB as 81920 sectors.
    ASSERT_EQ(run("mkfs.vfat -F 32 -n EFI --offset 2048 " + gpt.string() + " 40960"), 0);
    // mke2fs wants its offset in bytes: 83968 * 512 = 42,991,616. The length of 32M fills the
    // partition's 65536 sectors.
    ASSERT_EQ(run("mkfs.ext4 -q -F -L root -E offset=" + std::to_string(83968ull * 512) + " " +
                  gpt.string() + " 32M"), 0);
    fs::create_symlink(gpt, root.path() / "disks" / "disk0");
    auto parts = probe_disk(0);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].file_system, "vfat");
    EXPECT_EQ((*parts)[0].label, "EFI");
    // A FAT serial number is written as two groups of four digits with a dash between them, nine
    // characters in all.
    EXPECT_EQ((*parts)[0].uuid.size(), 9u);
    EXPECT_EQ((*parts)[0].uuid[4], '-');
    EXPECT_EQ((*parts)[0].offset, 2048u * 512);
    EXPECT_EQ((*parts)[1].file_system, "ext4");
    EXPECT_EQ((*parts)[1].label, "root");
    EXPECT_EQ((*parts)[1].uuid.size(), 36u);
    EXPECT_EQ((*parts)[1].number, 2u);

    // The root-reserved bytes through a served RawDisk.
    auto disk = open_raw_disk("\\\\.\\PhysicalDrive0", false, false, false);
    ASSERT_TRUE(disk);
    auto part2 = root.path() / "p2.img";
    // dumpe2fs is to read the file system from the start of a file, so the partition is copied out
    // first; skip and count repeat its start and size in sectors.
    ASSERT_EQ(run("dd if=" + gpt.string() + " of=" + part2.string() + " bs=512 skip=83968 count=65536"), 0);
    // The expected value is worked out from the tool's own report: reserved block count times
    // block size.
    std::string info = output_of("dumpe2fs -h " + part2.string() + " 2>/dev/null | awk -F: '/^Reserved block count/{r=$2} /^Block size/{b=$2} END{print r*b}'");
    EXPECT_EQ(ext_reserved_bytes(**disk, true, 2), std::stoull(info));
    // Partition 1 is FAT, which has no such reserve, so the answer is 0 and not an error. The same
    // holds below for the disk taken as a whole, since what lies at its start is a partition
    // table.
    EXPECT_EQ(ext_reserved_bytes(**disk, true, 1), 0u);
    EXPECT_EQ(ext_reserved_bytes(**disk, false, 0), 0u);

    auto mbr = root.path() / "mbr.img";
    testing::make_sparse(mbr, 32 << 20);
    // The second entry is an extended partition, and the third starts 2048 sectors inside it
    // (12288 + 2048 = 14336), which makes it a logical one with room in front for its own table.
    ASSERT_EQ(run("printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=12288, size=40960, type=5\\nstart=14336, size=8192, type=7\\n' | sfdisk -q " +
                  mbr.string()), 0);
    ASSERT_EQ(run("mkfs.ext2 -q -F -E offset=" + std::to_string(14336ull * 512) + " " +
                  mbr.string() + " 4M"), 0);
    fs::create_symlink(mbr, root.path() / "disks" / "disk1");
    parts = probe_disk(1);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].number, 1u);
    // The extended partition is left out as a mere container. Logical partitions are numbered from
    // 5 however few primary ones there are, so the numbers jump from 1 to 5.
    EXPECT_EQ((*parts)[1].number, 5u);
    EXPECT_EQ((*parts)[1].offset, 14336u * 512);
    // The table gives this partition type 7, yet ext2 is reported: the content decides, not the
    // type byte.
    EXPECT_EQ((*parts)[1].file_system, "ext2");

    // No table, NTFS at sector 0: one whole-disk entry; a blank disk: one empty entry.
    auto bare = root.path() / "bare.img";
    testing::make_sparse(bare, 8 << 20);
    if (testing::have_tool("mkntfs")) {
        ASSERT_EQ(run("mkntfs -q -F -f " + bare.string()), 0);
        Fd fd(::open(bare.c_str(), O_RDONLY));
        auto whole = probe_open_disk(fd.get());
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(whole[0].file_system, "ntfs");
        EXPECT_EQ(whole[0].offset, 0u);
        // An entry for the whole disk carries size 0, so code that uses the entry has to get the
        // length from the disk.
        EXPECT_EQ(whole[0].size, 0u);
    }
    auto blank = root.path() / "blank.img";
    testing::make_sparse(blank, 1 << 20);
    fs::create_symlink(blank, root.path() / "disks" / "disk2");
    parts = probe_disk(2);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].file_system, "");
    // No link for disk 7 gives no result at all, unlike the blank disk, which gives one entry
    // without a file system.
    EXPECT_FALSE(probe_disk(7));
}

// ---- volumes on a loop device, in a private mount namespace ----

TEST(DiskVolumes, LockListAndGiveBack) {
    // Both conditions are checked before anything is made, so a machine without them is left as it
    // was.
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace";
    // The file system covers the whole loop device: the kernel here makes no loop partitions.
    testing::TempHostRoot root;
    auto loop = ext4_listed_as_disk3(root.path());
    ASSERT_TRUE(loop) << "mkfs.ext4 or losetup failed";
    std::string part = loop->device();
    auto at = root.path() / "mnt";
    {
        // The three options give the later checks something to recognise: noatime and nodev belong
        // to the mount, commit=7 to the file system, and a plain remount would lose them.
        testing::Mount mount(part, at, "noatime,nodev,commit=7");
        ASSERT_TRUE(mount.ok());
        auto disks = list_physical_disks();
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks[0].number, 3u);
        EXPECT_EQ(disks[0].bus, "Virtual");
        ASSERT_EQ(disks[0].volumes.size(), 1u);
        EXPECT_EQ(disks[0].volumes[0].volume_name, part);
        EXPECT_EQ(disks[0].volumes[0].mount_path, at.string());
        EXPECT_EQ(disks[0].volumes[0].file_system, "ext4");
        EXPECT_GT(disks[0].volumes[0].size, 0u);
        // The path does not exist yet. The answer comes from the volume it would be created on,
        // which is what a caller choosing a target folder needs to know.
        EXPECT_EQ(volume_disks_of_path((at / "not" / "yet").string()), std::vector<std::uint32_t>{3});
        EXPECT_TRUE(volume_disks_of_path("/proc").empty());
        auto system = system_disk_numbers();
        ASSERT_TRUE(system);
        // A disk that merely has a mounted volume is not a system disk.
        EXPECT_EQ(std::count(system->begin(), system->end(), 3u), 0);

        // A file held open keeps the volume: refused without force, and after ten forced
        // dismounts with force.
        int busy = ::open((at / "busy").c_str(), O_CREAT | O_RDWR, 0644);
        // From here until the close, this descriptor keeps the file system in use.
        ASSERT_GE(busy, 0);
        auto refused = open_raw_disk("\\\\.\\PhysicalDrive3", true, true, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(std::get<LockFailed>(refused.error()).text, part);
        EXPECT_EQ(std::get<LockFailed>(refused.error()).code, 170u);
        auto forced = open_raw_disk("\\\\.\\PhysicalDrive3", true, true, true);
        ASSERT_FALSE(forced);
        // The lazy dismount succeeds each time, but the open file keeps the file system alive
        // behind it, so the lock is still refused after the tenth try.
        EXPECT_EQ(std::get<LockFailed>(forced.error()).text,
                  part + " (after 10 forced dismount(s): dismount ok, lock error 170)");
        // The failed take put the volume back where it was.
        EXPECT_TRUE(mounted_as(at, part, "ext4", "noatime", "commit=7"));
        ::close(busy);
    }
    {
        // The first block's mount is gone with its scope, so the volume is mounted afresh with
        // nothing open on it.
        testing::Mount again(part, at, "noatime,nodev,commit=7");
        ASSERT_TRUE(again.ok());
        auto disk = open_raw_disk("\\\\.\\PhysicalDrive3", true, true, false);
        ASSERT_TRUE(disk);
        EXPECT_EQ(locked_volume_count(**disk), 1u);
        EXPECT_EQ((*disk)->sector_size, 512u);
        EXPECT_FALSE(mounted_as(at, part, "ext4", "", ""));
        // The take holds the device exclusively, so the system's own mount command fails as long
        // as the disk is open.
        EXPECT_NE(run("mount " + part + " " + at.string()), 0);  // held: cannot be mounted again
        // The volume is not mounted now, so the figure has to come from the superblock read
        // through the disk. The false says that the file system covers the whole disk, and the
        // partition number has no part in it.
        EXPECT_GT(ext_reserved_bytes(**disk, false, 0), 0u);
        EXPECT_TRUE(disk_still_present(**disk));
        // Closed by hand while the object still exists, so the volume is back before the next
        // check and not at the end of the scope.
        close_raw_disk(**disk);
        // Given back: mounted again where and as it was.
        EXPECT_TRUE(mounted_as(at, part, "ext4", "nodev", "commit=7"));
        EXPECT_TRUE(mounted_as(at, part, "ext4", "noatime", ""));
        ::umount2(at.c_str(), MNT_DETACH);
    }
}

// A forced take detaches the volume lazily, which would take every mount inside it along and
// never give it back: refused while another file system is mounted inside the volume.
TEST(DiskVolumes, AForcedTakeLeavesMountsInsideTheVolumeAlone) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace";
    testing::TempHostRoot root;
    auto loop = ext4_listed_as_disk3(root.path());
    ASSERT_TRUE(loop) << "mkfs.ext4 or losetup failed";
    auto at = root.path() / "mnt";
    testing::Mount volume(loop->device(), at);
    ASSERT_TRUE(volume.ok());
    // The first argument goes to the mount command as it stands, so it can carry a type along with
    // the source.
    testing::Mount inner("-t tmpfs tmpfs", at / "inner");
    ASSERT_TRUE(inner.ok());
    // The stream is a temporary and closes at the end of this statement. Left open, it would
    // itself keep the inner file system in use.
    std::ofstream(at / "inner" / "kept.txt") << "only in memory";

    auto forced = open_raw_disk("\\\\.\\PhysicalDrive3", false, true, true);
    ASSERT_FALSE(forced);
    ASSERT_TRUE(std::holds_alternative<LockFailed>(forced.error()));
    // The reason names the mount inside, so the user can see what has to be unmounted first, and
    // no forced dismount is mentioned because none was tried.
    EXPECT_EQ(std::get<LockFailed>(forced.error()).text,
              loop->device() + " (" + (at / "inner").string() + " is mounted inside it)");
    EXPECT_EQ(std::get<LockFailed>(forced.error()).code, 170u);
    EXPECT_TRUE(mounted_as(at, loop->device(), "ext4", "", ""));
    EXPECT_TRUE(mounted_as(at / "inner", "tmpfs", "tmpfs", "", ""));
    // A tmpfs loses its files once it is gone, so the file shows that the same mount is still
    // there and not a new one in its place.
    EXPECT_TRUE(fs::exists(at / "inner" / "kept.txt"));
}

// A holder that ends without giving the disk back (killed) leaves its taken mounts on record;
// the next start mounts them back, and a live holder's record is left alone.
TEST(DiskVolumes, MountsTakenByAHolderThatDiedAreMountedBack) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace";
    testing::TempHostRoot root;
    auto loop = ext4_listed_as_disk3(root.path());
    ASSERT_TRUE(loop) << "mkfs.ext4 or losetup failed";
    auto at = root.path() / "mnt";
    // noatime marks this mount, so a later match also shows that the options were kept on record
    // and used again.
    testing::Mount volume(loop->device(), at, "noatime");
    ASSERT_TRUE(volume.ok());

    {
        // A live holder: nothing is mounted back under it.
        auto held = open_raw_disk("\\\\.\\PhysicalDrive3", false, true, false);
        ASSERT_TRUE(held);
        EXPECT_FALSE(mounted_as(at, loop->device(), "ext4", "", ""));
        // The result is the number of volumes mounted back. The record exists at this point, but
        // its holder is alive, so it is 0.
        EXPECT_EQ(mount_back_left_behind(nullptr), 0u);
        EXPECT_FALSE(mounted_as(at, loop->device(), "ext4", "", ""));
    }
    // Given back normally: mounted again, nothing left on record.
    EXPECT_TRUE(mounted_as(at, loop->device(), "ext4", "noatime", ""));
    // A normal release clears the record as well; otherwise this call would mount the volume a
    // second time over itself.
    EXPECT_EQ(mount_back_left_behind(nullptr), 0u);

    EXPECT_TRUE(take_in_a_child_that_is_killed("\\\\.\\PhysicalDrive3"));
    EXPECT_FALSE(mounted_as(at, loop->device(), "ext4", "", ""));
    // The holder is dead and its record remained, so one volume comes back. The repeat below gives
    // 0 because the replay has used the record up.
    EXPECT_EQ(mount_back_left_behind(nullptr), 1u);
    EXPECT_TRUE(mounted_as(at, loop->device(), "ext4", "noatime", ""));
    EXPECT_EQ(mount_back_left_behind(nullptr), 0u);
}

// A take that is refused changes nothing: a file system mounted over the volume's mount point
// is something else in use there, never taken down in the volume's place.
TEST(DiskVolumes, AMountOverTheVolumeMakesItInUseAndStays) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace";
    // Force must make no difference here, so both runs have to end with the same code and the same
    // mounts. Each run gets a host root and a loop device of its own.
    for (bool force : {false, true}) {
        testing::TempHostRoot root;
        auto loop = ext4_listed_as_disk3(root.path());
        ASSERT_TRUE(loop) << "mkfs.ext4 or losetup failed";
        auto at = root.path() / "mnt";
        testing::Mount volume(loop->device(), at);
        ASSERT_TRUE(volume.ok());
        // Mounted at the same folder, so the path now leads to the tmpfs and unmounting by path
        // would hit it first.
        testing::Mount over("-t tmpfs tmpfs", at);
        ASSERT_TRUE(over.ok());
        std::ofstream(at / "kept.txt") << "only in memory";

        auto refused = open_raw_disk("\\\\.\\PhysicalDrive3", false, true, force);
        ASSERT_FALSE(refused) << force;
        ASSERT_TRUE(std::holds_alternative<LockFailed>(refused.error())) << force;
        EXPECT_EQ(std::get<LockFailed>(refused.error()).code, 170u) << force;
        EXPECT_TRUE(fs::exists(at / "kept.txt")) << force;
        EXPECT_TRUE(mounted_as(at, "tmpfs", "tmpfs", "", "")) << force;
        // The covered volume cannot be reached by path, but it is still in the mount table, which
        // is where this looks.
        EXPECT_TRUE(mounted_as(at, loop->device(), "ext4", "", "")) << force;
        ::umount2(at.c_str(), MNT_DETACH);
    }
}

namespace {

// Runs `act` as uid 65534 in a child; true when it returned true there.
bool as_other_user(const std::function<bool()>& act) {
    // Giving up root cannot be undone, so it happens in a child and the test itself keeps its
    // rights.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal counts as false, just like one that could not change its user or
    // whose action failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A give-back (the release, or the replay at the next start after the holder died) mounts the
// volume only at the folder it was taken from, and only from the device that was taken: a user
// who owns the folder above swaps the emptied mount point for a link to a root-only folder or for
// another folder, or the loop number comes back with another image. Each is refused and logged.
TEST(DiskVolumes, AGiveBackMountsTheSameVolumeAtTheSamePlaceOrNowhere) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace";
    // What is changed between the take and the give-back: the folder's name leads elsewhere, the
    // name belongs to a new folder, or the loop number belongs to another image.
    enum class Swap { link, folder, device };
    struct Case {
        const char* name;
        // True lets the holder die and replays its record; false releases the disk normally from
        // this process.
        bool replay;
        Swap swap;
        const char* logged;
    };
    // The swapped device is tried with the replay alone: a live holder still has the loop device
    // open.
    const Case cases[] = {
        {"release, a link", false, Swap::link, "the folder there is now a link or another folder"},
        {"release, another folder", false, Swap::folder, "the folder there is now a link or another folder"},
        {"replay, a link", true, Swap::link, "the folder there is now a link or another folder"},
        {"replay, another folder", true, Swap::folder, "the folder there is now a link or another folder"},
        {"replay, the loop number reused", true, Swap::device, "the device is no longer the one that was taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHostRoot root;
        // The other user has to be able to pass through the root folder to reach the one it owns.
        fs::permissions(root.path(), fs::perms(0755));
        auto loop = ext4_listed_as_disk3(root.path());
        ASSERT_TRUE(loop) << "mkfs.ext4 or losetup failed";
        const fs::path home = root.path() / "home";
        fs::create_directories(home);
        // Renaming or replacing an entry needs write access to the folder above it, so owning
        // "home" is enough to swap "mnt", whoever owns "mnt" itself.
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        const fs::path at = home / "mnt", secret = root.path() / "root-only";
        fs::create_directories(secret);
        fs::permissions(secret, fs::perms::owner_all);
        std::ofstream(secret / "secret.txt") << "root's";
        testing::Mount volume(loop->device(), at);
        ASSERT_TRUE(volume.ok());
        auto log = open_engine_log(root.path() / "log", false);

        std::shared_ptr<RawDisk> held;
        if (c.replay) {
            ASSERT_TRUE(take_in_a_child_that_is_killed("\\\\.\\PhysicalDrive3"));
        } else {
            auto taken = open_raw_disk("\\\\.\\PhysicalDrive3", false, true, false);
            ASSERT_TRUE(taken);
            held = *taken;
            // The log is handed over after the open, in time for the release, which writes its
            // refusal there.
            held->log = log;
        }
        ASSERT_FALSE(mounted_as(at, loop->device(), "ext4", "", ""));

        std::unique_ptr<testing::LoopDevice> other;
        if (c.swap == Swap::device) {
            // Copied before the detach, because the second image has to be attached under exactly
            // this device name.
            const std::string number = loop->device();
            loop->detach();
            auto other_image = root.path() / "other.img";
            testing::make_sparse(other_image, 32 << 20);
            ASSERT_EQ(run("mkfs.ext4 -q -F " + other_image.string()), 0);
            other = std::make_unique<testing::LoopDevice>(other_image, false, number);
            // Between the detach and the new attach the number is free for others, so losing it is
            // a reason to skip and not a failure.
            if (!other->ok()) GTEST_SKIP() << number << " was taken by another test meanwhile";
        } else {
            ASSERT_TRUE(as_other_user([&] {
                // Possible because the volume has been taken: the kernel refuses to rename a
                // folder that is a mount point in the caller's namespace.
                if (::rename(at.c_str(), (home / "moved").c_str()) != 0) return false;
                if (c.swap == Swap::link) return ::symlink(secret.c_str(), at.c_str()) == 0;
                // The new folder has the same path as the old one, so comparing paths would find
                // no difference; it has to be recognised as another folder.
                return ::mkdir(at.c_str(), 0755) == 0;
            }));
        }

        if (c.replay) {
            // The record is found but nothing is mounted, so the count is 0, the same as for no
            // record at all. The log check below tells the two apart.
            EXPECT_EQ(mount_back_left_behind(log.get()), 0u);
        } else {
            close_raw_disk(*held);
        }
        std::string source = other ? other->device() : loop->device();
        // Looks in each place the volume could have landed: behind the link, at the old path, and
        // in the original folder under its new name.
        EXPECT_FALSE(mounted_as(secret, source, "ext4", "", ""));
        EXPECT_FALSE(mounted_as(at, source, "ext4", "", ""));
        EXPECT_FALSE(mounted_as(home / "moved", source, "ext4", "", ""));
        EXPECT_TRUE(fs::exists(secret / "secret.txt"));
        EXPECT_NE(testing::output_of("cat " + (root.path() / "log" / "engine.log").string()).find(
                      fmt::format("was not mounted back at {}: {}", at.string(), c.logged)),
                  std::string::npos);
        // A refused volume does not turn up at a later replay either.
        EXPECT_EQ(mount_back_left_behind(log.get()), 0u);
        // Whatever is still mounted below this case's root is detached before the root folder goes
        // away and the next case begins.
        for (const auto& m : current_mounts())
            if (m.mount_point.starts_with(root.path().string())) ::umount2(m.mount_point.c_str(), MNT_DETACH);
    }
}

// The volumes the mount table's device numbers do not show: a btrfs over two disks (an
// anonymous device number) and an active swap area; and a disk held by something that is no
// volume at all, which the whole-disk hold refuses.
TEST(DiskVolumes, BtrfsSwapAndOtherHoldersKeepTheirDisk) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    if (!testing::have_tool("mkfs.btrfs") || !testing::have_tool("mkswap") || !testing::have_tool("swapon"))
        GTEST_SKIP() << "needs mkfs.btrfs, mkswap and swapon";
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace";
    testing::TempHostRoot root;
    fs::create_directories(root.path() / "disks");
    // Declared before the mount and the swap area, so the devices are destroyed after both and are
    // not detached while in use.
    std::vector<std::unique_ptr<testing::LoopDevice>> loops;
    // Makes an image, attaches it and links it under the given number. The devices stay in the
    // vector in order of creation, and the attach is checked afterwards for all of them together.
    auto disk = [&](std::uint32_t number, std::uint64_t size) {
        auto image = root.path() / ("d" + std::to_string(number) + ".img");
        testing::make_sparse(image, size);
        loops.push_back(std::make_unique<testing::LoopDevice>(image));
        fs::create_symlink(loops.back()->device(), root.path() / "disks" / ("disk" + std::to_string(number)));
        return loops.back()->device();
    };
    std::string first = disk(4, 128 << 20), second = disk(6, 128 << 20), swap = disk(5, 16 << 20),
                held = disk(7, 1 << 20);
    for (const auto& l : loops) ASSERT_TRUE(l->ok()) << "losetup failed";
    // "single" spreads data and metadata without copies, so the file system needs both disks.
    ASSERT_EQ(run("mkfs.btrfs -q -f -d single -m single " + first + " " + second), 0);
    auto at = root.path() / "btrfs";
    testing::Mount mount(first, at);
    ASSERT_TRUE(mount.ok());
    testing::SwapArea swapping(swap);
    ASSERT_TRUE(swapping.ok()) << "swapon failed";
    // The kernel names one of the two devices as the mount's source.
    std::string source;
    for (const auto& m : current_mounts())
        if (m.mount_point == at.string()) source = m.source;
    ASSERT_TRUE(source == first || source == second) << source;

    std::map<std::uint32_t, std::vector<WindowsVolume>> volumes;
    for (auto& d : list_physical_disks()) volumes[d.number] = d.volumes;
    for (std::uint32_t n : {4u, 6u}) {
        // The one file system appears under both disks, with the same source name on each,
        // although the mount table names a single device.
        ASSERT_EQ(volumes[n].size(), 1u) << n;
        EXPECT_EQ(volumes[n][0].volume_name, source);
        EXPECT_EQ(volumes[n][0].mount_path, at.string());
        EXPECT_EQ(volumes[n][0].file_system, "btrfs");
    }
    ASSERT_EQ(volumes[5].size(), 1u);
    EXPECT_EQ(volumes[5][0].volume_name, swap);
    EXPECT_EQ(volumes[5][0].file_system, "swap");
    EXPECT_EQ(volumes[5][0].mount_path, "[SWAP]");
    // A disk without a volume still has its entry in the list, with an empty set of volumes.
    EXPECT_TRUE(volumes[7].empty());
    EXPECT_EQ(volume_disks_of_path((at / "results" / "new").string()), (std::vector<std::uint32_t>{4, 6}));

    // Taking the btrfs's second disk takes the whole file system down, and gives it back.
    {
        auto taken = open_raw_disk("\\\\.\\PhysicalDrive6", true, true, false);
        ASSERT_TRUE(taken);
        // One volume, not two: what is counted is the file system taken down, not the disks it
        // lies on.
        EXPECT_EQ(locked_volume_count(**taken), 1u);
        EXPECT_FALSE(mounted_as(at, source, "btrfs", "", ""));
        // Tried through the disk that was taken, since that is the one this process holds.
        EXPECT_NE(run("mount " + second + " " + at.string()), 0);
    }
    EXPECT_TRUE(mounted_as(at, source, "btrfs", "", "subvol=/"));

    // A swap area in use cannot be locked; reading it without taking it is fine.
    auto refused = open_raw_disk("\\\\.\\PhysicalDrive5", true, true, false);
    // Force is not asked for here, and the refusal names the swap device itself, as there is no
    // mount point to name.
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<LockFailed>(refused.error()).text, swap);
    EXPECT_EQ(std::get<LockFailed>(refused.error()).code, 170u);
    EXPECT_TRUE(open_raw_disk("\\\\.\\PhysicalDrive5", false, false, false));

    // Something else holds disk 7 exclusively: the kernel refuses the take.
    {
        // On a block device O_EXCL without O_CREAT is a claim: a second exclusive open fails as
        // busy, while a plain open still works. That is why the open without a take succeeds
        // below.
        Fd holder(::open(held.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        ASSERT_TRUE(holder);
        auto busy = open_raw_disk("\\\\.\\PhysicalDrive7", true, true, false);
        ASSERT_FALSE(busy);
        // The error is Failed and not LockFailed, because no volume was in the way; the open of
        // the disk itself was refused.
        EXPECT_EQ(std::get<Failed>(busy.error()).text, "cannot open \\\\.\\PhysicalDrive7 (error 170)");
        EXPECT_TRUE(open_raw_disk("\\\\.\\PhysicalDrive7", false, false, false));
    }
    auto taken = open_raw_disk("\\\\.\\PhysicalDrive7", true, true, false);
    ASSERT_TRUE(taken);
    // The other way round: while the disk is taken, an exclusive open by someone else has to fail.
    // This rests on "taken" still being in scope.
    EXPECT_FALSE(Fd(::open(held.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)));
}

// A writable open that can only read (here: a caller without write access to the device) is
// refused at open, not handed out as writable.
TEST(RawDisk, ADeviceOpenedForReadingOnlyIsNotCalledWritable) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    testing::TempHostRoot root;
    // The child runs as another user and has to get through this folder to the device node and the
    // links.
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(root.path() / "disks");
    auto image = root.path() / "ro.img";
    testing::make_sparse(image, 1 << 20);
    testing::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << "losetup failed";
    struct stat st;
    ASSERT_EQ(::stat(loop.device().c_str(), &st), 0);
    auto node = root.path() / "readable-only";
    // A second node for the same device, readable by everyone and writable by nobody, so the
    // result does not depend on how the system sets the rights in /dev.
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0444, st.st_rdev), 0);
    fs::create_symlink(node, root.path() / "disks" / "disk8");

    // Root passes over the mode bits, so the attempt is made by a child without root. Its failed
    // checks would not reach the parent's test result, so each outcome has its own exit code.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        auto writable = open_raw_disk("\\\\.\\PhysicalDrive8", true, false, false);
        if (writable) ::_exit(11);
        if (std::get<Failed>(writable.error()).text != "cannot open \\\\.\\PhysicalDrive8 (error 5)") ::_exit(12);
        // The same disk opens for reading, which shows that the refusal above was about write
        // access and not about reaching the device.
        auto readable = open_raw_disk("\\\\.\\PhysicalDrive8", false, false, false);
        ::_exit(readable && !(*readable)->writable ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that crashed has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: opened as writable, 12: another failure, 13: not readable";
}

TEST(VirtualDisks, DetachWhatLiesOnTheDrive) {
    // A path under the drive's device name is rewritten to the drive letter: the matching prefix
    // is replaced by "E:" and the rest is kept.
    EXPECT_EQ(vhd_path_on_drive("\\Device\\HarddiskVolume7\\vhd\\a.vhdx", "E:", "\\Device\\HarddiskVolume7"), "E:\\vhd\\a.vhdx");
    EXPECT_EQ(vhd_path_on_drive("e:\\vhd\\a.vhdx", "E:", std::nullopt), "E:\\vhd\\a.vhdx");
    EXPECT_EQ(vhd_path_on_drive("\\\\?\\e:\\vhd\\a.vhdx", "E:", std::nullopt), "E:\\vhd\\a.vhdx");
    // The letter in the path is enough for a match, even where the device name given belongs to
    // something else.
    EXPECT_EQ(vhd_path_on_drive("\\??\\E:\\vhd\\a.vhdx", "E:", "\\Device\\Other"), "E:\\vhd\\a.vhdx");
    EXPECT_EQ(vhd_path_on_drive("F:\\vhd\\a.vhdx", "E:", std::nullopt), std::nullopt);

    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    testing::TempHostRoot root;
    // The folders under "drives" are what the drive letters stand for, so the image in "E/vhd" is
    // seen as E:\vhd\a.img.
    fs::create_directories(root.path() / "drives" / "E" / "vhd");
    fs::create_directories(root.path() / "drives" / "F");
    auto on_e = root.path() / "drives" / "E" / "vhd" / "a.img";
    auto on_f = root.path() / "drives" / "F" / "b.img";
    testing::make_sparse(on_e, 1 << 20);
    testing::make_sparse(on_f, 1 << 20);
    // Both images are attached, so the test can tell a detach limited to one drive from one that
    // detaches everything.
    testing::LoopDevice e(on_e), f(on_f);
    ASSERT_TRUE(e.ok() && f.ok());
    auto results = detach_virtual_disks_on("E:\\");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, "E:\\vhd\\a.img");
    // The second value is an error code for that image, with 0 for success, so one failing image
    // could be reported beside others that went well.
    EXPECT_EQ(results[0].second, 0u);
    // The kernel lets go of a detached device at its last close, which another program's look at
    // it may hold back a moment: wait for that, within a bound.
    const auto count_on = [](const fs::path& image) {
        // A listing that failed gives -1 and not 0, so the wait below does not take it for a
        // finished detach. The path is made canonical to compare it with the one listed for the
        // attached device.
        auto left = attached_virtual_disk_paths();
        return left ? std::count(left->begin(), left->end(), fs::canonical(image).string()) : -1;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Looks again every 20 ms for up to five seconds. Running out of time is no failure in itself;
    // the count of 0 expected below decides.
    while (count_on(on_e) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_on(on_f), 1);
    EXPECT_EQ(count_on(on_e), 0);
    // A drive letter without a folder gives an empty list, and the letter is accepted with or
    // without the backslash after it.
    EXPECT_TRUE(detach_virtual_disks_on("G:").empty());
}

}  // namespace
}  // namespace qvwin
