// Mount attempts per file system, the next imaging pass, and the read-test verdict.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/common/guest/mount_options.hpp"
#include "apps/common/guest/read_test.hpp"
#include "apps/common/tests/language_guard.hpp"

namespace apps {
namespace {

// An attempt holds the type to mount with, the options and a description, in that order. Whole
// lists are compared, so the order of the attempts counts too. "NTFS" and "ntfs3" give the same
// list: the lookup ignores case and takes the driver's name as well.
TEST(MountOptions, AttemptsPerFileSystem) {
    using A = std::vector<MountAttempt>;
    const A ntfs = {{"ntfs3", "iocharset=utf8,ro", "plain"}, {"ntfs-3g", "ro", "ntfs-3g"}};
    EXPECT_EQ(mount_options_for("NTFS"), ntfs);
    EXPECT_EQ(mount_options_for("ntfs3"), ntfs);
    // The ext4 driver also mounts ext3. Even a read-only mount can replay the journal, so the
    // second attempt adds norecovery for a volume where that fails.
    EXPECT_EQ(mount_options_for("ext3"),
              (A{{"ext4", "ro", "plain"}, {"ext4", "ro,norecovery", "norecovery"}}));
    EXPECT_EQ(mount_options_for("f2fs"),
              (A{{"f2fs", "ro", "plain"}, {"f2fs", "ro,norecovery", "norecovery"}}));
    // XFS refuses a volume whose UUID is already mounted, as with a disk and its image; nouuid
    // lifts that in both attempts.
    EXPECT_EQ(mount_options_for("xfs"),
              (A{{"xfs", "ro,nouuid", "plain"}, {"xfs", "ro,nouuid,norecovery", "norecovery"}}));
    EXPECT_EQ(mount_options_for("vfat"), (A{{"vfat", "utf8,ro", "plain"}}));
    EXPECT_EQ(mount_options_for("exfat"), (A{{"exfat", "iocharset=utf8,ro", "plain"}}));
    EXPECT_EQ(mount_options_for("HFSPlus"), (A{{"hfsplus", "ro", "plain"}}));
    EXPECT_EQ(mount_options_for("zfs"), (A{{"zfs", "", "plain"}}));
    A btrfs = mount_options_for("btrfs");
    // Ends the test on another count, before elements 0 to 2 are read.
    ASSERT_EQ(btrfs.size(), 3u);
    EXPECT_EQ(btrfs[0].options, "ro,degraded,rescue=nologreplay");
    EXPECT_EQ(btrfs[1].description, "backuproot");
    EXPECT_EQ(btrfs[2].options, "ro,degraded,rescue=all");
    EXPECT_EQ(mount_fs_type("Ext2"), "ext4");
}

TEST(MountOptions, NextImagingPreset) {
    auto map = [](std::initializer_list<ImagingBlockState> states) {
        ImagingMap m;
        // The blocks differ in their state alone, and current_status keeps its default.
        for (ImagingBlockState s : states) m.blocks.push_back({0, 1, s});
        return std::optional<ImagingMap>(m);
    };
    using S = ImagingBlockState;
    EXPECT_EQ(next_imaging_preset(std::nullopt), "fast");
    // No preset means nothing is left to do. A bad sector asks for "scrape", but one untried block
    // is enough for "fast", even beside one not scraped. A map without blocks does not count as
    // finished.
    EXPECT_EQ(next_imaging_preset(map({S::Finished})), std::nullopt);
    EXPECT_EQ(next_imaging_preset(map({S::Finished, S::BadSector})), "scrape");
    EXPECT_EQ(next_imaging_preset(map({S::Finished, S::NotScraped, S::NotTried})), "fast");
    EXPECT_EQ(next_imaging_preset(map({})), "scrape");

    // A fast pass cut off by a drop-out gave up on the rest of the disk in large reads: it
    // goes on as a fast pass; one that ran to its end leaves its failed areas to the fine pass.
    struct Case {
        char status;
        std::vector<ImagingBlockState> blocks;
        std::optional<std::string> next;
        bool interrupted;
    };
    // The '*' and '+' rows have the same four blocks, so there the status alone decides between
    // "fast" and "scrape". Under '?' the blocks decide: one not trimmed means an interrupted pass,
    // a bad sector alone does not.
    for (const Case& c : std::vector<Case>{
             {'?', {S::Finished, S::NotTrimmed}, "fast", true},
             {'*', {S::Finished, S::BadSector, S::NotScraped, S::BadSector}, "fast", true},
             {'+', {S::Finished, S::BadSector, S::NotScraped, S::BadSector}, "scrape", false},
             {'/', {S::Finished, S::NotScraped}, "scrape", false},
             {'-', {S::Finished, S::BadSector}, "scrape", false},
             {'?', {S::Finished, S::BadSector}, "scrape", false},
             {'?', {S::Finished}, std::nullopt, false},
         }) {
        std::optional<ImagingMap> m = ImagingMap{};
        for (ImagingBlockState s : c.blocks) m->blocks.push_back({0, 1, s});
        m->current_status = c.status;
        EXPECT_EQ(next_imaging_preset(m), c.next) << c.status << " " << c.blocks.size();
        EXPECT_EQ(imaging_fast_pass_interrupted(*m), c.interrupted) << c.status << " " << c.blocks.size();
    }
}

TEST(ReadTest, ResultFromTheAnswer) {
    // Three lines are of kind sample, and they count even without other fields; blank lines and
    // "\r\n" do no harm. Values are percent-decoded before they are parsed, so "%2B2" becomes "+2"
    // and then 2. A number that doesn't parse, such as "x", or a negative size gives 0, and the
    // word "true" does not set aborted.
    ReadTestResult r = read_test_result(
        "kind=sample&offset=0&result=ok\r\n\nkind=sample&offset=1\nkind=other\nkind=sample\n"
        "kind=summary&device=%2Fdev%2Fsdb&size=-5&errors=%2B2&timeouts=x&slow=4&median_ms=3&max_ms="
        "1800"
        "&random_mbps=12.5&sequential_mbps=abc&sequential_error=EIO%20at%200&aborted=true\n");
    EXPECT_EQ(r.samples, 3u);
    EXPECT_EQ(r.device, "/dev/sdb");
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.errors, 2u);
    EXPECT_EQ(r.timeouts, 0u);
    EXPECT_EQ(r.max_ms, 1800u);
    EXPECT_EQ(r.random_mbps, 12.5);
    EXPECT_EQ(r.sequential_mbps, 0);
    EXPECT_EQ(r.sequential_error, "EIO at 0");
    EXPECT_FALSE(r.aborted);
    // A second summary replaces the first entirely.
    r = read_test_result("kind=summary&device=a&errors=3\nkind=summary&slow=1\n");
    EXPECT_EQ(r.device, "");
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.slow, 1u);
    EXPECT_EQ(read_test_result("garbage\xff\n"), ReadTestResult{});
}

TEST(ReadTest, VerdictAndReport) {
    LanguageGuard guard;
    // The expected texts are those of language 0, so it is set before the first report is made.
    current_language = 0;
    struct Case {
        ReadTestResult result;
        DiskHealth health;
        std::vector<std::string> lines;
    };
    // Starts from a default result, so a case shows just the fields that matter to it.
    auto with = [](auto change) {
        ReadTestResult r;
        change(r);
        return r;
    };
    // Speed is judged before it is rounded for display: 9.96 is under the limit of 10 yet reads
    // "10.0", while 10 itself is healthy. A speed of 0 adds no line, as the cases with errors
    // show. A sequential error replaces the slow-speed line, and an aborted run is failing even
    // with 0 errors.
    const Case cases[] = {
        {with([](auto& r) { r.samples = 3, r.sequential_mbps = 85.5; }),
         DiskHealth::Healthy,
         {"无读取错误，延迟正常"}},
        {with([](auto& r) { r.errors = 2, r.timeouts = 1; }),
         DiskHealth::Failing,
         {"读取测试：2 个错误，1 次超时"}},
        {with([](auto& r) { r.errors = 2, r.timeouts = 1, r.slow = 4, r.max_ms = 1800; }),
         DiskHealth::Failing,
         {"读取测试：2 个错误，1 次超时", "4 次慢速读取（最慢 1800 毫秒）"}},
        {with([](auto& r) { r.slow = 1; }), DiskHealth::Degraded, {"1 次慢速读取（最慢 0 毫秒）"}},
        {with([](auto& r) { r.aborted = true; }),
         DiskHealth::Failing,
         {"读取测试：0 个错误，0 次超时"}},
        {with([](auto& r) { r.sequential_error = "EIO", r.sequential_mbps = 1; }),
         DiskHealth::Failing,
         {"顺序读取失败：EIO"}},
        {with([](auto& r) { r.sequential_mbps = 9.96; }),
         DiskHealth::Degraded,
         {"顺序读取仅 10.0 MB/s"}},
        {with([](auto& r) { r.sequential_mbps = 10; }),
         DiskHealth::Healthy,
         {"无读取错误，延迟正常"}},
    };
    for (const Case& c : cases) {
        ReadTestReport report = read_test_report(c.result);
        EXPECT_EQ(report.health, c.health);
        EXPECT_EQ(report.lines, c.lines);
    }
    EXPECT_EQ(health_verdict_text(DiskHealth::Failing),
              "正在损坏 — 请立即镜像，每多读一次都可能丢数据");
    current_language = 2;
    EXPECT_EQ(health_verdict_text(DiskHealth::Healthy), "Healthy – safe to browse directly");
}

}  // namespace
}  // namespace apps
