// The export on real file systems: a target that ignores case, a copy interrupted before
// the kernel wrote its pages out, copies of a killed run on targets that keep no times or that
// rename through a second link.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "export_fixture.hpp"

namespace apps::testing {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::size_t kBlock = 1024;

class ExportOnDisk : public ExportTest {
protected:
    // Root in a mount namespace of the test's own, FUSE, and the tools that make and mount the target.
    static bool can_mount_through_fuse(const char* make, const char* mount) {
        return qvwin::testing::enter_private_mount_namespace() && qvwin::testing::have_tool(make) &&
               qvwin::testing::have_tool(mount) && std::filesystem::exists("/dev/fuse");
    }
    void expect_copies_hold_the_sources() {
        for (const auto& [path, file] : source.files)
            EXPECT_TRUE(local(path.substr(1)) == file.bytes) << path;
    }
};

TEST_F(ExportOnDisk, NamesAnNtfsTargetTakesForOneKeepFilesOfTheirOwn) {
    if (!can_mount_through_fuse("mkntfs", "mount.lowntfs-3g"))
        GTEST_SKIP() << "needs root, FUSE, mkntfs and lowntfs-3g";
    std::filesystem::path image = dir.path() / "ntfs.img";
    qvwin::testing::make_sparse(image, 16 * kMebibyte);
    ASSERT_EQ(qvwin::testing::run("mkntfs -F -Q -q " + image.string()), 0);
    target = dir.path() / "ntfs";
    qvwin::testing::Mount volume("-t lowntfs-3g " + image.string(), target, "ignore_case");
    ASSERT_TRUE(volume.ok());
    // Upper and lower case with a final sigma, and a folder named as the export's own.
    source.files = {{"/data/\u039a\u039f\u03a3\u039c\u039f\u03a3.txt", {"upper"}},
                    {"/data/\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3.txt", {"lower"}},
                    {"/data/.KESTRELVANE-EXPORT/journal.json", {"the source's own"}}};
    auto summary = run({"/data/\u039a\u039f\u03a3\u039c\u039f\u03a3.txt",
                        "/data/\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3.txt", "/data/.KESTRELVANE-EXPORT"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 3u);
    EXPECT_EQ(local("\u039a\u039f\u03a3\u039c\u039f\u03a3.txt"), "upper");
    EXPECT_EQ(local("\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3 (1).txt"), "lower");
    EXPECT_EQ(local(".KESTRELVANE-EXPORT (1)/journal.json"), "the source's own");
    EXPECT_TRUE(journal().starts_with("{\"version\":1,"));
}

TEST_F(ExportOnDisk, ProgressIsJournaledOnlyOnceItIsOnTheDisk) {
    if (!qvwin::testing::enter_private_mount_namespace() || !qvwin::testing::can_use_loop_devices() ||
        !qvwin::testing::have_tool("mkfs.ext2"))
        GTEST_SKIP() << "needs root, loop devices and mkfs.ext2";
    std::string bytes = pattern_bytes(4 * kMebibyte, 7);
    struct Case {
        const char* name;
        std::function<void()> interrupt;
    };
    std::vector<Case> cases = {
        {"stop", [&] {
             source.on_read = [&](std::string_view, std::uint64_t offset) {
                 if (offset == 2 * kMebibyte) cancel->store(true);
             };
         }},
        {"pause", [&] { source.faults = {{"/vol/f.bin", 3 * kMebibyte, 1, kReadDeviceBusy}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cancel->store(false);
        source = ScriptedSource();
        source.files = {{"/vol/f.bin", {bytes}}};
        c.interrupt();
        // The image's pages change only when the file system on it writes its own out.
        std::filesystem::path image = dir.path() / (std::string(c.name) + ".img");
        qvwin::testing::make_sparse(image, 32 * kMebibyte);
        ASSERT_EQ(qvwin::testing::run("mkfs.ext2 -q -F " + image.string()), 0);
        qvwin::testing::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        target = dir.path() / c.name;
        qvwin::testing::Mount volume(loop.device(), target);
        ASSERT_TRUE(volume.ok());
        (void)run({"/vol"});

        std::uint64_t journaled = 0;
        auto parsed = qvproto::parse_json(journal());
        ASSERT_TRUE(parsed);
        const auto* records = qvproto::object_get(*parsed, "records")->as_object();
        ASSERT_EQ(records->size(), 1u);
        journaled = record_from_json(records->front().first, records->front().second)->bytes_copied;
        EXPECT_EQ(journaled, 3 * kMebibyte);
        std::string on_disk = read_text(image);
        std::set<std::string_view> blocks;
        for (std::size_t at = 0; at + kBlock <= on_disk.size(); at += kBlock)
            blocks.insert(std::string_view(on_disk).substr(at, kBlock));
        std::size_t missing = 0;
        for (std::size_t at = 0; at < journaled; at += kBlock)
            missing += !blocks.contains(std::string_view(bytes).substr(at, kBlock));
        EXPECT_EQ(missing, 0u) << "of " << journaled / kBlock << " journaled blocks";
    }
}

TEST_F(ExportOnDisk, AKilledRunsCopiesOnExfatAreTakenUpWithoutTheSource) {
    if (!qvwin::testing::enter_private_mount_namespace() || !qvwin::testing::can_use_loop_devices() ||
        !qvwin::testing::have_tool("mkfs.exfat") || !qvwin::testing::have_tool("mount.exfat-fuse") ||
        !std::filesystem::exists("/dev/fuse"))
        GTEST_SKIP() << "needs root, loop devices, FUSE, mkfs.exfat and exfat-fuse";
    std::filesystem::path image = dir.path() / "exfat.img";
    qvwin::testing::make_sparse(image, 32 * kMebibyte);
    ASSERT_EQ(qvwin::testing::run("mkfs.exfat " + image.string()), 0);
    qvwin::testing::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    target = dir.path() / "exfat";
    // Taken before 1980, which exFAT cannot keep: the copies come back dated 1980.
    constexpr const char* kBefore1980 = "100000000";
    for (int i = 0; i < 4; ++i) {
        ScriptedFile file(pattern_bytes(300000 + i, i + 1));
        file.mtime = kBefore1980;
        source.files[fmt::format("/vol/a{}.bin", i)] = file;
    }
    {
        qvwin::testing::Mount volume("-t exfat-fuse " + loop.device(), target);
        ASSERT_TRUE(volume.ok());
        run_killed_reading("/vol/a3.bin");
    }
    // The drive comes back.
    qvwin::testing::Mount volume("-t exfat-fuse " + loop.device(), target);
    ASSERT_TRUE(volume.ok());
    struct stat st {};
    ASSERT_EQ(::stat((target / "vol" / "a0.bin").c_str(), &st), 0);
    ASSERT_NE(st.st_mtime, 100000000) << "the target kept the time";
    // The source reads worse now: what is on the target must not be read again.
    int finished_reads = 0;
    source.on_read = [&](std::string_view path, std::uint64_t) {
        finished_reads += path != "/vol/a3.bin";
    };
    for (int i = 0; i < 3; ++i)
        source.faults.push_back({fmt::format("/vol/a{}.bin", i), 0, 300000, kReadIoError});
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 4u);
    EXPECT_EQ(finished_reads, 0);
    EXPECT_EQ(target_files(),
              (std::set<std::string>{"vol/a0.bin", "vol/a1.bin", "vol/a2.bin", "vol/a3.bin"}));
    expect_copies_hold_the_sources();
}

TEST_F(ExportOnDisk, AnUnfinishedCopyNameThatIsASecondLinkIsRemovedNeverTruncated) {
    if (!can_mount_through_fuse("mkntfs", "mount.lowntfs-3g"))
        GTEST_SKIP() << "needs root, FUSE, mkntfs and lowntfs-3g";
    const std::string a = pattern_bytes(5 * kMebibyte / 2, 1);
    for (bool source_changed : {false, true}) {
        SCOPED_TRACE(source_changed ? "the source changed and stopped answering" : "as it was");
        source = ScriptedSource();
        source.files = {{"/vol/a.bin", {a}}, {"/vol/b.bin", {pattern_bytes(100000, 2)}}};
        std::filesystem::path image = dir.path() / "ntfs.img";
        qvwin::testing::make_sparse(image, 16 * kMebibyte);
        ASSERT_EQ(qvwin::testing::run("mkntfs -F -Q -q " + image.string()), 0);
        target = dir.path() / "ntfs";
        qvwin::testing::Mount volume("-t lowntfs-3g " + image.string(), target);
        ASSERT_TRUE(volume.ok());
        // ntfs-3g renames without replacing through a link and an unlink; the kill comes
        // between the two, after a.bin was verified.
        run_killed_reading("/vol/b.bin");
        const std::filesystem::path copy = target / "vol" / "a.bin";
        const std::filesystem::path partial = target / "vol" / "a.bin.kestrelvane-part";
        ASSERT_EQ(::link(copy.c_str(), partial.c_str()), 0);
        int a_reads = 0;
        source.on_read = [&](std::string_view path, std::uint64_t) { a_reads += path == "/vol/a.bin"; };
        if (source_changed) {
            source.files["/vol/a.bin"].mtime = "1600000100";
            source.faults = {{"/vol/a.bin", 0, a.size(), kReadDeviceBusy}};
        }
        auto summary = run({"/vol"});
        EXPECT_TRUE(local("vol/a.bin") == a) << "the verified copy is whole";
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        if (source_changed) {
            EXPECT_FALSE(summary);
        } else {
            ASSERT_TRUE(summary) << summary.error();
            EXPECT_EQ(summary->copied_count, 2u) << summary->failed_count << " failed, " << summary->mismatched_count << " mismatched, report:\n" << read_text(summary->report_path);
            EXPECT_EQ(a_reads, 0);
            EXPECT_EQ(target_files(), (std::set<std::string>{"vol/a.bin", "vol/b.bin"}));
        }
    }
}

// A FAT image served by fusefat, which refuses a truncate that keeps or grows a file's size, has
// no hard links and reads a file it just created back as zeros through the descriptor that wrote
// it; unmounted when dropped.
class FuseFat {
public:
    FuseFat(const std::filesystem::path& image, const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at);
        mounted_ = qvwin::testing::run("fusefat -o rw+ " + image.string() + " " + at.string()) == 0;
    }
    ~FuseFat() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    FuseFat(const FuseFat&) = delete;
    FuseFat& operator=(const FuseFat&) = delete;
    bool ok() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

TEST_F(ExportOnDisk, AFatTargetThroughFuseTakesVerifiedCopies) {
    if (!can_mount_through_fuse("mkfs.fat", "fusefat"))
        GTEST_SKIP() << "needs root, FUSE, mkfs.fat and fusefat";
    std::filesystem::path image = dir.path() / "fat.img";
    qvwin::testing::make_sparse(image, 64 * kMebibyte);
    ASSERT_EQ(qvwin::testing::run("mkfs.fat " + image.string()), 0);
    target = dir.path() / "fat";
    FuseFat volume(image, target);
    ASSERT_TRUE(volume.ok());
    source.files = {{"/vol/big.bin", {pattern_bytes(3 * kMebibyte + 5, 1)}},
                    {"/vol/small.txt", {pattern_bytes(1000, 2)}},
                    {"/vol/empty.txt", {""}}};
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->completed);
    EXPECT_EQ(summary->copied_count, 3u) << read_text(summary->report_path);
    EXPECT_EQ(target_files(), (std::set<std::string>{"vol/big.bin", "vol/empty.txt", "vol/small.txt"}));
    expect_copies_hold_the_sources();
}
// fusefat loses what is written past the end of a file opened again: a copy resumed after a Stop
// or a kill halfway cannot be built on there, and the resume must still end with verified copies.
TEST_F(ExportOnDisk, ACopyResumedOnAFatTargetThroughFuseEndsVerified) {
    if (!can_mount_through_fuse("mkfs.fat", "fusefat"))
        GTEST_SKIP() << "needs root, FUSE, mkfs.fat and fusefat";
    const std::string big = pattern_bytes(3 * kMebibyte + 5, 1);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed halfway" : "stopped halfway");
        cancel->store(false);
        source = ScriptedSource();
        source.files = {{"/vol/big.bin", {big}}, {"/vol/small.txt", {pattern_bytes(1000, 2)}}};
        std::filesystem::path image = dir.path() / (killed ? "killed.img" : "stopped.img");
        qvwin::testing::make_sparse(image, 64 * kMebibyte);
        ASSERT_EQ(qvwin::testing::run("mkfs.fat " + image.string()), 0);
        target = dir.path() / (killed ? "killed" : "stopped");
        FuseFat volume(image, target);
        ASSERT_TRUE(volume.ok());
        if (killed) {
            run_killed_reading("/vol/big.bin", 2 * kMebibyte);
        } else {
            source.on_read = [&](std::string_view path, std::uint64_t offset) {
                if (path == "/vol/big.bin" && offset == 2 * kMebibyte) cancel->store(true);
            };
            auto stopped = run({"/vol"});
            ASSERT_TRUE(stopped) << stopped.error();
            ASSERT_FALSE(stopped->completed);
            cancel->store(false);
            source.on_read = nullptr;
        }
        ASSERT_TRUE(std::filesystem::exists(target / "vol" / "big.bin.kestrelvane-part"));
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_TRUE(summary->completed);
        EXPECT_EQ(summary->copied_count, 2u) << read_text(summary->report_path);
        EXPECT_EQ(target_files(), (std::set<std::string>{"vol/big.bin", "vol/small.txt"}));
        expect_copies_hold_the_sources();
    }
}
// A copy's unreadable ranges read again on fusefat, which reads a file back wrongly through the
// descriptor that wrote it: the digest recorded is the one of what is on the target.
TEST_F(ExportOnDisk, ARereadOnAFatTargetThroughFuseRecordsTheDigestOfWhatIsOnIt) {
    if (!can_mount_through_fuse("mkfs.fat", "fusefat"))
        GTEST_SKIP() << "needs root, FUSE, mkfs.fat and fusefat";
    const std::string bytes = pattern_bytes(3 * kMebibyte, 3);
    source.files = {{"/vol/f.bin", {bytes}}};
    source.faults = {{"/vol/f.bin", kMebibyte, 1, kReadIoError}};
    std::filesystem::path image = dir.path() / "fat.img";
    qvwin::testing::make_sparse(image, 64 * kMebibyte);
    ASSERT_EQ(qvwin::testing::run("mkfs.fat " + image.string()), 0);
    target = dir.path() / "fat";
    FuseFat volume(image, target);
    ASSERT_TRUE(volume.ok());
    auto first = run({"/vol"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(journal_record("/vol/f.bin").find("badRanges\":[["), std::string::npos) << journal();
    source.faults.clear();  // the disk gives the range now
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(local("vol/f.bin") == bytes);
    EXPECT_NE(journal_record("/vol/f.bin").find(sha256_hex(bytes)), std::string::npos) << journal();
}
}  // namespace
}  // namespace apps::testing
